// One message-router view of an appliance cluster: a gateway session per
// node the client talks to (the primary's is the customer client's own, the
// traffic nodes' are made here on demand), the default receive node on
// which the client's mailboxes and listeners live, and the cluster's state
// published as session values of the primary session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "misc/Socket/src/ServiceName.h"
#include "misc/util/CRWMutex.h"
#include "router/CMessageRouter.h"
#include "router/RAddress.h"
#include "router/cluster/Events.h"
#include "router/cluster/RClusterInfo.h"
#include "session/IMessageRouterCluster.h"

class AGatewaySessionClient;
class AMasterGatewaySessionClient;
class CConnectionFactory;
class COffloadGatewaySessionClient;

namespace message_dispatcher {
class CDispatchedMessage;
class CRecipientRegistrar;
}  // namespace message_dispatcher

namespace mrs {

class CMailbox;
class CStream;
class CStreamListener;

// The traffic-node tokens the primary hands out, per node, for one primary
// session key. Tokens live in memory only and never reach a log line.
class SlaveAuthTokenCache {
public:
    struct Entry {
        int64_t expiry = 0;  // monotonic seconds
        std::string token;
    };
    std::string sessionKey;
    std::map<uint32_t, Entry> entries;
};

class CMessageRouterCluster : public IMessageRouterCluster {
public:
    static constexpr int kHouseKeepingIntervalMs = 5000;
    static constexpr size_t kEventLimit = 20;
    // Longest token a traffic node may be given; a longer answer is refused.
    static constexpr size_t kMaxTokenLength = 4096;

    // How often the dispatcher runs housekeeping once initialized; 0: never
    // (tests that run every pass themselves).
    int houseKeepingIntervalMs = kHouseKeepingIntervalMs;

    explicit CMessageRouterCluster(CConnectionFactory& factory);
    ~CMessageRouterCluster() override;
    CMessageRouterCluster(const CMessageRouterCluster&) = delete;
    CMessageRouterCluster& operator=(const CMessageRouterCluster&) = delete;

    // After each successful handshake of the primary session. Throws
    // std::runtime_error ("cluster already initialized", the "(Nmrc)" texts).
    void initialize(AMasterGatewaySessionClient* primary);
    // Before each handshake of the primary session and at its shutdown;
    // never throws, does nothing when not initialized.
    void deinitialize() override;

    // The live session of a node, made when needed. With a session the
    // holder keeps the cluster's read lock until the caller releases it.
    AGatewaySessionClient* getGWS(uint32_t nodeID, CRWMutexLocker& holder) override;
    CMessageRouter* getMRS(uint32_t nodeID, CRWMutexLocker& holder);
    // The default receive node's ping address; 0:0:0 without one.
    RAddress getPingAddress();
    uint32_t getDefaultReceiveNodeID();
    CConnectionFactory& getConnectionFactory() { return factory_; }

    std::shared_ptr<CStreamListener> createStreamListener(uint32_t handlerID);
    std::shared_ptr<CStream> createStream(const RAddress& address, int timeoutMs);
    int attemptDirectConnection(const RAddress& address, int direction);
    std::string getSessionValue(uint32_t nodeID, const std::string& key);
    std::shared_ptr<CMailbox> createMailbox();
    std::shared_ptr<CMailbox> createMailbox(const RAddress& address);
    std::shared_ptr<CMailbox> createMailbox(uint32_t nodeID);
    std::shared_ptr<CStreamListener> createStreamListenerForNode(uint32_t nodeID, uint32_t handlerID);
    bool isLocalAddress(const RAddress& address) override;
    void createP2PManager(int flags, const std::string& stunHost, int stunPort) override;
    int removeDirectConnection(const RAddress& address);
    uint16_t connectionTransport(const RAddress& address);

    std::shared_ptr<CMailbox> createMailboxForAddress(const RAddress& address) override
    {
        return createMailbox(address);
    }

    // One housekeeping pass (the periodic recipient calls it every 5 s).
    bool houseKeeping(const message_dispatcher::CDispatchedMessage& message);
    bool houseKeeping();

    // ---- read-outs, each under the cluster lock --------------------------
    RClusterInfo getClusterInfo();
    std::vector<uint32_t> connectedNodeIDs();
    size_t eventCount();
    std::vector<std::string> eventTexts();
    bool isInitialized();

    // ---- seams -----------------------------------------------------------
    // Monotonic seconds for the token expiry (default: the monotonic clock).
    void setMonotonicClock(std::function<int64_t()> clock);
    // SRV lookup of a service name (default: CNetworkServiceName::resolve).
    void setSrvResolver(std::function<SrvTargets(const std::string&)> resolver);

private:
    AGatewaySessionClient* getExistingGWS(uint32_t nodeID, CRWMutexLocker& holder);
    AGatewaySessionClient* getOrCreateGWS(uint32_t nodeID, CRWMutexLocker& holder);

    // Cluster description and traffic nodes (write lock held).
    void fetchClusterInfo(RClusterInfo& info);
    std::string getToken(SlaveAuthTokenCache& cache, uint32_t nodeID, AMasterGatewaySessionClient& primary);
    void connectToSlaveNode(COffloadGatewaySessionClient& session);

    // Receive-node choice (write lock held).
    uint32_t chooseDefaultReceiveNode();
    uint32_t pickSuggestedDefaultReceiveNode(uint32_t suggested);
    uint32_t pickRandomDefaultReceiveNode(uint32_t excluded);
    uint32_t pickDefaultReceiveNodeByARecord(const std::string& host, uint16_t port);
    uint32_t pickDefaultReceiveNodeByAnycastAddress(const std::string& address, uint16_t port);
    uint32_t pickDefaultReceiveNodeBySRVRecord(const std::string& name);
    bool fetchNodeIDFromSlaveNodeByHostname(const std::string& host, uint16_t port, uint32_t& answered);
    bool attemptNodeIDFetchFromSlaveByNodeID(uint32_t nodeID);
    bool isOkayToUseMasterAsSlave(AMasterGatewaySessionClient& primary);

    // Housekeeping (write lock held).
    bool isDefaultReceiveNodeConnectionHealthy();
    void cleanupUnneededSlaveConnections();
    uint32_t idleLimitSeconds() const;

    // State publication (write lock held).
    void updateClientConnections();
    void logEventToMaster(const std::string& text);

    int64_t nowSec();

    CConnectionFactory& factory_;
    CRWMutex lock_;
    AMasterGatewaySessionClient* primary_ = nullptr;
    RClusterInfo info_;
    uint32_t defaultReceiveNodeID_ = 0;
    Events events_{kEventLimit};
    // Index of the oldest held event, counted by the cluster itself.
    int64_t eventStart_ = 0;
    std::map<uint32_t, AGatewaySessionClient*> nodeSessions_;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar_;
    int periodicHandle_ = 0;
    SlaveAuthTokenCache tokens_;
    // The primary key the housekeeping message carries (set at initialize).
    std::string houseKeepingKey_;
    std::function<int64_t()> clock_;
    std::function<SrvTargets(const std::string&)> srvResolver_;
};

}  // namespace mrs
