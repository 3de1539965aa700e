#include "misc/util/AThread.h"
#include "misc/util/CConditionVariable.h"
#include "misc/util/CMutex.h"
#include "misc/util/CRWMutex.h"
#include "misc/util/clocks.h"
#include "misc/util/spin_wait.h"
#include "misc/util/tests/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

// Runs fn on another thread and returns its result.
template <typename Fn>
auto onOtherThread(Fn fn)
{
    return std::async(std::launch::async, fn).get();
}

int64_t elapsedMs(int64_t since) { return clocks::monotonicMs() - since; }

TEST(CMutex, TryLockZeroFailsWhileAnotherThreadHoldsItAndRecursionCounts)
{
    CMutex m;
    EXPECT_TRUE(onOtherThread([&] {
        bool ok = m.trylock(0);
        if (ok)
            m.unlock();
        return ok;
    }));

    ASSERT_TRUE(m.trylock(-1));
    ASSERT_TRUE(m.trylock(0)); // recursive: held twice
    EXPECT_FALSE(onOtherThread([&] { return m.trylock(0); }));
    m.unlock();
    EXPECT_FALSE(onOtherThread([&] { return m.trylock(0); }));
    m.unlock();
    EXPECT_TRUE(onOtherThread([&] {
        bool ok = m.trylock(0);
        if (ok)
            m.unlock();
        return ok;
    }));
}

TEST(CMutex, TimedTryLockTimesOutAndSucceedsWhenReleased)
{
    CMutex m;
    std::promise<void> locked, release;
    std::thread holder([&] {
        m.trylock(-1);
        locked.set_value();
        release.get_future().wait();
        m.unlock();
    });
    locked.get_future().wait();

    int64_t start = clocks::monotonicMs();
    EXPECT_FALSE(m.trylock(300));
    EXPECT_GE(elapsedMs(start), 250);

    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        release.set_value();
    });
    EXPECT_TRUE(m.trylock(30000));
    m.unlock();
    releaser.join();
    holder.join();
}

