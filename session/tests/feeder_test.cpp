// The feeder: its mailbox, delayed and periodic messages, references,
// dispatch-and-wait, and messages between two routers over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <tuple>
#include <mutex>
#include <string>
#include <vector>

#include "misc/util/AThread.h"
#include "misc/util/CConditionVariable.h"
#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"
#include "session/CDispatcher.h"
#include "session/CDispatcherFeeder.h"
#include "session/CRecipientRegistrar.h"
#include "session/MessageReference.h"
#include "session/MessageSender.h"
#include "session/tests/dispatcher_test_util.h"

using namespace message_dispatcher;
using mrs::CMessageRouter;
using mrs::RAddress;

namespace {

// A dispatcher over one router whose recipients run on the feeder thread.
struct Rig {
    CMessageRouter router{0};
    dsptest::TestCluster cluster{{&router}};
    CDispatcher dispatcher{&cluster};
    DirectCallDelegator direct;
    CRecipientRegistrar registrar{&dispatcher};
    std::unique_ptr<CDispatcherFeeder> feeder;
    std::mutex mutex;
    std::vector<std::string> seen;  // service:action, in order

    explicit Rig(bool startThread, uint32_t node = 7)
    {
        router.setNodeID(node);
        dispatcher.setDefaultCallDelegator(&direct, false);
        feeder = std::make_unique<CDispatcherFeeder>(&router, &dispatcher, startThread);
        dispatcher.setPrimaryFeeder(feeder.get());
    }
    ~Rig()
    {
        registrar.unregisterAllRecipients();
        feeder.reset();
        dispatcher.setDefaultCallDelegator(nullptr, false);
    }
    void record(const std::string& service)
    {
        registrar.registerRecipient(
            [this](const CDispatchedMessage& m) {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(m.getServiceName() + ":" + m.getValue("action"));
                return true;
            },
            service, 0, nullptr);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(seen);
        return out;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
};

using V = std::vector<std::string>;

}  // namespace

// The feeder's passes driven by hand with an injected clock.
TEST(DispatcherFeeder, DelayedMessagesWithInjectedClock)
{
    Rig s(false);
    std::atomic<int64_t> now{1000};
    s.feeder->setClock([&] { return now.load(); });
    s.record("L");
    ASSERT_TRUE(s.dispatcher.delayedDispatch("L", {{"action", "late"}}, 500, true));
    ASSERT_TRUE(s.dispatcher.delayedDispatch("L", {{"action", "early"}}, 200, true));
    ASSERT_TRUE(s.dispatcher.delayedDispatch("L", {{"action", "now"}}, 0, true));  // like asyncDispatch
    EXPECT_EQ(s.feeder->delayedCount(), 2u);
    s.feeder->runPass(0);
    EXPECT_EQ(s.take(), V{"L:now"});
    now = 1199;
    s.feeder->runPass(0);
    EXPECT_EQ(s.take(), V{});
    now = 1200;
    s.feeder->runPass(0);
    EXPECT_EQ(s.take(), V{"L:early"});
    now = 5000;
    s.feeder->runPass(0);
    EXPECT_EQ(s.take(), V{"L:late"});
    EXPECT_EQ(s.feeder->delayedCount(), 0u);
}

TEST(DispatcherFeeder, PeriodicMessagesWithInjectedClock)
{
    Rig s(false);
    std::atomic<int64_t> now{0};
    s.feeder->setClock([&] { return now.load(); });
    s.record("P");
    LogCapture log({{BC_MSG_DSP, BL_WARNING}});
    EXPECT_EQ(s.dispatcher.startPeriodicDispatch("P", {{"action", "tick"}}, 0), 0);
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_WARNING, "bad interval (0) -- dropping periodic dispatch: P:action=tick"), 1u);

    const int h = s.dispatcher.startPeriodicDispatch("P", {{"action", "tick"}}, 100);
    ASSERT_EQ(h, 1);
    now = 99;
    s.feeder->runPass(0);
    EXPECT_EQ(s.take(), V{});
    now = 100;
    s.feeder->runPass(0);
    EXPECT_EQ(s.take(), V{"P:tick"});
    now = 350;  // late: one firing, and the next is counted from now
    s.feeder->runPass(0);
    s.feeder->runPass(0);
    EXPECT_EQ(s.take(), V{"P:tick"});
    now = 449;
    s.feeder->runPass(0);
    EXPECT_EQ(s.take(), V{});
    now = 450;
    s.feeder->runPass(0);
    EXPECT_EQ(s.take(), V{"P:tick"});

    EXPECT_FALSE(s.dispatcher.stopPeriodicDispatch(0));
    EXPECT_FALSE(s.dispatcher.stopPeriodicDispatch(77));
    EXPECT_TRUE(s.dispatcher.stopPeriodicDispatch(h));
    EXPECT_FALSE(s.dispatcher.stopPeriodicDispatch(h));
    now = 10000;
    s.feeder->runPass(0);
    EXPECT_EQ(s.take(), V{});
    EXPECT_EQ(s.feeder->delayedCount(), 0u);
}

