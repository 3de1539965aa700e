// A router endpoint: one or more handler IDs, a bounded first-in first-out
// receive queue, and sending to any address of the router's node.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "misc/util/CConditionVariable.h"
#include "misc/util/CMutex.h"
#include "misc/util/CRWMutex.h"
#include "misc/util/spin_wait.h"
#include "router/CLogMutex.h"
#include "router/RAddress.h"

namespace mrs {

class CMessageRouter;
struct PayloadPieces;

struct RMailboxMessage {
    std::string payload;
    RAddress destination;
    RAddress origin;  // sending router's node and router, handler 0
    bool loggable = false;
    bool fromLink = false;  // it came in over a link, whatever its origin says
};

class CMailbox {
public:
    explicit CMailbox(CMessageRouter* router);
    virtual ~CMailbox();
    CMailbox(const CMailbox&) = delete;
    CMailbox& operator=(const CMailbox&) = delete;

    static constexpr int getMaxPayloadSize() { return 16384; }

    RAddress allocateAddress(uint32_t requested = 0);
    void freeAddress(const RAddress& address);
    // Payload length when sent, 0 when not sent in time, -1 when undeliverable.
    int write(const RAddress& destination, const void* data, size_t length, int timeoutMs);
    int write(const RAddress& destination, const std::string& payload, int timeoutMs)
    {
        return write(destination, payload.data(), payload.size(), timeoutMs);
    }
    // One payload of head followed by body, each copied once, straight into
    // the frame.
    int write(const RAddress& destination, const void* head, size_t headLength, const void* body,
              size_t bodyLength, int timeoutMs);
    bool read(RMailboxMessage& message, int timeoutMs);
    bool readPayload(std::string& payload, int timeoutMs);
    bool fromSelf(const RAddress& address);
    void unregisterAllHandlerIDs();
    // Wakes every reader waiting on an empty queue, so that one whose thread
    // was told to stop leaves at once rather than at the end of its slice.
    void wakeReaders();

    void setRespectLimits(bool on) { respectLimits = on; }
    void setBlockOnFullQueue(bool on) { respectLimits = on; }
    void setPeerAddress(const RAddress& address) { peerAddress = address; }
    RAddress getPeerAddress() const { return peerAddress; }
    std::set<uint32_t> handlerIDs();
    size_t queuedFrames();
    // True while the queue is at its bound: a writer that respects limits
    // waits for room.
    bool full();
    // Calls visit with each queued payload and its origin (node and router,
    // handler 0), oldest first, until it returns false; nothing leaves the
    // queue.
    void peekQueued(const std::function<bool(const RAddress& origin, std::string_view payload)>& visit);
    // How many of the queued frames from origin's node and router are a
    // stream's end (an "O" frame "EOF"): counted as frames are queued and
    // taken, so that asking costs nothing however much is queued.
    size_t queuedStreamEnds(const RAddress& origin);
    bool hasRouter() const { return router.load() != nullptr; }
    // The router, or none after shutdown; use it only under lockRouter.
    CMessageRouter* getRouter() const { return router.load(); }

    // Users sharing one mailbox hold it around a request and its reply.
    CMutex mMutex{true};
    std::atomic<bool> respectLimits{true};
    std::atomic<bool> allowLargeLocal{false};
    // Payloads appear in log lines only when the sender allows it.
    std::atomic<bool> payloadLoggable{false};

    // Read-locks the router's shutdown lock into holder; when the router is
    // gone, throws "<name> -- router has been shut down" or returns false.
    bool lockRouter(const char* name, CRWMutexLocker& holder, bool throwIfGone);

private:
    friend class CMessageRouter;

    int writePieces(const RAddress& destination, const PayloadPieces& payload, int timeoutMs);
    int write_onrouter(const RAddress& destination, const PayloadPieces& payload, int timeoutMs,
                       CRWMutexLocker& shutdownHold);
    int write_offrouter(const RAddress& destination, const PayloadPieces& payload, int timeoutMs,
                        CRWMutexLocker& shutdownHold);
    bool prv_read(RMailboxMessage& message, int timeoutMs);
    void removeHandlerID(uint32_t handlerID);
    // unregisterAllHandlerIDs for a caller that holds the shutdown lock itself.
    void drainAndUnregister();
    bool queueFull() const { return queue.size() * 16 + static_cast<size_t>(queuedBytes) >= 10485760; }
    // Appends a frame; true when the queue was empty before.
    bool enqueue(std::vector<uint8_t>&& frame);
    // A frame taken off the queue (under queueMutex): its place in the
    // counts of queued stream ends.
    void dequeued(const std::vector<uint8_t>& frame);
    // The origin's key in queuedEnds when frame is a stream's end.
    static bool streamEndOrigin(const std::vector<uint8_t>& frame, std::pair<uint32_t, uint32_t>& origin);
    void acknowledge(const std::vector<uint8_t>& frame);
    std::string shown(const PayloadPieces& payload) const;

    std::shared_ptr<CMailbox> self;
    std::atomic<CMessageRouter*> router;  // read only under shutdownLock
    std::shared_ptr<CLogRWMutex> shutdownLock;
    std::set<uint32_t> ids;
    CMutex queueMutex{true};
    CConditionVariable mReceiveQueueEmptyConditionVar;
    CConditionVariable mReceiveQueueFullConditionVar;
    std::deque<std::vector<uint8_t>> queue;
    int64_t queuedBytes = 0;
    // Queued stream ends by their origin's node and router, under queueMutex.
    std::map<std::pair<uint32_t, uint32_t>, size_t> queuedEnds;
    // The queue's length for a reader watching it without the mutex.
    std::atomic<size_t> queueLength{0};
    // The last read under queueMutex returned a frame.
    bool readRecently = false;
    // The reader's watch of the empty queue before it sleeps.
    zvcore::AdaptiveWatch readWatch;
    // Set under queueMutex once the mailbox has lost its addresses: a writer
    // waiting for room in its queue gives up instead of waiting for a reader
    // that is gone.
    bool detached = false;
    RAddress peerAddress;
};

}  // namespace mrs
