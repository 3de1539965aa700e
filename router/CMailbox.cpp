/*
 * Carries messages between mailboxes: a write puts a frame into the queue of a mailbox on the same
 * router or sends it over a link to another one, and a read takes the oldest frame from this
 * mailbox's own queue. Code that uses the router first read-locks the shutdown lock through
 * lockRouter, and takes queue, window or link mutexes after it. Calls that have to wait give the
 * shutdown lock up and afterwards lock again in that same order. A byte bound on the queue holds
 * back local writers, and a send window for the destination holds back remote ones.
 */
#include "router/CMailbox.h"

#include <cstring>
#include <stdexcept>

#include "logging/blog.h"
#include "misc/util/AThread.h"
#include "misc/util/clocks.h"
#include "misc/util/spin_wait.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"
#include "router/LinkProtocol.h"
#include "router/PayloadLogText.h"

namespace mrs {

namespace {

// The waiting loops ask this after each wake-up. Where currentThread() gives null there is no stop
// flag to read, so such a caller's waits end by data, room or time alone.
bool stopRequested()
{
    AThread* self = AThread::currentThread();
    return self != nullptr && self->isStopping();
}

// Must not return: prv_read calls it on an empty queue and goes straight on to queue.front().
[[noreturn]] void shutDownError(const char* name)
{
    throw std::runtime_error(std::string(name) + " -- router has been shut down");
}

}  // namespace

// The router must not be null here. The lock is kept through a shared pointer, so lockRouter can
// still lock it after the router pointer has been cleared.
CMailbox::CMailbox(CMessageRouter* r) : router(r), shutdownLock(r->mShutdownMutex) {}

CMailbox::~CMailbox() = default;

// Head and body are joined into a temporary string just when there is a body and its text may be
// shown; otherwise the head alone is passed on. The flag is read once, so that a change by another
// thread cannot split the decision.
std::string CMailbox::shown(const PayloadPieces& payload) const
{
    const bool loggable = payloadLoggable;
    if (payload.bodyLength == 0 || !loggable)
        return payloadLogText(payload.head, payload.headLength, loggable);
    const std::string joined = payload.joined();
    return payloadLogText(joined.data(), joined.size(), loggable);
}

// The pointer is tested twice. The first test spares a lock on a router that is already gone; the
// second catches a shutdown that finished while this thread waited for the lock. When the result
// is true, holder keeps the read lock and the router pointer stays usable until holder lets go;
// when it is false, nothing is held.
bool CMailbox::lockRouter(const char* name, CRWMutexLocker& holder, bool throwIfGone)
{
    if (router.load() == nullptr) {
        if (throwIfGone)
            shutDownError(name);
        return false;
    }
    holder.lock(*shutdownLock, false);
    // Shutdown detaches mailboxes while holding the lock for writing.
    if (router.load() == nullptr) {
        holder.unlock();
        if (throwIfGone)
            shutDownError(name);
        return false;
    }
    return true;
}

RAddress CMailbox::allocateAddress(uint32_t requested)
{
    CRWMutexLocker hold;
    lockRouter("allocateAddress", hold, true);
    CMessageRouter* r = router.load();
    const uint32_t id = r->allocateHandlerID(self, requested);
    {
        // ids is guarded by the router's mailbox index lock, not by queueMutex; handlerIDs reads
        // it under the same lock.
        CRWMutexLocker guard(r->mMailboxesMutex, true);
        ids.insert(id);
    }
    return RAddress(r->getNodeID(), r->getRouterID(), id);
}

// An address of another node is ignored. A failure, including the exception for a router that has
// shut down, is logged and swallowed, so callers can use this while tearing down.
void CMailbox::freeAddress(const RAddress& address)
{
    try {
        CRWMutexLocker hold;
        lockRouter("freeAddress", hold, true);
        CMessageRouter* r = router.load();
        if (address.nodeID == r->getNodeID()) {
            CRWMutexLocker guard(r->mMailboxesMutex, true);
            removeHandlerID(address.handlerID);
        }
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_MB, BL_NOTICE, "freeAddress() -- ignoring exception -- %s\n", e.what());
    }
}

