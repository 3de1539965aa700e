/*
 * Runs real threads, alarms, sleeps and pool workers and checks what they leave behind. Bodies and
 * tasks publish their results through atomics, promises or a returned struct, and the test thread
 * joins or polls with eventually() before it asserts on them. Blocking bodies are held by a flag,
 * release in GateThread and open in Gate, and the test has to set it before it joins without a
 * limit. Objects that tasks refer to must outlive those tasks, so the order of declarations in the
 * pool tests matters. Several tests read /proc or count the threads of the whole process, which
 * ties them to Linux.
 */
#include "misc/util/AThread.h"
#include "misc/util/CThreadPool.h"
#include "misc/util/clocks.h"
#include "misc/util/tests/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

int64_t elapsedMs(int64_t since) { return clocks::monotonicMs() - since; }

// Polls cond for up to 30 s; tests never depend on tight timings.
template <typename Cond>
bool eventually(Cond cond)
{
    int64_t start = clocks::monotonicMs();
    // The condition is tested before the clock, so one that already holds returns without a pause.
    // It may run thousands of times, so it must be free of side effects.
    while (!cond()) {
        if (elapsedMs(start) > 30000)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A thread whose body runs until released.
class GateThread : public AThread {
public:
    // Atomic because the test thread sets it while the body is polling it.
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    // Stays -1 until the body has tried to wait for itself; then 0 means refused and 1 means
    // accepted.
    std::atomic<int> selfWait{-1};
    void main() override
    {
        setCurrentThreadName("gate");
        ++runs;
        // Called on the thread's own object from inside its body. A real join here could not end,
        // so the call has to come back with false. The result is stored before the loop, so it is
        // final once the test has joined.
        selfWait = wait(-1) ? 1 : 0;
        // Either flag ends the body, so a test can finish it through release or through the stop
        // flag.
        while (!release && !isStopping())
            AThread::sleep(0, 5);
    }
};

// Takes one object through never started, running, joined and started again. The body is held by
// release during the first checks, so the running state cannot change under them.
TEST(AThread, LifecycleStartWaitRestart)
{
    GateThread t;
    EXPECT_TRUE(t.wait(-1)); // never started: nothing to join
    t.start();
    // Start returns only once the thread holds its run lock.
    EXPECT_FALSE(t.wait(0));
    EXPECT_TRUE(t.isRunning());
    try {
        t.start();
        FAIL() << "second start accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("start -- thread is already started", e.what());
    }
    // Has to come before the unlimited wait, since the body loops until it sees this flag.
    t.release = true;
    EXPECT_TRUE(t.wait(-1));
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(AThread::kNoThread, t.getHandle());
    EXPECT_EQ(0, t.selfWait.load()); // waiting for itself is refused
    EXPECT_EQ("gate", t.getName());

    t.release = false;
    t.start(); // a joined object starts again
    t.release = true;
    EXPECT_TRUE(t.wait(60000));
    // Two completed starts, two runs: the refused second start in between must not have run the
    // body.
    EXPECT_EQ(2, t.runs.load());
}

TEST(AThread, StopFlagEndsTheBodyAndTheDestructorJoins)
{
    // Static because a local class cannot use automatic variables of the enclosing function. It
    // keeps its value if the test is repeated in one process, hence the explicit reset.
    static std::atomic<bool> ended;
    ended = false;
    struct Looper : AThread {
        // The join belongs in the most derived destructor: once the base destructor runs, the
        // Looper part with its main() is already gone.
        ~Looper() override { stopAndWait(); }
        void main() override
        {
            // A full sleep returns true and the loop goes round again; false reports the stop flag
            // and is the way out.
            while (AThread::sleep(60, 0)) {
            }
            ended = true;
        }
    };
    auto* t = new Looper;
    t->start();
    int64_t start = clocks::monotonicMs();
    delete t; // sets the stop flag; the sliced sleep notices it
    EXPECT_TRUE(ended.load());
    // The limit is half of one 60 s sleep, so a delete that had to sit out the sleep would fail
    // here.
    EXPECT_LT(elapsedMs(start), 30000);
}

TEST(AThread, FailedStartLeavesTheObjectUsable)
{
    GateThread t;
    try {
        t.start(size_t{1} << 46); // no such stack can be mapped
        FAIL() << "start with an impossible stack succeeded";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 tests for a prefix. The text after the bracket depends on the
        // system error and is left open.
        EXPECT_EQ(0u, std::string(e.what()).rfind("start -- cannot create thread: (", 0)) << e.what();
    }
    // After the failure the object has to look as if it had never been started: not running, no
    // handle, nothing to join.
    EXPECT_FALSE(t.isRunning());
    EXPECT_EQ(AThread::kNoThread, t.getHandle());
    EXPECT_TRUE(t.wait(-1));
    // Raised before the start, so the body leaves its loop at the first check. One run in total
    // shows that the failed start ran nothing.
    t.release = true;
    t.start();
    EXPECT_TRUE(t.wait(-1));
    EXPECT_EQ(1, t.runs.load());
}

// Linux keeps one directory here per thread of the process, so the number of entries is the number
// of live threads, including those no longer tied to an object.
int taskCount()
{
    int tasks = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++tasks;
    return tasks;
}

// Reads the mapped address space in kB. The label has 7 characters; stol skips the blanks after it
// and stops at the unit. Returns -1 if no such line is found.
long vmSizeKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0)
            return std::stol(line.substr(7));
    return -1;
}