// A firing still queued at a busy delegator makes the next pass skip.
TEST(DispatcherFeeder, PeriodicSkipsWhileTheLastFiringIsBusy)
{
    Rig s(false);
    ev::RunnableContext main;
    s.dispatcher.setDefaultCallDelegator(main.callDelegator(), false);
    std::atomic<int64_t> now{0};
    s.feeder->setClock([&] { return now.load(); });
    s.record("P");
    ASSERT_GT(s.dispatcher.startPeriodicDispatch("P", {{"action", "tick"}}, 100), 0);
    now = 100;
    s.feeder->runPass(0);  // posted to main, not yet run
    now = 200;
    s.feeder->runPass(0);  // skipped
    main.processEvents(20);
    EXPECT_EQ(s.take(), V{"P:tick"});
    now = 300;
    s.feeder->runPass(0);
    main.processEvents(20);
    EXPECT_EQ(s.take(), V{"P:tick"});
    s.dispatcher.setDefaultCallDelegator(&s.direct, false);
}

TEST(DispatcherFeeder, HandlesWrapAndSkipTakenOnes)
{
    Rig s(false);
    const int first = s.dispatcher.startPeriodicDispatch("P", {}, 1000);
    EXPECT_EQ(first, 1);
    s.feeder->setLastHandle(CDispatcherFeeder::kMaxHandle - 1);
    EXPECT_EQ(s.dispatcher.startPeriodicDispatch("P", {}, 1000), CDispatcherFeeder::kMaxHandle);
    EXPECT_EQ(s.dispatcher.startPeriodicDispatch("P", {}, 1000), 2);  // 1 is still in use
}

TEST(DispatcherFeeder, MalformedPayloadsAreDropped)
{
    Rig s(false);
    s.record("");
    s.record("S");
    LogCapture log({{BC_MSG_DSP, BL_WARNING}});
    auto mb = s.router.createMailbox();
    mb->allocateAddress();
    mb->payloadLoggable = true;
    ASSERT_GT(mb->write(s.feeder->getAddress(), std::string(3000, 'q'), 1000), 0);
    ASSERT_GT(mb->write(s.feeder->getAddress(), std::string("\naction=empty"), 1000), 0);
    ASSERT_GT(mb->write(s.feeder->getAddress(), std::string("S\n"), 1000), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(s.feeder->runPass(1000));
    EXPECT_EQ(s.take(), (V{":empty", "S:"}));
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_WARNING,
                        "dropping malformed payload: (truncated to 1k) '" + std::string(1024, 'q') + "'\n"),
              1u);
}

