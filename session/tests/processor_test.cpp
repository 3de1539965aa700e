// Message processors, their processing threads, the registrar and the
// dispatcher timer, with a running feeder.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "misc/util/AThread.h"
#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"
#include "session/CDispatcher.h"
#include "session/CDispatcherFeeder.h"
#include "session/CRecipientRegistrar.h"
#include "session/MessageProcessor.h"
#include "session/tests/dispatcher_test_util.h"

using namespace message_dispatcher;
using mrs::CMessageRouter;
using mrs::RAddress;

namespace {

struct Session {
    CMessageRouter router{0};
    dsptest::TestCluster cluster{{&router}};
    CDispatcher dispatcher{&cluster};
    std::unique_ptr<CDispatcherFeeder> feeder;
    Session()
    {
        router.setNodeID(7);
        feeder = std::make_unique<CDispatcherFeeder>(&router, &dispatcher, true);
        dispatcher.setPrimaryFeeder(feeder.get());
    }
    ~Session()
    {
        feeder.reset();
        dispatcher.setDefaultCallDelegator(nullptr, false);
    }
};

class Recorder : public AThreadedMessageProcessor {
public:
    Recorder(CDispatcher* d, const std::string& name)
        : AThreadedMessageProcessor(d, name)
    {
    }
    ~Recorder() override { setEnabled(false); }
    bool processMessage(const CDispatchedMessage& m) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(m.getValue("n") + "@" + AThread::currentThreadName());
        return true;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
    std::mutex mutex;
    std::vector<std::string> seen;
};

}  // namespace

TEST(MessageProcessor, MessagesRunInOrderOnTheProcessingThread)
{
    Session s;
    Recorder p(&s.dispatcher, "SystemInfo");
    p.setEnabled(true);
    p.setEnabled(true);  // once only
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(s.dispatcher.asyncDispatch("SystemInfo", {{"n", std::to_string(i)}}, 1000, true));
    ASSERT_TRUE(dsptest::eventually([&] { return p.count() == 20; }));
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(p.seen[static_cast<size_t>(i)], std::to_string(i) + "@proc{SystemInfo}");
    EXPECT_THROW(p.setCallDelegator(nullptr), std::runtime_error);
    EXPECT_NE(p.getCallDelegator(), nullptr);
    p.setEnabled(false);
    p.setEnabled(false);
    p.setCallDelegator(p.processingThread().getCallDelegator());
}

TEST(MessageProcessor, DisabledProcessorGetsNothing)
{
    Session s;
    LogCapture log({{BC_MSG_DSP, BL_WARNING}});
    Recorder p(&s.dispatcher, "LocalFileTransfer");
    p.setEnabled(true);
    ASSERT_TRUE(s.dispatcher.asyncDispatch("LocalFileTransfer", {{"n", "a"}}, 1000, true));
    ASSERT_TRUE(dsptest::eventually([&] { return p.count() == 1; }));
    p.setEnabled(false);
    ASSERT_TRUE(s.dispatcher.asyncDispatch("LocalFileTransfer", {{"n", "b"}}, 1000, true));
    EXPECT_TRUE(dsptest::eventually(
        [&] { return log.contains("message dropped while delegating message: LocalFileTransfer:n=b"); }));
    // Enabling again restarts the thread.
    p.setEnabled(true);
    ASSERT_TRUE(s.dispatcher.asyncDispatch("LocalFileTransfer", {{"n", "c"}}, 1000, true));
    ASSERT_TRUE(dsptest::eventually([&] { return p.count() == 2; }));
}

// A processing thread killed by an exception is reported, and its service
// stops taking messages instead of queueing them for nobody.
TEST(MessageProcessor, DeadProcessingThreadIsReportedAndWithdrawn)
{
    Session s;
    LogCapture log({{BC_MSG_DSP, BL_FATAL}, {BC_MSG_DSP, BL_WARNING}});
    Recorder p(&s.dispatcher, "SystemInfo");
    p.setEnabled(true);
    p.processingThread().getCallDelegator()->defer([] { throw 17; });
    ASSERT_TRUE(dsptest::eventually([&] { return p.isBroken(); }));
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_FATAL, "exception caught -- unknown exception"), 1u);
    ASSERT_TRUE(s.dispatcher.asyncDispatch("SystemInfo", {{"n", "x"}}, 1000, true));
    EXPECT_TRUE(dsptest::eventually(
        [&] { return log.contains("message dropped while delegating message: SystemInfo:n=x"); }));
    EXPECT_EQ(p.count(), 0u);
}