// Runs 48 threads one after another, each with an 8 MiB stack and nobody to join it, and compares
// the address space before and after. A stack that is not given back stays visible as growth.
TEST(AThread, SelfDeletingThreadsGiveTheirStacksBack)
{
    static std::atomic<int> destroyed;
    destroyed = 0;
    struct Fire : AThread {
        // This runs before the kernel thread has gone, so the count alone does not show that a
        // stack is free; the test also waits for the task count to fall.
        ~Fire() override { ++destroyed; }
        void main() override { setCurrentThreadName("fire-and-forget"); }
    };
    constexpr int kThreads = 48;
    constexpr size_t kStack = 8u << 20;
    // Warm up the stack cache first, so only leaks show as growth.
    for (int i = 0; i < 4; ++i) {
        auto* t = new Fire;
        // Must precede start(): from then on the thread may delete the object at any moment, and t
        // must not be touched again.
        t->setDeleteWhenFinished(true);
        t->start(kStack);
    }
    ASSERT_TRUE(eventually([] { return destroyed.load() == 4; }));
    const int tasksBefore = taskCount();
    ASSERT_TRUE(eventually([&] { return taskCount() <= tasksBefore; }));
    long before = vmSizeKb();
    for (int i = 0; i < kThreads; ++i) {
        auto* t = new Fire;
        t->setDeleteWhenFinished(true);
        t->start(kStack);
        // Waits for each object before the next start, so that stacks can be reused. For i = 0 the
        // target is 5: the four warm-up threads and this one.
        ASSERT_TRUE(eventually([&] { return destroyed.load() == 4 + i + 1; }));
    }
    // Every detached thread has left once the kernel lists none of them.
    ASSERT_TRUE(eventually([&] { return taskCount() <= tasksBefore; }));
    // The limit is 48 * 8192 / 3 = 131072 kB. Keeping all 48 stacks would add 393216 kB, three
    // times as much, so noise from the allocator does not matter.
    long grownKb = vmSizeKb() - before;
    // Unjoined, undetached threads would keep kThreads * 8 MiB mapped.
    EXPECT_LT(grownKb, static_cast<long>(kThreads * (kStack >> 10) / 3)) << grownKb << " kB";
}

TEST(AThread, ExceptionInMainAbortsWithTheThreadName)
{
    // This style runs the program again for the dying statement instead of only forking, because a
    // fork copies just the calling thread and may leave locks held by others.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Thrower : AThread {
        // Chooses between an exception that carries a text and a plain int that has none.
        bool standard = true;
        // The test may put control bytes here. In the expected patterns four backslashes in the
        // source become two in the regular expression, which match one in the output.
        std::string text = "bad thing";
        void main() override
        {
            setCurrentThreadName("boom");
            if (standard)
                throw std::runtime_error(text);
            throw 42;
        }
    };
    EXPECT_DEATH(
        {
            Thrower t;
            t.start();
            t.wait(-1);
        },
        "exception was thrown within thread -- ID: boom:\\([0-9]+\\);\nmessage: bad thing\naborting");
    // A peer's bytes in the text reach standard error escaped, as in the log.
    EXPECT_DEATH(
        {
            Thrower t;
            t.text = "bad\x1b]0;x\x07 thing\n";
            t.start();
            t.wait(-1);
        },
        "message: bad\\\\x1b]0;x\\\\x07 thing\\\\n\naborting");
    // An int offers no what(), so the expected line has no message part.
    EXPECT_DEATH(
        {
            Thrower t;
            t.standard = false;
            t.start();
            t.wait(-1);
        },
        "unhandled exception was thrown within thread -- ID: boom:\\([0-9a-f]+\\); aborting");
}

