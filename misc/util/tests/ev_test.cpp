/*
 * Runs event queues, delegated calls and timers with real threads and short waits, and checks
 * return codes, order and the fate of events that never run. Lambdas are wrapped as events and
 * posted; they run when a test calls exec or processEvents itself, or when a LoopThread does.
 * Delegated calls and timer firings travel through the same queue, so much of the later half is
 * about lifetimes: what a queued call or firing does once its delegator, delegate, timer or
 * context is gone. Time checks have close lower bounds and generous upper ones, so a busy machine
 * does not fail them.
 */
#include "misc/util/ev.h"

#include "misc/util/AThread.h"
#include "misc/util/tests/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Results of exec that are not exit codes: the largest int for an expired timeout and one below it
// for a stop request. They are written out as numbers, so a changed value in the queue fails here.
constexpr int kTimedOut = 2147483647;
constexpr int kStopped = 2147483646;

// An event that runs a function; counts runs and discards.
struct FnEvent : ev::Queue::Event {
    explicit FnEvent(std::function<void()> fn, std::atomic<int>* discards = nullptr)
        : fn(std::move(fn))
        , discards(discards)
    {
    }
    // Whatever fn throws passes straight out to the queue; the exit and error tests depend on
    // that.
    bool run() override
    {
        fn();
        return true;
    }
    bool discard() override
    {
        if (discards)
            ++*discards;
        return true;
    }
    std::function<void()> fn;
    // Not owned, and null when discards are not counted. The counter must outlive an event that
    // may still be discarded, which is why the destruction test declares it outside the queue's
    // scope.
    std::atomic<int>* discards;
};

// The tests pass the raw pointer to post or postDelayed and never delete it themselves.
ev::Queue::Event* event(std::function<void()> fn) { return new FnEvent(std::move(fn)); }

// Runs exec on its own thread and keeps the result.
class LoopThread : public AThread {
public:
    // Keeps a reference, so the queue must outlive this object. Tests declare the queue first, and
    // locals are destroyed in reverse order.
    LoopThread(ev::RunnableQueue& queue, int64_t timeoutMs)
        : queue_(queue)
        , timeoutMs_(timeoutMs)
    {
    }
    ~LoopThread() override
    {
        // Stopping and waiting must happen in this destructor: main uses members of this class,
        // and they would already be gone by the time the base destructor runs. The stop comes
        // first, since a loop without a timeout would otherwise never return.
        setStop();
        wait(-1);
    }
    void main() override
    {
        setCurrentThreadName("loop");
        // Tells the test that the thread is up, not that exec is already waiting. A promise can be
        // set once, so an object can be started once.
        started.set_value();
        result.store(queue_.exec(timeoutMs_));
        // Set after result, so whoever sees finished as true also reads the final return value.
        finished.store(true);
    }
    std::promise<void> started;
    std::atomic<int> result{0};
    std::atomic<bool> finished{false};

private:
    ev::RunnableQueue& queue_;
    int64_t timeoutMs_;
};

// Polls every 2 ms on the calling thread, so the condition may read only data that is fit to
// share, such as atomics. It is tested before the clock, so one that already holds succeeds even
// with a limit of zero. False means that the time ran out.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s)
{
    const auto end = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(EventLoop, TimeoutZeroRunsAtMostOneEvent)
{
    ev::RunnableQueue q;
    EXPECT_EQ(q.exec(0), kTimedOut);
    std::vector<int> ran;
    q.post(event([&] { ran.push_back(1); }));
    q.post(event([&] { ran.push_back(2); }));
    EXPECT_EQ(q.exec(0), kTimedOut);
    EXPECT_EQ(ran, (std::vector<int>{1}));
    // No timeout here means run until nothing is queued, not wait for more: the call returns once
    // the second event has run.
    q.processEvents(ev::RunnableQueue::kNoTimeout);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_FALSE(q.isRunning());
}

TEST(EventLoop, TimeoutReturnsLargestIntAfterTheTime)
{
    ev::RunnableQueue q;
    const auto start = Clock::now();
    EXPECT_EQ(q.exec(300), kTimedOut);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 10s);
}

