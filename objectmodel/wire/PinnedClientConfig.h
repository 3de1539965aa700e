// The configuration the appliance sends a pinned client.
#pragma once

#include "objectmodel/wire/QuavItem.h"

namespace wire {

// Received from outside: lengths and the listening port are checked.
#define WIRE_PINNEDCLIENTCONFIG_ATTRS(X)                                          \
    X(0, 1, PinnedClientMask, statsUpdateAttributes, DATO_V_NONE)                 \
    X(1, 2, clocks::Sec, activeStatsUpdateInterval, DATO_V_NONE)                  \
    X(2, 3, clocks::Sec, passiveStatsUpdateInterval, DATO_V_NONE)                 \
    X(3, 4, unsigned long, totalPinnedClientCount, DATO_V_NONE)                   \
    X(4, 5, unsigned long, activePinnedClientCount, DATO_V_NONE)                  \
    X(5, 6, unsigned long, minimumReconnectDelay, DATO_V_NONE)                    \
    X(6, 7, unsigned long, serverConnectionsPerSecond, DATO_V_NONE)               \
    X(7, 8, unsigned long, droneRespawnInterval, DATO_V_NONE)                     \
    X(8, 9, unsigned long, proxyDetectInterval, DATO_V_NONE)                      \
    X(9, 10, bool, restrictUserUninstall, DATO_V_NONE)                            \
    X(10, 11, PinnedClientConnectionType, connectionType, DATO_V_NONE)            \
    X(11, 12, unsigned long, passiveListeningPort, DATO_V_MAX(65535))            \
    X(12, 13, unsigned long, maximumOfflineDays, DATO_V_NONE)                     \
    X(13, 14, unsigned long, serverPingFrequency, DATO_V_NONE)                    \
    X(14, 15, std::string, passiveServerCertificate, DATO_V_MAXSIZE(65536))       \
    X(15, 16, bool, quavNotificationEnabled, DATO_V_NONE)                         \
    X(16, 17, bool, quavAuthorizationEnabled, DATO_V_NONE)                        \
    X(17, 18, bool, quavScheduleEnabled, DATO_V_NONE)                             \
    X(18, 19, ClusterNodeList, clusterNodes, DATO_V_MAXSIZE(256))                 \
    X(19, 20, std::string, clusterNodesChooseMethod, DATO_V_MAXSIZE(64))          \
    X(20, 21, StringMap, clusterNodesOptions, DATO_V_MAXSIZE(64))                 \
    X(21, 22, OptionalClusterNode, clusterPreferredNode, DATO_V_NONE)             \
    X(22, 23, unsigned long, serverConnectionThreshold, DATO_V_NONE)              \
    X(23, 24, unsigned long, serverConnectionBalloon, DATO_V_NONE)                \
    X(24, 25, unsigned long, serverConnectionCount, DATO_V_NONE)                  \
    X(25, 26, bool, isClusteringSupported, DATO_V_NONE)                           \
    X(26, 27, bool, isAdHocSpawningEnabled, DATO_V_NONE)

class PinnedClientConfig {
public:
    static constexpr uint32_t kClassId = 1120;

    PinnedClientConfig();
    PinnedClientConfig(const PinnedClientConfig&) = default;
    PinnedClientConfig& operator=(const PinnedClientConfig&) = default;
    virtual ~PinnedClientConfig();
    virtual const dato::mo::MetaClassBase* getMetaClass() const;

    static dato::mo::MetaClass<PinnedClientConfig>* staticMetaClass();
    static bool buildMetaClass(PinnedClientConfig* record);

    bool validate(std::string* text = nullptr) const
    {
        return getMetaClass()->validateObject(dynamic_cast<const void*>(this), text);
    }

    WIRE_PINNEDCLIENTCONFIG_ATTRS(DATO_ATTR_MEMBER)
};

using PinnedClientConfigMask = dato::mo::AttributeSet<PinnedClientConfig, dato::mo::AttributeSetBase>;

} // namespace wire
