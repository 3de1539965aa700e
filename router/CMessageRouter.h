// The message router of one process: identity, mailboxes and their handler
// IDs, router-to-router links with their routing thread, flow control and
// the routers' control messages.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "misc/Socket/src/MassSocketWaiter.h"
#include "misc/Socket/src/Socket.h"
#include "misc/util/AThread.h"
#include "misc/util/CConditionVariable.h"
#include "misc/util/spin_wait.h"
#include "router/CDestLocker.h"
#include "router/CLogMutex.h"
#include "router/CSocketWriteQueue.h"
#include "router/LinkProtocol.h"
#include "router/RAddress.h"

class CTCPListenSocket;

namespace mrs {

class CMailbox;
class CMessageRouter;
class CStream;
class CStreamListener;

// The stream operations: a listener at a handler ID (0: any), the client
// half of the stream handshake (a failed handshake gives a closed stream),
// and the direct-connection hook.
class IStreamFactory {
public:
    virtual ~IStreamFactory() = default;
    virtual std::shared_ptr<CStreamListener> createStreamListener(uint32_t handlerID) = 0;
    virtual std::shared_ptr<CStream> createStream(const RAddress& listener, int timeoutMs) = 0;
    virtual int attemptDirectConnection(const RAddress& address, int direction) = 0;
};

// The peer-to-peer manager a later layer provides.
class P2PManager {
public:
    virtual ~P2PManager() = default;
    virtual void setSTUNServer(const std::string& host, int port) = 0;
    virtual int attemptDirectConnection(const RAddress& address, int direction) = 0;
    virtual int removeDirectConnection(const RAddress& address) = 0;
    virtual void shutdown() = 0;
};

// One link to a peer router.
class COtherRouterConnection {
public:
    COtherRouterConnection(uint32_t peerRouterID, std::unique_ptr<CTCPSocket> sock, bool heartbeat, uint16_t transportCode);

    uint32_t routerID;
    std::unique_ptr<CTCPSocket> socket;
    bool doHeartbeat;
    int64_t ctorTime;  // monotonic ms
    CLogMutex mutex{"COtherRouterConnection::mutex orc_mutex"};
    CSocketWriteQueue q;
    std::atomic<int64_t> lastFruitfulReadTime;  // monotonic s
    std::atomic<int64_t> lastAppActivity;       // monotonic s
    std::atomic<bool> handshakeComplete{false};
    std::atomic<bool> notForRouting{false};
    std::atomic<bool> closeOnRRM3{false};
    std::atomic<bool> removed{false};  // set by the routing thread under the mutex
    std::atomic<bool> queueOverflowed{false};  // its write queue passed the bound
    LinkReadBuffer readBuffer;
    uint16_t transport;
    // A plain socket is read without the mutex, beside a writer's send (see
    // readFromOtherRouterConnection).
    const bool readsApart;
    // Raised before the socket is shut down: the shutdown drains the socket,
    // so a read that ran beside it may have lost bytes.
    std::atomic<bool> shutDown{false};
    // Whole acknowledgement frames written while the routing thread was in a
    // pass: they leave in front of the link's next frame, at the pass's end,
    // or (while they open less than half the window) before the routing
    // thread sleeps, so that a burst of them shares one send.
    std::mutex heldMutex;
    std::vector<uint8_t> held;
    std::atomic<bool> hasHeld{false};
    int64_t heldAckBytes = 0;  // what the held acknowledgements open
    // The routing thread's watch for a writer's release of the mutex.
    zvcore::AdaptiveWatch lockWatch;