// Nothing wakes the idle loop: the stop flag is seen through the wait slices.
TEST(EventLoop, StopFlagEndsIdleLoopWithoutWakeUp)
{
    ev::RunnableQueue q;
    LoopThread t(q, ev::RunnableQueue::kNoTimeout);
    t.start();
    t.started.get_future().wait();
    // Waiting this long shows that the end of a wait slice alone does not make exec return.
    std::this_thread::sleep_for(600ms); // several slices pass without a return
    EXPECT_FALSE(t.finished.load());
    const auto stopAt = Clock::now();
    t.setStop();
    ASSERT_TRUE(waitFor([&] { return t.finished.load(); }));
    EXPECT_LT(Clock::now() - stopAt, 5s);
    EXPECT_EQ(t.result.load(), kStopped);
}

// Code 0 counts as a normal end and is logged at debug level; other codes, negative ones included,
// are logged as fatal.
struct ExitCase {
    int code;
    const char* message;
    int level;
};

class EventLoopExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(EventLoopExit, ExitExceptionEndsExecWithItsCode)
{
    const ExitCase c = GetParam();
    LogCapture capture({{BC_EVENT, BL_FATAL}, {BC_EVENT, BL_DBG1}});
    ev::RunnableQueue q;
    bool after = false;
    q.post(event([&] { throw ev::ExitException(c.code, c.message); }));
    // Queued behind the throwing event. It must not run in the exec that ends with the exit code,
    // yet must still be there for the next one.
    q.post(event([&] { after = true; }));
    EXPECT_EQ(q.exec(ev::RunnableQueue::kNoTimeout), c.code);
    EXPECT_EQ(q.exitMessage(), c.message);
    EXPECT_FALSE(after);
    EXPECT_EQ(capture.count(BC_EVENT, c.level, "ev::RunnableQueue::exec -- ExitException -- (" + std::to_string(c.code) + ")"),
              1u);
    // The queue stays usable with its remaining event.
    EXPECT_EQ(q.exec(0), kTimedOut);
    EXPECT_TRUE(after);
    // The later exec has cleared the message of the earlier exit, so exitMessage speaks for the
    // latest run only.
    EXPECT_EQ(q.exitMessage(), "");
}

INSTANTIATE_TEST_SUITE_P(Codes, EventLoopExit,
                         ::testing::Values(ExitCase{7, "seven", BL_FATAL}, ExitCase{0, "", BL_DBG1},
                                           ExitCase{-3, "negative", BL_FATAL}));

TEST(EventLoop, NestedExitPassesToOuterExec)
{
    ev::RunnableQueue q;
    std::atomic<int> discards{0};
    q.post(new FnEvent(
        [&] {
            q.post(event([] { throw ev::ExitException(5, "inner"); }));
            // The exit has to get past this inner loop. If it ended only the inner exec, the outer
            // one, which has no timeout, would wait on with nothing left to stop it.
            q.exec(ev::RunnableQueue::kNoTimeout);
        },
        &discards));
    EXPECT_EQ(q.exec(ev::RunnableQueue::kNoTimeout), 5);
    EXPECT_EQ(q.exitMessage(), "inner");
    EXPECT_EQ(discards.load(), 1); // the event that ran the inner loop
}

// A loop run inside an event sees the events queued before that event.
TEST(EventLoop, NestedRunSeesEarlierQueuedEvents)
{
    ev::RunnableQueue q;
    std::vector<std::string> order;
    q.post(event([&] {
        order.push_back("outer");
        q.processEvents(ev::RunnableQueue::kNoTimeout);
        order.push_back("outer-end");
    }));
    q.post(event([&] { order.push_back("second"); }));
    q.post(event([&] { order.push_back("third"); }));
    // A timeout of 0 takes one event, yet all three run: while "outer" is still running, its
    // processEvents call drains the two behind it. The running event is no longer in the queue, so
    // it is not started again.
    EXPECT_EQ(q.exec(0), kTimedOut);
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "second", "third", "outer-end"}));
}

