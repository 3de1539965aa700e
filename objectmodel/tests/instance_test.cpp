// Instances over an event context, marshalled calls and the eventual-deadlock detector.
#include "objectmodel/Instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using dato::io::Instance;

namespace {

// Counts what an instance asks of its context.
class CountingContext : public ev::ContextInterface {
public:
    ev::Queue* queue() override { return inner.queue(); }
    std::unique_ptr<::Timer> createTimer() override { return inner.createTimer(); }
    ::CallDelegator* callDelegator() override
    {
        ++ownAsked;
        return inner.callDelegator();
    }
    std::unique_ptr<::CallDelegator> createCallDelegator() override
    {
        ++created;
        return inner.createCallDelegator();
    }
    ev::Dispatcher& dispatcher() override { return inner.dispatcher(); }

    ev::RunnableContext inner;
    int ownAsked = 0;
    int created = 0;
};

// Runs the context's queue on a thread of its own.
class Loop {
public:
    explicit Loop(ev::RunnableContext& ctx)
        : thread_([this, &ctx] {
            while (!stop_)
                ctx.exec(20);
        })
    {
    }
    ~Loop()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Counted : Instance::EntryHolder::Object {
    explicit Counted(int& n)
        : deletions(n)
    {
    }
    ~Counted() override { ++deletions; }
    int& deletions;
};

struct DetectorReset {
    ~DetectorReset()
    {
        Instance::deadlockDetectionEnabled = false;
        Instance::deadlockHandler = [] { std::abort(); };
        dato::setLogStream(nullptr);
    }
};

TEST(Instance, ConstructionAndDestruction)
{
    CountingContext ctx;
    int deletions = 0;
    {
        Instance instance(ctx);
        EXPECT_EQ(ctx.created, 1);
        EXPECT_EQ(ctx.ownAsked, 1);
        EXPECT_EQ(instance.actor().userId.get(), -1001);
        EXPECT_EQ(instance.actor().username.get(), "null");
        EXPECT_TRUE(instance.actor().username.isModified());
        EXPECT_FALSE(instance.actor().clientId.isSet() || instance.actor().context.isSet()
                     || instance.actor().secret.isSet());
        EXPECT_TRUE(instance.namedEntries().empty());
        for (const char* name : {"a", "b"}) {
            auto holder = std::make_unique<Instance::EntryHolder>();
            holder->object = std::make_unique<Counted>(deletions);
            instance.namedEntries()[name] = std::move(holder);
        }
        instance.namedEntries()["empty"] = std::make_unique<Instance::EntryHolder>();
    }
    EXPECT_EQ(deletions, 2);
}

TEST(Instance, MarshalledCallsRunOnTheContextThread)
{
    ev::RunnableContext ctx;
    Instance instance(ctx);
    Loop loop(ctx);
    std::thread::id ranOn;
    ASSERT_TRUE(instance.callAndWait([&] { ranOn = std::this_thread::get_id(); }, "test", 30000));
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_THROW(instance.callAndWait([] { throw std::logic_error("boom"); }, "test", 30000), std::logic_error);
    EXPECT_EQ(Instance::waitTableSize(), 0u) << "detection off touches nothing";

    Instance::MarshalState empty;
    Instance::runMarshalledCall(&empty);
    EXPECT_TRUE(empty.done);
    EXPECT_THROW(std::rethrow_exception(empty.error), std::bad_function_call);
}

TEST(Instance, CallsWithoutAQueueEndTheWait)
{
    auto ctx = std::make_unique<ev::RunnableContext>();
    auto instance = std::make_unique<Instance>(*ctx);
    // Nothing runs the queue: the sender gives up in time instead of waiting for ever.
    EXPECT_FALSE(instance->callAndWait([] {}, "test", 50));
    instance.reset();
    ctx->exec(0); // the queued call is dropped with the instance
}

// A failing check ends the sender's wait with its error; the detector reports
// calls in opposite directions only.
TEST(Instance, DeadlockDetection)
{
    DetectorReset reset;
    struct Sink : dato::LogStreamInterface {
        bool isEnabled(int level, int) const override { return level == 6; }
        void write(int, int, const std::string& line) override { lines.push_back(line); }
        std::vector<std::string> lines;
    } sink;
    dato::setLogStream(&sink);
    int detections = 0;
    Instance::deadlockHandler = [&] {
        ++detections;
        throw std::runtime_error("deadlock");
    };
    Instance::deadlockDetectionEnabled = true;

    std::thread::id idA;
    std::thread::id idB;
    std::function<void()> work = [] {};
    auto run = [&](std::thread::id caller, const char* callerName, const char* type) {
        Instance::MarshalState s;
        s.call = &work;
        s.callerThread = caller;
        s.callerThreadName = callerName;
        s.callerType = type;
        Instance::runMarshalledCall(&s);
        EXPECT_TRUE(s.done);
        return s.error;
    };
    std::mutex m;
    std::condition_variable cv;
    int step = 0;
    // Bounded, so that a thread that stopped early fails the test, never hangs it.
    auto waitStep = [&](int n) {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return step >= n; })) << "step " << n;
    };
    auto nextStep = [&] {
        std::lock_guard<std::mutex> lock(m);
        ++step;
        cv.notify_all();
    };
    std::thread b([&] {
        idB = std::this_thread::get_id();
        waitStep(1);
        EXPECT_FALSE(run(idA, "A", "tA1")); // A calls B: recorded
        EXPECT_FALSE(run(idA, "A", "tA2")); // again: never reported, type replaced
        nextStep();
        waitStep(3);
    });
    std::thread a([&] {
        idA = std::this_thread::get_id();
        nextStep();
        waitStep(2);
        std::exception_ptr e = run(idB, "B", "tB"); // B calls A: reverse of the past
        EXPECT_TRUE(e);
        if (e) {
            EXPECT_THROW(std::rethrow_exception(e), std::runtime_error);
        }
        nextStep(); // whatever happened, so that B ends
    });
    a.join();
    b.join();
    EXPECT_EQ(detections, 1);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "eventual deadlock detected: B (with type: tB) is calling and waiting on  but the "
                             "reverse was true in the past when caller had type: tA2");
    EXPECT_EQ(Instance::waitTableSize(), 0u) << "ended threads are forgotten";
}

} // namespace
