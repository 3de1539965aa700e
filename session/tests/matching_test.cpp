// Recipients, matching and delivery, fed by hand on the test thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"
#include "session/CDispatcher.h"
#include "session/CRecipientRegistrar.h"
#include "session/tests/dispatcher_test_util.h"

using namespace message_dispatcher;
using mrs::RAddress;

namespace {

CDispatchedMessageRef make(CDispatcher* d, const std::string& service, const StringMap& values)
{
    return std::make_shared<const CDispatchedMessage>(d, service, values, RAddress(7, 1500, 0), RAddress(7, 1500, 9),
                                                      true);
}

struct Fixture {
    CDispatcher dispatcher{nullptr};
    DirectCallDelegator direct;
    CRecipientRegistrar registrar{&dispatcher};
    std::vector<std::string> calls;

    Fixture() { dispatcher.setDefaultCallDelegator(&direct, false); }
    ~Fixture() { dispatcher.setDefaultCallDelegator(nullptr, false); }
    RecipientRegistrationPtr add(const std::string& name, const std::string& service, const StringMap& criteria,
                                 int priority, CallDelegator* delegator = nullptr)
    {
        return registrar.registerRecipient(
            [this, name](const CDispatchedMessage&) {
                calls.push_back(name);
                return true;
            },
            service, criteria, priority, delegator);
    }
    std::vector<std::string> feed(const std::string& service, const StringMap& values)
    {
        calls.clear();
        dispatcher.feedMessage(make(&dispatcher, service, values));
        return calls;
    }
};

}  // namespace

TEST(DispatcherMatching, TableOfRecipientsAndMessages)
{
    Fixture f;
    f.add("any", "SupportDesk", {}, 0);
    f.add("getinfo", "SupportDesk", {{"action", "GetInfo"}}, 5);
    f.add("getinfo7", "SupportDesk", {{"action", "GetInfo"}, {"ckey", "7"}}, 10);
    f.add("emptyb", "SupportDesk", {{"b", ""}}, -5);
    f.add("joined", "SupportDesk", {{"a", "x|"}, {"b", ""}}, 1);  // joins to x|||
    f.add("other", "Other", {}, 0);
    f.add("high", "Prio", {}, 10);
    f.add("zero", "Prio", {}, 0);
    f.add("low", "Prio", {}, -5);
    f.add("first", "Same", {{"k", "v"}}, 3);
    f.add("second", "Same", {{"k", "v"}}, 3);

    using V = std::vector<std::string>;
    struct Case {
        std::string service;
        StringMap values;
        V expected;
    } cases[] = {
        {"SupportDesk", {{"action", "GetInfo"}, {"ckey", "7"}, {"b", "1"}}, V{"getinfo7", "getinfo", "any"}},
        {"SupportDesk", {{"action", "GetInfo"}, {"ckey", "8"}}, V{"getinfo", "any", "emptyb"}},
        {"SupportDesk", {{"action", "getinfo"}, {"b", ""}}, V{"any", "emptyb"}},  // case-sensitive
        {"SupportDesk", {{"a", "x"}, {"b", "|"}}, V{"joined", "any"}},          // values joined without escaping
        {"Other", {{"action", "GetInfo"}}, V{"other"}},
        {"Prio", {}, V{"high", "zero", "low"}},
        {"Same", {{"k", "v"}}, V{"second", "first"}},  // equal priority: latest registered first
        {"Same", {{"k", "w"}}, V{}},
        {"Nobody", {{"action", "GetInfo"}}, V{}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.feed(c.service, c.values), c.expected) << c.service << " " << mapToEscapedString(c.values);
}

TEST(DispatcherMatching, QueuedRequests)
{
    Fixture f;
    LogCapture log({{BC_MSG_DSP, BL_WARNING}});
    // Withdrawn before it was ever applied: never entered.
    RecipientRegistrationPtr r = f.add("gone", "S", {}, 0);
    f.dispatcher.queue_unregisterRecipient(r);
    EXPECT_EQ(f.feed("S", {}), std::vector<std::string>{});
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_WARNING, "message dropped while delegating message: S:"), 1u);
    // Unregistering what was never entered does nothing.
    f.dispatcher.queue_unregisterRecipient(r);
    f.dispatcher.processQueuedRequests();

    // Queued twice: entered twice, called twice; one withdrawal stops both.
    RecipientRegistrationPtr twice = f.add("twice", "T", {}, 0);
    f.dispatcher.queue_registerRecipient(twice);
    EXPECT_EQ(f.feed("T", {}), (std::vector<std::string>{"twice", "twice"}));
    f.dispatcher.queue_unregisterRecipient(twice);
    EXPECT_EQ(f.feed("T", {}), std::vector<std::string>{});

    // The registrar withdraws everything it made.
    f.add("a", "U", {}, 0);
    f.add("b", "U", {}, 1);
    EXPECT_EQ(f.feed("U", {}), (std::vector<std::string>{"b", "a"}));
    f.registrar.unregisterAllRecipients();
    EXPECT_EQ(f.registrar.registrationCount(), 0u);
    EXPECT_EQ(f.feed("U", {}), std::vector<std::string>{});
}