// Needs the index lock held for writing and a router that is still there. The result of erase
// decides: an ID this mailbox does not hold, or has freed before, is not handed to the router
// again.
void CMailbox::removeHandlerID(uint32_t handlerID)
{
    if (ids.erase(handlerID) == 0)
        return;
    router.load()->freeHandlerID(handlerID);
}

std::set<uint32_t> CMailbox::handlerIDs()
{
    CRWMutexLocker hold;
    // After shutdown the caller still gets an answer instead of an exception.
    if (!lockRouter("handlerIDs", hold, false))
        return ids;
    CRWMutexLocker guard(router.load()->mMailboxesMutex, false);
    return ids;
}

size_t CMailbox::queuedFrames()
{
    CMutexLocker guard(queueMutex);
    return queue.size();
}

bool CMailbox::full()
{
    CMutexLocker guard(queueMutex);
    // Each frame counts its payload plus 16 bytes, so empty payloads fill the queue too. With
    // payloads of 16368 bytes, 640 frames make 640 * 16384 = 10485760 and the queue is full; 639
    // leave room. The test precedes the adding, so the frame that crosses the bound is still
    // accepted.
    return queueFull();
}

bool CMailbox::fromSelf(const RAddress& address)
{
    CRWMutexLocker hold;
    lockRouter("fromSelf", hold, true);
    return router.load()->isLocalAddress(address);
}

// The caller holds queueMutex, and the frame must be at least a header long, or the unsigned
// subtraction below would wrap. The result tells the caller whether sleeping readers need a
// wake-up.
bool CMailbox::enqueue(std::vector<uint8_t>&& frame)
{
    const bool wasEmpty = queue.empty();
    queuedBytes += static_cast<int64_t>(frame.size() - kFrameHeaderSize);
    std::pair<uint32_t, uint32_t> origin;
    // The frame has to be examined before it is moved into the queue.
    if (streamEndOrigin(frame, origin))
        ++queuedEnds[origin];
    queue.push_back(std::move(frame));
    // Published for prv_read, which watches this number without the mutex. It is just a hint
    // there: the reader looks at the queue itself under the mutex before taking a frame.
    queueLength.store(queue.size(), std::memory_order_release);
    return wasEmpty;
}

bool CMailbox::streamEndOrigin(const std::vector<uint8_t>& frame, std::pair<uint32_t, uint32_t>& origin)
{
    constexpr size_t kEndFrame = kStreamHeaderSize + 3;
    // An exact size match comes first: ordinary frames drop out after one comparison, and the
    // decoding below stays within the frame. The 3 is the length of "EOF".
    if (frame.size() != kFrameHeaderSize + kEndFrame)
        return false;
    const StreamFrame f =
        decodeStreamFrame(std::string_view(reinterpret_cast<const char*>(frame.data() + kFrameHeaderSize), kEndFrame));
    if (!f.valid || f.type != 'O' || f.body != "EOF")
        return false;
    const FrameHeader h = FrameHeader::decode(frame.data());
    origin = {h.srcNodeID, h.srcRouterID};
    return true;
}

// Undoes the count made in enqueue and must be called once for each frame taken off. Two queued
// ends from one origin count 2, then 1, and the next removes the entry, so the map does not grow
// with origins that have nothing queued.
void CMailbox::dequeued(const std::vector<uint8_t>& frame)
{
    std::pair<uint32_t, uint32_t> origin;
    if (!streamEndOrigin(frame, origin))
        return;
    const auto it = queuedEnds.find(origin);
    if (it != queuedEnds.end() && --it->second == 0)
        queuedEnds.erase(it);
}

size_t CMailbox::queuedStreamEnds(const RAddress& origin)
{
    CMutexLocker guard(queueMutex);
    const auto it = queuedEnds.find({origin.nodeID, origin.routerID});
    return it == queuedEnds.end() ? 0 : it->second;
}

