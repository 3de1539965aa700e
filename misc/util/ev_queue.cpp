#include "misc/util/ev_queue.h"

#include "logging/blog.h"
#include "misc/util/AThread.h"
#include "misc/util/ScopeGuard.h"
#include "misc/util/clocks.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <stdexcept>

namespace ev {

namespace {

constexpr size_t kReservedDelayed = 4096;
constexpr size_t kQueueReportLength = 50;
constexpr int64_t kNsPerMs = 1000000;

int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t deadlineFor(int64_t timeoutMs, int64_t nowNs)
{
    if (timeoutMs == RunnableQueue::kNoTimeout)
        return INT64_MAX;
    if (timeoutMs <= 0)
        return nowNs;
    if (timeoutMs >= (INT64_MAX - nowNs) / kNsPerMs)
        return INT64_MAX;
    return nowNs + timeoutMs * kNsPerMs;
}

bool stopRequested(AThread* self) { return self && self->isStopping(); }

// Runs an event held by an owning pointer: deleted when run says so, and
// discarded by the pointer when run throws.
void runEvent(Queue::EventPtr& event)
{
    if (event->run()) {
        delete event.release();
    } else {
        (void)event.release();
    }
}

} // namespace

void Queue::EventDiscarder::operator()(Event* e) const noexcept
{
    if (!e)
        return;
    bool remove = true;
    try {
        remove = e->discard();
    } catch (...) {
    }
    if (remove)
        delete e;
}

// ---- Queue ----

Queue::Queue() { delayed_.reserve(kReservedDelayed); }

Queue::~Queue()
{
    emitDestroyed();
    std::vector<Delayed> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(delayed_);
    }
    left.clear();
}

void Queue::postDelayed(Event* event, int64_t delayMs)
{
    EventPtr owned(event);
    if (delayMs <= 0) {
        post(owned.release());
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t due = clocks::monotonicMs() + delayMs;
    delayed_.push_back(Delayed{due, std::move(owned)});
    std::push_heap(delayed_.begin(), delayed_.end(), Later());
    recomputeWakeLocked();
}

int Queue::msUntilNextTimer()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (delayed_.empty())
        return -1;
    const int64_t d = delayed_.front().dueMs - clocks::monotonicMs();
    if (d <= 0)
        return 0;
    return d > INT32_MAX ? INT32_MAX : static_cast<int>(d);
}

void Queue::recomputeWakeLocked()
{
    if (delayed_.empty()) {
        nextWakeMs_ = -1;
        return;
    }
    const int64_t t = delayed_.front().dueMs;
    if (nextWakeMs_ >= 0 && nextWakeMs_ <= t)
        return;
    nextWakeMs_ = t;
    const int64_t now = clocks::monotonicMs();
    const int64_t d = t > now ? t - now : 0;
    try {
        wakeUpIn(static_cast<unsigned>(std::min<int64_t>(d, UINT32_MAX)));
    } catch (const std::exception& e) {
        if (blogEnabled(BC_EVENT, BL_ERROR))
            blogPrintf(BC_EVENT, BL_ERROR, "exception caught while scheduling a delayed callback -- %s\n", e.what());
    } catch (...) {
        if (blogEnabled(BC_EVENT, BL_ERROR))
            blogPrintf(BC_EVENT, BL_ERROR, "unknown exception caught while scheduling a delayed callback\n");
    }
}

void Queue::runDueDelayed()
{
    std::unique_lock<std::mutex> lock(mutex_);
    nextWakeMs_ = -1;
    while (!delayed_.empty()) {
        if (delayed_.front().dueMs > clocks::monotonicMs())
            break;
        std::pop_heap(delayed_.begin(), delayed_.end(), Later());
        EventPtr event = std::move(delayed_.back().event);
        delayed_.pop_back();
        lock.unlock();
        try {
            runEvent(event);
        } catch (...) {
            event.reset();
            lock.lock();
            recomputeWakeLocked();
            throw;
        }
        lock.lock();
    }
    recomputeWakeLocked();
}

// ---- RunnableQueue ----

struct RunnableQueue::State {
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<EventPtr> events;
    int64_t wakeNs = INT64_MAX;
    std::atomic<pthread_t> runnerThread{0};
    std::string exitText;
};

RunnableQueue::RunnableQueue()
    : state_(std::make_unique<State>())
{
}

RunnableQueue::~RunnableQueue()
{
    // Listeners hear of the end before any event is dropped.
    emitDestroyed();
    std::deque<EventPtr> left;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        left.swap(state_->events);
    }
    while (!left.empty())
        left.pop_front();
}

