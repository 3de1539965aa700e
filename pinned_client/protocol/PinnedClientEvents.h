// The signal hub between the pinned client's threads: the logic on the main
// thread, the protocol thread and its connection's handlers, and the
// upgrade thread. It holds signals only; each connection decides which
// thread runs its slot.
#pragma once

#include "objectmodel/wire/DeployRecords.h"
#include "objectmodel/wire/PinnedClientConfig.h"
#include "objectmodel/wire/QuavItem.h"
#include "pinned_client/PinnedClientLogic.h"
#include "misc/util/sigslot.h"

#include <string>

namespace pinned {

class PinnedClientEvents {
public:
    virtual ~PinnedClientEvents() = default;

    sigslot::signal<PinnedClientConnectionStatus> connectionStatusChanged;
    sigslot::signal<std::string> processShouldUnpin;
    sigslot::signal<const wire::PinnedClientMask> requestStats;
    sigslot::signal<const wire::PinnedClientConfig> configChanged;
    sigslot::signal<const wire::SpawnPinnedClientSupportSessionDetails> processShouldSpawnSession;
    sigslot::signal<const std::string&> upgradeRequested;
    sigslot::signal<std::string> deliverEndpointJob;
    sigslot::signal<wire::PinnedClient, wire::PinnedClientMask> statsUpdateReadyToUpload;
    sigslot::signal<> disconnect;
    sigslot::signal<> sendUnpinToServer;
    sigslot::signal<int32_t> upgradeStatusChanged;
};

} // namespace pinned