// The value at offset 32 carries a number above its low byte when the frame is to be acknowledged:
// 76805 is 300 * 256 + 5, so 300 is passed on, while 255 or less means no acknowledgement. Without
// a router nothing is sent.
void CMailbox::acknowledge(const std::vector<uint8_t>& frame)
{
    const uint32_t ttl = readLE32(frame.data() + 32);
    if (ttl <= 255)
        return;
    CMessageRouter* r = router.load();
    if (r != nullptr)
        r->sendReceivedACK(readLE32(frame.data() + 8), readLE32(frame.data() + 24), static_cast<int32_t>(ttl >> 8));
}

int CMailbox::write(const RAddress& destination, const void* data, size_t length, int timeoutMs)
{
    return writePieces(destination, PayloadPieces{data, length, nullptr, 0}, timeoutMs);
}

int CMailbox::write(const RAddress& destination, const void* head, size_t headLength, const void* body,
                    size_t bodyLength, int timeoutMs)
{
    return writePieces(destination, PayloadPieces{head, headLength, body, bodyLength}, timeoutMs);
}

// Picks the path by router ID while holding the shutdown lock, and passes that lock on so the
// chosen path can release it while it waits. Unusable addresses throw, whereas delivery problems
// come back as 0 or -1.
int CMailbox::writePieces(const RAddress& destination, const PayloadPieces& payload, int timeoutMs)
{
    CRWMutexLocker hold;
    lockRouter("write", hold, true);
    CMessageRouter* r = router.load();
    if (destination.routerID == 0)
        throw std::runtime_error("write -- the given address is uninitialized");
    if (destination.nodeID != r->getNodeID())
        throw std::runtime_error("write -- the given address has a different nodeID (" +
                                 std::to_string(destination.nodeID) + ") than our own (" +
                                 std::to_string(r->getNodeID()) + ")");
    // Router ID 1 stands for the router this mailbox belongs to. On node 7 and router 900, the
    // destination 7, 1, 50 becomes 7, 900, 50, so the frame carries the real router ID.
    if (destination.routerID == 1)
        return write_onrouter(RAddress(r->getNodeID(), r->getRouterID(), destination.handlerID), payload,
                              timeoutMs, hold);
    if (destination.routerID == r->getRouterID())
        return write_onrouter(destination, payload, timeoutMs, hold);
    return write_offrouter(destination, payload, timeoutMs, hold);
}