    int64_t ageMs() const;
    std::string remoteHostName() const;
    // Shuts the socket down (both directions unless told otherwise).
    void shutdownSocket(int how = 2);
};

struct CSendFlowControl {
    CLogMutex mutex{"sendWindowExhaustedMutex"};
    CConditionVariable condition;
    int32_t windowSize = kDefaultSendWindow;
    int32_t sendWindow = kDefaultSendWindow;
    uint32_t flowControlKey = 0;
    RAddress address;
    int64_t creationTime = 0;
    int64_t lastUseTime = 0;
    // Writers inside a write to this window; the cleanup keeps a window in
    // use, or a waiting writer would never see the peer's "RA".
    std::atomic<int> writers{0};
    // Raised before every broadcast of the condition, so that a writer can
    // watch for one briefly without the mutex before it sleeps.
    std::atomic<uint32_t> openings{0};
    zvcore::AdaptiveWatch openingWatch;
    // When a writer waiting on this window last asked whether its address
    // is alive ("QA"; monotonic s, 0 never).
    std::atomic<int64_t> lastQueryTime{0};
};

struct ReceiveCounter {
    int32_t received = 0;
    int64_t lastUseTime = 0;
};

struct NAKEntry {
    bool querySent = false;
    int64_t time = 0;
};

class CMessageRouter : public IStreamFactory {
public:
    // routerID 0 allocates one; 1..1023 are refused.
    explicit CMessageRouter(uint32_t routerID = 0, const std::string& name = std::string());
    ~CMessageRouter() override;
    CMessageRouter(const CMessageRouter&) = delete;
    CMessageRouter& operator=(const CMessageRouter&) = delete;

    static uint32_t allocRouterID();

    uint32_t getNodeID() const { return nodeID.load(); }
    uint32_t getRouterID() const { return routerID; }
    void setNodeID(uint32_t id);
    bool isLocalAddress(const RAddress& address) const;

    // Mailboxes and handler IDs.
    std::shared_ptr<CMailbox> createMailbox();
    uint32_t allocateHandlerID(const std::shared_ptr<CMailbox>& mailbox, uint32_t requested);
    std::shared_ptr<CMailbox> findMailbox(uint32_t handlerID, bool lockHeld = false);
    void freeHandlerID(uint32_t handlerID);
    size_t mailboxCount();

    // Streams (IStreamFactory).
    std::shared_ptr<CStreamListener> createStreamListener(uint32_t handlerID) override;
    std::shared_ptr<CStream> createStream(const RAddress& listener, int timeoutMs) override;

    // Peer-to-peer hooks.
    P2PManager* createP2PManager(int optionBits, const std::string& stunHost, int stunPort);
    // Installs the factory createP2PManager uses (none: no manager is made).
    void setP2PManagerFactory(std::function<std::unique_ptr<P2PManager>(CMessageRouter&, int)> factory);
    std::function<std::unique_ptr<P2PManager>(CMessageRouter&, int)> getP2PManagerFactory();
    // The arguments the router's manager was made with; false without one.
    bool getP2PManagerSettings(int& optionBits, std::string& stunHost, int& stunPort);
    int attemptDirectConnection(const RAddress& address, int direction) override;
    int removeDirectConnection(const RAddress& address);

    // Links.
    bool connectToRouter(CTCPSocket* socket, int flags, uint16_t transport);
    bool writeToOtherRouterSocket(COtherRouterConnection& link, const FrameHeader& header, const void* payload);
    // The same with the payload in two pieces (header.length counts both).
    bool writeToOtherRouterSocket(COtherRouterConnection& link, const FrameHeader& header,
                                  const PayloadPieces& payload);
    bool hasConnectionTo(uint32_t peerRouterID, int64_t* readAge = nullptr, int64_t* activityAge = nullptr);
    std::shared_ptr<COtherRouterConnection> findRouteToRouter(uint32_t peerRouterID, CMutexLocker& locker);
    std::shared_ptr<COtherRouterConnection> findOtherRouterConnection(uint32_t peerRouterID, CMutexLocker& locker)
    {
        return findRouteToRouter(peerRouterID, locker);
    }
    std::shared_ptr<COtherRouterConnection> findDirectRoute(uint32_t peerRouterID, CMutexLocker& locker);
    uint16_t connectionTransport(const RAddress& address);
    bool shutdownRouterConnection(const RAddress& address, bool graceful);
    void shutdownRemoteConnections(int how);
    std::string getDefaultRoutePeerAddress();
    // The remote host name of the default route once its handshake is complete.
    std::string getLinkHostName();
    size_t linkCount();
    // Registers a listening socket with the routing thread; connections it
    // accepts become links (flags 2, transport 2). The router does not own it.
    void listenForRouters(CTCPListenSocket* listener);