TEST(CMutex, NamedMutexAndForeignUnlockThrowTheirTexts)
{
    try {
        CMutex named(true, "global-name");
        FAIL() << "named mutex was accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("CMutex -- globally named mutexes are not implemented on this platform", e.what());
    }

#if !defined(__SANITIZE_THREAD__) // the thread sanitizer stops at a foreign unlock
    CMutex m(true, nullptr);
    m.trylock(-1);
    std::string text = onOtherThread([&] {
        try {
            m.unlock();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    });
    EXPECT_EQ(0u, text.rfind("unlock -- error unlocking mutex -- ", 0)) << text;
    EXPECT_GT(text.size(), std::string("unlock -- error unlocking mutex -- ").size());
    m.unlock();

    CMutex free;
    EXPECT_THROW(free.unlock(), std::runtime_error); // not held by anyone
#endif
}

// Counts through the virtual operations, as subclasses elsewhere do.
class ThrowingUnlockMutex : public CMutex {
public:
    void unlock() override
    {
        CMutex::unlock();
        throw std::runtime_error("unlock refused");
    }
};

TEST(CMutexLocker, HoldsReleasesAndLogsAFailedUnlockWithoutThrowing)
{
    CMutex m;
    {
        CMutexLocker locker(m);
        EXPECT_TRUE(locker.isLocked());
        EXPECT_FALSE(onOtherThread([&] { return m.trylock(0); }));
        locker.unlock();
        EXPECT_FALSE(locker.isLocked());
        EXPECT_TRUE(onOtherThread([&] {
            bool ok = m.trylock(0);
            if (ok)
                m.unlock();
            return ok;
        }));
        EXPECT_TRUE(locker.lock(m, 0));
    }
    EXPECT_TRUE(onOtherThread([&] {
        bool ok = m.trylock(0);
        if (ok)
            m.unlock();
        return ok;
    }));

    LogCapture log({{BC_UTIL, BL_ERROR}});
    ThrowingUnlockMutex bad;
    EXPECT_NO_THROW({ CMutexLocker locker(bad); });
    EXPECT_TRUE(log.contains("~CMutexLocker -- exception -- unlock refused\n"));
}

TEST(CMutexLocker, TimedLockerReportsWhetherItHolds)
{
    CMutex m;
    m.trylock(-1);
    bool held = onOtherThread([&] {
        CMutexLocker locker(m, 100);
        return locker.isLocked();
    });
    EXPECT_FALSE(held);
    m.unlock();
}

TEST(CMutexUnlocker, ReleasesAroundACallOutAndRelocksOnce)
{
    CMutex m;
    CMutexLocker locker(m);
    {
        CMutexUnlocker unlocker(m);
        EXPECT_TRUE(onOtherThread([&] {
            bool ok = m.trylock(0);
            if (ok)
                m.unlock();
            return ok;
        }));
        unlocker.relock();
        unlocker.relock(); // second relock does nothing
        EXPECT_FALSE(onOtherThread([&] { return m.trylock(0); }));
    }
    // Still held exactly once by the locker.
    EXPECT_FALSE(onOtherThread([&] { return m.trylock(0); }));
}

TEST(CFastMutex, LocksAndUnlocks)
{
    CFastMutex m;
    std::atomic<int> inside{0};
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 1000; ++i) {
            CMutexLocker l(m);
            EXPECT_EQ(1, ++inside);
            ++counter;
            --inside;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(2000, counter);
}

TEST(CRWMutex, WriterReentersAndKeepsReadersOutUntilLastUnlock)
{
    CRWMutex rw;
    rw.writeLock();
    rw.writeLock();
    ASSERT_TRUE(rw.tryWriteLock());
    EXPECT_EQ(3, rw.writeDepth());
    for (int i = 0; i < 2; ++i) {
        rw.unlock();
        EXPECT_FALSE(onOtherThread([&] { return rw.tryReadLock(); }));
        EXPECT_FALSE(onOtherThread([&] { return rw.tryWriteLock(); }));
    }
    // The writer asking for a read lock is refused by the platform.
    EXPECT_FALSE(rw.tryReadLock());
    EXPECT_THROW(rw.readLock(), std::runtime_error);
    rw.unlock();
    EXPECT_EQ(0, rw.writeDepth());
    EXPECT_TRUE(onOtherThread([&] {
        bool ok = rw.tryReadLock();
        if (ok)
            rw.unlock();
        return ok;
    }));
}

TEST(CRWMutex, ReadersShareAndBlockWriters)
{
    CRWMutex rw;
    rw.readLock();
    EXPECT_TRUE(onOtherThread([&] {
        bool ok = rw.tryReadLock();
        if (ok)
            rw.unlock();
        return ok;
    }));
    EXPECT_FALSE(onOtherThread([&] { return rw.tryWriteLock(); }));
    EXPECT_EQ(1, rw.readerCount());
    rw.unlock();
    EXPECT_EQ(0, rw.readerCount());
    EXPECT_TRUE(onOtherThread([&] {
        bool ok = rw.tryWriteLock();
        if (ok)
            rw.unlock();
        return ok;
    }));
}

TEST(CRWMutex, WriterFieldIsSafeUnderContention)
{
    // Every thread checks the writer field before taking the lock; with
    // several writers and readers at once this is where a race would show.
    // Writers move two counters apart and back together; a reader let in
    // beside a writer sees them differ.
    CRWMutex rw;
    volatile long first = 0, second = 0;
    std::atomic<long> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                CRWMutexLocker w(rw, true);
                CRWMutexLocker again(rw, true); // re-entrant
                first = first + 1;
                std::this_thread::yield();
                second = second + 1;
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                CRWMutexLocker r(rw, false);
                long a = first;
                std::this_thread::yield();
                if (a != first || a != second)
                    ++torn;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(8000, first);
    EXPECT_EQ(8000, second);
    EXPECT_EQ(0, torn.load());
    EXPECT_EQ(0, rw.writeDepth());
    EXPECT_EQ(0, rw.readerCount());
}

TEST(CRWMutexLocker, NonWaitingReadFailsQuietlyAgainstAWriter)
{
    CRWMutex rw;
    std::promise<void> locked, release;
    std::thread writer([&] {
        rw.writeLock();
        locked.set_value();
        release.get_future().wait();
        rw.unlock();
    });
    locked.get_future().wait();
    {
        CRWMutexLocker reader(rw, false, false);
        EXPECT_FALSE(reader.isLocked());
    } // releases nothing
    release.set_value();
    writer.join();

    rw.readLock(); // another reader only
    bool ok = onOtherThread([&] {
        CRWMutexLocker reader(rw, false, false);
        return reader.isLocked();
    });
    EXPECT_TRUE(ok);
    rw.unlock();
    EXPECT_EQ(0, rw.readerCount());
}

TEST(CConditionVariable, WaitsAreCutToTheSlice)
{
    CMutex m;
    CConditionVariable cv;
    // A minute asked for, or no limit, still comes back after one slice;
    // only loose bounds are asserted.
    for (int ms : {60000, -1, 0}) {
        CMutexLocker l(m);
        int64_t start = clocks::monotonicMs();
        EXPECT_FALSE(cv.wait(m, ms)) << ms;
        int64_t took = elapsedMs(start);
        if (ms != 0) {
            EXPECT_GE(took, 200) << ms;
        }
        EXPECT_LT(took, 30000) << ms;
    }
}

// Waiters that announce under the mutex that they wait, and a waker that
// signals holding it: a waiter it finds announced is inside wait(), so the
// wake-up must end that wait with true. A wait that ran out first (a loaded
// machine) is retried under a new announcement; a condition variable that
// wakes nobody times every attempt out.
struct WakeRendezvous {
    CMutex m;
    CConditionVariable cv;
    int inWait = 0; // waiters inside wait(), under m
    int wakes = 0; // wake-ups sent, under m
    int woken = 0; // waiters ended by one, under m
    int done = 0;  // waiters woken or given up, under m

    void waiter()
    {
        CMutexLocker l(m);
        for (int attempt = 0; attempt < 40; ++attempt) {
            const int before = wakes;
            ++inWait;
            const bool signalled = cv.wait(m, -1);
            --inWait;
            if (signalled && wakes != before) {
                ++woken;
                break;
            }
        }
        ++done;
    }

    // Wakes until all n waiters were woken or they gave up.
    void wakeAll(int n, bool broadcast)
    {
        for (;;) {
            {
                CMutexLocker l(m);
                if (done == n)
                    return;
                if (inWait > 0 && inWait == n - woken) {
                    ++wakes;
                    broadcast ? cv.broadcast() : cv.signal();
                }
            }
            std::this_thread::yield();
        }
    }
};

TEST(CConditionVariable, SignalAndBroadcastEndAWaitInProgress)
{
    for (bool broadcast : {false, true}) {
        const int n = broadcast ? 3 : 1;
        WakeRendezvous r;
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&] { r.waiter(); });
        r.wakeAll(n, broadcast);
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(n, r.woken) << (broadcast ? "broadcast" : "signal");
    }
}