int CMailbox::write_onrouter(const RAddress& destination, const PayloadPieces& payload, int timeoutMs,
                             CRWMutexLocker& hold)
{
    const size_t length = payload.size();
    const char* const fn = "write_onrouter";
    BLOG_TRACE(BC_MRS_MB, BL_DBG1);
    if (!allowLargeLocal && length > static_cast<size_t>(getMaxPayloadSize()))
        throw std::runtime_error("write_onrouter -- the given payload is bigger than 16384");
    CMessageRouter* r = router.load();
    const auto target = r->findMailbox(destination.handlerID);
    if (!target) {
        BLOG_PRINTF(BC_MRS_MB, BL_WARNING, "mb is null for address: %s\n", destination.toString().c_str());
        return -1;
    }
    const bool limits = respectLimits;
    // This is the receiver's mutex and the receiver's queue; the writer's own queue plays no part.
    CMutexLocker queueGuard(target->queueMutex);
    if (limits && target->queueFull()) {
        if (timeoutMs == 0)
            return 0;
        // Shutdown needs this lock for writing, so a writer must not keep it while it waits for a
        // reader to make room.
        hold.unlock();
        BLOG_PRINTF(BC_MRS_MB, BL_DBG2, "%s: receive queue is full.. having to wait\n", fn);
        const int64_t deadline = clocks::monotonicMs() + timeoutMs;
        for (;;) {
            const int64_t left = timeoutMs < 0 ? -1 : deadline - clocks::monotonicMs();
            if (left == 0 || left < -1)
                break;
            target->mReceiveQueueFullConditionVar.wait(target->queueMutex, static_cast<int>(left));
            if (target->detached || !target->queueFull() || stopRequested() ||
                (timeoutMs >= 0 && clocks::monotonicMs() >= deadline))
                break;
        }
        // Tested before the queue's state, because a detached mailbox has an emptied queue and
        // would otherwise look as if it had room.
        if (target->detached) {
            BLOG_PRINTF(BC_MRS_MB, BL_DBG1, "%s: %s went away while waiting for room\n", fn,
                        destination.toString().c_str());
            return -1;
        }
        // Reached when time ran out or the thread was told to stop; both report 0, not sent.
        if (target->queueFull()) {
            const std::string s = shown(payload);
            BLOG_PRINTF(BC_MRS_MB, BL_DBG2, "%s: timeout while attempting to send payload: (size: %lu) to %s '%.*s'\n",
                        fn, static_cast<unsigned long>(length), destination.toString().c_str(),
                        static_cast<int>(s.size()), s.data());
            return 0;
        }
        // The queue mutex is dropped before the shutdown lock is taken again. Detaching a mailbox
        // takes them the other way round, shutdown lock first, so waiting for that lock with the
        // queue mutex held could deadlock.
        queueGuard.unlock();
        lockRouter(fn, hold, true);
        queueGuard.lock(target->queueMutex);
    }
    // Nothing is queued for a mailbox that can no longer be read.
    if (target->detached)
        return -1;
    FrameHeader h;
    h.srcNodeID = r->getNodeID();
    h.srcRouterID = r->getRouterID();
    h.dstNodeID = destination.nodeID;
    h.dstRouterID = destination.routerID;
    h.dstHandlerID = destination.handlerID;
    h.flags = payloadLoggable ? 1 : 0;
    h.ttl = 0;
    if (blogEnabled(BC_MRS_MB, BL_DBG2)) {
        const std::string s = shown(payload);
        blogPrintf(BC_MRS_MB, BL_DBG2, "%s: attempting to send payload: (size: %lu) to %s '%.*s'\n", fn,
                   static_cast<unsigned long>(length), destination.toString().c_str(), static_cast<int>(s.size()),
                   s.data());
    }
    const bool wasEmpty = target->enqueue(buildFrame(h, payload));
    queueGuard.unlock();
    // Waking on the change from empty is enough: the broadcast reaches every waiting reader, and a
    // reader does not go to sleep while frames are queued. It comes after the unlock, so a woken
    // reader does not run into the mutex.
    if (wasEmpty)
        target->mReceiveQueueEmptyConditionVar.broadcast();
    return static_cast<int>(length);
}

