// The item record the appliance lists for remote access, and the pinned
// client's record derived from it.
#pragma once

#include "misc/util/CEnvironment.h"
#include "objectmodel/Record.h"
#include "objectmodel/wire/Enums.h"

#include <string>

namespace wire {

#define WIRE_QUAVITEM_ATTRS(X)                                                   \
    X(0, 1, std::string, id, DATO_V_NONE)                                        \
    X(1, 2, QuavItemType, type, DATO_V_REQUIRED)                                 \
    X(2, 3, std::string, name, DATO_V_MAXSIZE(128))                              \
    X(3, 4, QuavGroupId, quavGroupId, DATO_V_NONE)                               \
    X(4, 5, std::string, computerName, DATO_V_MAXSIZE(128))                      \
    X(5, 6, std::string, tag, DATO_V_MAXSIZE(64))                                \
    X(6, 7, std::string, publicSiteAddress, DATO_V_MAXSIZE(128))                 \
    X(7, 8, std::string, comments, DATO_V_MAXSIZE(1024))                         \
    X(8, 9, clocks::Sec, createdTimestamp, DATO_V_NONE)                          \
    X(9, 10, int, createdBy, DATO_V_NONE)                                        \
    X(10, 12, bool, isSessionStarted, DATO_V_NONE)                               \
    X(11, 13, StringMap, sessionMembers, DATO_V_NONE)                            \
    X(12, 14, int, attendedSupportAccessPolicyId, DATO_V_NONE)                   \
    X(13, 15, int, unattendedSupportAccessPolicyId, DATO_V_NONE)                 \
    X(14, 16, int, quavPolicyId, DATO_V_NONE)                                    \
    X(15, 17, QuavItemEndpointAgreementPolicy, endpointAgreementPolicy, DATO_V_NONE) \
    X(16, 18, clocks::Sec, lastAccessedTimestamp, DATO_V_NONE)                   \
    X(17, 19, std::string, ecmExternalId, DATO_V_NONE)                           \
    X(18, 20, unsigned long, lastSearchHash, DATO_V_NONE)

#define WIRE_PINNEDCLIENT_ATTRS(X)                                               \
    X(19, 1, PinnedClientType, pinnedClientType, DATO_V_NONE, 1)                 \
    X(20, 2, OmniraVersion, omniraVersion, DATO_V_NONE)                          \
    X(21, 3, bool, needsUpdate, DATO_V_NONE)                                     \
    X(22, 4, PinnedClientInstallMode, installMode, DATO_V_NONE)                  \
    X(23, 5, PinnedInstallId, installId, DATO_V_NONE)                            \
    X(24, 6, QuietMode, isQuiet, DATO_V_NONE)                                    \
    X(25, 7, PinnedClientConnectionType, configuredConnectionType, DATO_V_NONE, 1) \
    X(26, 8, PinnedClientConnectionType, currentConnectionType, DATO_V_NONE, 1)  \
    X(27, 9, bool, supportsPassiveConnections, DATO_V_NONE, true)                \
    X(28, 10, clocks::Sec, lastConnectTimestamp, DATO_V_NONE)                    \
    X(29, 11, clocks::Sec, lastDisconnectTimestamp, DATO_V_NONE)                 \
    X(30, 12, clocks::Sec, nextCheckInTimestamp, DATO_V_NONE)                    \
    X(31, 13, int, passiveListenPort, DATO_V_RANGE(1, 65535), 5832)              \
    X(32, 14, std::string, fqdn, DATO_V_MAXSIZE(128))                            \
    X(33, 15, PinnedClientUnavailableReason, unavailableReason, DATO_V_NONE)     \
    X(34, 16, std::string, thumbnail, DATO_V_MAXSIZE(8192))                      \
    X(35, 17, std::string, operatingSystem, DATO_V_MAXSIZE(128))                 \
    X(36, 18, CEnvironment::OSTypeValue, operatingSystemType, DATO_V_NONE)       \
    X(37, 113, bool, isHeadless, DATO_V_NONE)                                    \
    X(38, 19, NetworkInterfaceList, networkInterfaces, DATO_V_MAXSIZE(32))       \
    X(39, 20, ByteList, publicIP, DATO_V_MAXSIZE(64))                            \
    X(40, 21, ByteList, privateIP, DATO_V_MAXSIZE(64))                           \
    X(41, 22, std::string, consoleUser, DATO_V_MAXSIZE(128))                     \
    X(42, 23, std::string, CPU, DATO_V_MAXSIZE(64))                              \
    X(43, 24, StringMap, disk, DATO_V_MAXSIZE(64))                               \
    X(44, 25, long long, uptime, DATO_V_NONE)                                    \
    X(45, 26, std::string, domain, DATO_V_MAXSIZE(64))                           \
    X(46, 27, std::string, workgroup, DATO_V_MAXSIZE(64))                        \
    X(47, 28, clocks::Sec, deploymentExpirationTimestamp, DATO_V_NONE)           \
    X(48, 29, clocks::Sec, expirationTimestamp, DATO_V_NONE)                     \
    X(49, 30, int, maxOfflineSecs, DATO_V_NONE)                                  \
    X(50, 31, CGuid, uniqueId, DATO_V_NONE)                                      \
    X(51, 32, bool, supportsAccountDiscovery, DATO_V_NONE)                       \
    X(52, 33, std::string, description, DATO_V_NONE)                             \
    X(53, 34, bool, isDomainController, DATO_V_NONE)                             \
    X(54, 35, CGuid, domainUniqueId, DATO_V_NONE)                                \
    X(55, 36, std::string, distinguishedName, DATO_V_NONE)                       \
    X(56, 37, std::string, domainDistinguishedName, DATO_V_NONE)                 \
    X(57, 38, ManualProxyInfo, manualProxyInfo, DATO_V_NONE)                     \
    X(58, 100, int, proxyPushAgentIdOnDeploy, DATO_V_NONE)                       \
    X(59, 101, bool, attemptToElevateOnDeploy, DATO_V_NONE)                      \
    X(60, 102, bool, promptIfElevatingOnDeploy, DATO_V_NONE)                     \
    X(61, 103, bool, deploymentOverrideName, DATO_V_NONE)                        \
    X(62, 104, bool, deploymentOverrideQuavGroupId, DATO_V_NONE)                 \
    X(63, 105, bool, deploymentOverrideTag, DATO_V_NONE)                         \
    X(64, 106, bool, deploymentOverridePublicSiteAddress, DATO_V_NONE)           \
    X(65, 107, bool, deploymentOverrideComments, DATO_V_NONE)                    \
    X(66, 108, bool, deploymentOverrideAttendedSupportAccessPolicyId, DATO_V_NONE) \
    X(67, 109, bool, deploymentOverrideUnattendedSupportAccessPolicyId, DATO_V_NONE) \
    X(68, 110, bool, deploymentOverrideQuavPolicyId, DATO_V_NONE)                \
    X(69, 111, bool, deploymentOverrideMaxOfflineSecs, DATO_V_NONE)              \
    X(70, 112, std::string, midSessionDeploymentCKey, DATO_V_NONE)

class QuavItem {
public:
    static constexpr uint32_t kClassId = 1150;

