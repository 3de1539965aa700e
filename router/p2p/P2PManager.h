// The peer-to-peer manager of one router: requests at handler 2 ("p2p_mgr"
// thread), the attempt log, a pool of at most three workers each bounded by
// a 60-second alarm, and the connect tasks that negotiate with the peer's
// task and try the direct connectors, then ICE.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "misc/util/AThread.h"
#include "misc/util/CMutex.h"
#include "misc/util/CRWMutex.h"
#include "misc/util/CThreadPool.h"
#include "router/CMessageRouter.h"
#include "router/RAddress.h"
#include "router/p2p/P2PConnectorInterface.h"
#include "router/p2p/P2PNegotiation.h"

namespace mrs {

class CMailbox;

// How one task's negotiation values travel. The gateway session may give
// its own; the default goes over a private router mailbox.
class P2PNegotiationChannel {
public:
    virtual ~P2PNegotiationChannel() = default;
    virtual RAddress address() const = 0;
    // > 0 sent, 0 timed out, < 0 failed. Values are never loggable: one is a key.
    virtual int send(const RAddress& to, const std::string& value, int timeoutMs) = 0;
    // False when nothing came in time; origin: the sender's node and router.
    virtual bool receive(std::string& value, RAddress& origin, int timeoutMs) = 0;
};

struct P2PManagerOptions {
    // Whether the appliance vouches for the router at this address (node and
    // router). Requests from others are dropped; without it, all are.
    std::function<bool(const RAddress&)> vouchesFor;
    // Makes a task's channel; empty: a router mailbox.
    std::function<std::unique_ptr<P2PNegotiationChannel>(CMessageRouter&)> channelFactory;
    // Tests only: advertise and connect to loopback, gather ICE on 127.0.0.1.
    bool loopbackForTests = false;
    int64_t connectorTimeLimitMs = 15000;
};

class P2PConnectionLog {
public:
    static std::string key(const RAddress& address);
    bool isAttemptPresent(const RAddress& address);
    bool addAttempt(const RAddress& address, const int& ttlSeconds);
    void removeAttempt(const RAddress& address);
    void addEstablishedConnection(const RAddress& address);
    void removeEstablishedConnection(const RAddress& address);
    std::set<RAddress> getEstablishedConnections();

private:
    void purge(int64_t now);
    CMutex attemptsLock_{true};
    std::map<std::string, int64_t> attempts_;
    CMutex establishedLock_{true};
    std::set<std::string> established_;
};

class P2PDirectConnectTaskContext : public CThreadPoolTaskContext {
public:
    void reset() override { socketHandle.store(0); }
    std::atomic<int> socketHandle{0};
};

class P2PThreadPool : public CThreadPool {
public:
    using CThreadPool::CThreadPool;
    ~P2PThreadPool() override { stop(true); }
    CThreadPoolTaskContext* createTaskContext() override { return new P2PDirectConnectTaskContext(); }
    void onTaskAlarm(CThreadPoolTaskContext* context) override;
    static int64_t remainingTaskTimeMs();
    static constexpr int kTaskAlarmSeconds = 60;
};

class P2PLinkManager;

class P2PDirectConnectTask : public P2PConnectorInterface::SocketHelper {
public:
    P2PDirectConnectTask(P2PLinkManager* manager, std::shared_ptr<P2PNegotiationChannel> channel,
                         const RAddress& remoteAddress, bool isLocal, uint32_t direction);
    void operator()();
    void setActiveSocket(CTCPSocket& socket, bool active) override;

    void mbWrite(const std::string& value, const char* what, int timeoutMs);
    std::string mbRead(const char* what, int timeoutMs);

    bool attemptDirect(bool accepting, const std::string& identity, const std::string& key);
    bool attemptIceLink(bool accepting, const std::string& identity, const std::string& key);

    RAddress peerAddress;

private:
    void run();
    P2PLinkManager* manager_;
    std::shared_ptr<P2PNegotiationChannel> channel_;
    RAddress localAddress_;
    RAddress remoteAddress_;
    bool isLocal_;
    uint32_t direction_;
    // A read that timed out leaves the order of values unknown.
    std::shared_ptr<bool> outOfStep_ = std::make_shared<bool>(false);
};

class P2PLinkManager : public P2PManager {
public:
    P2PLinkManager(CMessageRouter& router, int flags, P2PManagerOptions options = {});
    ~P2PLinkManager() override;

    void setSTUNServer(const std::string& host, int port) override;
    int attemptDirectConnection(const RAddress& address, int direction) override;
    int removeDirectConnection(const RAddress& address) override;
    void shutdown() override;

    std::string getSTUNServerHost();
    uint16_t getSTUNPort();
    uint32_t direction() const { return (allowOffer_ ? 1u : 0u) + (allowAccept_ ? 2u : 0u); }
    CMessageRouter& router() { return router_; }
    P2PConnectionLog& connectionLog() { return log_; }
    const P2PManagerOptions& options() const { return options_; }
    std::unique_ptr<P2PNegotiationChannel> makeChannel();
    // One request as the manager thread takes it (origin: its sender).
    void handleRequest(const std::string& payload, const RAddress& origin);
    void housekeeping();

    static constexpr uint32_t kManagerHandler = 2;
    static constexpr int kAttemptTtl = 60;

    // Installs the factory the router's createP2PManager uses.
    static void install(CMessageRouter& router, P2PManagerOptions options);

private:
    class Thread : public AThread {
    public:
        explicit Thread(P2PLinkManager* manager);
        ~Thread() override;
        void main() override;
        std::shared_ptr<CMailbox> mailbox;
        RAddress address;

    private:
        P2PLinkManager* manager_;
    };

    CMessageRouter& router_;
    bool allowOffer_;
    bool allowAccept_;
    P2PManagerOptions options_;
    P2PConnectionLog log_;
    std::string stunHost_;
    uint16_t stunPort_ = 0;
    bool stunConfigured_ = true;
    CRWMutex stunLock_;
    std::unique_ptr<P2PThreadPool> pool_;
    // ICE connectors drive their links' streams: kept while the link lives.
    std::mutex iceLinksMutex_;
    std::map<uint32_t, std::shared_ptr<P2PConnectorInterface>> iceLinks_;

public:
    void keepIceLink(uint32_t routerID, std::shared_ptr<P2PConnectorInterface> connector);

private:
    std::unique_ptr<Thread> thread_;
    std::mutex shutdownMutex_;
};

}  // namespace mrs