    // Flow control and control messages.
    std::shared_ptr<CSendFlowControl> findOrCreateSendFlowControl(const RAddress& address, CMutexLocker& locker);
    std::shared_ptr<CSendFlowControl> findSendFlowControl(uint32_t key, CMutexLocker& locker);
    void sendReceivedACK(uint32_t peerRouterID, uint32_t key, int32_t bytes);
    void updateNAKCache(const RAddress& address);
    bool isNAKCached(const RAddress& address, bool sendQuery, int64_t& lastQueryTime);
    bool send_NAK_or_UNNAK(COtherRouterConnection& link, uint32_t peerRouterID, const RAddress& address,
                           const std::string& text);
    bool send_PING_or_PONG(COtherRouterConnection& link, uint32_t peerRouterID, const std::string& text);

    void shutdown();
    bool isShutDown() const { return mShutdownEngine.load() != 0; }
    int32_t getSendWindowSize() const { return mSendWindowSize.load(); }
    void setSendWindowSize(int32_t size) { mSendWindowSize = size; }
    void setTrackAppActivity(bool on) { mTrackAppActivity = on; }
    CDestLocker& destLocker() { return destLocks; }

    // Runs the periodic cleanup now (the routing thread runs it every 10 s).
    void requestCleanup() { cleanupRequested = true; routingThread.waiter.wakeup(); }

    static constexpr int kQueueLimit = 10485760;
    // A link's write queue holds at most this many bytes: 16 send windows
    // of the link's size, between 1 MiB and 256 MiB.
    static size_t linkQueueLimit(int32_t sendWindow);

private:
    friend class CMailbox;

    class CAcceptThread : public AThread {
    public:
        CAcceptThread(CMessageRouter* router, std::unique_ptr<CTCPSocket> socket);
        ~CAcceptThread() override;
        void main() override;

    private:
        CMessageRouter* router_;
        std::unique_ptr<CTCPSocket> socket_;
        CMutex socketMutex_{true};
    };

    struct WaiterOp {
        int kind;  // 0: watch for read; 1: watch for write
        ASocket* socket;
        COtherRouterConnection* link;
    };

    class CRoutingThread : public AThread {
    public:
        explicit CRoutingThread(CMessageRouter* router) : router_(router) {}
        ~CRoutingThread() override;
        void main() override;
        void acceptIncomingConnection(CTCPListenSocket* listener);

        CMassSocketWaiter waiter;
        CLogMutex waiterOpsQueueMutex{"waiterOpsQueueMutex"};
        std::list<WaiterOp> ops;
        std::atomic<bool> opsQueued{false};  // raised under the mutex after a push
        std::list<std::unique_ptr<CAcceptThread>> acceptThreads;
        std::mutex acceptThreadsMutex;

    private:
        void loop();
        CMessageRouter* router_;
    };

    void queueWaiterOp(int kind, ASocket* socket, COtherRouterConnection* link);
    // linkHeld: the caller holds the link's mutex (else the link reads apart).
    bool readFromOtherRouterConnection(COtherRouterConnection& link, bool linkHeld);
    void handleMessageFromOtherRouter(uint8_t* frame, uint32_t length, COtherRouterConnection& link, bool linkHeld);
    void handleOutOfBandMessageFromOtherRouter(const FrameHeader& header, const uint8_t* payload,
                                               COtherRouterConnection& link, bool linkHeld);
    // A frame for this router's mailboxes or an "RA" for its windows: read
    // apart, it is handled without the link's mutex.
    bool handledApart(const uint8_t* frame, uint32_t length) const;
    // "NAK" or "UNNAK" back over the arriving link, taking its mutex when the
    // caller does not hold it.
    void answerOverLink(COtherRouterConnection& link, bool linkHeld, uint32_t peerRouterID, const RAddress& address,
                        const char* kind);
    static void lockLinkPatiently(COtherRouterConnection& link, CMutexLocker& locker);
    bool routeRunsOver(uint32_t peerRouterID, const COtherRouterConnection& link);
    bool isDefaultRoute(const COtherRouterConnection& link);
    // "RCM" (creating) and "RRM" route markers, steps 1 to 3.
    void handleRoutingMarkerMessage(const FrameHeader& header, COtherRouterConnection& link, bool creating, int step);
    void deliverFromLink(const std::shared_ptr<CMailbox>& mailbox, uint8_t* frame, uint32_t length,
                         COtherRouterConnection& link, bool linkHeld);
    void removeLink(uint32_t peerRouterID);
    // Ends the exchange on every socket whose handshake is still running.
    void abortHandshakes();
    std::vector<std::shared_ptr<COtherRouterConnection>> linkSnapshot();
    // Locks a link's mutex with no table lock held; false when it was removed meanwhile.
    static bool lockLink(const std::shared_ptr<COtherRouterConnection>& link, CMutexLocker& locker);
    void periodicCleanup();
    void wakeAllSendWindows();
    FrameHeader controlHeader(uint32_t peerRouterID) const;
    bool writeControl(COtherRouterConnection& link, uint32_t peerRouterID, const std::string& payload);
    void logFrameWrite(const FrameHeader& header, const PayloadPieces& payload) const;
    // The link a frame for the router goes over, without its mutex.
    std::shared_ptr<COtherRouterConnection> routeToRouter(uint32_t peerRouterID);
    // Writes a link's held frames (its mutex held); false when the link died.
    bool flushHeld(COtherRouterConnection& link);
    // The routing thread's end of a pass: every link's held frames leave.
    void flushAllHeld();
    bool writeBytes(COtherRouterConnection& link, const std::vector<uint8_t>& frame);

