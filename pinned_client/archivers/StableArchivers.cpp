#include "pinned_client/archivers/StableArchivers.h"

#include "misc/util/escaped_map.h"

namespace pinned {

PinnedClientStableArchiver::PinnedClientStableArchiver()
    : computerName_(*this, "cn")
    , fqdn_(*this, "hn")
    , thumbnail_(*this, "tn")
    , workgroup_(*this, "wg")
    , domain_(*this, "dm")
    , operatingSystem_(*this, "os")
    , operatingSystemType_(*this, "ost")
    , isHeadless_(*this, "ih")
    , consoleUser_(*this, "cu")
    , cpu_(*this, "cpu")
    , disk_(*this, "disk")
    , uptime_(*this, "up")
    , supportsPassiveConnections_(*this, "sp")
    , networkInterfaces_(*this, "ni")
    , installMode_(*this, "im")
    , unavailableReason_(*this, "ur")
    , uniqueId_(*this, "adui")
    , description_(*this, "desc")
    , isDomainController_(*this, "dc")
    , domainUniqueId_(*this, "duid")
    , distinguishedName_(*this, "dn")
    , domainDistinguishedName_(*this, "ddn")
    , manualProxyInfo_(*this, "mpi")
{
}

PinnedClientStableArchiver::~PinnedClientStableArchiver() { releaseConnections(); }

std::string PinnedClientStableArchiver::toString(const dato::mo::AttributeSetBase& attributes)
{
    PinnedClientStableArchiver archiver;
    StableKeySet keys;
    archiver.collectKeys(attributes, keys);
    return joinEscapedSet(keys, ';');
}

void PinnedClientStableArchiver::fromString(std::string_view text, dato::mo::AttributeSetBase& attributes)
{
    PinnedClientStableArchiver archiver;
    wire::PinnedClientMask found;
    StableKeySet keys;
    splitEscapedToSet(text, ';', keys);
    archiver.collectAttributes(keys, found);
    attributes.reset();
    for (size_t i = 0; i < found.size(); ++i)
        if (found.test(i))
            attributes.set(i);
}

std::string StableForm<wire::PinnedClientMask>::store(const wire::PinnedClientMask& v)
{
    return PinnedClientStableArchiver::toString(v);
}

void StableForm<wire::PinnedClientMask>::load(std::string_view t, wire::PinnedClientMask& v)
{
    PinnedClientStableArchiver::fromString(t, v);
}

PinnedClientConfigStableArchiver::PinnedClientConfigStableArchiver()
    : statsUpdateAttributes_(*this, "sattr")
    , activeStatsUpdateInterval_(*this, "aui")
    , passiveStatsUpdateInterval_(*this, "pui")
    , totalPinnedClientCount_(*this, "tpc")
    , activePinnedClientCount_(*this, "apc")
    , minimumReconnectDelay_(*this, "mrd")
    , serverConnectionsPerSecond_(*this, "acs")
    , droneRespawnInterval_(*this, "rpi")
    , proxyDetectInterval_(*this, "pdi")
    , restrictUserUninstall_(*this, "ru")
    , connectionType_(*this, "ct")
    , passiveListeningPort_(*this, "plp")
    , maximumOfflineDays_(*this, "mod")
    , serverPingFrequency_(*this, "spf")
    , passiveServerCertificate_(*this, "pct")
    , quavNotificationEnabled_(*this, "qne")
    , quavAuthorizationEnabled_(*this, "qae")
    , quavScheduleEnabled_(*this, "qse")
    , clusterNodes_(*this, "cn")
    , clusterNodesChooseMethod_(*this, "cncm")
    , clusterNodesOptions_(*this, "cno")
    , clusterPreferredNode_(*this, "cpn")
    , serverConnectionThreshold_(*this, "sct")
    , serverConnectionBalloon_(*this, "scb")
    , serverConnectionCount_(*this, "vod")
    , isClusteringSupported_(*this, "ics")
    , isAdHocSpawningEnabled_(*this, "ahe")
{
}

PinnedClientConfigStableArchiver::~PinnedClientConfigStableArchiver() { releaseConnections(); }

PinnedClientDeployTimeInfoStableArchiver::PinnedClientDeployTimeInfoStableArchiver()
    : comments_(*this, "comments")
    , publicSiteAddress_(*this, "publicSite")
    , quavGroupTypeAndCodeName_(*this, "quavGroup")
    , name_(*this, "name")
    , tag_(*this, "tag")
    , attendedSupportAccessPolicyCodeName_(*this, "attended_sap")
    , unattendedSupportAccessPolicyCodeName_(*this, "unattended_sap")
    , quavPolicyCodeName_(*this, "quavPolicy")
    , maxOfflineSecs_(*this, "maxOfflineSecs")
{
}

PinnedClientDeployTimeInfoStableArchiver::~PinnedClientDeployTimeInfoStableArchiver() { releaseConnections(); }

StableKeyMap storePinnedClient(const wire::PinnedClient& record, const dato::mo::AttributeSetBase& attributes)
{
    PinnedClientStableArchiver archiver;
    StableKeyMap map;
    archiver.store(record, attributes, map);
    return map;
}

wire::PinnedClientConfig loadPinnedClientConfig(const StableKeyMap& map)
{
    PinnedClientConfigStableArchiver archiver;
    wire::PinnedClientConfig record;
    archiver.load(map, wire::PinnedClientConfigMask::full(), record);
    return record;
}

StableKeyMap storeDeployTimeInfo(const wire::PinnedClientDeployTimeInfo& info)
{
    PinnedClientDeployTimeInfoStableArchiver archiver;
    StableKeyMap map;
    archiver.store(info, dato::mo::AttributeSet<wire::PinnedClientDeployTimeInfo, dato::mo::AttributeSetBase>::full(),
                   map);
    return map;
}

} // namespace pinned