// A reference payload is honoured only from this process's own router, and
// only for a token this process handed out.
TEST(DispatcherFeeder, ForgedReferenceFromSecondRouterIsRefused)
{
    Rig s(true);
    s.record("Secret");
    s.record("S");
    CMessageRouter other(0);
    other.setNodeID(7);
    ASSERT_TRUE(dsptest::link(s.router, other));
    const CDispatchedMessageRef real =
        std::make_shared<const CDispatchedMessage>(&s.dispatcher, "Secret", StringMap{{"action", "leak"}},
                                                   s.feeder->getAddress(), s.feeder->getAddress(), true);
    const std::string payload = encodeMessageReference(real);
    auto remote = other.createMailbox();
    remote->allocateAddress();
    ASSERT_GT(remote->write(s.feeder->getAddress(), payload, 2000), 0);
    // A local writer guessing a token gets nowhere either.
    auto local = s.router.createMailbox();
    local->allocateAddress();
    ASSERT_GT(local->write(s.feeder->getAddress(), std::string("%-=mp=-%ABCDEFGH"), 1000), 0);
    // Then a marker message to know both went through.
    ASSERT_GT(remote->write(s.feeder->getAddress(), std::string("S\naction=after"), 2000), 0);
    ASSERT_TRUE(dsptest::eventually([&] { return s.count() >= 1; }));
    EXPECT_EQ(s.take(), V{"S:after"});
    EXPECT_EQ(real.use_count(), 2);  // still only in the table
    EXPECT_EQ(decodeMessageReference(payload).get(), real.get());
}

TEST(DispatcherFeeder, MessagesAcrossTwoLinkedRouters)
{
    Rig s(true);
    CMessageRouter other(0);
    other.setNodeID(7);
    ASSERT_TRUE(dsptest::link(s.router, other));
    std::mutex m;
    std::map<std::string, std::tuple<RAddress, RAddress, bool, bool>> got;  // by action: links reorder
    s.registrar.registerRecipient(
        [&](const CDispatchedMessage& msg) {
            std::lock_guard<std::mutex> lock(m);
            got[msg.getValue("action")] = std::make_tuple(msg.getFromAddress(), msg.getToAddress(), msg.isLoggable(),
                                                          msg.isFromLocalRouter());
            return true;
        },
        "SupportDesk", 0, nullptr);
    CMessageSenderFactory factory(&s.dispatcher, "peer", 0);
    auto mb = other.createMailbox();
    mb->allocateAddress();
    auto sender = factory.createMailboxSender(mb, s.feeder->getAddress(), "SupportDesk", 2000, false);
    ASSERT_TRUE(sender->sendMessage(StringMap{{"action", "hidden"}}));
    ASSERT_TRUE(dsptest::eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return got.size() == 1;
    }));
    sender->setPayloadLoggable(true);
    ASSERT_TRUE(sender->sendMessage(StringMap{{"action", "shown"}}));
    ASSERT_TRUE(s.dispatcher.asyncDispatch("SupportDesk", {{"action", "self"}}, 100, true));
    ASSERT_TRUE(dsptest::eventually([&] {
        std::lock_guard<std::mutex> lock(m);
        return got.size() == 3;
    }));
    std::lock_guard<std::mutex> lock(m);
    const RAddress otherRouter(7, other.getRouterID(), 0);
    const RAddress feederAddress = s.feeder->getAddress();
    EXPECT_EQ(got["hidden"], std::make_tuple(otherRouter, feederAddress, false, false));
    EXPECT_EQ(got["shown"], std::make_tuple(otherRouter, feederAddress, true, false));
    EXPECT_EQ(got["self"], std::make_tuple(feederAddress, feederAddress, true, true));
}

TEST(MailboxSender, PayloadFormsAndLogLine)
{
    CMessageRouter router(0);
    router.setNodeID(7);
    auto in = router.createMailbox();
    const RAddress to = in->allocateAddress();
    CMessageSenderFactory factory(nullptr, "p", 0);
    LogCapture log({{BC_MSG_DSP, BL_DBG1}});
    auto quiet = factory.createMailboxSender(router.createMailbox(), to, "", 100, false);
    ASSERT_TRUE(quiet->sendMessage(StringMap{{"gskey", "abc"}, {"a", "1"}}));
    auto open = factory.createMailboxSender(router.createMailbox(), to, "Svc", 100, true);
    ASSERT_TRUE(open->sendMessage(StringMap{}));
    ASSERT_TRUE(open->sendMessage(StringMap{{"gskey", "abc"}, {"a", "1"}}));
    std::string p;
    ASSERT_TRUE(in->readPayload(p, 1000));
    EXPECT_EQ(p, "\na=1;gskey=abc");
    ASSERT_TRUE(in->readPayload(p, 1000));
    EXPECT_EQ(p, "Svc\n");
    ASSERT_TRUE(in->readPayload(p, 1000));
    EXPECT_EQ(p, "Svc\na=1;gskey=abc");
    const std::string dest = to.toString();
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_DBG1, "sending message to " + dest + " -- :"), 1u);
    EXPECT_TRUE(log.contains("sending message to " + dest + " -- Svc:a=1;gskey=***"));
    EXPECT_FALSE(log.contains("abc"));
}

