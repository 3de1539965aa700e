/*
 * Runs posted and delayed events on one thread at a time. Posters append to a queue under a mutex;
 * exec and processEvents take the whole queue through drain and run the events unlocked. Delayed
 * events wait in a heap in the base class, which asks for a wake-up through wakeUpIn; drain sees
 * that the time has come and calls runDueDelayed. Runs may nest on the running thread, counted by
 * runDepth_. Where both mutexes are needed, the one of Queue is locked before the one of State.
 */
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
constexpr int64_t kSpinNs = 5000;

// Follows the tests' clock skew, like the due times of delayed events.
int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count()
           + clocks::monotonicSkewMs() * kNsPerMs;
}

// Turns a relative timeout into a point on the steadyNowNs clock; INT64_MAX means no deadline.
// With nowNs = 7000000, a timeout of 5 gives 12000000. A timeout of 0 gives a deadline already
// reached, so drain runs at most one posted event before it reports kTimedOut.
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
    // The pointer keeps ownership during run, so a throw still reaches discard; release comes only
    // after run has returned.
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
    // An event whose discard throws is deleted too: remove keeps its initial true, and nothing may
    // leave a noexcept function.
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
    // Later orders by greater due time, which puts the earliest event at the front of the standard
    // max-heap. Events with equal due times come out in no set order.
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

// Asks for a wake-up at the earliest due time unless one at least as early is pending; mutex_ must
// be held. nextWakeMs_ is the time already asked for, -1 for none. With 1250 pending, an event due
// at 1400 asks for nothing, one due at 1100 asks again.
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
        // A delay beyond UINT32_MAX ms is cut short. The early wake-up finds nothing due, and
        // runDueDelayed asks for the rest.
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
    // The wake-up that led here is used up. With the old time left in place, recomputeWakeLocked
    // would take it as pending and ask for no other.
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
            // Discarded before locking, so that discard runs without mutex_; the remaining events
            // then get their wake-up before the exception goes on.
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
    // Written under mutex, read by the runner between events without it.
    std::atomic<int64_t> wakeNs{INT64_MAX};
    // Per run depth: the events a draining step has taken (runner only).
    std::vector<std::unique_ptr<std::deque<EventPtr>>> batches;
    // Set by the outermost run and left in place when it ends, so it counts only while runDepth_
    // is above 0.
    std::atomic<pthread_t> runnerThread{0};
    std::string exitText;
    // The runner waits on condition; posters signal only then, after
    // unlocking, so the woken runner does not block on the mutex again.
    bool waiting = false;
    // Bumped by every post, so the runner can watch for one without the mutex.
    std::atomic<uint64_t> postCount{0};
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
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->events.push_back(std::move(owned));
    state_->postCount.fetch_add(1, std::memory_order_release);
    // Read under the mutex: either the runner is asleep and gets the signal, or it checks events
    // before sleeping and finds this one.
    const bool wake = state_->waiting;
    const size_t n = state_->events.size();
    if (n > kQueueReportLength && blogEventEnabled(BC_EVENT, BL_DBG2))
        blogEvent(BC_EVENT, BL_DBG2, "enq-qs", static_cast<int>(n), "");
    lock.unlock();
    if (wake)
        state_->condition.notify_one();
}

void RunnableQueue::wakeUpIn(unsigned ms)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->wakeNs = steadyNowNs() + static_cast<int64_t>(ms) * kNsPerMs;
    const bool wake = state_->waiting;
    lock.unlock();
    if (wake)
        state_->condition.notify_one();
}

bool RunnableQueue::isRunning() { return runDepth_.load() != 0; }

bool RunnableQueue::isCurrentThread()
{
    return runDepth_.load() > 0 && pthread_equal(state_->runnerThread.load(), pthread_self());
}

std::string RunnableQueue::exitMessage() { return state_->exitText; }

// Claims the queue for the calling thread, or throws if another thread runs it. Callers hold the
// state mutex until they have raised runDepth_, so two threads cannot both see it at 0.
void RunnableQueue::bindRunner(const char* what)
{
    if (runDepth_.load() <= 0) {
        state_->runnerThread.exchange(pthread_self());
    } else if (!pthread_equal(state_->runnerThread.load(), pthread_self())) {
        throw std::runtime_error(std::string(what) + " -- already process events in some other thread.");
    }
}

