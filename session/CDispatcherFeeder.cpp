#include "session/CDispatcherFeeder.h"

#include <algorithm>

#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "router/CMessageRouter.h"
#include "session/CDispatcher.h"
#include "session/MessageReference.h"

namespace message_dispatcher {
namespace {

bool laterDue(const RDelayedMessage& a, const RDelayedMessage& b) { return a.due > b.due; }

}  // namespace

CDispatcherFeeder::CDispatcherFeeder(mrs::CMessageRouter* router, CDispatcher* dispatcher, bool startThread)
    : router_(router)
    , dispatcher_(dispatcher)
    , clock_([] { return clocks::monotonicMs(); })
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG1);
    mailbox_ = router_->createMailbox();
    mailbox_->allowLargeLocal = true;
    address_ = mailbox_->allocateAddress();
    if (startThread)
        start(4194304);
}

CDispatcherFeeder::~CDispatcherFeeder()
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG1);
    if (dispatcher_ && dispatcher_->getPrimaryFeeder() == this)
        dispatcher_->setPrimaryFeeder(nullptr);
    abort();
    try {
        if (!wait(5000)) {
            // Its members stay until the thread is done with them.
            BLOG_PRINTF(BC_MSG_DSP, BL_WARNING, "message dispatcher receiver thread still running -- waiting\n");
            wait(-1);
        }
        mailbox_->freeAddress(address_);
        address_ = mrs::RAddress();
        mrs::RMailboxMessage frame;
        while (mailbox_->read(frame, 0))
            if (router_->isLocalAddress(frame.origin))
                (void)decodeMessageReference(frame.payload);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MSG_DSP, BL_NOTICE, "ignoring exception -- %s\n", e.what());
    }
    CMutexLocker lock(lock_);
    heap_.clear();
}

bool CDispatcherFeeder::refusing(const CDispatchedMessageRef& message, const char* what)
{
    if (isStopping()) {
        BLOG_PRINTF(BC_MSG_DSP, BL_WARNING, "message dispatcher receiver is aborted -- dropping %s: %s\n", what,
                    message->describe().c_str());
        return true;
    }
    if (dead_.load()) {
        BLOG_PRINTF(BC_MSG_DSP, BL_WARNING, "message dispatcher receiver has died -- dropping %s: %s\n", what,
                    message->describe().c_str());
        return true;
    }
    return false;
}

bool CDispatcherFeeder::queueMessage(const std::string& service, const StringMap& values, int32_t delayMs,
                                     int32_t writeTimeoutMs, bool loggable)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG3);
    CDispatchedMessageRef message =
        std::make_shared<const CDispatchedMessage>(dispatcher_, service, values, address_, address_, loggable);
    if (refusing(message, "message"))
        return false;
    if (delayMs < 1) {
        BLOG_PRINTF(BC_MSG_DSP, BL_DBG1, "queuing message in dispatcher receiver: %s\n", message->describe().c_str());
        const std::string payload = encodeMessageReference(message);
        int written = 0;
        try {
            written = mailbox_->write(address_, payload, writeTimeoutMs);
        } catch (...) {
            (void)decodeMessageReference(payload);
            throw;
        }
        if (written > 0)
            return true;
        (void)decodeMessageReference(payload);
        return false;
    }
    BLOG_PRINTF(BC_MSG_DSP, BL_DBG1, "saving delayed message for %d milliseconds: %s\n", delayMs,
                message->describe().c_str());
    CMutexLocker lock(lock_);
    heap_.push_back(RDelayedMessage{std::move(message), now() + delayMs, false, 0, 0});
    std::push_heap(heap_.begin(), heap_.end(), laterDue);
    return true;
}

int CDispatcherFeeder::queuePeriodicMessage(const std::string& service, const StringMap& values, int32_t intervalMs)
{
    CDispatchedMessageRef message =
        std::make_shared<const CDispatchedMessage>(dispatcher_, service, values, address_, address_, true);
    if (refusing(message, "periodic dispatch"))
        return 0;
    BLOG_PRINTF(BC_MSG_DSP, BL_DBG1, "saving periodically dispatched message every %d milliseconds: %s\n", intervalMs,
                message->describe().c_str());
    CMutexLocker lock(lock_);
    for (int i = 0; i < 1000000; ++i) {
        int32_t candidate = lastHandle_ + 1;
        if (candidate > kMaxHandle || candidate < 1)
            candidate = 1;
        lastHandle_ = candidate;
        const bool taken = std::any_of(heap_.begin(), heap_.end(),
                                       [candidate](const RDelayedMessage& e) { return e.handle == candidate; });
        if (taken)
            continue;
        heap_.push_back(RDelayedMessage{std::move(message), now() + intervalMs, false, candidate, intervalMs});
        std::push_heap(heap_.begin(), heap_.end(), laterDue);
        return candidate;
    }
    BLOG_PRINTF(BC_MSG_DSP, BL_ERROR,
                "no available periodic dispatch handle found after many iterations -- dropping periodic dispatcher: "
                "%s\n",
                message->describe().c_str());
    return 0;
}