void RunnableQueue::post(Event* event)
{
    EventPtr owned(event);
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->events.push_back(std::move(owned));
    state_->condition.notify_one();
    const size_t n = state_->events.size();
    if (n > kQueueReportLength && blogEventEnabled(BC_EVENT, BL_DBG2))
        blogEvent(BC_EVENT, BL_DBG2, "enq-qs", static_cast<int>(n), "");
}

void RunnableQueue::wakeUpIn(unsigned ms)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->wakeNs = steadyNowNs() + static_cast<int64_t>(ms) * kNsPerMs;
    state_->condition.notify_one();
}

bool RunnableQueue::isRunning() { return runDepth_.load() != 0; }

bool RunnableQueue::isCurrentThread()
{
    return runDepth_.load() > 0 && pthread_equal(state_->runnerThread.load(), pthread_self());
}

std::string RunnableQueue::exitMessage() { return state_->exitText; }

void RunnableQueue::bindRunner(const char* what)
{
    if (runDepth_.load() <= 0) {
        state_->runnerThread.exchange(pthread_self());
    } else if (!pthread_equal(state_->runnerThread.load(), pthread_self())) {
        throw std::runtime_error(std::string(what) + " -- already process events in some other thread.");
    }
}

std::optional<int> RunnableQueue::drain(std::unique_lock<std::mutex>& lock, int64_t deadlineNs, int64_t& nowNs)
{
    AThread* self = AThread::currentThread();
    const size_t count = state_->events.size();
    size_t i = 0;
    for (;;) {
        if (!state_->events.empty()) {
            EventPtr event = std::move(state_->events.front());
            state_->events.pop_front();
            lock.unlock();
            // On a throw the event is discarded and the lock stays released.
            runEvent(event);
            lock.lock();
            const size_t n = state_->events.size();
            if (n > kQueueReportLength && blogEventEnabled(BC_EVENT, BL_DBG2))
                blogEvent(BC_EVENT, BL_DBG2, "deq-qs", static_cast<int>(n), "");
            nowNs = steadyNowNs();
        }
        if (stopRequested(self))
            return kStopRequested;
        if (state_->wakeNs <= nowNs) {
            state_->wakeNs = INT64_MAX;
            lock.unlock();
            runDueDelayed();
            lock.lock();
            nowNs = steadyNowNs();
            if (stopRequested(self))
                return kStopRequested;
        }
        if (nowNs >= deadlineNs)
            return kTimedOut;
        if (state_->events.empty())
            return std::nullopt;
        if (++i >= count)
            return std::nullopt;
    }
}

int RunnableQueue::exec(int64_t timeoutMs)
{
    state_->exitText.clear();
    int64_t nowNs = steadyNowNs();
    const int64_t deadlineNs = deadlineFor(timeoutMs, nowNs);

    std::unique_lock<std::mutex> lock(state_->mutex);
    bindRunner("ev::RunnableQueue::exec");
    runDepth_.fetch_add(1);
    ScopeGuard depth([this] { runDepth_.fetch_sub(1); });
    AThread* self = AThread::currentThread();
    try {
        for (;;) {
            if (std::optional<int> result = drain(lock, deadlineNs, nowNs))
                return *result;
            if (state_->events.empty()) {
                int64_t until = std::min({state_->wakeNs, deadlineNs, nowNs + kWaitSliceMs * kNsPerMs});
                state_->condition.wait_until(
                    lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until)));
                nowNs = steadyNowNs();
            }
            if (stopRequested(self))
                return kStopRequested;
            if (nowNs >= deadlineNs)
                return kTimedOut;
        }
    } catch (const ExitException& e) {
        if (lock.owns_lock())
            lock.unlock();
        if (runDepth_.load() > 1)
            throw;
        state_->exitText = e.message;
        const int level = e.code != 0 ? BL_FATAL : BL_DBG1;
        if (blogEnabled(BC_EVENT, level))
            blogPrintf(BC_EVENT, level, "ev::RunnableQueue::exec -- ExitException -- (%d) %s\n", e.code,
                       e.message.c_str());
        return e.code;
    } catch (const std::exception& e) {
        if (lock.owns_lock())
            lock.unlock();
        if (blogEnabled(BC_EVENT, BL_DBG1))
            blogPrintf(BC_EVENT, BL_DBG1, "ev::RunnableQueue::exec -- exception -- %s -- throwing\n", e.what());
        throw;
    }
}

void RunnableQueue::processEvents(int64_t timeoutMs)
{
    int64_t nowNs = steadyNowNs();
    std::unique_lock<std::mutex> lock(state_->mutex);
    bindRunner("ev::RunnableQueue::processEvents");
    runDepth_.fetch_add(1);
    ScopeGuard depth([this] { runDepth_.fetch_sub(1); });
    const int64_t deadlineNs = deadlineFor(timeoutMs, nowNs);
    (void)drain(lock, deadlineNs, nowNs);
}

} // namespace ev