// One draining step, entered with the lock held. It returns a result code when the run must end
// and nullopt when the batch is used up; the lock is then held again, but released if an event
// threw. Example: A, B and C are taken, and D is posted while A runs. A stop after A puts B and C
// back ahead of D.
std::optional<int> RunnableQueue::drain(std::unique_lock<std::mutex>& lock, int64_t deadlineNs, int64_t& nowNs)
{
    AThread* self = AThread::currentThread();
    // The events queued now are taken in one go, so that the runner does not
    // contend with posters for the mutex after every event. What is left of
    // them goes back to the front of the queue when the step ends early.
    const size_t depth = static_cast<size_t>(std::max(runDepth_.load(), 1)) - 1;
    // Each batch sits behind its own pointer, so growing the vector in a nested run leaves the
    // outer step's reference to its batch valid.
    while (state_->batches.size() <= depth)
        state_->batches.push_back(std::make_unique<std::deque<EventPtr>>());
    // A nested run sees the events that outer steps have taken but not run.
    for (size_t d = depth; d-- > 0;) {
        std::deque<EventPtr>& outer = *state_->batches[d];
        state_->events.insert(state_->events.begin(), std::make_move_iterator(outer.begin()),
                              std::make_move_iterator(outer.end()));
        // The moved-from pointers are null; without the clear the outer step would go on to run
        // them.
        outer.clear();
    }
    std::deque<EventPtr>& batch = *state_->batches[depth];
    batch.swap(state_->events);
    auto giveBack = [&] {
        if (!lock.owns_lock())
            lock.lock();
        if (!batch.empty()) {
            state_->events.insert(state_->events.begin(), std::make_move_iterator(batch.begin()),
                                  std::make_move_iterator(batch.end()));
            batch.clear();
        }
    };
    for (;;) {
        if (!batch.empty()) {
            EventPtr event = std::move(batch.front());
            batch.pop_front();
            if (lock.owns_lock())
                lock.unlock();
            try {
                runEvent(event);
            } catch (...) {
                event.reset();
                giveBack();
                lock.unlock();
                throw;
            }
            if (blogEventEnabled(BC_EVENT, BL_DBG2)) {
                lock.lock();
                const size_t n = state_->events.size() + batch.size();
                if (n > kQueueReportLength)
                    blogEvent(BC_EVENT, BL_DBG2, "deq-qs", static_cast<int>(n), "");
            }
            nowNs = steadyNowNs();
        }
        if (stopRequested(self)) {
            giveBack();
            return kStopRequested;
        }
        // The request is cleared before runDueDelayed runs, because that may ask for the next
        // wake-up, which a later clear would lose.
        int64_t wake = state_->wakeNs.load();
        if (wake <= nowNs) {
            // A newer wake-up request than the one seen stays in place.
            state_->wakeNs.compare_exchange_strong(wake, INT64_MAX);
            // postDelayed calls wakeUpIn with mutex_ held, so taking mutex_ in runDueDelayed under
            // this lock could deadlock.
            if (lock.owns_lock())
                lock.unlock();
            try {
                runDueDelayed();
            } catch (...) {
                giveBack();
                lock.unlock();
                throw;
            }
            nowNs = steadyNowNs();
            if (stopRequested(self)) {
                giveBack();
                return kStopRequested;
            }
        }
        if (nowNs >= deadlineNs) {
            giveBack();
            return kTimedOut;
        }
        if (batch.empty()) {
            giveBack();
            return std::nullopt;
        }
    }
}

// Watches postCount without the lock for up to kSpinNs and returns with the lock held. The count
// is first read before unlocking, so a post right after the unlock is noticed.
void RunnableQueue::spinForPost(std::unique_lock<std::mutex>& lock, int64_t nowNs)
{
    // Work often arrives right behind the last event: a few microseconds of
    // watching are far cheaper than falling asleep and being woken.
    const uint64_t seen = state_->postCount.load(std::memory_order_relaxed);
    lock.unlock();
    const int64_t endNs = nowNs + kSpinNs;
    for (int i = 1;; ++i) {
        if (state_->postCount.load(std::memory_order_acquire) != seen)
            break;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 16 == 0 && steadyNowNs() >= endNs)
            break;
    }
    lock.lock();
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
    // Set when a wait ended with nothing posted: an idle slice has no burst
    // behind it to spin for.
    bool idleWake = false;
    try {
        for (;;) {
            if (std::optional<int> result = drain(lock, deadlineNs, nowNs))
                return *result;
            if (state_->events.empty() && !idleWake)
                spinForPost(lock, nowNs);
            if (state_->events.empty()) {
                // Sleeps to the nearest of wake-up, deadline and slice: with a wake-up due in 40
                // ms and a deadline in 1000 it is 40 ms, with neither it is 250.
                int64_t until = std::min({state_->wakeNs.load(), deadlineNs, nowNs + kWaitSliceMs * kNsPerMs});
                state_->waiting = true;
                // The condition variable knows the real clock only, so the skew added by
                // steadyNowNs comes off again.
                const int64_t realUntil = until - clocks::monotonicSkewMs() * kNsPerMs;
                const uint64_t posts = state_->postCount.load(std::memory_order_relaxed);
                state_->condition.wait_until(
                    lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(realUntil)));
                state_->waiting = false;
                idleWake = state_->postCount.load(std::memory_order_relaxed) == posts;
                nowNs = steadyNowNs();
            } else {
                idleWake = false;
            }
            if (stopRequested(self))
                return kStopRequested;
            if (nowNs >= deadlineNs)
                return kTimedOut;
        }
    } catch (const ExitException& e) {
        if (lock.owns_lock())
            lock.unlock();
        // The guard has not yet lowered runDepth_, so above 1 there is an outer run on this
        // thread. The exception passes on to it, and only an exec at depth 1 turns it into a code.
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

// Makes a single drain step: events posted while it runs stay queued for a later one, and an
// ExitException goes through to the caller.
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