TEST(EventLoop, StandardExceptionLeavesExecAndQueueKeepsEvents)
{
    ev::RunnableQueue q;
    std::atomic<int> discards{0};
    bool later = false;
    q.post(new FnEvent([] { throw std::runtime_error("bad event"); }, &discards));
    q.post(event([&] { later = true; }));
    // Unlike ExitException, a standard exception is not turned into a return code but reaches the
    // caller. The event that threw is discarded, the running state is reset and the later event
    // stays queued.
    EXPECT_THROW(q.exec(ev::RunnableQueue::kNoTimeout), std::runtime_error);
    EXPECT_EQ(discards.load(), 1);
    EXPECT_FALSE(q.isRunning());
    EXPECT_EQ(q.exec(0), kTimedOut);
    EXPECT_TRUE(later);
}

TEST(EventLoop, SecondThreadCannotRunARunningQueue)
{
    ev::RunnableQueue q;
    std::promise<void> inside;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    q.post(event([&] {
        inside.set_value();
        releaseFuture.wait();
    }));
    std::thread runner([&] { q.exec(0); });
    // Without this wait the checks below could come before the runner has entered exec, and this
    // thread would then be the one allowed to run the queue.
    inside.get_future().wait();
    EXPECT_TRUE(q.isRunning());
    EXPECT_FALSE(q.isCurrentThread());
    try {
        q.exec(0);
        ADD_FAILURE() << "exec on a second thread";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ev::RunnableQueue::exec -- already process events in some other thread.");
    }
    try {
        q.processEvents(0);
        ADD_FAILURE() << "processEvents on a second thread";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ev::RunnableQueue::processEvents -- already process events in some other thread.");
    }
    // The event blocks until this is set, so it has to come before the join, which would otherwise
    // never return.
    release.set_value();
    runner.join();
    // Idle again: this thread may run it now.
    bool ran = false;
    q.post(event([&] { ran = q.isCurrentThread(); }));
    EXPECT_EQ(q.exec(0), kTimedOut);
    EXPECT_TRUE(ran);
}

TEST(EventLoop, PostsFromManyThreadsKeepPerThreadOrder)
{
    ev::RunnableQueue q;
    constexpr int kThreads = 4, kEach = 200;
    // Needs no lock: the loop thread alone appends, and the test reads after that thread has
    // ended.
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> total{0};
    std::thread::id runnerId;
    std::atomic<bool> wrongThread{false};
    LoopThread loop(q, ev::RunnableQueue::kNoTimeout);
    loop.start();
    loop.started.get_future().wait();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        // The index t is captured by value because the loop changes it while the threads run.
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                q.post(event([&, t, i] {
                    if (!q.isCurrentThread())
                        wrongThread = true;
                    seen[t].push_back(i);
                    // Counted after the append, so a total of 800 means that all the numbers are
                    // in place.
                    ++total;
                }));
            }
        });
    }
    for (auto& p : posters)
        p.join();
    ASSERT_TRUE(waitFor([&] { return total.load() == kThreads * kEach; }));
    loop.setStop();
    loop.wait(-1);
    EXPECT_FALSE(wrongThread.load());
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kEach));
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(seen[t][i], i);
    }
}

TEST(EventLoop, DelayedEventsRunInDueOrderAndWakeAnIdleLoop)
{
    ev::RunnableQueue q;
    EXPECT_EQ(q.msUntilNextTimer(), -1);
    std::vector<int> order;
    std::mutex m;
    auto record = [&](int v) {
        return event([&, v] {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(v);
        });
    };
    q.postDelayed(record(3), 120);
    q.postDelayed(record(1), 40);
    q.postDelayed(record(0), 0); // posted at once
    q.postDelayed(record(2), 80);
    // The zero-delay event went straight into the queue and does not count as a timer, or this
    // would be 0. What is measured is the nearest real delay, at first 40 ms.
    EXPECT_GT(q.msUntilNextTimer(), 0);

    LoopThread loop(q, ev::RunnableQueue::kNoTimeout);
    loop.start();
    // Posted from another thread while the loop waits idle.
    const auto posted = Clock::now();
    std::atomic<bool> late{false};
    q.postDelayed(event([&] { late = true; }), 150);
    // This event falls due after the 120 ms one posted before it, so once it has run the four
    // recorded events have run too.
    ASSERT_TRUE(waitFor([&] { return late.load(); }));
    EXPECT_GE(Clock::now() - posted, 149ms); // whole-millisecond due times
    loop.setStop();
    loop.wait(-1);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(q.msUntilNextTimer(), -1);
}