TEST(AThread, AdoptedThreadsHaveRecordsAndEmptyNames)
{
    // Filled on the foreign thread and returned by value, so the assertions run on the test thread
    // after the other has delivered its result.
    struct Seen {
        std::string first, later;
        bool sameRecord = false;
        pid_t tid = 0, realTid = 0;
        bool handleMatches = false;
        std::string kernelName;
    };
    // std::async makes a thread that AThread did not start, and it still has to get a record on
    // first use.
    Seen s = std::async(std::launch::async, [] {
                 Seen r;
                 r.first = AThread::currentThreadName();
                 AThread* rec = AThread::currentThread();
                 AThread::setCurrentThreadName("library thread with a rather long name, no limit here");
                 r.later = AThread::currentThreadName();
                 // Read inside the lambda because thread-self means the reading thread. Linux
                 // stores 15 characters plus a terminator, so the long name is cut just after the
                 // blank.
                 std::getline(std::ifstream("/proc/thread-self/comm"), r.kernelName);
                 // rec was fetched before the rename; finding the same pointer again shows that
                 // the record belongs to the thread and is not rebuilt by each call.
                 r.sameRecord = rec == AThread::currentThread() && rec->isRunning();
                 r.tid = AThread::currentTid();
                 r.realTid = gettid();
                 // pthread_t is an opaque type, so pthread_equal is the portable way to compare
                 // two of them.
                 r.handleMatches = pthread_equal(AThread::currentHandle(), pthread_self()) != 0
                     && pthread_equal(rec->getHandle(), pthread_self()) != 0;
                 return r;
             }).get();
    EXPECT_EQ("", s.first);
    EXPECT_EQ("library thread with a rather long name, no limit here", s.later);
    EXPECT_EQ("library thread ", s.kernelName) << "the kernel's 15 characters, for ps -L and top -H";
    EXPECT_TRUE(s.sameRecord);
    EXPECT_EQ(s.realTid, s.tid);
    EXPECT_TRUE(s.handleMatches);
}

// The process keeps its own name: ps, pgrep and kill by name see the main
// thread's.
TEST(AThread, TheMainThreadKeepsTheProgramsName)
{
    std::string before, after;
    // /proc/self/comm is the name of the process's first thread, which is where the tests run. It
    // has to stay as it is although the library's own name changes.
    std::getline(std::ifstream("/proc/self/comm"), before);
    const std::string saved = AThread::currentThreadName();
    AThread::setCurrentThreadName("renamed");
    std::getline(std::ifstream("/proc/self/comm"), after);
    // Put back because the name belongs to the thread and would otherwise be seen by later tests.
    AThread::setCurrentThreadName(saved);
    EXPECT_EQ(before, after);
}

TEST(ClocksSleep, ShortNegativeAndStoppedSleeps)
{
    int64_t start = clocks::monotonicMs();
    EXPECT_TRUE(clocks::sleep(0L, 0));
    EXPECT_TRUE(clocks::sleep(-5L, 0));
    // The smallest 64-bit value has no positive counterpart, so negating it would overflow. It has
    // to count as no delay like the other negative one.
    EXPECT_TRUE(clocks::sleep(0L, INT64_MIN));
    // All three return at once; -5 s taken as 5 s would show, a loaded
    // machine would not.
    EXPECT_LT(elapsedMs(start), 4500);

    start = clocks::monotonicMs();
    EXPECT_TRUE(clocks::sleep(1L, 0));
    EXPECT_GE(elapsedMs(start), 990);

    // Uses a separate thread so that the stop flag ends up on that thread's record and not on the
    // test thread's, where it would cut later sleeps short. The flag is set before the sleep
    // begins, which must return false without waiting the hour.
    bool result = std::async(std::launch::async, [] {
                      AThread::currentThread()->setStop(true);
                      return clocks::sleep(3600L, 0);
                  }).get();
    EXPECT_FALSE(result);
}