bool CDispatcherFeeder::cancelPeriodicMessage(int handle)
{
    if (handle == 0)
        return false;
    CMutexLocker lock(lock_);
    for (RDelayedMessage& e : heap_)
        if (e.handle == handle) {
            e.handle = 0;
            e.interval = 0;
            e.cancelled = true;
            return true;
        }
    return false;
}

void CDispatcherFeeder::abort()
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG1);
    setStop(true);
    // The thread may be waiting on an empty mailbox: wake it, so that it sees
    // the flag now and the owner's join does not wait out a slice.
    mailbox_->wakeReaders();
}

void CDispatcherFeeder::feedDispatcher(const CDispatchedMessageRef& message) { dispatcher_->feedMessage(message); }

size_t CDispatcherFeeder::delayedCount()
{
    CMutexLocker lock(lock_);
    return heap_.size();
}

void CDispatcherFeeder::setLastHandle(int32_t handle)
{
    CMutexLocker lock(lock_);
    lastHandle_ = handle;
}

void CDispatcherFeeder::takeDue(std::vector<CDispatchedMessageRef>& due)
{
    CMutexLocker lock(lock_);
    const int64_t t = now();
    std::vector<RDelayedMessage> again;
    while (!heap_.empty() && heap_.front().due <= t) {
        std::pop_heap(heap_.begin(), heap_.end(), laterDue);
        RDelayedMessage e = std::move(heap_.back());
        heap_.pop_back();
        if (e.cancelled)
            continue;
        if (e.handle == 0) {
            due.push_back(std::move(e.message));
            continue;
        }
        // A periodic message whose last firing is still on its way somewhere
        // skips this pass: firings never pile up behind slow recipients.
        if (e.message.use_count() == 1)
            due.push_back(e.message);
        e.due = t + std::max<int32_t>(e.interval, 1);
        again.push_back(std::move(e));
    }
    for (RDelayedMessage& e : again) {
        heap_.push_back(std::move(e));
        std::push_heap(heap_.begin(), heap_.end(), laterDue);
    }
}

CDispatchedMessageRef CDispatcherFeeder::decode(const mrs::RMailboxMessage& frame)
{
    // Only frames this process's own router delivered may carry a reference.
    if (!frame.fromLink && router_->isLocalAddress(frame.origin)) {
        CDispatchedMessageRef message = decodeMessageReference(frame.payload);
        if (message)
            return message;
    }
    std::string service;
    StringMap values;
    if (!parseTextPayload(frame.payload, service, values)) {
        if (blogEnabled(BC_MSG_DSP, BL_WARNING)) {
            const std::string shown = frame.loggable ? frame.payload.substr(0, 1024) : std::string("***");
            blogPrintf(BC_MSG_DSP, BL_WARNING, "dropping malformed payload: (truncated to 1k) '%s'\n", shown.c_str());
        }
        return {};
    }
    return std::make_shared<const CDispatchedMessage>(dispatcher_, std::move(service), std::move(values), frame.origin,
                                                      frame.destination, frame.loggable, frame.fromLink);
}

bool CDispatcherFeeder::runPass(int maxWaitMs)
{
    int wait = maxWaitMs;
    bool heapEmpty = true;
    {
        CMutexLocker lock(lock_);
        heapEmpty = heap_.empty();
        if (!heapEmpty) {
            const int64_t d = heap_.front().due - now();
            wait = d < 0 ? 1 : static_cast<int>(std::min<int64_t>(d + 1, maxWaitMs));
        }
    }
    mrs::RMailboxMessage frame;
    const bool got = mailbox_->read(frame, wait);
    if (blogEnabled(BC_MSG_DSP, BL_DBG2)) {
        const size_t queued = mailbox_->queuedFrames();
        if (queued > 0)
            blogPrintf(BC_MSG_DSP, BL_DBG2, "message dispatcher receive queue count: %lu\n",
                       static_cast<unsigned long>(queued));
    }
    if (!heapEmpty) {
        std::vector<CDispatchedMessageRef> due;
        takeDue(due);
        for (const CDispatchedMessageRef& m : due)
            dispatcher_->feedMessage(m);
    }
    if (!got)
        return false;
    if (CDispatchedMessageRef message = decode(frame))
        dispatcher_->feedMessage(message);
    return true;
}

void CDispatcherFeeder::main()
{
    setCurrentThreadName("dsptch_fdr");
    BLOG_PRINTF(BC_MSG_DSP, BL_INFO, "message dispatcher receiver thread started\n");
    bool died = false;
    std::string failure;
    try {
        while (!isStopping())
            runPass(1000);
    } catch (const std::exception& e) {
        died = true;
        failure = e.what();
    } catch (...) {
        died = true;
        failure = "unknown exception";
    }
    if (died) {
        dead_ = true;
        BLOG_PRINTF(BC_MSG_DSP, BL_FATAL, "exception -- %s\n", failure.c_str());
        if (brokenHandler_)
            brokenHandler_(failure);
        broken_ = true;  // once the owner has been told
    }
    BLOG_PRINTF(BC_MSG_DSP, BL_INFO, "message dispatcher receiver thread ended\n");
}

}  // namespace message_dispatcher