// Waits until the destination's send window is open, finds the link, takes the frame's size from
// the window and writes to the socket. The loop ends with both the link's and the window's mutex
// held, which is what the sending part below relies on.
int CMailbox::write_offrouter(const RAddress& destination, const PayloadPieces& payload, int timeoutMs,
                              CRWMutexLocker& hold)
{
    const size_t length = payload.size();
    const char* const fn = "write_offrouter";
    BLOG_TRACE(BC_MRS_MB, BL_DBG1);
    // Built once for the log lines of this call, and left empty when that level is off.
    const std::string s = blogEnabled(BC_MRS_MB, BL_DBG1) ? shown(payload) : std::string();
    const auto sl = static_cast<unsigned long>(length);
    BLOG_PRINTF(BC_MRS_MB, BL_DBG2, "%s: attempting to send payload: (size: %lu) to %s '%.*s'\n", fn, sl,
                destination.toString().c_str(), static_cast<int>(s.size()), s.data());
    if (length > static_cast<size_t>(getMaxPayloadSize()))
        throw std::runtime_error("write_offrouter -- the given payload is bigger than 16384");
    CMessageRouter* r = router.load();
    int64_t lastQuery = 0;
    // A destination already known to be unreachable fails here, before a window is looked up or
    // created for it.
    if (r->isNAKCached(destination, false, lastQuery)) {
        BLOG_PRINTF(BC_MRS_MB, BL_ERROR, "write_offrouter: NAK is cached for %u -- (1) returning -1\n",
                    destination.routerID);
        return -1;
    }
    CMutexLocker windowLock;
    std::shared_ptr<CSendFlowControl> window = r->findOrCreateSendFlowControl(destination, windowLock);
    // Counts this call among the window's writers on each way out, exceptions included. It is
    // declared after window, so the count drops while the window still exists.
    struct WriterMark {
        CSendFlowControl& w;
        explicit WriterMark(CSendFlowControl& window) : w(window) { ++w.writers; }
        ~WriterMark() { --w.writers; }
    } writerMark(*window);
    int64_t mark = clocks::monotonicMs();
    int remaining = timeoutMs;
    const bool limits = respectLimits;
    CMutexLocker linkLock;
    std::shared_ptr<COtherRouterConnection> link;
    for (;;) {
        // One free byte is enough to start, and the window may go negative: with 100 left, a
        // payload of 1000 is sent, and later writers wait until credit lifts the window to 1 or
        // more.
        if (limits && window && window->sendWindow < 1) {
            if (timeoutMs == 0) {
                BLOG_PRINTF(BC_MRS_FC, BL_DBG1, "%s: send window is exhausted and timeout==0.. returning 0\n", fn);
                return 0;
            }
            hold.unlock();
            BLOG_PRINTF(BC_MRS_FC, BL_DBG1, "%s: send window is exhausted.. having to wait\n", fn);
            // Long waits are cut into slices so that the NAK cache is consulted in between. A
            // limit of 20000 ms gives about 9000, 9000 and 2000; a negative limit repeats slices
            // of 9000.
            const int period = remaining < 0 ? 9000 : std::min(remaining, 9000);
            const int64_t end = clocks::monotonicMs() + period;
            // The "RA" that reopens the window is usually on its way: watch
            // for it a moment before sleeping on the condition.
            const uint32_t seen = window->openings.load();
            // The counter was read while the mutex was still held, so an opening that happens
            // right after this unlock already shows as a change.
            windowLock.unlock();
            zvcore::AdaptiveWatch::Turn turn;
            const bool caught = window->openingWatch.watch([&] { return window->openings.load() != seen; }, turn);
            windowLock.lock(window->mutex);
            // A changed counter does not prove that there is room left, since another writer may
            // have used it up; the window itself decides, under its mutex.
            while (window->sendWindow < 1 && !stopRequested()) {
                const int64_t left = end - clocks::monotonicMs();
                if (left <= 0)
                    break;
                window->condition.wait(window->mutex, static_cast<int>(left));
            }
            if (!caught)
                window->openingWatch.waited(turn, window->sendWindow >= 1);
            // The window's mutex is released first because the order is shutdown lock, then
            // window.
            windowLock.unlock();
            lockRouter(fn, hold, true);
            r = router.load();
            // The query's last time is the window's: writers that wait on
            // it one after another ask once per period, not once each.
            lastQuery = window->lastQueryTime.load();
            const bool cached = r->isNAKCached(destination, true, lastQuery);
            window->lastQueryTime.store(lastQuery);
            if (cached) {
                BLOG_PRINTF(BC_MRS_MB, BL_ERROR, "write_offrouter: NAK is cached for %u -- (2) returning -1\n",
                            destination.routerID);
                return -1;
            }
            windowLock.lock(window->mutex);
        }
        // The lookup may wait for a route change to finish and locks the link's mutex. The
        // window's mutex is taken after the link's below, so keeping it here would reverse that
        // order as well as block other users of the window.
        windowLock.unlock();
        bool timedOut = false;
        // The lookup gets a copy because it takes the limit by reference; the time it used is
        // subtracted from remaining further down.
        int lookupTimeout = remaining;
        link = r->destLocker().findOtherRouterConnectionOrdered(destination.routerID, linkLock, lookupTimeout, timedOut);
        windowLock.lock(window->mutex);
        if (!link) {
            if (timedOut) {
                BLOG_PRINTF(BC_MRS_MB, BL_DBG1, "%s: timeout while finding other router connection: (size: %lu) to dest '%s' '%.*s'\n",
                            fn, sl, destination.toString().c_str(), static_cast<int>(s.size()), s.data());
                return 0;
            }
            BLOG_PRINTF(BC_MRS_MB, BL_WARNING, "%s: no route found for address: %s.. returning -1 (timout=%d)\n", fn,
                        destination.toString().c_str(), timeoutMs);
            // With no route left, the window is put back to its full size, so a write after the
            // route returns does not wait for credit on earlier frames.
            window->sendWindow = window->windowSize;
            return -1;
        }
        // Other writers may have used up the window while its mutex was free during the lookup, so
        // it is tested once more before the loop is left.
        if (!(limits && window->sendWindow < 1))
            break;
        // The link must not stay locked while this writer waits for its window in the next round;
        // other destinations may share it.
        linkLock.unlock();
        link.reset();
        // The subtraction is capped at what is left: with 500 ms remaining and 700 ms gone, the
        // result is 0 and not -200, which would read as no limit. Negative limits skip this block.
        if (remaining > 0) {
            const int64_t now = clocks::monotonicMs();
            remaining -= static_cast<int>(std::min<int64_t>(now - mark, remaining));
            mark = now;
            if (remaining <= 0) {
                BLOG_PRINTF(BC_MRS_FC, BL_DBG1, "%s: timeout while writing: (size: %lu) to dest '%s' '%.*s'\n", fn, sl,
                            destination.toString().c_str(), static_cast<int>(s.size()), s.data());
                return 0;
            }
        }
        if (stopRequested()) {
            BLOG_PRINTF(BC_MRS_FC, BL_DBG1, "%s: cancelled while writing: (size: %lu) to dest '%s' '%.*s'\n", fn, sl,
                        destination.toString().c_str(), static_cast<int>(s.size()), s.data());
            return 0;
        }
    }
    FrameHeader h;
    h.length = static_cast<uint32_t>(kFrameHeaderSize + length);
    h.srcNodeID = r->getNodeID();
    h.srcRouterID = r->getRouterID();
    h.dstNodeID = destination.nodeID;
    h.dstRouterID = destination.routerID;
    h.dstHandlerID = destination.handlerID;
    h.flowControlKey = window->flowControlKey;
    h.flags = payloadLoggable ? 1 : 0;
    h.ttl = kInitialTTL;
    // The frame's share of the window is taken before the send and given
    // back if the send fails: the window's mutex is not held across the
    // socket write, so the routing thread applying an "RA" to this window
    // never waits for the send.
    const auto share = static_cast<int32_t>(length + kFrameHeaderSize);
    // The header counts as well as the payload, and the same share is returned if the send fails.
    window->sendWindow -= share;
    windowLock.unlock();
    // linkLock is still held from the lookup, so another writer that locks this link cannot write
    // in between.
    const bool written = r->writeToOtherRouterSocket(*link, h, payload);
    if (written && r->mTrackAppActivity)
        link->lastAppActivity = clocks::monotonicSec().value();
    windowLock.lock(window->mutex);
    // With a window size of 1000, 300 free and a share of 200, the send leaves 100 and a failure
    // restores 300. Had it been refilled to 1000 meanwhile, adding 200 would give 1200, which is
    // cut to 1000.
    if (!written) {
        // A NAK meanwhile may have refilled the window: never past its size.
        window->sendWindow = std::min(window->sendWindow + share, window->windowSize);
        BLOG_PRINTF(BC_MRS_MB, BL_ERROR, "failed to write to ORC\n");
        return -1;
    }
    linkLock.unlock();
    BLOG_PRINTF(BC_MRS_FC, BL_DBG1, "%s: -sendWindow is now: %d\n", fn, window->sendWindow);
    BLOG_PRINTF(BC_MRS_MB, BL_DBG1, "%s: wrote/enqued: (size: %lu) to dest '%s' '%.*s'\n", fn, sl,
                destination.toString().c_str(), static_cast<int>(s.size()), s.data());
    return static_cast<int>(length);
}