TEST(EventLoop, MsUntilNextTimerIsZeroWhenDue)
{
    ev::RunnableQueue q;
    q.postDelayed(event([] {}), 1);
    std::this_thread::sleep_for(20ms);
    // An overdue timer gives 0 and never a negative number, which leaves -1 free to mean that no
    // timer is set.
    EXPECT_EQ(q.msUntilNextTimer(), 0);
}

TEST(EventLoop, DestructionAnnouncesThenDiscardsEverythingOnce)
{
    std::atomic<int> discards{0};
    bool ran = false;
    // Starts at -1 so that a missing announcement can be told from one that came before the first
    // discard, which stores 0.
    int announcedWithDiscards = -1;
    sigslot::has_slots<> listener;
    {
        ev::RunnableQueue q;
        q.destroyed.connect(&listener, [&](OwnedObject*) { announcedWithDiscards = discards.load(); });
        q.post(new FnEvent([&] { ran = true; }, &discards));
        q.post(new FnEvent([&] { ran = true; }, &discards));
        // Due in 100 seconds, so it can't run here; it shows that waiting delayed events are
        // discarded along with the queued ones.
        q.postDelayed(new FnEvent([&] { ran = true; }, &discards), 100000);
    }
    EXPECT_EQ(announcedWithDiscards, 0);
    EXPECT_EQ(discards.load(), 3);
    EXPECT_FALSE(ran);
}

TEST(EventLoop, QueueLengthRecordsAbove50)
{
    LogCapture capture({{BC_EVENT, BL_DBG2}});
    ev::RunnableQueue q;
    for (int i = 0; i < 50; ++i)
        q.post(event([] {}));
    EXPECT_EQ(capture.countEvents("enq-qs"), 0u);
    // Fifty queued events stay silent; this one makes 51, the first length that is logged, and 51
    // is the value recorded.
    q.post(event([] {}));
    auto lines = capture.lines();
    ASSERT_EQ(capture.countEvents("enq-qs"), 1u);
    EXPECT_EQ(lines.back().eventValue, 51);
}

// ---- call delegation ----

TEST(CallDelegation, QueuedCallsRunOnLoopThreadInPostingOrder)
{
    ev::RunnableContext ctx;
    std::vector<std::string> got;
    std::thread::id where;
    CallDelegate<void, std::string> delegate(ctx.callDelegator(), [&](std::string&& s) {
        got.push_back(s);
        where = std::this_thread::get_id();
    });
    ctx.post(event([&] { got.push_back("before"); }));
    std::string arg = "copy";
    // Joining before arg changes makes sure that the call is queued with the old text. The
    // delegate then has to deliver "copy", so the argument can't be a mere reference to arg.
    std::thread([&] { EXPECT_TRUE(delegate.call(arg)); }).join();
    arg = "changed";
    std::thread::id loopId;
    std::thread([&] {
        loopId = std::this_thread::get_id();
        // Each exec(0) runs at most one event, so two calls are needed for the posted event and
        // the delegated call. Whichever thread calls exec is the loop thread for that time.
        ctx.exec(0);
        ctx.exec(0);
    }).join();
    EXPECT_EQ(got, (std::vector<std::string>{"before", "copy"}));
    EXPECT_EQ(where, loopId);
}