TEST(ClocksSleep, StopFlagEndsALongSleep)
{
    struct Sleeper : AThread {
        std::atomic<int> result{-1};
        // Adding 3600 s to the largest 64-bit value would overflow, yet the sleep must neither
        // return early as complete nor miss the flag. 0 means cut short, 1 slept out, -1 not
        // finished.
        void main() override { result = clocks::sleep(3600L, INT64_MAX) ? 1 : 0; }
    };
    Sleeper t;
    t.start();
    // Gives the body time to enter the sleep. If it is late, it finds the flag already set, which
    // must give the same 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int64_t start = clocks::monotonicMs();
    t.setStop(true);
    ASSERT_TRUE(t.wait(30000));
    EXPECT_LT(elapsedMs(start), 30000);
    EXPECT_EQ(0, t.result.load());
}

TEST(Clocks, ProcessTimeAdvancesOnlyWithWork)
{
    int64_t before = clocks::processMs();
    clocks::sleep(1L, 0);
    // The sleep itself costs (almost) nothing; a wall clock would show 1000.
    EXPECT_LT(clocks::processMs() - before, 900);
    int64_t start = clocks::monotonicMs();
    // Volatile keeps the compiler from removing the loop that burns the processor time.
    volatile unsigned long spin = 0;
    before = clocks::processMs();
    // The second condition bounds the loop in real time, so a process clock that stands still
    // fails the check below instead of hanging the test.
    while (clocks::processMs() - before < 30 && elapsedMs(start) < 30000)
        spin = spin + 1;
    EXPECT_GE(clocks::processMs() - before, 30);
}

// Alarms: a thread that blocks in read() on a pipe nobody writes.
class AlarmedReader : public AThread {
public:
    std::atomic<int> alarms{0};
    std::atomic<int> hookCalls{0};
    std::atomic<int> readErrno{0};
    std::atomic<int> remainingAfterArm{-1};
    std::atomic<int> remainingAfterFire{-1};
    // The object keeps the write end open too. Without it read() would report end of file at once
    // instead of blocking.
    int fds[2] = {-1, -1};
    AlarmedReader() { EXPECT_EQ(0, pipe(fds)); }
    ~AlarmedReader() override
    {
        // The join comes before the closes, because the body still reads from fds[0] and a closed
        // number could be handed out again for another file.
        wait(-1);
        close(fds[0]);
        close(fds[1]);
    }
    void onAlarm() override { ++alarms; }
    void main() override
    {
        setCurrentThreadName("reader");
        // Installed before the alarm is set, so that the alarm cannot arrive without it.
        setAlarmHook([this] { ++hookCalls; });
        setAlarm(5);
        remainingAfterArm = alarmRemaining();
        setAlarm(1); // replaces the pending one
        char c;
        ssize_t n = read(fds[0], &c, 1);
        // errno is saved straight away, since a later call such as alarmRemaining() may overwrite
        // it.
        readErrno = n < 0 ? errno : 0;
        remainingAfterFire = alarmRemaining();
    }
};

TEST(AThreadAlarm, InterruptsABlockingCallAndRunsTheHooks)
{
    AlarmedReader t;
    t.start();
    ASSERT_TRUE(t.wait(30000));
    // EINTR shows that the signal broke the read off. Had the call been restarted, it would have
    // blocked on and the wait above would have timed out.
    EXPECT_EQ(EINTR, t.readErrno.load());
    // One alarm must reach both the override and the hook, once each, although setAlarm was called
    // twice.
    EXPECT_EQ(1, t.alarms.load());
    EXPECT_EQ(1, t.hookCalls.load());
    // 5, or 4 once a millisecond has passed; a loaded machine may lose more.
    EXPECT_GE(t.remainingAfterArm.load(), 1);
    EXPECT_LE(t.remainingAfterArm.load(), 5);
    EXPECT_EQ(0, t.remainingAfterFire.load());
}

