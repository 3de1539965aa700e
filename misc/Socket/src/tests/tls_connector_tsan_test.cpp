// Threaded connector: ordering of connect and complete callbacks, early
// stop, further batches, parallel runs, and a hung job that is abandoned.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "misc/Socket/src/tls/ThreadedConnector.h"
#include "misc/util/clocks.h"

namespace {

using net::ConnectJob;
using net::ThreadedConnector;

// The lock is needed because jobs write from the connector's worker while the callbacks and the
// test body use the same log.
struct Log {
    std::mutex lock;
    std::vector<std::string> events;
    void add(const std::string& e)
    {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(e);
    }
    // Hands back a copy made under the lock, so the caller can compare it without holding
    // anything.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
};

// Returns a scripted result and logs the value it was given. It keeps a reference to the log, so
// the log is declared before the connector in the tests and is destroyed after it.
class Job : public ConnectJob {
public:
    Job(Log& log, std::string name, int32_t result) : log_(log), name_(std::move(name)), result_(result) {}
    int32_t Connect(int32_t jobValue, const std::atomic<bool>* cancel) override
    {
        (void)cancel;
        log_.add("run " + name_ + " " + std::to_string(jobValue));
        return result_;
    }
    const std::string& name() const { return name_; }

private:
    Log& log_;
    std::string name_;
    int32_t result_;
};

// Joins the worker in slices of 100 ms for at most limitMs.
struct JoinDelegate : ThreadedConnector::Delegate {
    explicit JoinDelegate(int ms) : limitMs(ms) {}
    // A limit of 200 gives two slices and 250 gives three, since a started slice counts in full; 0
    // returns false without waiting. False tells the connector that the worker is still busy.
    bool waitForWorker(AThread* worker) override
    {
        for (int waited = 0; waited < limitMs; waited += 100)
            if (worker->wait(100))
                return true;
        return false;
    }
    int limitMs;
};

// The cast is unchecked, so this may be called only where the queued jobs are of type Job. The
// tests with GatherJob and HungJob ignore the job pointer instead.
std::string nameOf(ConnectJob* job)
{
    return static_cast<Job*>(job)->name();
}

TEST(ThreadedConnector, NoJobsNoCallbacks)
{
    ThreadedConnector connector;
    JoinDelegate delegate(10000);
    // One counter serves both callbacks, so a call to either shows up.
    int calls = 0;
    connector.run(
        1, &delegate, [&](ThreadedConnector*, int32_t, ConnectJob*) { ++calls; }, [&](ThreadedConnector*) { ++calls; });
    EXPECT_EQ(calls, 0);
}

TEST(ThreadedConnector, SingleWorkerStopsAtFirstSuccess)
{
    Log log;
    ThreadedConnector connector;
    connector.addJob(new Job(log, "a", 0));
    connector.addJob(new Job(log, "b", 0));
    connector.addJob(new Job(log, "c", 0));
    JoinDelegate delegate(10000);
    connector.run(
        60000, &delegate,
        [&](ThreadedConnector* c, int32_t result, ConnectJob* job) {
            log.add("connect " + nameOf(job) + " " + std::to_string(result));
            // Stopping from inside the callback keeps b and c from starting and also suppresses
            // the complete callback, which is why the expected log ends at "connect a 0".
            if (result == 0)
                c->shutdown(true);
        },
        [&](ThreadedConnector*) { log.add("complete"); });
    EXPECT_EQ(log.get(), (std::vector<std::string>{"run a 60000", "connect a 0"}));
}

TEST(ThreadedConnector, CompleteCallbackFeedsFurtherBatches)
{
    Log log;
    ThreadedConnector connector;
    // Queued before the run: taken first, in order.
    connector.addJob(new Job(log, "a", 7));
    connector.addJob(new Job(log, "b", 7));
    connector.addJob(new Job(log, "c", 7));
    JoinDelegate delegate(10000);
    // Counts finished batches. The first complete call queues d and e; the second queues nothing,
    // and that ends the run.
    int completes = 0;
    connector.run(
        5, &delegate,
        [&](ThreadedConnector*, int32_t result, ConnectJob* job) {
            log.add("connect " + nameOf(job) + " " + std::to_string(result));
        },
        [&](ThreadedConnector* c) {
            log.add("complete");
            if (completes++ == 0) {
                c->addJob(new Job(log, "d", 8));
                c->addJob(new Job(log, "e", 8));
            }
        });
    // Each job's report comes before the next job starts, and "complete" appears once for each
    // drained batch.
    EXPECT_EQ(log.get(), (std::vector<std::string>{"run a 5", "connect a 7", "run b 5", "connect b 7", "run c 5",
                                                   "connect c 7", "complete", "run d 5", "connect d 8", "run e 5",
                                                   "connect e 8", "complete"}));
}

// Jobs that wait until all of them run at once.
class GatherJob : public ConnectJob {
public:
    GatherJob(std::atomic<int>& started, int expected) : started_(started), expected_(expected) {}
    int32_t Connect(int32_t, const std::atomic<bool>* cancel) override
    {
        // Announces this job before waiting; with three jobs the count reaches 3 only when the
        // last has started.
        started_.fetch_add(1);
        const int64_t end = clocks::monotonicMs() + 20000;
        while (started_.load() < expected_ && clocks::monotonicMs() < end && !cancel->load())
            clocks::sleep(clocks::Sec(0), 5);
        // Run one after another, the first job would wait out its 20 s with a count of 1 and
        // return 1, so a result of 0 proves overlap.
        return started_.load() >= expected_ ? 0 : 1;
    }

private:
    std::atomic<int>& started_;
    int expected_;
};

TEST(ThreadedConnector, ParallelJobsRunAtOnceAndAllReport)
{
    std::atomic<int> started{0};
    ThreadedConnector connector;
    for (int i = 0; i < 3; ++i)
        connector.addJob(new GatherJob(started, 3));
    JoinDelegate delegate(30000);
    // Atomic, so the counts hold whichever thread delivers the reports.
    std::atomic<int> zeros{0};
    std::atomic<int> reports{0};
    connector.runInParallel(
        1, 10, &delegate,
        [&](ThreadedConnector*, int32_t result, ConnectJob*) {
            reports.fetch_add(1);
            if (result == 0)
                zeros.fetch_add(1);
        },
        [&](ThreadedConnector*) {});
    EXPECT_EQ(reports.load(), 3);
    EXPECT_EQ(zeros.load(), 3);
}

// Ignores the cancel flag on purpose: it leaves Connect only on release or after 60 s. The
// destructor raises a flag so the test can see when the job is freed.
class HungJob : public ConnectJob {
public:
    HungJob(std::atomic<bool>& release, std::atomic<bool>& destroyed) : release_(release), destroyed_(destroyed) {}
    ~HungJob() override { destroyed_.store(true); }
    int32_t Connect(int32_t, const std::atomic<bool>*) override
    {
        const int64_t end = clocks::monotonicMs() + 60000;
        while (!release_.load() && clocks::monotonicMs() < end)
            clocks::sleep(clocks::Sec(0), 5);
        return 0;
    }

private:
    std::atomic<bool>& release_;
    std::atomic<bool>& destroyed_;
};

TEST(ThreadedConnector, HungJobIsAbandonedAndFreesItself)
{
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "single");
        // Static, because the abandoned job still refers to both flags after the connector is
        // gone. They are set back for each pass.
        static std::atomic<bool> release;
        static std::atomic<bool> destroyed;
        release = false;
        destroyed = false;
        std::atomic<int> reports{0};
        {
            // The inner scope destroys the connector while the job still hangs.
            ThreadedConnector connector;
            connector.addJob(new HungJob(release, destroyed));
            JoinDelegate delegate(200);
            auto onConnect = [&](ThreadedConnector*, int32_t, ConnectJob*) { reports.fetch_add(1); };
            if (parallel)
                connector.runInParallel(1, 10, &delegate, onConnect, nullptr);
            else
                connector.run(1, &delegate, onConnect, nullptr);
        }
        // The job is still looping here, so it must not have been freed under its running worker.
        EXPECT_FALSE(destroyed.load());
        release = true;
        const int64_t end = clocks::monotonicMs() + 20000;
        // Once released, Connect returns and the job is destroyed without help from the test; the
        // poll allows 20 s for that.
        while (!destroyed.load() && clocks::monotonicMs() < end)
            clocks::sleep(clocks::Sec(0), 10);
        EXPECT_TRUE(destroyed.load());
        EXPECT_EQ(reports.load(), 0);
    }
}

}  // namespace