TEST(CallDelegation, DelegatorOrDelegateGone)
{
    LogCapture capture({{BC_UTIL, BL_WARNING}});
    ev::RunnableQueue q;
    int calls = 0;

    // Delegator destroyed with a call queued: dropped silently.
    auto delegator = std::make_unique<ev::CallDelegator>(&q);
    CallDelegate<void, int> d1(delegator.get(), [&](int&&) { ++calls; });
    // True means that the call was accepted into the queue; the target has not run yet.
    EXPECT_TRUE(d1.call(1));
    delegator.reset();
    EXPECT_EQ(q.exec(0), kTimedOut);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(capture.lines().size(), 0u);

    // Calling a delegate whose delegator is gone: false and one warning.
    EXPECT_FALSE(d1.call(2));
    EXPECT_EQ(capture.count(BC_UTIL, BL_WARNING, "ignoring delegated invokation -- CallDelegator has been destroyed"), 1u);

    // Delegate destroyed after queueing: one warning, the target is not called.
    ev::CallDelegator live(&q);
    {
        CallDelegate<void, int> d2(&live, [&](int&&) { ++calls; });
        EXPECT_TRUE(d2.call(3));
    }
    // The queued call outlives d2 and has to notice that its delegate is gone. Calls queued by a
    // destroyed delegator vanish without a word, but this case logs a warning.
    EXPECT_EQ(q.exec(0), kTimedOut);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(capture.count(BC_UTIL, BL_WARNING, "ignoring delegated invokation -- CallDelegate<> has been destroyed"), 1u);
}

TEST(CallDelegation, DeferFromWorkerRunsOnLoop)
{
    ev::RunnableContext ctx;
    std::atomic<int> value{0};
    std::atomic<bool> onLoop{false};
    std::thread([&] { ctx.callDelegator()->defer([&](int v) { value = v; onLoop = ctx.isCurrentThread(); }, 42); }).join();
    // The worker has already been joined, so a value still at 0 proves that defer only queued the
    // call. The exec on this thread then runs it.
    EXPECT_EQ(value.load(), 0);
    EXPECT_EQ(ctx.exec(0), kTimedOut);
    EXPECT_EQ(value.load(), 42);
    EXPECT_TRUE(onLoop.load());
}

TEST(CallDelegation, DirectDelegatorCallsAtOnce)
{
    DirectCallDelegator direct;
    EXPECT_TRUE(direct.canCallDirectly());
    int got = 0;
    CallDelegate<void, int> d(&direct, [&](int&& v) { got = v; });
    EXPECT_TRUE(d.call(9));
    EXPECT_EQ(got, 9);

    CallDelegate<void> empty(&direct, CallDelegate<void>::Function());
    // There is no queue in between, so the exception from the empty function surfaces in the
    // caller's own call.
    EXPECT_THROW(empty.call(), std::bad_function_call);
}

TEST(CallDelegation, ContextDestroysItsDelegatorFirst)
{
    auto ctx = std::make_unique<ev::RunnableContext>();
    EXPECT_THROW(ctx->dispatcher(), std::runtime_error);
    auto own = ctx->createCallDelegator();
    EXPECT_FALSE(own->canCallDirectly());
    int calls = 0;
    CallDelegate<void> d(ctx->callDelegator(), [&] { ++calls; });
    d.call();
    ctx.reset(); // the queued call is discarded unrun
    EXPECT_EQ(calls, 0);
}