// ---- dispatch and wait ------------------------------------------------------------

namespace {

// Answers "Echo" requests from a mailbox of the given router.
struct Responder {
    CMessageRouter& router;
    std::shared_ptr<mrs::CMailbox> mailbox;
    explicit Responder(CMessageRouter& r)
        : router(r)
        , mailbox(r.createMailbox())
    {
        mailbox->allocateAddress();
    }
    void reply(const std::string& to, const std::string& answer)
    {
        StringMap v{{"answer", answer}};
        mailbox->write(RAddress(to), makeTextPayload("EchoReply", mapToEscapedString(v)), 1000);
    }
};

}  // namespace

TEST(DispatchAndWait, ALateAnswerToAnEarlierCallIsLostWithItsAddress)
{
    Rig s(true);
    Responder local(s.router);
    // The answers are written on a delivery thread: it must be done with the
    // responder before the test lets it go.
    std::atomic<int> answered{0};
    std::mutex m;
    std::vector<StringMap> requests;
    s.registrar.registerRecipient(
        [&](const CDispatchedMessage& msg) {
            std::lock_guard<std::mutex> lock(m);
            requests.push_back(msg.getValues());
            if (msg.getValue("action") == "ignore")
                return true;
            // A late answer to the earlier request, then the right one.
            if (requests.size() > 1)
                local.reply(requests[0].at("responseAddress"), "stale");
            local.reply(msg.getValue("responseAddress"), "fresh");
            ++answered;
            return true;
        },
        "Echo", 0, nullptr);

    StringMap first{{"action", "ignore"}};
    std::string service = "unchanged";
    StringMap out{{"k", "v"}};
    EXPECT_FALSE(s.dispatcher.dispatchAndWaitForResponse("Echo", first, service, out, 200, true));
    EXPECT_EQ(service, "unchanged");
    EXPECT_EQ(out, (StringMap{{"k", "v"}}));
    EXPECT_EQ(RAddress(first.at("responseAddress")).nodeID, 7u);

    StringMap second{{"action", "ask"}};
    ASSERT_TRUE(s.dispatcher.dispatchAndWaitForResponse("Echo", second, service, out, 5000, true));
    EXPECT_EQ(service, "EchoReply");
    EXPECT_EQ(out.at("answer"), "fresh");
    EXPECT_NE(first.at("responseAddress"), second.at("responseAddress"));
    EXPECT_TRUE(dsptest::eventually([&] { return answered.load() == 1; }));
}

// The appliance answers from its own router, over the link.
TEST(DispatchAndWait, AnswerFromARemoteRouterIsTaken)
{
    Rig s(true);
    CMessageRouter other(0);
    other.setNodeID(7);
    ASSERT_TRUE(dsptest::link(s.router, other));
    Responder remote(other);
    // Written on a delivery thread, which must be done with the other router
    // before the test lets it go.
    std::atomic<bool> answered{false};
    s.registrar.registerRecipient(
        [&](const CDispatchedMessage& msg) {
            remote.reply(msg.getValue("responseAddress"), "from afar");
            answered = true;
            return true;
        },
        "Echo", 0, nullptr);
    std::string service;
    StringMap out;
    StringMap request{{"action", "ask"}};
    ASSERT_TRUE(s.dispatcher.dispatchAndWaitForResponse("Echo", request, service, out, 10000, true));
    EXPECT_EQ(service, "EchoReply");
    EXPECT_EQ(out.at("answer"), "from afar");
    EXPECT_TRUE(dsptest::eventually([&] { return answered.load(); }));
}

// ---- a feeder that dies -----------------------------------------------------------

