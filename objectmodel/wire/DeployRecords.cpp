#include "objectmodel/wire/DeployRecords.h"

#include "config/AConfigDB.h"
#include "misc/util/static_init.h"

namespace wire {

namespace {
constexpr uint32_t kDeployCount = 0 WIRE_DEPLOYTIMEINFO_ATTRS(DATO_ATTR_COUNT);
constexpr uint32_t kSpawnCount = 0 WIRE_SPAWNDETAILS_ATTRS(DATO_ATTR_COUNT);
const dato::mo::MetaAttributeBase* gDeployMeta[kDeployCount];
const dato::mo::MetaAttributeBase* gSpawnMeta[kSpawnCount];
} // namespace

dato::mo::MetaClass<PinnedClientDeployTimeInfo>* PinnedClientDeployTimeInfo::staticMetaClass()
{
    static dato::mo::MetaClass<PinnedClientDeployTimeInfo>* const metaClass = [] {
        using Record = PinnedClientDeployTimeInfo;
        constexpr uint32_t kFirstOrdinal = 0;
        auto& gMeta = gDeployMeta;
        auto* mc = dato::mo::newRecordMetaClass<PinnedClientDeployTimeInfo>(kClassId, nullptr);
        WIRE_DEPLOYTIMEINFO_ATTRS(DATO_ATTR_BUILD)
        return mc;
    }();
    return metaClass;
}

bool PinnedClientDeployTimeInfo::buildMetaClass(PinnedClientDeployTimeInfo* record)
{
    staticMetaClass();
    if (record) {
        constexpr uint32_t kFirstOrdinal = 0;
        auto& gMeta = gDeployMeta;
        WIRE_DEPLOYTIMEINFO_ATTRS(DATO_ATTR_BIND)
    }
    return true;
}

PinnedClientDeployTimeInfo::PinnedClientDeployTimeInfo() { buildMetaClass(this); }
PinnedClientDeployTimeInfo::~PinnedClientDeployTimeInfo() = default;
const dato::mo::MetaClassBase* PinnedClientDeployTimeInfo::getMetaClass() const { return staticMetaClass(); }

dato::mo::MetaClass<SpawnPinnedClientSupportSessionDetails>* SpawnPinnedClientSupportSessionDetails::staticMetaClass()
{
    static dato::mo::MetaClass<SpawnPinnedClientSupportSessionDetails>* const metaClass = [] {
        using Record = SpawnPinnedClientSupportSessionDetails;
        constexpr uint32_t kFirstOrdinal = 0;
        auto& gMeta = gSpawnMeta;
        auto* mc = dato::mo::newRecordMetaClass<SpawnPinnedClientSupportSessionDetails>(kClassId, nullptr);
        WIRE_SPAWNDETAILS_ATTRS(DATO_ATTR_BUILD)
        return mc;
    }();
    return metaClass;
}

bool SpawnPinnedClientSupportSessionDetails::buildMetaClass(SpawnPinnedClientSupportSessionDetails* record)
{
    staticMetaClass();
    if (record) {
        constexpr uint32_t kFirstOrdinal = 0;
        auto& gMeta = gSpawnMeta;
        WIRE_SPAWNDETAILS_ATTRS(DATO_ATTR_BIND)
    }
    return true;
}

SpawnPinnedClientSupportSessionDetails::SpawnPinnedClientSupportSessionDetails() { buildMetaClass(this); }
SpawnPinnedClientSupportSessionDetails::~SpawnPinnedClientSupportSessionDetails() = default;
const dato::mo::MetaClassBase* SpawnPinnedClientSupportSessionDetails::getMetaClass() const
{
    return staticMetaClass();
}

std::string deployTimeInfoArchive(const PinnedClientDeployTimeInfo& info) { return recordArchive(info); }

void setDeployTimeInfo(AConfigDB& store, const PinnedClientDeployTimeInfo& info)
{
    store.writeValue("deployTimeInfo", deployTimeInfoArchive(info), "MassDeploySettings", 1);
}

PinnedClientDeployTimeInfo deployTimeInfoFromStored(std::string_view stored)
{
    PinnedClientDeployTimeInfo info;
    if (!stored.empty())
        readRecordArchive(stored, info);
    return info;
}

} // namespace wire

ZV_STATIC_INIT_FUNCTION(zvinit::kWireRecords + 3, buildDeployTimeInfoMetaClass)
{
    wire::PinnedClientDeployTimeInfo::staticMetaClass();
}
ZV_STATIC_INIT_FUNCTION(zvinit::kWireRecords + 4, buildSpawnDetailsMetaClass)
{
    wire::SpawnPinnedClientSupportSessionDetails::staticMetaClass();
}