    // Shared with the mailboxes, so that one can still take it (and find the
    // router gone) while the router is being destroyed.
    std::shared_ptr<CLogRWMutex> mShutdownMutex = std::make_shared<CLogRWMutex>("mShutdownMutex");
    std::atomic<uint32_t> nodeID{0};
    uint32_t routerID = 0;
    std::string name_;

    CLogRWMutex mMailboxesMutex{"mMailboxes_and_HandlerIDIndex_RWMutex"};
    std::list<std::shared_ptr<CMailbox>> mMailboxes;
    uint32_t mNextHandlerID = 2048;
    std::unordered_map<uint32_t, std::shared_ptr<CMailbox>> mHandlerIndex;

    CLogRWMutex mSendFlowControlsMutex{"mSendFlowControlsMutex"};
    std::map<RAddress, std::shared_ptr<CSendFlowControl>> sendWindows;
    std::unordered_map<uint32_t, RAddress> sendWindowKeys;

    CLogRWMutex mReceiveFlowControlsMutex{"mReceiveFlowControlsMutex"};
    std::unordered_map<uint32_t, std::unordered_map<uint32_t, ReceiveCounter>> receiveCounters;

    CLogRWMutex mCachedNAKsMutex{"mCachedNAKsMutex"};
    std::map<RAddress, NAKEntry> nakCache;

    std::atomic<int64_t> mShutdownEngine{0};
    std::atomic<bool> mTrackAppActivity{false};
    std::atomic<bool> cleanupRequested{false};
    // Set while the routing thread works or polls between two passes (it
    // clears it before it sleeps); a writer that holds a frame for it raises
    // heldPending (see sendReceivedACK).
    std::atomic<bool> routingActive{false};
    std::atomic<bool> heldPending{false};
    // Acknowledgements held until more of them come (see sendReceivedACK):
    // they leave at the latest before the routing thread sleeps.
    std::atomic<bool> heldDeferred{false};

    CLogRWMutex mOtherRoutersMutex{"mOtherRoutersMutex"};
    std::unordered_map<uint32_t, std::shared_ptr<COtherRouterConnection>> mOtherRouters;
    std::shared_ptr<COtherRouterConnection> mDefaultRoute;

    CDestLocker destLocks;
    std::mutex handshakesMutex;
    std::set<CTCPSocket*> handshakes;  // sockets inside connectToRouter
    std::mutex p2pMutex;
    std::function<std::unique_ptr<P2PManager>(CMessageRouter&, int)> p2pFactory;
    int p2pOptionBits = 0;
    std::string p2pStunHost;
    int p2pStunPort = 0;
    std::unique_ptr<P2PManager> mP2PManager;
    std::atomic<int32_t> mSendWindowSize{kDefaultSendWindow};

    // Last member: started by the constructor, ended first.
    CRoutingThread routingThread{this};
};

}  // namespace mrs