TEST(DispatcherFeeder, DeadFeederIsReportedAndRefusesMessages)
{
    LogCapture log({{BC_MSG_DSP, BL_FATAL}, {BC_MSG_DSP, BL_WARNING}});
    auto router = std::make_unique<CMessageRouter>(0);
    router->setNodeID(7);
    CDispatcher dispatcher(nullptr);
    std::atomic<bool> reported{false};
    CDispatcherFeeder feeder(router.get(), &dispatcher, false);
    feeder.setBrokenHandler([&](const std::string& why) { reported = why.find("router has been shut down") != std::string::npos; });
    feeder.start();
    dispatcher.setPrimaryFeeder(&feeder);
    router->shutdown();
    ASSERT_TRUE(dsptest::eventually([&] { return feeder.isBroken(); }));
    EXPECT_TRUE(reported.load());
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_FATAL, "exception -- prv_read -- router has been shut down"), 1u);
    EXPECT_FALSE(dispatcher.asyncDispatch("S", {{"action", "a"}}, 0, true));
    EXPECT_FALSE(dispatcher.delayedDispatch("S", {{"action", "a"}}, 50, true));
    EXPECT_EQ(dispatcher.startPeriodicDispatch("S", {}, 50), 0);
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_WARNING, "message dispatcher receiver has died -- dropping"), 3u);
}

TEST(DispatcherFeeder, DestructionReleasesQueuedReferences)
{
    const size_t before = pendingMessageReferences();
    {
        Rig s(false);
        ASSERT_TRUE(s.dispatcher.asyncDispatch("S", {}, 100, true));
        ASSERT_TRUE(s.dispatcher.delayedDispatch("S", {}, 100000, true));
        EXPECT_EQ(pendingMessageReferences(), before + 1);
    }
    EXPECT_EQ(pendingMessageReferences(), before);
}

// ---- abort wakes the mailbox read ---------------------------------------------------

namespace {

// Reads the feeder's mailbox without a time limit; once told to stop, only a
// wake-up of the mailbox's condition ends its wait (the slices are long here).
class MailboxProbe : public AThread {
public:
    explicit MailboxProbe(std::shared_ptr<mrs::CMailbox> mailbox) : mailbox_(std::move(mailbox)) {}
    ~MailboxProbe() override { stopAndWait(); }
    void main() override
    {
        mrs::RMailboxMessage m;
        try {
            returned = !mailbox_->read(m, -1);
        } catch (const std::exception&) {
            // the router went first: the wake-up never came
        }
    }
    std::atomic<bool> returned{false};

private:
    std::shared_ptr<mrs::CMailbox> mailbox_;
};

// Slices far longer than any bound below, for the objects made meanwhile.
struct LongSlices {
    LongSlices() { CConditionVariable::setSliceMsForTests(600000); }
    ~LongSlices() { CConditionVariable::setSliceMsForTests(0); }
};

}  // namespace

// A login replaces the feeder: the old one's abort must end its thread's
// mailbox wait at once, not at the end of a slice. The probe waits on the same
// mailbox with its own stop flag already set; it can only leave through that
// wake-up, so its end shows that abort woke the mailbox's readers.
TEST(DispatcherFeeder, AbortWakesTheMailboxReadersAtOnce)
{
    LogCapture log({{BC_MRS_MB, BL_DBG2}});
    std::unique_ptr<Rig> s;
    {
        LongSlices slices;
        s = std::make_unique<Rig>(true);
    }
    MailboxProbe probe(s->feeder->getMailbox());
    probe.start();
    // Both readers are inside their waits once each has logged it.
    ASSERT_TRUE(dsptest::eventually(
        [&] { return log.count(BC_MRS_MB, BL_DBG2, "receive queue is empty having to wait (timeout: -1)") == 1; }));
    ASSERT_TRUE(dsptest::eventually(
        [&] { return log.count(BC_MRS_MB, BL_DBG2, "receive queue is empty having to wait (timeout: 1000)") >= 1; }));
    probe.setStop(true);
    s->feeder->abort();
    EXPECT_TRUE(probe.wait(60000)) << "the probe's wait was not woken";
    EXPECT_TRUE(probe.returned.load());
    EXPECT_TRUE(s->feeder->wait(60000));
    s.reset();
}