TEST(AThreadAlarm, CancelledAlarmDeliversNothing)
{
    struct Canceller : AThread {
        std::atomic<int> alarms{0};
        std::atomic<int> remaining{-1};
        void onAlarm() override { ++alarms; }
        void main() override
        {
            setAlarm(1);
            setAlarm(0);
            remaining = alarmRemaining();
            setAlarm(-3); // ignored
            // Stays 1.5 s, longer than the 1 s alarm set first, so an alarm that survived the
            // cancelling would still arrive while the body runs.
            clocks::sleep(1L, 500);
        }
    };
    Canceller t;
    t.start();
    ASSERT_TRUE(t.wait(30000));
    EXPECT_EQ(0, t.alarms.load());
    EXPECT_EQ(0, t.remaining.load());
}

TEST(AThreadAlarm, CancellingBeforeAnyAlarmStartsNoThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process, so no earlier test has started the alarm thread.
    EXPECT_EXIT(
        {
            AThread::setAlarm(0);
            std::_Exit(CAlarmerThread::instance()->isRunning() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    // The counterpart: a real alarm does start the thread. The state is read before the
    // cancelling, and exit code 0 stands for running here but for not running above. _Exit skips
    // static destructors, so none can hang or change the code.
    EXPECT_EXIT(
        {
            AThread::setAlarm(30);
            bool running = CAlarmerThread::instance()->isRunning();
            AThread::setAlarm(0);
            std::_Exit(running ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- thread pool ----

// Tasks that block until released, counting how many run at once.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    // The returned function keeps a pointer to this Gate. The tests declare the Gate before the
    // pool, so the pool with its workers is destroyed first.
    std::function<void()> task()
    {
        return [this] {
            ++started;
            while (!open)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++finished;
        };
    }
};

TEST(CThreadPool, StartsWorkersOnDemandUpToTheMaximum)
{
    Gate g;
    CThreadPool pool(3, 1u << 20);
    pool.start();
    for (int i = 0; i < 5; ++i)
        pool.enqueue(g.task());
    // Checked without polling: the workers have to exist when enqueue returns. That the tasks have
    // begun takes longer, so started is polled.
    EXPECT_EQ(3u, pool.workerCount());
    ASSERT_TRUE(eventually([&] { return g.started == 3; }));
    EXPECT_EQ(2u, pool.queuedCount());
    g.open = true;
    ASSERT_TRUE(eventually([&] { return g.finished == 5; }));
    // Finished workers stay for later tasks; having nothing to do does not end them.
    EXPECT_EQ(3u, pool.workerCount());
}

TEST(CThreadPool, TasksQueuedBeforeStartWaitForIt)
{
    Gate g;
    // Opened beforehand, so the tasks run straight through as soon as a worker takes them.
    g.open = true;
    CThreadPool pool(4, 1u << 20);
    pool.enqueue(g.task());
    pool.enqueue(g.task());
    EXPECT_EQ(0u, pool.workerCount());
    EXPECT_EQ(2u, pool.queuedCount());
    pool.start();
    // Two queued tasks give two workers, not the four that the maximum would allow.
    EXPECT_EQ(2u, pool.workerCount());
    ASSERT_TRUE(eventually([&] { return g.finished == 2; }));
}

TEST(CThreadPool, LoweringTheMaximumRetiresIdleWorkersFirst)
{
    Gate first, busy;
    CThreadPool pool(3, 1u << 20);
    pool.start();
    for (int i = 0; i < 3; ++i)
        pool.enqueue(first.task());
    ASSERT_EQ(3u, pool.workerCount());
    ASSERT_TRUE(eventually([&] { return first.started == 3; }));
    first.open = true;
    // finished is raised inside the task, a little before the worker counts as idle, so
    // busyCount() has to be awaited as well.
    ASSERT_TRUE(eventually([&] { return first.finished == 3 && pool.busyCount() == 0; }));
    pool.enqueue(busy.task());
    ASSERT_TRUE(eventually([&] { return busy.started == 1; }));
    // One worker is busy and two are idle. Going from 3 to 1 must remove the two idle ones before
    // the call returns, as the next check does not poll.
    pool.setMaxThreads(1);
    EXPECT_EQ(1u, pool.workerCount());
    EXPECT_EQ(1, pool.busyCount()); // the busy one kept running
    busy.open = true;
    ASSERT_TRUE(eventually([&] { return busy.finished == 1; }));
}

TEST(CThreadPool, EveryQueuedTaskFindsAWorker)
{
    // Short tasks enqueued one by one while workers pick them up: a task
    // taken but not yet counted busy must not make the pool skip a worker.
    for (int round = 0; round < 50; ++round) {
        Gate g;
        CThreadPool pool(4, 1u << 20);
        pool.start();
        for (int i = 0; i < 4; ++i)
            pool.enqueue(g.task());
        // The gate is shut, so no worker can take a second task. Had one worker been skipped,
        // started would stay at 3 and the poll would time out.
        ASSERT_TRUE(eventually([&] { return g.started == 4; })) << "round " << round;
        EXPECT_EQ(4u, pool.workerCount());
        g.open = true;
        ASSERT_TRUE(eventually([&] { return g.finished == 4; }));
    }
}

TEST(CThreadPool, StopWaitsForRunningTasksAndKeepsQueuedOnes)
{
    Gate g;
    CThreadPool pool(1, 1u << 20);
    pool.start();
    pool.enqueue(g.task());
    pool.enqueue(g.task());
    ASSERT_TRUE(eventually([&] { return g.started == 1; }));
    // stop() below blocks the test thread until the running task ends, so another thread has to
    // open the gate.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g.open = true;
    });
    pool.stop(false);
    // The running task was finished, and the second one was neither run nor dropped: it is still
    // queued with no worker left.
    EXPECT_EQ(1, g.finished.load());
    EXPECT_EQ(1u, pool.queuedCount());
    EXPECT_EQ(0u, pool.workerCount());
    opener.join();
    pool.start(); // the queued task is taken up again
    ASSERT_TRUE(eventually([&] { return g.finished == 2; }));
}

TEST(CThreadPool, ForcedStopSetsTheWorkersStopFlag)
{
    std::atomic<int> sawStop{-1};
    std::atomic<bool> started{false};
    CThreadPool pool(2, 1u << 20);
    pool.start();
    pool.enqueue([&] {
        started = true;
        // The sleep returns false once the stop flag is set, stored as 1. Without the flag the
        // task would hold up stop() for an hour.
        sawStop = clocks::sleep(3600L, 0) ? 0 : 1;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    int64_t start = clocks::monotonicMs();
    pool.stop(true);
    EXPECT_EQ(1, sawStop.load());
    EXPECT_LT(elapsedMs(start), 30000);
}

TEST(CThreadPool, ClearDropsQueuedTasksOnly)
{
    Gate g;
    std::atomic<int> ranQueued{0};
    // Each closure that captures the token adds one to its use count, which makes it visible when
    // the pool destroys a task.
    auto token = std::make_shared<int>(0);
    CThreadPool pool(1, 1u << 20);
    pool.start();
    pool.enqueue(g.task());
    // The worker must hold the first task before the others are queued, or clear() could drop that
    // one too.
    ASSERT_TRUE(eventually([&] { return g.started == 1; }));
    for (int i = 0; i < 3; ++i)
        pool.enqueue([&, token] { ++ranQueued; });
    // One owner here and one in each of the three queued tasks make 4, so the pool must keep no
    // second copy.
    EXPECT_EQ(4, token.use_count());
    pool.clear();
    EXPECT_EQ(1, token.use_count()); // destroyed without running
    g.open = true;
    ASSERT_TRUE(eventually([&] { return g.finished == 1; }));
    pool.stop(false);
    EXPECT_EQ(0, ranQueued.load());
}

TEST(CThreadPool, ThrowingTaskIsLoggedAndTheWorkerGoesOn)
{
    LogCapture log({{BC_UTIL, BL_ERROR}});
    // Both tasks report the thread they run on. Equal ids show that the worker outlived the
    // exception and was not replaced.
    std::promise<std::thread::id> first, second;
    CThreadPool pool(1, 1u << 20);
    pool.start();
    pool.enqueue([&] {
        first.set_value(std::this_thread::get_id());
        throw std::runtime_error("task failed");
    });
    pool.enqueue([&] { second.set_value(std::this_thread::get_id()); });
    auto a = first.get_future().get();
    auto b = second.get_future().get();
    EXPECT_EQ(a, b);
    // Joins the worker before the log is searched.
    pool.stop(false);
    EXPECT_TRUE(log.contains("unhandled exception caught within thread pool tasker -- task failed -- continuing\n"));
}

struct CountingContext : CThreadPoolTaskContext {
    // Shared by all contexts, so the test can see how many exist even after the pool has gone.
    static inline std::atomic<int> live{0};
    std::atomic<int> resets{0};
    std::atomic<int> alarms{0};
    CountingContext() { ++live; }
    ~CountingContext() override { --live; }
    void reset() override { ++resets; }
};

class ContextPool : public CThreadPool {
public:
    using CThreadPool::CThreadPool;
    CThreadPoolTaskContext* createTaskContext() override { return new CountingContext; }
    void onTaskAlarm(CThreadPoolTaskContext* context) override
    {
        // The downcast holds because createTaskContext() of this class makes nothing but
        // CountingContext objects.
        static_cast<CountingContext*>(context)->alarms++;
        // currentThread() gives the caller's record, so the task's sleep ends only if this hook
        // runs on the worker itself.
        AThread::currentThread()->setStop(true); // cut the task short
    }
};

TEST(CThreadPool, WorkerContextAndTaskAlarm)
{
    EXPECT_EQ(nullptr, CThreadPool::currentTaskContext());
    {
        ContextPool pool(1, 1u << 20);
        pool.start();
        std::promise<CThreadPoolTaskContext*> seen;
        std::atomic<int> slept{-1};
        pool.enqueue([&] {
            seen.set_value(CThreadPool::currentTaskContext());
            AThread::setAlarm(1);
            slept = clocks::sleep(3600L, 0) ? 1 : 0; // ends when the alarm sets the stop flag
        });
        // The pointer stays valid while the worker lives, which is why ctx is used only inside
        // this block.
        auto* ctx = static_cast<CountingContext*>(seen.get_future().get());
        ASSERT_NE(nullptr, ctx);
        ASSERT_TRUE(eventually([&] { return slept.load() != -1; }));
        EXPECT_EQ(0, slept.load());
        EXPECT_EQ(1, ctx->alarms.load());

        // An alarm left behind by a finished task is cancelled before the
        // worker waits again, so it never reaches the idle worker.
        std::atomic<bool> done{false};
        // The alarm set the worker's stop flag during the first task. That this one runs shows
        // that the worker still takes work afterwards.
        pool.enqueue([&] {
            AThread::setAlarm(1);
            done = true;
        });
        ASSERT_TRUE(eventually([&] { return done.load(); }));
        // Waits 1.5 s, past the moment when the 1 s alarm would have gone off.
        clocks::sleep(1L, 500);
        EXPECT_EQ(1, ctx->alarms.load());
        EXPECT_GE(ctx->resets.load(), 2);
        EXPECT_EQ(1, CountingContext::live.load());
    }
    EXPECT_EQ(0, CountingContext::live.load()); // freed with its worker
}

TEST(CThreadPool, WorkerThatFailedToStartIsNotCountedLive)
{
    CThreadPool pool(1, size_t{1} << 46); // no worker stack can be mapped
    pool.start();
    // The call fails, yet the task has been accepted: the queue holds it while the worker count
    // stays at 0.
    EXPECT_THROW(pool.enqueue([] {}), std::runtime_error);
    EXPECT_EQ(0u, pool.workerCount());
    EXPECT_EQ(1u, pool.queuedCount());
    // Each later adjustment tries again instead of believing a worker exists.
    EXPECT_THROW(pool.setMaxThreads(1), std::runtime_error);
    EXPECT_EQ(0u, pool.workerCount());
    pool.stop(true);
}

TEST(CThreadPool, TasksMayEnqueueTasks)
{
    std::atomic<int> done{0};
    CThreadPool pool(2, 1u << 20);
    pool.start();
    // The function calls itself through a reference, so chain must exist until the last task is
    // done. chain(20) runs for 20 down to 0, which makes 21 runs.
    std::function<void(int)> chain = [&](int left) {
        ++done;
        if (left > 0)
            pool.enqueue([&, left] { chain(left - 1); });
    };
    pool.enqueue([&] { chain(20); });
    // Has to come before the stop, because stop(false) leaves queued tasks unrun.
    ASSERT_TRUE(eventually([&] { return done == 21; }));
    // chain is declared after the pool and so is destroyed before it. The last task may still be
    // inside chain after its count is seen, and this stop waits for it.
    pool.stop(false);
}

} // namespace