TEST(MessageProcessor, SendsThroughAFreshMailbox)
{
    Session s;
    Recorder p(&s.dispatcher, "P");
    auto in = s.router.createMailbox();
    const RAddress to = in->allocateAddress();
    EXPECT_TRUE(p.sendMessage(to, "Svc", {{"a", "1"}}, 100, true));
    EXPECT_TRUE(p.send(to, "Svc", "b=2", 100));
    EXPECT_FALSE(p.sendMessage(RAddress(99, 1500, 5), "Svc", {{"a", "1"}}, 100));  // no router for that node
    mrs::RMailboxMessage m;
    ASSERT_TRUE(in->read(m, 1000));
    EXPECT_EQ(m.payload, "Svc\na=1");
    EXPECT_TRUE(m.loggable);
    ASSERT_TRUE(in->read(m, 1000));
    EXPECT_EQ(m.payload, "Svc\nb=2");
    EXPECT_FALSE(m.loggable);
}

// ---- the dispatcher timer ------------------------------------------------------------

TEST(DispatcherTimer, SingleShotRepeatingAndStale)
{
    Session s;
    ev::RunnableContext main;
    s.dispatcher.setDefaultCallDelegator(main.callDelegator(), false);
    message_dispatcher::Timer t(&s.dispatcher, "antiSpamBusyStateTimer");
    int fired = 0;
    bool runningInSlot = true;
    sigslot::signal<message_dispatcher::Timer*>& sig = t.fired;
    auto slot = sig.connect_slot_object(
        [&](message_dispatcher::Timer* timer) {
            ++fired;
            runningInSlot = timer->isRunning();
        },
        sigslot::defaultConnectionType);
    t.start(10);
    const int32_t firstId = t.getId();
    t.start(5000);  // ignored while running
    ASSERT_TRUE(dsptest::pumpUntil(main, [&] { return fired == 1; }));
    EXPECT_FALSE(runningInSlot);  // single shot: idle when its slots run
    EXPECT_FALSE(t.isRunning());
    t.stop();  // idle: nothing

    // Stopped before it fires: the old message matches nothing.
    t.start(30);
    t.stop();
    t.setSingleShot(false);
    t.start(10);
    EXPECT_NE(t.getId(), firstId);
    ASSERT_TRUE(dsptest::pumpUntil(main, [&] { return fired >= 4; }));
    EXPECT_TRUE(runningInSlot);
    t.stop();
    s.dispatcher.setDefaultCallDelegator(nullptr, false);
}

TEST(DispatcherTimer, LateFiringIsWarnedAndComesAtOnce)
{
    Session s;
    ev::RunnableContext main;
    s.dispatcher.setDefaultCallDelegator(main.callDelegator(), false);
    LogCapture log({{BC_MSG_DSP, BL_WARNING}});
    message_dispatcher::Timer t(&s.dispatcher, "slow");
    t.setSingleShot(false);
    int fired = 0;
    auto slot = t.fired.connect_slot_object(
        [&](message_dispatcher::Timer*) {
            if (++fired == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(80));  // a slow receiver
        },
        sigslot::defaultConnectionType);
    t.start(20);
    ASSERT_TRUE(dsptest::pumpUntil(main, [&] { return fired >= 2; }));
    t.stop();
    EXPECT_TRUE(log.contains("The target time for the next firing of timer [slow] is in the past ("));
    s.dispatcher.setDefaultCallDelegator(nullptr, false);
}

TEST(RecipientRegistrar, DestructionWithdrawsInOrder)
{
    LogCapture log({{BC_MSG_DSP, BL_DBG2}});
    CDispatcher dispatcher(nullptr);
    {
        CRecipientRegistrar r(&dispatcher);
        r.registerRecipient([](const CDispatchedMessage&) { return true; }, "A", 0, nullptr);
        r.registerRecipient([](const CDispatchedMessage&) { return true; }, "B", 0, nullptr);
    }
    std::vector<std::string> order;
    for (const CapturedLine& l : log.lines())
        if (l.text.find("queuing unregistration request -- s:'") != std::string::npos)
            order.push_back(l.text.substr(l.text.find("s:'") + 3, 1));
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B"}));
}

namespace {

class Forgetful : public AMessageProcessor {
public:
    Forgetful(CDispatcher* d, CallDelegator* delegator)
        : AMessageProcessor(d, "Forgetful", delegator)
    {
    }
    bool processMessage(const CDispatchedMessage&) override { return true; }
};

}  // namespace

// Destroying an enabled processor would leave a recipient pointing at a dead
// object: the process ends instead.
TEST(MessageProcessorDeathTest, DestroyingAnEnabledProcessorAborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CDispatcher dispatcher(nullptr);
            DirectCallDelegator direct;
            Forgetful p(&dispatcher, &direct);
            p.setEnabled(true);
        },
        "");
}
