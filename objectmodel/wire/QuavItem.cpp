#include "objectmodel/wire/QuavItem.h"

#include "misc/util/static_init.h"

namespace wire {

namespace {
constexpr uint32_t kQuavItemCount = 0 WIRE_QUAVITEM_ATTRS(DATO_ATTR_COUNT);
constexpr uint32_t kPinnedClientCount = 0 WIRE_PINNEDCLIENT_ATTRS(DATO_ATTR_COUNT);
const dato::mo::MetaAttributeBase* gQuavItemMeta[kQuavItemCount];
const dato::mo::MetaAttributeBase* gPinnedClientMeta[kPinnedClientCount];
} // namespace

dato::mo::MetaClass<QuavItem>* QuavItem::staticMetaClass()
{
    static dato::mo::MetaClass<QuavItem>* const metaClass = [] {
        using Record = QuavItem;
        constexpr uint32_t kFirstOrdinal = 0;
        auto& gMeta = gQuavItemMeta;
        auto* mc = dato::mo::newRecordMetaClass<QuavItem>(kClassId, nullptr);
        WIRE_QUAVITEM_ATTRS(DATO_ATTR_BUILD)
        return mc;
    }();
    return metaClass;
}

bool QuavItem::buildMetaClass(QuavItem* record)
{
    staticMetaClass();
    if (record) {
        constexpr uint32_t kFirstOrdinal = 0;
        auto& gMeta = gQuavItemMeta;
        WIRE_QUAVITEM_ATTRS(DATO_ATTR_BIND)
    }
    return true;
}

QuavItem::QuavItem() { buildMetaClass(this); }
QuavItem::~QuavItem() = default;
const dato::mo::MetaClassBase* QuavItem::getMetaClass() const { return staticMetaClass(); }

dato::mo::MetaClass<PinnedClient>* PinnedClient::staticMetaClass()
{
    static dato::mo::MetaClass<PinnedClient>* const metaClass = [] {
        using Record = PinnedClient;
        constexpr uint32_t kFirstOrdinal = kQuavItemCount;
        auto& gMeta = gPinnedClientMeta;
        auto* mc = dato::mo::newRecordMetaClass<PinnedClient>(kClassId, QuavItem::staticMetaClass());
        WIRE_PINNEDCLIENT_ATTRS(DATO_ATTR_BUILD)
        return mc;
    }();
    return metaClass;
}

bool PinnedClient::buildMetaClass(PinnedClient* record)
{
    staticMetaClass();
    if (record) {
        constexpr uint32_t kFirstOrdinal = kQuavItemCount;
        auto& gMeta = gPinnedClientMeta;
        WIRE_PINNEDCLIENT_ATTRS(DATO_ATTR_BIND)
    }
    return true;
}

PinnedClient::PinnedClient()
{
    buildMetaClass(this);
    type.set(kQuavItemTypePinnedClient);
}
PinnedClient::~PinnedClient() = default;
const dato::mo::MetaClassBase* PinnedClient::getMetaClass() const { return staticMetaClass(); }

} // namespace wire

const char* installModeText(PinnedClientInstallMode mode)
{
    switch (mode) {
    case kInstallModeUser:
        return "user";
    case kInstallModeService:
        return "service";
    default:
        return "unknown";
    }
}

const char* unavailableReasonText(PinnedClientUnavailableReason reason)
{
    return reason == kUnavailableDisabled ? "disabled" : "none";
}

ZV_STATIC_INIT_FUNCTION(zvinit::kWireRecords, buildItemMetaClasses)
{
    wire::QuavItem::staticMetaClass();
}
ZV_STATIC_INIT_FUNCTION(zvinit::kWireRecords + 1, buildPinnedClientMetaClass)
{
    wire::PinnedClient::staticMetaClass();
}
