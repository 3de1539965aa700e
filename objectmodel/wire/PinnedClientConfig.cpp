#include "objectmodel/wire/PinnedClientConfig.h"

#include "misc/util/static_init.h"

namespace wire {

namespace {
constexpr uint32_t kCount = 0 WIRE_PINNEDCLIENTCONFIG_ATTRS(DATO_ATTR_COUNT);
const dato::mo::MetaAttributeBase* gConfigMeta[kCount];
} // namespace

dato::mo::MetaClass<PinnedClientConfig>* PinnedClientConfig::staticMetaClass()
{
    static dato::mo::MetaClass<PinnedClientConfig>* const metaClass = [] {
        using Record = PinnedClientConfig;
        constexpr uint32_t kFirstOrdinal = 0;
        auto& gMeta = gConfigMeta;
        auto* mc = dato::mo::newRecordMetaClass<PinnedClientConfig>(kClassId, nullptr);
        PinnedClient::staticMetaClass(); // the default of statsUpdateAttributes is bound to it
        WIRE_PINNEDCLIENTCONFIG_ATTRS(DATO_ATTR_BUILD)
        return mc;
    }();
    return metaClass;
}

bool PinnedClientConfig::buildMetaClass(PinnedClientConfig* record)
{
    staticMetaClass();
    if (record) {
        constexpr uint32_t kFirstOrdinal = 0;
        auto& gMeta = gConfigMeta;
        WIRE_PINNEDCLIENTCONFIG_ATTRS(DATO_ATTR_BIND)
    }
    return true;
}

PinnedClientConfig::PinnedClientConfig() { buildMetaClass(this); }
PinnedClientConfig::~PinnedClientConfig() = default;
const dato::mo::MetaClassBase* PinnedClientConfig::getMetaClass() const { return staticMetaClass(); }

} // namespace wire

ZV_STATIC_INIT_FUNCTION(zvinit::kWireRecords + 2, buildPinnedClientConfigMetaClass)
{
    wire::PinnedClientConfig::staticMetaClass();
}
