// The socket event loop on loopback: the wait rules, stop and posts from
// other threads, steps and triggers, the handler queue, the read timeout
// (also met exactly at its deadline) and the drain under a skewed clock, the
// write-buffer bound on reading, the quota path, TLS against openssl
// s_server, and a failing waiter.
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/tests/log_capture.h"
#include "thin/laspio/tests/loop_fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <set>
#include <string>

namespace {

using laspio::Connection;
using laspio::SocketEventLoop;
using laspio::StepResult;
using laspio::TCPStream;
using looptest::LoopThread;
using looptest::Peer;
using looptest::RecordingHandler;

// The wait is worked out from two inputs, the number of pending events and the milliseconds until
// the next timer, where -1 stands for no timer. Pending events win over the timer, so {3, 5000}
// gives 0.
TEST(LaspioLoop, WaitRules)
{
    struct Case {
        size_t pending;
        int untilTimer;
        int wait;
    };
    // A timer that is already due still gives 1 ms, not 0. Distant timers are cut to half an hour:
    // 2000000 becomes 1800000, while 1799999 passes unchanged.
    const Case cases[] = {
        {0, -1, 1800000},     {0, 0, 1},          {0, 1, 1},       {0, 1799999, 1799999},
        {0, 1800000, 1800000}, {0, 2000000, 1800000}, {3, 5000, 0}, {1, -1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SocketEventLoop::computeWaitMs(c.pending, c.untilTimer), c.wait)
            << c.pending << " " << c.untilTimer;
}

TEST(LaspioLoop, IdleLoopWaitsHalfAnHourUntilAPostArrives)
{
    // Declared before the loop thread, so it is destroyed after that thread has been joined and no
    // line is logged into a dead capture.
    LogCapture log({{BC_LASPIO, BL_DBG2}, {BC_LASPIO, BL_INFO}});
    LoopThread t;
    ASSERT_TRUE(t.sync());
    EXPECT_GE(log.count(BC_LASPIO, BL_DBG2, "Waiting 30 minutes since we have no other events coming soon."), 1u);
    // A post from this thread ends the 30-minute wait at once.
    EXPECT_TRUE(t.onLoop([] {}));
    // Joining the thread here puts the closing log line and the running flag in their final state
    // before they are checked.
    t.halt();
    EXPECT_FALSE(t.loop.isRunning());
    EXPECT_EQ(log.count(BC_LASPIO, BL_INFO, "SocketEventLoop ended."), 1u);
}

// A stop that comes before run must leave no mark. If it were remembered, run would return at once
// and the event posted below would not be executed.
TEST(LaspioLoop, StopBeforeRunIsDiscarded)
{
    SocketEventLoop loop;
    loop.stop();
    std::thread runner([&] { loop.run(); });
    // Shared between the test and the event, so the promise lives until both have let go of it.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    loop.runnableContext().post(new looptest::FunctionEvent([done] { done->set_value(); }));
    // The event can only run inside run, so once it has, the second stop is certain to reach a
    // running loop, unlike the first.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(loop.isRunning());
    loop.stop();
    runner.join();
    EXPECT_FALSE(loop.isRunning());
}

TEST(LaspioLoop, ConnectionGreetsReadsAndIsDeletedWhenTheLoopStops)
{
    Peer p;
    ASSERT_TRUE(p.open());
    LoopThread t;
    // Kept outside the handler, because the connection's end deletes the handler and its own
    // members can then no longer be read.
    bool destroyed = false;
    RecordingHandler* h = new RecordingHandler();
    h->greeting = "hello from the loop";
    h->destroyed = &destroyed;
    Connection* c = new Connection(new TCPStream(p.loopSide.release()));
    c->setName("Test");
    c->pushProtocolHandler(h);
    // From here the loop owns the connection, its stream and its handler. Until halt returns, the
    // test touches them through events posted to the loop thread.
    ASSERT_TRUE(t.onLoop([&] { t.loop.addConnection(c); }));
    EXPECT_EQ(p.readBytes(19), "hello from the loop");
    p.send("abc");
    std::string got;
    // Input arrives at a moment the test can't predict, so it polls: each round copies the whole
    // input on the loop thread, for at most 200 rounds.
    for (int i = 0; i < 200 && got.size() < 3; ++i)
        t.onLoop([&] { got = h->input; });
    EXPECT_EQ(got, "abc");
    int before = 0;
    int after = 0;
    // Three triggers in one cycle: one step in the next.
    ASSERT_TRUE(t.onLoop([&] {
        // The count is taken in the same event as the triggers, so no step can slip in between and
        // before + 1 is exact.
        before = h->steps;
        c->trigger();
        c->trigger();
        h->trigger();
    }));
    ASSERT_TRUE(t.sync());
    ASSERT_TRUE(t.onLoop([&] { after = h->steps; }));
    EXPECT_EQ(after, before + 1);
    EXPECT_EQ(h->starts, 1);
    // The handler's own counters are read before this call, since stopping the loop deletes the
    // connection and the handler with it.
    t.halt();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(t.loop.connectionCount(), 0u);
    EXPECT_TRUE(p.seesEnd());
}

TEST(LaspioLoop, AConnectionWithoutSocketIsRefused)
{
    LogCapture log({{BC_LASPIO, BL_ERROR}});
    LoopThread t;
    bool destroyed = false;
    auto* h = new RecordingHandler();
    h->destroyed = &destroyed;
    Connection* c = new Connection(new TCPStream(nullptr));
    c->pushProtocolHandler(h);
    // A null socket is let through by the stream's constructor and turned away here. The
    // connection is gone afterwards, so neither c nor h may be used again.
    ASSERT_TRUE(t.onLoop([&] { t.loop.addConnection(c); }));
    // Checked without a sync in between: the refusal has to destroy the handler within
    // addConnection itself, not in a later cycle.
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(log.count(BC_LASPIO, BL_ERROR, "since the socket was NULL"), 1u);
}

TEST(LaspioLoop, HandlerQueueRunsTheNextHandlerInTheSameStep)
{
    Peer p;
    ASSERT_TRUE(p.open());
    LoopThread t;
    bool loginGone = false;
    bool commandGone = false;
    auto* login = new RecordingHandler();
    login->destroyed = &loginGone;
    int again = 0;
    // The first two calls return StepAgain and the third finishes the handler, so the counter ends
    // at 3 although only one trigger was needed.
    login->onProcess = [&](laspio::Stream&) {
        // StepAgain is stepped again at once, within the same queue step.
        if (++again < 3)
            return laspio::StepAgain;
        login->markFinished();
        return laspio::StepWait;
    };
    auto* command = new RecordingHandler();
    command->destroyed = &commandGone;
    Connection* c = new Connection(new TCPStream(p.loopSide.release()));
    c->pushProtocolHandler(login);
    c->pushProtocolHandler(command);
    int commandSteps = -1;
    ASSERT_TRUE(t.onLoop([&] { t.loop.addConnection(c); }));
    ASSERT_TRUE(t.sync());
    // The value -1 stands for a login handler that still exists, which keeps that failure apart
    // from a command handler that has not been stepped.
    ASSERT_TRUE(t.onLoop([&] { commandSteps = loginGone ? command->steps : -1; }));
    EXPECT_EQ(again, 3);
    EXPECT_TRUE(loginGone);
    EXPECT_GE(commandSteps, 1);
    EXPECT_EQ(command->starts, 1);
    // The last handler finishing finishes the connection; with nothing
    // queued it is removed at once.
    ASSERT_TRUE(t.onLoop([&] { command->markFinished(); }));
    // Finishing from a posted event happens outside any step, so the loop needs further cycles to
    // notice it and remove the connection.
    ASSERT_TRUE(t.sync());
    EXPECT_TRUE(commandGone);
    EXPECT_EQ(t.loop.connectionCount(), 0u);
    EXPECT_TRUE(p.seesEnd());
}

TEST(LaspioLoop, ReadTimeoutIsAnInputInactivityTimer)
{
    // Declared first and so destroyed last: the skew goes back to 0 only after the loop thread has
    // ended.
    looptest::SkewGuard skew;
    LogCapture log({{BC_LASPIO, BL_NOTICE}});
    Peer p;
    ASSERT_TRUE(p.open());
    LoopThread t;
    auto* h = new RecordingHandler(60000);
    Connection* c = new Connection(new TCPStream(p.loopSide.release()));
    c->pushProtocolHandler(h);
    ASSERT_TRUE(t.onLoop([&] { t.loop.addConnection(c); }));
    ASSERT_TRUE(t.sync());
    auto alive = [&] {
        bool there = false;
        // The connection may already be deleted, so its pointer is only handed to the loop as
        // something to look up and is not dereferenced here.
        t.onLoop([&] { there = t.loop.hasConnection(c); });
        return there;
    };
    // One sync lets the loop see the moved clock and fire due timers, and the second lets the
    // steps those timers trigger run before anything is checked.
    auto advance = [&](int64_t ms) {
        skew.set(ms);
        return t.sync() && t.sync();
    };
    // A byte at 50 s moves the deadline to 110 s.
    ASSERT_TRUE(advance(50000));
    p.send("x");
    std::string in;
    for (int i = 0; i < 200 && in.empty(); ++i)
        t.onLoop([&] { in = h->input; });
    ASSERT_EQ(in, "x");
    ASSERT_TRUE(advance(62000));  // the timer fires and re-arms
    EXPECT_TRUE(alive());
    // 105 s is past the first deadline of 60 s but only 55 s after the byte, so the connection
    // must still be there.
    ASSERT_TRUE(advance(105000));
    EXPECT_TRUE(alive());
    // Read on the loop's own thread: the handler's counters are its.
    int timeouts = -1;
    ASSERT_TRUE(t.onLoop([&] { timeouts = h->timeouts; }));
    EXPECT_EQ(timeouts, 0);
    // Now 62 s have passed since the byte, more than the 60 s allowed, and the re-armed timer
    // closes the connection.
    ASSERT_TRUE(advance(112000));
    EXPECT_FALSE(alive());
    EXPECT_EQ(log.count(BC_LASPIO, BL_NOTICE, "Timeout reached for handler, closing connection"), 1u);
    // The peer's time limit subtracts the skew, so it measures real time although the clock is 112
    // s ahead.
    EXPECT_TRUE(p.seesEnd());
}

// A stream whose last read a test places in time.
class PlacedStream : public TCPStream {
public:
    using TCPStream::TCPStream;
    // Reaches the protected time of the last read. To be called on the loop thread, which owns the
    // stream.
    void setLastRead(int64_t ms) { lastReadMs_ = ms; }
};

// What a deadline attempt saw, kept outside the handler the loop deletes.
struct DeadlineSeen {
    // In both times -1 means not yet happened, which the handler's step and the test rely on.
    int64_t placedMs = -1;    // when the timer fired and the last read was placed
    int64_t answeredMs = -1;  // when the step answered: timeout or process
    int timeouts = 0;
};

// Writes to a record owned by the test, which must outlive the handler. The base class counter is
// not advanced, because onTimeout is replaced without calling it.
class DeadlineHandler : public RecordingHandler {
public:
    DeadlineHandler(int64_t timeoutMs, DeadlineSeen& seen)
        : RecordingHandler(timeoutMs)
        , seen_(seen)
    {
    }
    void onTimeout() override
    {
        ++seen_.timeouts;
        seen_.answeredMs = clocks::monotonicMs();
    }

private:
    DeadlineSeen& seen_;
};

// A read timer that fires when the last read is exactly the timeout ago ends
// the connection rather than re-arming with nothing left.
TEST(LaspioLoop, ReadTimeoutReachedExactlyAtItsDeadlineCloses)
{
    constexpr int64_t kTimeoutMs = 60000;
    looptest::SkewGuard skew;
    LoopThread t;
    bool decided = false;
    // Whether the step runs in the same millisecond as its timer is a matter of scheduling, so
    // fresh connections are tried until one hits it, at most 100 times.
    for (int attempt = 0; attempt < 100 && !decided; ++attempt) {
        Peer p;
        ASSERT_TRUE(p.open());
        DeadlineSeen seen;
        auto* stream = new PlacedStream(p.loopSide.release());
        auto* h = new DeadlineHandler(kTimeoutMs, seen);
        Connection* c = new Connection(stream);
        c->pushProtocolHandler(h);
        ASSERT_TRUE(t.onLoop([&] { t.loop.addConnection(c); }));
        ASSERT_TRUE(t.sync());  // the first step armed the read timer
        bool armed = false;
        ASSERT_TRUE(t.onLoop([&] {
            ::Timer* timer = h->readTimeoutTimer();
            // The slot can only be attached to a timer that exists and is waiting, so the result
            // is carried out and asserted on the test's own thread.
            armed = timer != nullptr && timer->hasPendingFiring();
            if (!armed)
                return;
            // Runs as the timer fires, before the step it triggers.
            timer->fired.connect(h, [&seen, stream] {
                seen.placedMs = clocks::monotonicMs();
                // If the timer fires at 1060003, the last read becomes 1000003. A step in that
                // same millisecond sees exactly 60000 ms gone and nothing left, and one a
                // millisecond later sees 60001.
                stream->setLastRead(seen.placedMs - kTimeoutMs);
            });
            // Reached when the loop steps the handler instead of timing it out. Only the first
            // such step after the firing is recorded, so an earlier time from onTimeout is kept.
            h->onProcess = [&seen](laspio::Stream&) {
                if (seen.placedMs >= 0 && seen.answeredMs < 0)
                    seen.answeredMs = clocks::monotonicMs();
                return laspio::StepWait;
            };
        }));
        ASSERT_TRUE(armed);
        // The timer was armed before this line for at most the full timeout, so moving the clock
        // by that much makes it due.
        skew.set(kTimeoutMs);
        ASSERT_TRUE(t.sync() && t.sync());
        bool alive = true;
        DeadlineSeen copy;
        // Copied on the loop thread, where the record is written, so that the checks below work on
        // one consistent state.
        ASSERT_TRUE(t.onLoop([&] {
            alive = t.loop.hasConnection(c);
            copy = seen;
        }));
        // Needed before the comparison below: with no firing both times would still be -1, and
        // equal values would pass for a hit.
        ASSERT_GE(copy.placedMs, 0) << "the timer did not fire";
        // Only a step within the firing's millisecond saw exactly the
        // deadline; a later one saw it passed, which closes in any case.
        decided = copy.answeredMs == copy.placedMs;
        EXPECT_FALSE(alive) << "attempt " << attempt;
        EXPECT_EQ(copy.timeouts, 1) << "attempt " << attempt;
        // A surviving handler would go on using this attempt's record, which ends with the loop
        // body, so the connection is removed first.
        if (alive) {
            ASSERT_TRUE(t.onLoop([&] { t.loop.removeConnection(c); }));
        }
        // The next connection must arm its timer on the unskewed clock. With the skew left in
        // place, setting it to the same value again would not move time forward.
        skew.set(0);
    }
    EXPECT_TRUE(decided) << "no step ran within the millisecond of its timer";
}

TEST(LaspioLoop, FinishingConnectionDrainsForTenSeconds)
{
    looptest::SkewGuard skew;
    LogCapture log({{BC_LASPIO, BL_INFO}, {BC_LASPIO, BL_WARNING}});
    Peer p;
    ASSERT_TRUE(p.open());
    LoopThread t;
    auto* h = new RecordingHandler();
    // More than the socket buffers hold, and the peer never reads.
    h->onProcess = [&](laspio::Stream&) {
        // 16 << 20 is 16777216 bytes, so data is still queued when the connection is asked to
        // finish and it has to enter the drain.
        h->queueWrite(std::string(16 << 20, 'd'));
        h->finishConnection();
        return laspio::StepWait;
    };
    Connection* c = new Connection(new TCPStream(p.loopSide.release()));
    c->pushProtocolHandler(h);
    ASSERT_TRUE(t.onLoop([&] { t.loop.addConnection(c); }));
    ASSERT_TRUE(t.sync());
    int64_t firstFinish = 0;
    int64_t again = 0;
    ::Timer* firstTimer = nullptr;
    bool same = false;
    // A second finish must not extend the drain. Both the time and the timer are compared within
    // one event, so no cycle of the loop can change them in between.
    ASSERT_TRUE(t.onLoop([&] {
        firstFinish = c->finishTime();
        firstTimer = c->finishTimer();
        c->finish();
        again = c->finishTime();
        same = c->finishTimer() == firstTimer;
    }));
    EXPECT_NE(firstFinish, 0);
    EXPECT_EQ(again, firstFinish);
    EXPECT_TRUE(same);
    // Half of the ten seconds: the connection must still be trying to drain.
    skew.set(5000);
    ASSERT_TRUE(t.sync());
    bool there = false;
    ASSERT_TRUE(t.onLoop([&] { there = t.loop.hasConnection(c); }));
    EXPECT_TRUE(there);
    // One second past the limit, the connection is dropped with its data unsent, which leaves one
    // line about the failed drain and one about the leftover bytes.
    skew.set(11000);
    ASSERT_TRUE(t.sync() && t.sync());
    ASSERT_TRUE(t.onLoop([&] { there = t.loop.hasConnection(c); }));
    EXPECT_FALSE(there);
    EXPECT_EQ(log.count(BC_LASPIO, BL_INFO, "failed to drain write buffer before closing stream"), 1u);
    EXPECT_EQ(log.count(BC_LASPIO, BL_WARNING, "is being removed but there is data in the write buffer"), 1u);
}

TEST(LaspioLoop, ReadingStopsAtTheWriteBufferBoundAndResumes)
{
    LogCapture log({{BC_LASPIO, BL_DBG3}});
    Peer p;
    ASSERT_TRUE(p.open());
    // Small socket buffers, so the loop's own buffer fills.
    int small = 4096;
    ::setsockopt(p.peer.getHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(p.loopSide->getHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    LoopThread t;
    auto* h = new RecordingHandler();
    // 204800 bytes, twice the bound of 102400, so the queue stays above the bound even after the
    // socket has taken its share.
    const size_t total = 200 * 1024;
    // Reading is on until the peer's request makes the handler queue a lot.
    h->onProcess = [&](laspio::Stream&) {
        // The greeting serves as an already-sent mark. It was empty when onStart ran, so it is not
        // written out, and it stops later steps from queueing the data again while the input is
        // still there.
        if (!h->input.empty() && h->greeting.empty()) {
            h->greeting = "sent";
            h->queueWrite(std::string(total, 'q'));
        }
        return laspio::StepWait;
    };
    Connection* c = new Connection(new TCPStream(p.loopSide.release()));
    c->pushProtocolHandler(h);
    ASSERT_TRUE(t.onLoop([&] { t.loop.addConnection(c); }));
    uint32_t regs = 0;
    uint64_t queued = 0;
    // Waits until the connection is registered for reading alone, so the later change to writing
    // alone is a real transition.
    for (int i = 0; i < 200 && regs != uint32_t(Connection::RegisteredRead); ++i)
        t.onLoop([&] { regs = c->registrations; });
    ASSERT_EQ(regs, uint32_t(Connection::RegisteredRead));
    p.send("go");
    for (int i = 0; i < 200 && regs != uint32_t(Connection::RegisteredWrite); ++i)
        t.onLoop([&] {
            // Taken in the same event as the queue size, so both describe the same moment.
            regs = c->registrations;
            queued = c->getStream().writeBufferSize();
        });
    ASSERT_GE(queued, Connection::kWriteBufferSaneMax);
    EXPECT_EQ(regs, uint32_t(Connection::RegisteredWrite));
    EXPECT_GE(log.count(BC_LASPIO, BL_DBG3, "write buffer is above sane max [102400]"), 1u);
    // The peer reads everything: the buffer drains and reading resumes.
    EXPECT_EQ(p.readBytes(total).size(), total);
    // With the queue empty there is nothing to write, so the registration must return to reading
    // alone.
    for (int i = 0; i < 200 && regs != uint32_t(Connection::RegisteredRead); ++i)
        t.onLoop([&] { regs = c->registrations; });
    EXPECT_EQ(regs, uint32_t(Connection::RegisteredRead));
}

TEST(LaspioLoop, QuotaLimitsWritesPerSecond)
{
    looptest::SkewGuard skew;
    Peer p;
    ASSERT_TRUE(p.open());
    LoopThread t;
    auto* h = new RecordingHandler();
    h->greeting = std::string(3000, 'b');
    Connection* c = new Connection(new TCPStream(p.loopSide.release()));
    c->pushProtocolHandler(h);
    ASSERT_TRUE(t.onLoop([&] {
        // Set before the connection is added, so the very first write is already limited. Setting
        // the quota also fills the allowance, which lets the first 1000 bytes out at once.
        c->bandwidth().setQuota(1000);
        t.loop.addConnection(c);
    }));
    std::string got = p.readBytes(1000);
    EXPECT_EQ(got.size(), 1000u);
    bool timer = false;
    ASSERT_TRUE(t.onLoop([&] { timer = c->hasQuotaTimer(); }));
    EXPECT_TRUE(timer);
    // Each refill lets 1000 more bytes through.
    for (int i = 1; i <= 4 && got.size() < 3000; ++i) {
        // The extra millisecond puts the clock just beyond each full second.
        skew.set(1000 * i + 1);
        t.sync();
        got += p.readBytes(1000, 3000);
    }
    EXPECT_EQ(got.size(), 3000u);

    // Without a quota no quota timer is ever made.
    Peer q;
    ASSERT_TRUE(q.open());
    auto* h2 = new RecordingHandler();
    h2->greeting = std::string(3000, 'u');
    Connection* c2 = new Connection(new TCPStream(q.loopSide.release()));
    c2->pushProtocolHandler(h2);
    ASSERT_TRUE(t.onLoop([&] { t.loop.addConnection(c2); }));
    EXPECT_EQ(q.readBytes(3000).size(), 3000u);
    ASSERT_TRUE(t.onLoop([&] { timer = c2->hasQuotaTimer(); }));
    EXPECT_FALSE(timer);
}

TEST(LaspioLoop, ExceptionInAStepFinishesOnlyThatConnection)
{
    LogCapture log({{BC_LASPIO, BL_FATAL}});
    Peer p1;
    Peer p2;
    ASSERT_TRUE(p1.open());
    ASSERT_TRUE(p2.open());
    LoopThread t;
    auto* bad = new RecordingHandler();
    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not convert to the handler's function type.
    bad->onProcess = [](laspio::Stream&) -> laspio::StepResult { throw std::runtime_error("boom"); };
    auto* good = new RecordingHandler();
    Connection* c1 = new Connection(new TCPStream(p1.loopSide.release()));
    c1->pushProtocolHandler(bad);
    Connection* c2 = new Connection(new TCPStream(p2.loopSide.release()));
    c2->pushProtocolHandler(good);
    // Both are added in one event, so the failing connection and the healthy one are in the loop
    // together.
    ASSERT_TRUE(t.onLoop([&] {
        t.loop.addConnection(c1);
        t.loop.addConnection(c2);
    }));
    ASSERT_TRUE(t.sync());
    EXPECT_TRUE(p1.seesEnd());
    EXPECT_EQ(log.count(BC_LASPIO, BL_FATAL, "exception was thrown within connection or protocol handler -- boom"), 1u);
    size_t n = 0;
    ASSERT_TRUE(t.onLoop([&] { n = t.loop.connectionCount(); }));
    EXPECT_EQ(n, 1u);
    // A throwing posted event ends only itself.
    t.loop.runnableContext().post(new looptest::FunctionEvent([] { throw std::runtime_error("event"); }));
    // The throwing event is posted directly: through onLoop it would skip set_value and hold the
    // test for the full 10 s. These two further events show that the loop went on.
    EXPECT_TRUE(t.sync());
    EXPECT_EQ(log.count(BC_LASPIO, BL_FATAL, "exception was thrown within runnable context -- event"), 1u);
}

TEST(LaspioConnection, NamesLogOnce)
{
    LogCapture log({{BC_LASPIO, BL_INFO}});
    Connection c(new TCPStream(nullptr));
    c.setName("PinnedClient");
    c.setName("PinnedClient");
    c.setName("Other");
    std::ostringstream address;
    // The name contains the object's address, so the expected text has to be built at run time.
    address << static_cast<const void*>(&c);
    EXPECT_EQ(c.getName(), "[" + address.str() + ":Other]");
    EXPECT_EQ(log.count(BC_LASPIO, BL_INFO, "New connection is named"), 1u);
    EXPECT_EQ(log.count(BC_LASPIO, BL_INFO, "is now renamed [" + address.str() + ":PinnedClient]"), 1u);
    // Three calls leave two rename lines, because repeating the current name logs nothing.
    EXPECT_EQ(log.count(BC_LASPIO, BL_INFO, "is now renamed"), 2u);
}

// The descriptors of the process's epoll instances.
std::set<int> epollDescriptors()
{
    std::set<int> out;
    DIR* d = ::opendir("/proc/self/fd");
    // An empty set makes the calling test stop at its check for a found descriptor.
    if (!d)
        return out;
    while (dirent* e = ::readdir(d)) {
        // readlink does not terminate its result. The buffer is zeroed for each entry and one byte
        // is held back, so the text ends correctly.
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string(target).find("eventpoll") != std::string::npos)
            out.insert(std::atoi(e->d_name));
    }
    ::closedir(d);
    return out;
}

TEST(LaspioLoop, WaiterFailureLeavesTheLoopReadyToRunAgain)
{
    // The loop's epoll descriptor is not exposed, so it is found as the one that appears between
    // two listings. The LoopThread constructor returns only once run is executing, so it exists by
    // the second.
    const std::set<int> before = epollDescriptors();
    auto t = std::make_unique<LoopThread>();
    std::set<int> after = epollDescriptors();
    int epfd = -1;
    for (int fd : after)
        if (!before.count(fd))
            epfd = fd;
    ASSERT_GE(epfd, 0);
    Peer p;
    ASSERT_TRUE(p.open());
    bool destroyed = false;
    auto* h = new RecordingHandler();
    h->destroyed = &destroyed;
    Connection* c = new Connection(new TCPStream(p.loopSide.release()));
    c->pushProtocolHandler(h);
    ASSERT_TRUE(t->onLoop([&] { t->loop.addConnection(c); }));
    ASSERT_TRUE(t->sync());
    // Swap the epoll instance for a descriptor that is none: the next wait fails.
    const int saved = ::dup(epfd);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 makes the same descriptor number refer to /dev/null. Done on the loop thread, it can't
    // hit a wait in progress, and the next epoll_wait gets a descriptor it must reject.
    ASSERT_TRUE(t->onLoop([&] { ::dup2(null, epfd); }));
    // The loop ends by its own exception here, so the thread is joined without a stop. Afterwards
    // its results can be read directly.
    t->join();
    EXPECT_NE(t->error().find("epoll_wait failed"), std::string::npos) << t->error();
    EXPECT_FALSE(t->loop.isRunning());
    // The failing exit has to clean up as a normal stop does: no connections left and the handler
    // destroyed.
    EXPECT_EQ(t->loop.connectionCount(), 0u);
    EXPECT_TRUE(destroyed);
    ::dup2(saved, epfd);
    ::close(saved);
    ::close(null);
    // The owner runs it again with a new connection.
    t->start();
    Peer q;
    ASSERT_TRUE(q.open());
    auto* h2 = new RecordingHandler();
    h2->greeting = "again";
    Connection* c2 = new Connection(new TCPStream(q.loopSide.release()));
    c2->pushProtocolHandler(h2);
    ASSERT_TRUE(t->onLoop([&] { t->loop.addConnection(c2); }));
    EXPECT_EQ(q.readBytes(5), "again");
    t->halt();
}

class LaspioTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skipping in SetUp keeps the test body from running, so the body can rely on the
        // certificates being there.
        if (!tlstest::Certificates::get().ok())
            GTEST_SKIP() << "openssl could not make the test certificates";
    }
};

TEST_F(LaspioTls, ConnectionOverTlsAgainstOpensslServer)
{
    const auto& certs = tlstest::Certificates::get();
    tlstest::Child* raw = nullptr;
    const uint16_t port =
        tlstest::startServer(raw, {"-cert", certs.pem("server"), "-key", certs.key("server")});
    // Takes over the child at once, so it is also released when an assertion leaves the test
    // early.
    std::unique_ptr<tlstest::Child> server(raw);
    ASSERT_NE(port, 0) << server->output();
    auto* tls = new COpenSSLSocket(false, true, true);
    // Has to be set before the connection is adopted, so that the server's certificate can be
    // checked against this authority.
    tls->trustedCertificatesFile = certs.pem("ca");
    {
        // The plain socket lives only in this block. Everything after it runs over the TLS socket
        // that took the connection over.
        CTCPSocket tcp(true);
        ASSERT_TRUE(tcp.connect("127.0.0.1", port, 10000));
        tls->adoptConnection(tcp);
    }
    ASSERT_TRUE(tls->isVerified());
    LoopThread t;
    auto* h = new RecordingHandler();
    h->greeting = "loop-says-hello\n";
    Connection* c = new Connection(new TCPStream(tls));
    c->pushProtocolHandler(h);
    ASSERT_TRUE(t.onLoop([&] { t.loop.addConnection(c); }));
    EXPECT_EQ(server->waitFor("(loop-says-hello)"), "loop-says-hello");
    server->send("peer-says-hello\n");
    std::string got;
    // The line may arrive in several pieces. The handler appends them, so each round copies all
    // input so far until the line feed shows up.
    for (int i = 0; i < 500 && got.find('\n') == std::string::npos; ++i)
        t.onLoop([&] { got = h->input; });
    EXPECT_EQ(got, "peer-says-hello\n");
    // The peer going away ends the connection.
    server->stop();
    bool there = true;
    // The end of the stream is noticed in some later cycle, so the loop is asked repeatedly
    // whether it still holds the connection.
    for (int i = 0; i < 500 && there; ++i)
        t.onLoop([&] { there = t.loop.hasConnection(c); });
    EXPECT_FALSE(there);
}

} // namespace