    QuavItem();
    QuavItem(const QuavItem&) = default;
    QuavItem& operator=(const QuavItem&) = default;
    virtual ~QuavItem();
    virtual const dato::mo::MetaClassBase* getMetaClass() const;
    // Kept for the appliance's item kinds; no caller in this program.
    virtual void itemHook() {}
    virtual std::string itemText() const { return std::string(); }
    virtual int itemNumber() const { return 0; }
    virtual int itemFlags() const { return 0; }

    static dato::mo::MetaClass<QuavItem>* staticMetaClass();
    static bool buildMetaClass(QuavItem* record);

    // Whole-record validation through the record's own meta class.
    bool validate(std::string* text = nullptr) const
    {
        return getMetaClass()->validateObject(dynamic_cast<const void*>(this), text);
    }

    WIRE_QUAVITEM_ATTRS(DATO_ATTR_MEMBER)
};

class PinnedClient : public QuavItem {
public:
    static constexpr uint32_t kClassId = 1151;

    PinnedClient();
    PinnedClient(const PinnedClient&) = default;
    PinnedClient& operator=(const PinnedClient&) = default;
    ~PinnedClient() override;
    const dato::mo::MetaClassBase* getMetaClass() const override;

    static dato::mo::MetaClass<PinnedClient>* staticMetaClass();
    static bool buildMetaClass(PinnedClient* record);

    WIRE_PINNEDCLIENT_ATTRS(DATO_ATTR_MEMBER)
};

using QuavItemMask = dato::mo::AttributeSet<QuavItem, dato::mo::AttributeSetBase>;
using PinnedClientMask = dato::mo::AttributeSet<PinnedClient, QuavItemMask>;

} // namespace wire