class SignalledWaiter : public AThread {
public:
    CMutex m;
    CConditionVariable cv;
    std::atomic<bool> waiting{false};
    std::atomic<int> result{-1};
    void main() override
    {
        setCurrentThreadName("waiter");
        CMutexLocker l(m);
        waiting = true;
        while (!isStopping())
            cv.wait(m, -1); // loops until stop is requested
        // Now stopping: even a signalled wait reports false.
        result = cv.wait(m, 100) ? 1 : 0;
    }
};

TEST(CConditionVariable, StoppingThreadGetsFalseEvenWhenSignalled)
{
    SignalledWaiter t;
    t.start();
    while (!t.waiting)
        std::this_thread::yield();
    t.setStop(true);
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        while (!done) {
            {
                CMutexLocker l(t.m);
                t.cv.signal();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ASSERT_TRUE(t.wait(30000));
    done = true;
    signaller.join();
    EXPECT_EQ(0, t.result.load());
}

// ---- the short watches before a sleep -----------------------------------------

using zvcore::AdaptiveWatch;
using namespace std::chrono_literals;

// A watch for something that does not come, and the wait after it ending
// without it either.
void fruitless(AdaptiveWatch& w)
{
    AdaptiveWatch::Turn turn;
    ASSERT_FALSE(w.watch([] { return false; }, turn));
    w.waited(turn, false);
}

void paid(AdaptiveWatch& w)
{
    AdaptiveWatch::Turn turn;
    ASSERT_TRUE(w.watch([] { return true; }, turn));
}

TEST(AdaptiveWatch, FruitlessWatchesShortenItToNoneAndPaidOnesLengthenItToTheLongest)
{
    AdaptiveWatch w;
    ASSERT_EQ(AdaptiveWatch::kTop, w.level());
    ASSERT_EQ(AdaptiveWatch::kLongest, w.length());
    for (uint64_t n = 1; w.level() > 0; ++n) {
        ASSERT_LE(n, 40u);
        const auto before = w.length();
        fruitless(w);
        EXPECT_LT(w.length(), before);
        EXPECT_EQ(n, w.fruitlessCount());
    }
    EXPECT_EQ(0ns, w.length());
    // None: the watch looks once and does not spin.
    int looks = 0;
    AdaptiveWatch::Turn turn;
    EXPECT_FALSE(w.watch([&] { return ++looks > 1; }, turn));
    EXPECT_EQ(1, looks);
    EXPECT_EQ(0ns, turn.length);
    w.waited(turn, false);
    EXPECT_EQ(0, w.level());

    // The event there at the first look: the next watch is back.
    paid(w);
    EXPECT_EQ(1u, w.paidCount());
    EXPECT_GT(w.length(), 0ns);
    for (uint64_t n = 2; w.level() < AdaptiveWatch::kTop; ++n) {
        ASSERT_LE(n, 1000u);
        const auto before = w.length();
        paid(w);
        EXPECT_GT(w.length(), before);
        EXPECT_EQ(n, w.paidCount());
    }
    EXPECT_EQ(AdaptiveWatch::kLongest, w.length());
    paid(w);
    EXPECT_EQ(AdaptiveWatch::kLongest, w.length());
    EXPECT_EQ(0u, w.missedCount());
}

// How the wait after an unpaid watch ended, given rather than measured.
TEST(AdaptiveWatch, AnEventSoonAfterTheWatchLengthensItAndALateOneShortensIt)
{
    struct Case {
        std::chrono::nanoseconds sinceStart;
        bool came;
        int step;
        bool missed;
    } const cases[] = {
        {0ns, true, 1, true},
        {60us, true, 1, true},
        {99us, true, 1, true},
        {100us, true, -AdaptiveWatch::kFruitlessSteps, false},
        {5ms, true, -AdaptiveWatch::kFruitlessSteps, false},
        {10us, false, -AdaptiveWatch::kFruitlessSteps, false},
    };
    for (const Case& c : cases) {
        AdaptiveWatch w;
        for (int i = 0; i < 3; ++i)
            fruitless(w);
        const int level = w.level();
        const uint64_t missed = w.missedCount();
        const uint64_t wasted = w.fruitlessCount();
        w.waited(c.sinceStart, c.came);
        EXPECT_EQ(level + c.step, w.level()) << c.sinceStart.count() << " ns, came " << c.came;
        EXPECT_EQ(missed + (c.missed ? 1 : 0), w.missedCount());
        EXPECT_EQ(wasted + (c.missed ? 0 : 1), w.fruitlessCount());
    }
}

// A burst whose watches mostly pay keeps its watch; a slow peer, one
// fruitless watch in every few, loses it.
TEST(AdaptiveWatch, WatchesKeepTheirLengthWhereFewArePaidForNothing)
{
    AdaptiveWatch burst;
    AdaptiveWatch slow;
    for (int round = 0; round < 200; ++round) {
        fruitless(burst);
        for (int i = 0; i < 8; ++i)
            paid(burst);
        fruitless(slow);
        for (int i = 0; i < 4; ++i)
            paid(slow);
    }
    EXPECT_EQ(AdaptiveWatch::kLongest, burst.length());
    EXPECT_LT(slow.length(), AdaptiveWatch::kLongest / 32);
}

TEST(AdaptiveWatch, FixedWatchesKeepTheLongestLength)
{
    struct Fixed {
        Fixed() { zvcore::setFixedWatches(true); }
        ~Fixed() { zvcore::setFixedWatches(false); }
    };
    AdaptiveWatch w;
    {
        Fixed fixed;
        for (int i = 0; i < 40; ++i)
            fruitless(w);
        EXPECT_EQ(AdaptiveWatch::kLongest, w.length());
        EXPECT_EQ(40u, w.fruitlessCount());
    }
    EXPECT_EQ(AdaptiveWatch::kTop, w.level());
    fruitless(w);
    EXPECT_LT(w.length(), AdaptiveWatch::kLongest);

    // A watch that had shrunk, to none, is at its longest while the watches
    // are fixed, and back at its own length after.
    for (int i = 0; i < 40; ++i)
        fruitless(w);
    ASSERT_EQ(0, w.level());
    {
        Fixed fixed;
        EXPECT_EQ(AdaptiveWatch::kLongest, w.length());
        if (zvcore::spinningHelps()) {
            EXPECT_EQ(AdaptiveWatch::kLongest, w.begin().length);
        }
        paid(w);
        EXPECT_EQ(0, w.level());
    }
    EXPECT_EQ(0ns, w.length());
}

} // namespace