// A recipient's criteria often hold the session's gateway key: the
// registration lines show it masked.
TEST(DispatcherMatching, RegistrationLinesMaskSecretCriteria)
{
    Fixture f;
    LogCapture log({{BC_MSG_DSP, BL_DBG2}});
    RecipientRegistrationPtr r = f.add("keyed", "S", {{"gskey", "GS-SECRET-1"}, {"action", "Go"}}, 0);
    f.dispatcher.queue_unregisterRecipient(r);
    f.dispatcher.processQueuedRequests();
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_DBG2, "queing registration request -- s:'S' c:'action=Go;gskey=***'"), 1u)
        << log.text();
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_DBG2, "GS-SECRET-1"), 0u);
    EXPECT_GE(log.count(BC_MSG_DSP, BL_DBG2, "gskey=***"), 3u);
}

// One post per delegator: recipients registered without a delegator and
// with the default delegator itself are served by one delivery, in one
// priority order, on the delegator's thread.
TEST(DispatcherDelegation, OnePostForTheDefaultDelegator)
{
    CDispatcher dispatcher(nullptr);
    ev::RunnableContext main;
    dispatcher.setDefaultCallDelegator(main.callDelegator(), false);
    CRecipientRegistrar registrar(&dispatcher);
    std::vector<std::string> calls;
    auto rec = [&](const std::string& name) {
        return [&calls, name](const CDispatchedMessage&) {
            calls.push_back(name);
            return true;
        };
    };
    registrar.registerRecipient(rec("null-low"), "S", -1, nullptr);
    registrar.registerRecipient(rec("default-high"), "S", 4, main.callDelegator());
    registrar.registerRecipient(rec("null-mid"), "S", 2, nullptr);
    RecipientRegistrationPtr late = registrar.registerRecipient(rec("withdrawn"), "S", 9, nullptr);

    dispatcher.feedMessage(make(&dispatcher, "S", {}));
    EXPECT_TRUE(calls.empty());           // posted, not run
    dispatcher.queue_unregisterRecipient(late);  // withdrawn after posting: not called
    ASSERT_TRUE(dsptest::pumpUntil(main, [&] { return !calls.empty(); }));
    EXPECT_EQ(calls, (std::vector<std::string>{"default-high", "null-mid", "null-low"}));
    main.processEvents(20);
    EXPECT_EQ(calls.size(), 3u);  // one delivery only
    dispatcher.setDefaultCallDelegator(nullptr, false);
}