bool CMailbox::read(RMailboxMessage& message, int timeoutMs)
{
    return prv_read(message, timeoutMs);
}

// The caller's string is left untouched when nothing was read.
bool CMailbox::readPayload(std::string& payload, int timeoutMs)
{
    RMailboxMessage message;
    if (!prv_read(message, timeoutMs))
        return false;
    payload = std::move(message.payload);
    return true;
}

// Once the router is gone, frames still queued are handed out without waiting or acknowledging,
// and an empty queue throws. Otherwise it waits up to timeoutMs, without limit when negative, and
// acknowledges the frame it takes.
bool CMailbox::prv_read(RMailboxMessage& message, int timeoutMs)
{
    const char* const fn = "prv_read";
    CRWMutexLocker hold;
    std::vector<uint8_t> frame;
    if (!lockRouter(fn, hold, false)) {
        CMutexLocker guard(queueMutex);
        if (queue.empty())
            shutDownError(fn);
        frame = std::move(queue.front());
        queue.pop_front();
        dequeued(frame);
        queueLength.store(queue.size(), std::memory_order_release);
        queuedBytes -= static_cast<int64_t>(frame.size() - kFrameHeaderSize);
    } else {
        CMutexLocker guard(queueMutex);
        if (queue.empty()) {
            if (timeoutMs == 0) {
                BLOG_PRINTF(BC_MRS_MB, BL_DBG2, "%s: returning false because the receive queue is empty and timeout==0\n",
                            fn);
                return false;
            }
            // As in the writers, shutdown must be able to proceed while this thread sleeps.
            hold.unlock();
            BLOG_PRINTF(BC_MRS_MB, BL_DBG2, "%s: receive queue is empty having to wait (timeout: %d)\n", fn, timeoutMs);
            const int64_t deadline = clocks::monotonicMs() + timeoutMs;
            const bool watched = readRecently;
            bool caught = false;
            zvcore::AdaptiveWatch::Turn turn;
            if (watched) {
                // A reader in the middle of an exchange or a burst: the next
                // frame usually comes within microseconds, sooner than a
                // sleep and its wake-up would take.
                guard.unlock();
                // The mutex is free during the watch, or no writer could queue the frame being
                // waited for; hence the atomic length instead of the queue.
                caught = readWatch.watch([this] { return queueLength.load(std::memory_order_acquire) != 0; }, turn);
                guard.lock(queueMutex);
            }
            while (queue.empty() && !stopRequested()) {
                const int64_t left = timeoutMs < 0 ? -1 : deadline - clocks::monotonicMs();
                if (timeoutMs >= 0 && left <= 0)
                    break;
                mReceiveQueueEmptyConditionVar.wait(queueMutex, static_cast<int>(left));
            }
            // The watch learns how the sleep ended when it ran but missed the frame itself.
            if (watched && !caught)
                readWatch.waited(turn, !queue.empty());
            BLOG_PRINTF(BC_MRS_MB, BL_DBG2, "%s: mReceiveQueueEmptyConditionVar.predicateWait() returned: %d\n", fn,
                        queue.empty() ? 0 : 1);
            // Shutdown lock before queue mutex again. If the router went away during the wait,
            // lockRouter throws here.
            guard.unlock();
            lockRouter(fn, hold, true);
            guard.lock(queueMutex);
            // Besides a timeout or a stop, another reader may have taken the frame while the mutex
            // was free. Clearing readRecently makes the next waiting read sleep at once, without a
            // watch.
            if (queue.empty()) {
                readRecently = false;
                BLOG_PRINTF(BC_MRS_MB, BL_DBG2,
                            "%s: returning false because the receive queue is empty and the timeout==%d has expired\n",
                            fn, timeoutMs);
                return false;
            }
        }
        frame = std::move(queue.front());
        queue.pop_front();
        dequeued(frame);
        queueLength.store(queue.size(), std::memory_order_release);
        readRecently = true;
        queuedBytes -= static_cast<int64_t>(frame.size() - kFrameHeaderSize);
        // Judged under the mutex, but acted on after the unlock, so that neither the
        // acknowledgement nor the wake-up of writers runs with the queue locked.
        const bool room = !queueFull();
        guard.unlock();
        acknowledge(frame);
        if (room)
            mReceiveQueueFullConditionVar.broadcast();
    }
    const FrameHeader h = FrameHeader::decode(frame.data());
    message.payload.assign(reinterpret_cast<const char*>(frame.data() + kFrameHeaderSize),
                           frame.size() - kFrameHeaderSize);
    message.destination = RAddress(h.dstNodeID, h.dstRouterID, h.dstHandlerID);
    message.origin = RAddress(h.srcNodeID, h.srcRouterID, 0);
    message.loggable = (h.flags & 1u) != 0;
    message.fromLink = (h.flags & kFlagFromLink) != 0;
    // The header fields and the payload have been copied out by now; the frame must not be used
    // after this.
    returnFrameBlock(std::move(frame));
    if (blogEnabled(BC_MRS_MB, BL_DBG1)) {
        // The sender's flag from the frame decides what is shown, not this mailbox's own
        // payloadLoggable.
        const std::string s = payloadLogText(message.payload.data(), message.payload.size(), message.loggable);
        blogPrintf(BC_MRS_MB, BL_DBG1, "%s: read: '%.*s'\n", fn, static_cast<int>(s.size()), s.data());
    }
    return true;
}

