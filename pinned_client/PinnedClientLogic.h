// The controller of a pinned client process: it owns the settings, the two
// reconnect schedulers, the protocol thread and passive listener (made
// through the installed makers), the endpoint-job processor, the machine
// record and the cluster node addresses, and decides once per main-loop
// cycle whether to connect, listen or uninstall. Everything runs on the
// main thread except the calls marked otherwise.
#pragma once

#include "objectmodel/ValueTypes.h"
#include "objectmodel/wire/PinnedClientConfig.h"
#include "objectmodel/wire/QuavItem.h"
#include "pinned_client/PinnedClientEndpointJobProcessor.h"
#include "pinned_client/PinnedClientSettings.h"
#include "pinned_client/PinnedClientThreads.h"
#include "misc/util/sigslot.h"
#include "session/CClientConnector.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AConfigDB;
namespace net {
struct NetworkInterface;
}

namespace pinned {

class PinnedClientProcessInterface;

enum PinnedClientConnectionStatus : int32_t { kDisconnected = 1, kConnecting = 2, kConnected = 3 };

// The clocks and waits of the logic; each empty one is the system's.
struct PinnedLogicClocks {
    std::function<int64_t()> wall;      // seconds since the epoch
    std::function<int64_t()> monotonic; // seconds
    std::function<void(int)> sleepMs;
    std::function<int()> random;
    std::function<int32_t()> timezoneOffset; // seconds east of UTC
};

// A slot receiver: the protocol thread's signals connect to its methods.
class PinnedClientLogic : public sigslot::has_slots<PinnedClientLogic> {
public:
    PinnedClientLogic(PinnedClientProcessInterface* host, AConfigDB* clientSettings, AConfigDB* pinnedSettings,
                      PinnedLogicClocks clocks = {});
    virtual ~PinnedClientLogic();
    PinnedClientLogic(const PinnedClientLogic&) = delete;
    PinnedClientLogic& operator=(const PinnedClientLogic&) = delete;

    virtual bool isUninstallAllowedForProduct();
    virtual bool isUninstallAllowed();
    // Updates the record; the mask of the attributes it set.
    virtual wire::PinnedClientMask collectStats(wire::PinnedClient& record, const wire::PinnedClientMask& requested);

    // ---- housekeeping, once per main-loop cycle -----------------------------
    void housekeeping();
    void housekeeping_droneOrUser();
    void passiveHousekeeping();
    void activeHousekeeping();
    void reconnectStep(CClientConnector& scheduler);
    // "AppPath" and the build keys the updater reads, into the pinned store.
    void autoUpdateInitialization();

    // ---- connection policy ---------------------------------------------------
    int getConnectionType();
    bool async_connect();
    bool preConnectChecks();
    void onConnectionStatusChanged(PinnedClientConnectionStatus status);
    void onRequestStats(const wire::PinnedClientMask& requested);
    void sendStats(const wire::PinnedClientMask& requested);
    int getPassiveListeningPort();
    void prepareForPinSetup(const std::string& authKey);
    void requestConnect();
    void onProcessShouldSpawnSession(const wire::SpawnPinnedClientSupportSessionDetails& details);
    void onProcessShouldUnpin(const std::string& message);
    void onConfigChanged(const wire::PinnedClientConfig& config);

    // Any process sharing the pinned store.
    static void externalRequestConnect(AConfigDB& pinnedStore);
    void externalRequestConnect() { externalRequestConnect(*settings_->getConfigDB()); }
    static bool requestExternalUninstall(AConfigDB& pinnedStore, int timeoutMs,
                                         const std::function<void(int)>& sleepMs = {});
    bool requestExternalUninstall(int timeoutMs)
    {
        return requestExternalUninstall(*settings_->getConfigDB(), timeoutMs, clocks_.sleepMs);
    }
    static bool waitForUninstallAcknowledged(AConfigDB& pinnedStore, int timeoutMs,
                                             const std::function<void(int)>& sleepMs = {});
    bool waitForUninstallAcknowledged(int timeoutMs)
    {
        return waitForUninstallAcknowledged(*settings_->getConfigDB(), timeoutMs, clocks_.sleepMs);
    }