TEST(DispatcherDelegation, NoDefaultDelegatorAndVanishedDelegators)
{
    LogCapture log({{BC_MSG_DSP, BL_WARNING}, {BC_MSG_DSP, BL_ERROR}});
    CDispatcher dispatcher(nullptr);
    CRecipientRegistrar registrar(&dispatcher);
    registrar.registerRecipient([](const CDispatchedMessage&) { return true; }, "S", 0, nullptr);
    dispatcher.feedMessage(make(&dispatcher, "S", {{"action", "A"}}));
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_WARNING,
                        "no default delegator -- not sending message for default delegator: S:action=A"),
              1u);
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_WARNING, "message dropped while delegating message: S:action=A"), 1u);

    auto gone = std::make_unique<ev::RunnableContext>();
    registrar.registerRecipient([](const CDispatchedMessage&) { return true; }, "V", 0, gone->callDelegator());
    dispatcher.processQueuedRequests();
    gone.reset();
    DirectCallDelegator direct;
    dispatcher.setDefaultCallDelegator(&direct, false);
    dispatcher.feedMessage(make(&dispatcher, "V", {}));
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_ERROR, "invoking on the delegator failed -- dropping message: V:"), 1u);

    // Gone before its registration was even applied.
    auto early = std::make_unique<ev::RunnableContext>();
    registrar.registerRecipient([](const CDispatchedMessage&) { return true; }, "W", 0, early->callDelegator());
    early.reset();
    dispatcher.feedMessage(make(&dispatcher, "W", {}));
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_ERROR, "invoking on the delegator failed -- dropping message: W:"), 1u);
    dispatcher.setDefaultCallDelegator(nullptr, false);
}

// Whatever a recipient throws is logged and the next recipient still runs.
TEST(DispatcherDelegation, ThrowingRecipients)
{
    LogCapture log({{BC_MSG_DSP, BL_ERROR}, {BC_MSG_DSP, BL_DBG1}});
    Fixture f;
    f.registrar.registerRecipient([](const CDispatchedMessage&) -> bool { throw std::runtime_error("broken rec"); },
                                  "S", 10, nullptr);
    f.registrar.registerRecipient([](const CDispatchedMessage&) -> bool { throw 42; }, "S", 5, nullptr);
    f.add("after", "S", {}, 0);
    EXPECT_EQ(f.feed("S", {{"action", "X"}}), std::vector<std::string>{"after"});
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_ERROR,
                        "exception caught while processing message -- broken rec -- S:action=X"),
              1u);
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_ERROR,
                        "exception caught while processing message -- unknown exception -- S:action=X"),
              1u);
    EXPECT_EQ(log.countEvents("proc-dur"), 1u);
}

TEST(DispatcherDelegation, SelfDispatchWithoutPrimaryFeeder)
{
    LogCapture log({{BC_MSG_DSP, BL_WARNING}});
    CDispatcher dispatcher(nullptr);
    EXPECT_FALSE(dispatcher.asyncDispatch("S", {{"data", "hidden"}}, 100, false));
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_WARNING, "no primary feeder -- (1) dropping message: S:***"), 1u);
    EXPECT_FALSE(dispatcher.delayedDispatch("S", {{"a", "1"}}, 100, true));
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_WARNING, "no primary feeder -- dropping delayed message: S:a=1"), 1u);
    EXPECT_EQ(dispatcher.startPeriodicDispatch("S", {{"a", "1"}}, 100), 0);
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_WARNING, "no primary feeder -- dropping periodic dispatch: S:a=1"), 1u);
    EXPECT_FALSE(dispatcher.stopPeriodicDispatch(1));
    StringMap values{{"a", "1"}};
    std::string service = "out";
    StringMap out{{"x", "y"}};
    EXPECT_FALSE(dispatcher.dispatchAndWaitForResponse("S", values, service, out, 100, false));
    EXPECT_EQ(service, "out");
    EXPECT_EQ(log.count(BC_MSG_DSP, BL_WARNING, "no primary feeder -- (2) dropping message: S:***"), 1u);
}