// A call from another thread may meet the delegator while it is being
// destroyed: the call either goes through whole or is refused, and once the
// destructor has returned every call is refused.
TEST(CallDelegation, CallsRacingTheDelegatorsDestructionAreWholeOrRefused)
{
    LogCapture quiet({{BC_UTIL, BL_WARNING}});
    for (int round = 0; round < 200; ++round) {
        ev::RunnableQueue q; // what the calls queued is discarded with it
        auto delegator = std::make_unique<ev::CallDelegator>(&q);
        auto direct = std::make_unique<DirectCallDelegator>();
        CallDelegate<void, int> queued(delegator.get(), [](int&&) {});
        CallDelegate<void, int> inline_(direct.get(), [](int&&) {});
        std::atomic<bool> started{false}, gone{false};
        std::atomic<int> refusedAfter{0}, acceptedAfter{0};
        std::thread caller([&] {
            started = true;
            for (;;) {
                // Read before the two calls. If it is already true, both destructors have returned
                // and both calls must be refused. Read afterwards, it could blame a call that was
                // rightly accepted just before the destruction.
                const bool wasGone = gone.load();
                const bool a = queued.call(1);
                const bool b = inline_.call(2);
                if (wasGone) {
                    (a || b ? acceptedAfter : refusedAfter)++;
                    return;
                }
            }
        });
        // Waits until the caller is running, so the resets below have a chance to meet calls in
        // progress.
        while (!started.load())
            std::this_thread::yield();
        delegator.reset();
        direct.reset();
        gone = true;
        caller.join();
        EXPECT_EQ(acceptedAfter.load(), 0);
        // The caller counts once, in its last pass, so exactly one of the two counters ends at 1.
        EXPECT_EQ(refusedAfter.load(), 1);
    }
}

// ---- timers ----

TEST(Timers, FireInOrderOfTheirIntervals)
{
    ev::RunnableContext ctx;
    std::vector<std::string> order;
    sigslot::has_slots<> listener;
    // Timers are held by pointer, so a growing vector moves the pointers and leaves the timers at
    // their addresses.
    std::vector<std::unique_ptr<ev::Timer>> timers;
    for (int ms : {90, 30, 60}) {
        auto t = std::make_unique<ev::Timer>(&ctx, ms, true);
        t->fired.connect(&listener, [&order, ms] { order.push_back(std::to_string(ms)); });
        t->start();
        timers.push_back(std::move(t));
    }
    // A repeating timer: one interval after each handled firing.
    ev::Timer repeating(&ctx, 20, false);
    int ticks = 0;
    std::vector<Clock::time_point> at;
    repeating.fired.connect(&listener, [&] {
        at.push_back(Clock::now());
        if (++ticks == 4)
            repeating.stop();
    });
    const auto start = Clock::now();
    repeating.start();
    // Each exec ends by its own 50 ms timeout, so the loop repeats until both goals are met; the
    // assertion inside bounds the whole wait.
    while (order.size() < 3 || ticks < 4) {
        ASSERT_LT(Clock::now() - start, 10s);
        ctx.exec(50);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"30", "60", "90"}));
    EXPECT_EQ(ticks, 4);
    // Due times are whole milliseconds: allow one of truncation.
    EXPECT_GE(at[0] - start, 19ms);
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 19ms);
    EXPECT_FALSE(repeating.isRunning());
}

TEST(Timers, SingleShotAndRestartFromListener)
{
    ev::RunnableContext ctx;
    sigslot::has_slots<> listener;
    ev::Timer t(&ctx, 10, true);
    int fired = 0;
    // Starts as true, so the final false must have been stored by the listener: a single-shot
    // timer counts as stopped before its listener is called. That is why the listener may restart
    // it.
    bool runningInListener = true;
    t.fired.connect(&listener, [&] {
        runningInListener = t.isRunning();
        if (++fired == 1)
            t.restart(10);
    });
    t.start();
    const auto start = Clock::now();
    while (fired < 2 && Clock::now() - start < 10s)
        ctx.exec(20);
    EXPECT_EQ(fired, 2);
    EXPECT_FALSE(runningInListener);
    // Ten intervals of extra time, to show that no third firing follows.
    ctx.exec(100);
    EXPECT_EQ(fired, 2);
    EXPECT_FALSE(t.hasPendingFiring());
}

TEST(Timers, RestartDisarmsTheOldFiringAndIntervalRules)
{
    ev::RunnableContext ctx;
    auto created = ctx.createTimer();
    EXPECT_EQ(created->interval(), 1000);
    EXPECT_FALSE(created->isRunning());
    EXPECT_FALSE(created->singleShot);

    sigslot::has_slots<> listener;
    ev::Timer t(&ctx, 30, false);
    int fired = 0;
    t.fired.connect(&listener, [&] { ++fired; });
    t.start();
    t.restart(200); // the 30 ms firing must do nothing
    // Long enough for the first firing at 30 ms to come up, and short of the new one at 200 ms. A
    // count of 0 therefore means that the old firing was disarmed.
    ctx.exec(120);
    EXPECT_EQ(fired, 0);
    t.setInterval(0);
    // An interval below one millisecond is raised to 1, so a repeating timer set this way still
    // leaves time between firings.
    EXPECT_EQ(t.interval(), 1);
    t.stop();
    ctx.exec(50);
    EXPECT_EQ(fired, 0);
}