    // The protocol thread and the upgrade thread.
    void setLastConnectedNode(const std::string& address);
    std::optional<std::string> getLastConnectedNode();

    // ---- cluster nodes -------------------------------------------------------
    std::vector<std::string> buildClusterNodesAddressesToConnect();
    bool clusterNodesChanged(const ClusterNodeList& nodes, const std::string& method, const StringMap& options);
    void reconnectToClusterNodeIfNeeded(const std::string& method);
    void reconnectToClusterNode();
    // The protocol thread, under the address mutex.
    std::vector<std::string> siteHostList();
    std::vector<std::string> copyListLocked();

    // The fingerprint of the machine's interface addresses, and of a list.
    std::string computeNetworkFingerprint();
    static std::string networkFingerprint(const std::vector<net::NetworkInterface>& interfaces);

    // ---- accessors -----------------------------------------------------------
    PinnedClientSettings& getSettings() { return *settings_; }
    const PinnedClientSettings& getSettings() const { return *settings_; }
    PinnedClientProcessInterface* getProcessInterface() const { return host_; }
    PinnedClientEndpointJobProcessor& getEndpointJobProcessor() { return *endpointJobProcessor_; }
    int getConnectionStatus() const { return connectionStatus_; }
    bool isEnabled() const { return enabled_; }
    bool isDisabled() const { return !enabled_; }
    bool isConnecting() const { return connectionStatus_ == kConnecting; }
    bool isConnected() const { return connectionStatus_ == kConnected; }
    bool lastAttemptConnected() const { return lastAttemptConnected_.load(); }
    bool isServerConnectionThresholdExceeded() const { return serverConnectionThresholdExceeded_.load(); }
    CClientConnector& getActiveReconnect() { return *activeReconnect_; }
    CClientConnector& getPassiveReconnect() { return *passiveReconnect_; }
    ProtocolThreadApi* getProtocolThread() const { return protocolThread_.get(); }
    PassiveListenerApi* getPassiveListener() const { return passiveListener_.get(); }
    int64_t getNextPassiveCheckIn() const { return nextPassiveCheckIn_; }
    int64_t getNextNicCheck() const { return nextNicCheck_; }
    const wire::PinnedClientMask& getRequestedStats() const { return requestedStats_; }
    // The logic's wall clock, in seconds (injected in tests).
    int64_t wallClockNow() const { return wallNow(); }

private:
    void runUninstallFlow();
    int64_t wallNow() const;
    int64_t monotonicNow() const;
    AConfigDB& store() const { return *settings_->getConfigDB(); }

    PinnedClientProcessInterface* host_;
    PinnedLogicClocks clocks_;
    PinnedThreadMakers makers_;
    std::unique_ptr<PinnedClientSettings> settings_;
    bool enabled_ = true;
    int64_t nextPassiveCheckIn_ = 0;
    int64_t nextNicCheck_ = 0;
    wire::PinnedClientMask requestedStats_;
    std::unique_ptr<PassiveListenerApi> passiveListener_;
    std::unique_ptr<ProtocolThreadApi> protocolThread_;
    std::unique_ptr<PinnedClientEndpointJobProcessor> endpointJobProcessor_;
    std::unique_ptr<CClientConnector> activeReconnect_;
    std::unique_ptr<CClientConnector> passiveReconnect_;
    int connectionStatus_ = kDisconnected;
    // An active link was lost and no attempt has been made since.
    bool linkLost_ = false;
    wire::PinnedClient record_;
    std::optional<std::string> lastConsoleUser_;
    std::recursive_mutex addressMutex_;
    std::vector<std::string> clusterNodeAddresses_;
    // Read by the protocol thread.
    std::atomic<bool> serverConnectionThresholdExceeded_{false};
    std::atomic<bool> lastAttemptConnected_{false};
    bool scopedSystemIdPending_ = true;
    bool noProtocolThreadLogged_ = false;
    bool noListenerLogged_ = false;
};

} // namespace pinned
