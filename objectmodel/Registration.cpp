// Pulls every record's unit (and with it its start-up registration) into any
// program that uses the class registry.
#include "objectmodel/Actor.h"
#include "objectmodel/wire/DeployRecords.h"
#include "objectmodel/wire/PinnedClientConfig.h"

namespace dato::mo::detail {
extern const void* const gRecordAnchors[];
const void* const gRecordAnchors[] = {
    reinterpret_cast<const void*>(&dato::io::Actor::staticMetaClass),
    reinterpret_cast<const void*>(&wire::QuavItem::staticMetaClass),
    reinterpret_cast<const void*>(&wire::PinnedClient::staticMetaClass),
    reinterpret_cast<const void*>(&wire::PinnedClientConfig::staticMetaClass),
    reinterpret_cast<const void*>(&wire::PinnedClientDeployTimeInfo::staticMetaClass),
    reinterpret_cast<const void*>(&wire::SpawnPinnedClientSupportSessionDetails::staticMetaClass),
};
} // namespace dato::mo::detail