TEST(Timers, ThrowingListenerKeepsRepeatingTimerArmed)
{
    ev::RunnableContext ctx;
    sigslot::has_slots<> listener;
    ev::Timer t(&ctx, 10, false);
    int fired = 0;
    t.fired.connect(&listener, [&] {
        if (++fired == 1)
            throw std::runtime_error("listener");
    });
    t.start();
    const auto start = Clock::now();
    bool thrown = false;
    while (fired < 2 && Clock::now() - start < 10s) {
        try {
            // The listener's exception comes out of exec, yet the timer must already be armed for
            // its next interval. Later passes therefore see more firings without another start.
            ctx.exec(30);
        } catch (const std::runtime_error&) {
            thrown = true;
        }
    }
    EXPECT_TRUE(thrown);
    // At least 2 and not exactly 2, because one exec of 30 ms can cover several intervals of 10
    // ms.
    EXPECT_GE(fired, 2);
}

TEST(Timers, DestroyedTimerFiringDoesNothing)
{
    LogCapture capture({{BC_UTIL, BL_ERROR}});
    ev::RunnableContext ctx;
    sigslot::has_slots<> listener;
    int fired = 0;
    {
        // Leaves its scope with a firing still pending, which the exec below then meets without a
        // timer behind it.
        ev::Timer t(&ctx, 10, false);
        t.fired.connect(&listener, [&] { ++fired; });
        t.start();
    }
    // A listener that destroys its own timer.
    auto* self = new ev::Timer(&ctx, 10, false);
    self->fired.connect(&listener, [&] {
        ++fired;
        // The timer ends inside its own signal, so nothing may use it after the listener returns.
        // It is a repeating timer, and the final count of 1 shows that it was not armed again.
        delete self;
    });
    self->start();
    ctx.exec(100);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(capture.lines().size(), 0u);
}

TEST(Timers, ZeroIntervalRunsInPostingOrder)
{
    ev::RunnableContext ctx;
    sigslot::has_slots<> listener;
    std::vector<std::string> order;
    ev::Timer t(&ctx, 0, true);
    t.fired.connect(&listener, [&] { order.push_back("timer"); });
    ctx.post(event([&] { order.push_back("first"); }));
    // With an interval of 0 the firing takes its place in the queue at start, behind "first" and
    // ahead of "last", as an ordinary posted event would.
    t.start();
    ctx.post(event([&] { order.push_back("last"); }));
    ctx.processEvents(ev::RunnableQueue::kNoTimeout);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "timer", "last"}));
}

TEST(Timers, TraceFiringLogsNameAndSlotCounts)
{
    LogCapture capture({{BC_UTIL, BL_DBG3}});
    ev::RunnableContext ctx;
    sigslot::has_slots<> listener;
    ev::Timer t(&ctx, 0, true);
    t.traceFiring = true;
    t.fired.connect(&listener, [] {});
    t.start();
    // One call is enough for the single firing queued by start. The timer has no name yet, so the
    // first line uses the unnamed wording and the second start gives the named one.
    ctx.processEvents(0);
    t.name = "ping";
    t.start();
    ctx.processEvents(0);
    EXPECT_EQ(capture.count(BC_UTIL, BL_DBG3, "Firing unnamed timer located at pointer ["), 1u);
    EXPECT_EQ(capture.count(BC_UTIL, BL_DBG3, "Firing timer [ping] located at pointer ["), 1u);
    EXPECT_EQ(capture.count(BC_UTIL, BL_DBG3, "with 1[0] slots"), 2u);
}

} // namespace
