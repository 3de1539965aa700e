// The three record archivers of the pinned client: its machine record (23
// keys), its configuration (27 keys) and its deploy-time information (9
// keys). Each is built for one operation and destroyed right after.
#pragma once

#include "objectmodel/wire/DeployRecords.h"
#include "objectmodel/wire/PinnedClientConfig.h"
#include "objectmodel/wire/QuavItem.h"
#include "pinned_client/archivers/StableArchiver.h"

#include <string>
#include <utility>
#include <vector>

namespace pinned {


class PinnedClientStableArchiver : public StableArchiver<wire::PinnedClient> {
public:
    PinnedClientStableArchiver();
    ~PinnedClientStableArchiver() override;

    // The key list ("cn;mpi;up;") of an attribute set and back; fromString
    // replaces the set's bits by those of the keys it knows.
    static std::string toString(const dato::mo::AttributeSetBase& attributes);
    static void fromString(std::string_view text, dato::mo::AttributeSetBase& attributes);


private:
    StableAttributeArchiver<wire::QuavItem::i_computerName> computerName_;
    StableAttributeArchiver<wire::PinnedClient::i_fqdn> fqdn_;
    StableAttributeArchiver<wire::PinnedClient::i_thumbnail> thumbnail_;
    StableAttributeArchiver<wire::PinnedClient::i_workgroup> workgroup_;
    StableAttributeArchiver<wire::PinnedClient::i_domain> domain_;
    StableAttributeArchiver<wire::PinnedClient::i_operatingSystem> operatingSystem_;
    StableAttributeArchiver<wire::PinnedClient::i_operatingSystemType> operatingSystemType_;
    StableAttributeArchiver<wire::PinnedClient::i_isHeadless> isHeadless_;
    StableAttributeArchiver<wire::PinnedClient::i_consoleUser> consoleUser_;
    StableAttributeArchiver<wire::PinnedClient::i_CPU> cpu_;
    StableAttributeArchiver<wire::PinnedClient::i_disk> disk_;
    StableAttributeArchiver<wire::PinnedClient::i_uptime> uptime_;
    StableAttributeArchiver<wire::PinnedClient::i_supportsPassiveConnections> supportsPassiveConnections_;
    StableAttributeArchiver<wire::PinnedClient::i_networkInterfaces> networkInterfaces_;
    StableAttributeArchiver<wire::PinnedClient::i_installMode> installMode_;
    StableAttributeArchiver<wire::PinnedClient::i_unavailableReason> unavailableReason_;
    StableAttributeArchiver<wire::PinnedClient::i_uniqueId> uniqueId_;
    StableAttributeArchiver<wire::PinnedClient::i_description> description_;
    StableAttributeArchiver<wire::PinnedClient::i_isDomainController> isDomainController_;
    StableAttributeArchiver<wire::PinnedClient::i_domainUniqueId> domainUniqueId_;
    StableAttributeArchiver<wire::PinnedClient::i_distinguishedName> distinguishedName_;
    StableAttributeArchiver<wire::PinnedClient::i_domainDistinguishedName> domainDistinguishedName_;
    StableAttributeArchiver<wire::PinnedClient::i_manualProxyInfo> manualProxyInfo_;
};

class PinnedClientConfigStableArchiver : public StableArchiver<wire::PinnedClientConfig> {
public:
    PinnedClientConfigStableArchiver();
    ~PinnedClientConfigStableArchiver() override;


private:
    using C = wire::PinnedClientConfig;
    StableAttributeArchiver<C::i_statsUpdateAttributes> statsUpdateAttributes_;
    StableAttributeArchiver<C::i_activeStatsUpdateInterval> activeStatsUpdateInterval_;
    StableAttributeArchiver<C::i_passiveStatsUpdateInterval> passiveStatsUpdateInterval_;
    StableAttributeArchiver<C::i_totalPinnedClientCount> totalPinnedClientCount_;
    StableAttributeArchiver<C::i_activePinnedClientCount> activePinnedClientCount_;
    StableAttributeArchiver<C::i_minimumReconnectDelay> minimumReconnectDelay_;
    StableAttributeArchiver<C::i_serverConnectionsPerSecond> serverConnectionsPerSecond_;
    StableAttributeArchiver<C::i_droneRespawnInterval> droneRespawnInterval_;
    StableAttributeArchiver<C::i_proxyDetectInterval> proxyDetectInterval_;
    StableAttributeArchiver<C::i_restrictUserUninstall> restrictUserUninstall_;
    StableAttributeArchiver<C::i_connectionType> connectionType_;
    StableAttributeArchiver<C::i_passiveListeningPort> passiveListeningPort_;
    StableAttributeArchiver<C::i_maximumOfflineDays> maximumOfflineDays_;
    StableAttributeArchiver<C::i_serverPingFrequency> serverPingFrequency_;
    StableAttributeArchiver<C::i_passiveServerCertificate> passiveServerCertificate_;
    StableAttributeArchiver<C::i_quavNotificationEnabled> quavNotificationEnabled_;
    StableAttributeArchiver<C::i_quavAuthorizationEnabled> quavAuthorizationEnabled_;
    StableAttributeArchiver<C::i_quavScheduleEnabled> quavScheduleEnabled_;
    StableAttributeArchiver<C::i_clusterNodes> clusterNodes_;
    StableAttributeArchiver<C::i_clusterNodesChooseMethod> clusterNodesChooseMethod_;
    StableAttributeArchiver<C::i_clusterNodesOptions> clusterNodesOptions_;
    StableAttributeArchiver<C::i_clusterPreferredNode> clusterPreferredNode_;
    StableAttributeArchiver<C::i_serverConnectionThreshold> serverConnectionThreshold_;
    StableAttributeArchiver<C::i_serverConnectionBalloon> serverConnectionBalloon_;
    StableAttributeArchiver<C::i_serverConnectionCount> serverConnectionCount_;
    StableAttributeArchiver<C::i_isClusteringSupported> isClusteringSupported_;
    StableAttributeArchiver<C::i_isAdHocSpawningEnabled> isAdHocSpawningEnabled_;
};

class PinnedClientDeployTimeInfoStableArchiver : public StableArchiver<wire::PinnedClientDeployTimeInfo> {
public:
    PinnedClientDeployTimeInfoStableArchiver();
    ~PinnedClientDeployTimeInfoStableArchiver() override;


private:
    using D = wire::PinnedClientDeployTimeInfo;
    StableAttributeArchiver<D::i_comments> comments_;
    StableAttributeArchiver<D::i_publicSiteAddress> publicSiteAddress_;
    StableAttributeArchiver<D::i_quavGroupTypeAndCodeName> quavGroupTypeAndCodeName_;
    StableAttributeArchiver<D::i_name> name_;
    StableAttributeArchiver<D::i_tag> tag_;
    StableAttributeArchiver<D::i_attendedSupportAccessPolicyCodeName> attendedSupportAccessPolicyCodeName_;
    StableAttributeArchiver<D::i_unattendedSupportAccessPolicyCodeName> unattendedSupportAccessPolicyCodeName_;
    StableAttributeArchiver<D::i_quavPolicyCodeName> quavPolicyCodeName_;
    StableAttributeArchiver<D::i_maxOfflineSecs> maxOfflineSecs_;
};

// Helpers of the users: one fresh archiver per call.
StableKeyMap storePinnedClient(const wire::PinnedClient& record, const dato::mo::AttributeSetBase& attributes);
wire::PinnedClientConfig loadPinnedClientConfig(const StableKeyMap& map);
StableKeyMap storeDeployTimeInfo(const wire::PinnedClientDeployTimeInfo& info);

} // namespace pinned