// visit runs with queueMutex held, so it should be brief, and the view it gets points into the
// queued frame: it has to copy what it wants to keep.
void CMailbox::peekQueued(const std::function<bool(const RAddress& origin, std::string_view payload)>& visit)
{
    CMutexLocker guard(queueMutex);
    for (const std::vector<uint8_t>& frame : queue) {
        if (frame.size() < kFrameHeaderSize)
            continue;
        const FrameHeader h = FrameHeader::decode(frame.data());
        const std::string_view payload(reinterpret_cast<const char*>(frame.data() + kFrameHeaderSize),
                                       frame.size() - kFrameHeaderSize);
        if (!visit(RAddress(h.srcNodeID, h.srcRouterID, 0), payload))
            return;
    }
}

void CMailbox::wakeReaders()
{
    // Under the queue mutex: a reader between its stop check and its wait
    // cannot miss the broadcast.
    CMutexLocker guard(queueMutex);
    mReceiveQueueEmptyConditionVar.broadcast();
}

void CMailbox::unregisterAllHandlerIDs()
{
    CRWMutexLocker hold;
    lockRouter("unregisterAllHandlerIDs", hold, true);
    // The handler index is changed under its lock, as the periodic cleanup
    // and freeAddress change it.
    CRWMutexLocker guard(router.load()->mMailboxesMutex, true);
    drainAndUnregister();
}

// Needs the router pointer still set and the index lock held for writing, as removeHandlerID does.
void CMailbox::drainAndUnregister()
{
    std::deque<std::vector<uint8_t>> drained;
    {
        CMutexLocker guard(queueMutex);
        // The frames are moved aside so that they can be acknowledged below without holding the
        // queue mutex.
        drained.swap(queue);
        queuedEnds.clear();
        queueLength.store(0, std::memory_order_release);
        queuedBytes = 0;
        // Set in the same locked section that empties the queue: a local writer either queued its
        // frame earlier, and it is drained here, or sees the flag and returns -1.
        detached = true;
        mReceiveQueueFullConditionVar.broadcast();
    }
    // Unread frames are acknowledged too, just as if they had been read.
    for (const auto& frame : drained)
        acknowledge(frame);
    while (!ids.empty())
        removeHandlerID(*ids.begin());
}

}  // namespace mrs
