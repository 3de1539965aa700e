// The throttle of an action, with the monotonic clock moved by the test and
// its timer delivered by passes of a feeder that the test drives.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "conference/actions/Action.h"
#include "conference/actions/ActionAntiSpammer.h"
#include "misc/util/CallDelegator.h"
#include "misc/util/clocks.h"
#include "session/CDispatcher.h"
#include "session/CDispatcherFeeder.h"
#include "session/CRecipientRegistrar.h"
#include "session/tests/dispatcher_test_util.h"

namespace {

using message_dispatcher::CDispatcher;
using message_dispatcher::CDispatcherFeeder;
using Throttle = ActionAntiSpammer<MomentaryActionState>;

// A dispatcher whose recipients run inside the feeder passes of the test
// thread. The throttle's seconds are frozen at base + t at every step, so
// its readings never depend on how fast the machine is; the feeder's clock
// reads base + t too.
class ActionThrottle : public ::testing::Test {
protected:
    ActionThrottle()
    {
        router.setNodeID(7);
        dispatcher.setDefaultCallDelegator(&direct, false);
        feeder = std::make_unique<CDispatcherFeeder>(&router, &dispatcher, false);
        dispatcher.setPrimaryFeeder(feeder.get());
        feeder->setClock([this] { return base + t; });
        base = (clocks::monotonicMs() / 1000 + 2) * 1000;
        pin();
    }
    ~ActionThrottle() override
    {
        dispatcher.setPrimaryFeeder(nullptr);
        feeder.reset();
        dispatcher.setDefaultCallDelegator(nullptr, false);
        clocks::freezeMonotonicSec(-1);
    }

    void pin() { clocks::freezeMonotonicSec(base + t); }
    // Moves both clocks on and lets the feeder deliver what fell due.
    void advance(int64_t ms)
    {
        t += ms;
        pin();
        feeder->runPass(0);
    }
    int64_t nowSec() const { return (base + t) / 1000; }
    void run(MomentaryActionBase& action)
    {
        action.start();
        action.finish(DetailedError());
    }

    mrs::CMessageRouter router{0};
    dsptest::TestCluster cluster{{&router}};
    CDispatcher dispatcher{&cluster};
    DirectCallDelegator direct;
    std::unique_ptr<CDispatcherFeeder> feeder;
    int64_t base = 0;
    int64_t t = 0;
};

TEST_F(ActionThrottle, UnconfiguredItWatchesNothing)
{
    MomentaryActionBase action("sendNudge");
    auto throttle = std::make_unique<Throttle>(&dispatcher, &action);
    EXPECT_EQ(action.availability.childCount(), 3u);
    EXPECT_EQ(throttle->getBusyState().name(), "antiSpamBusyState");
    EXPECT_EQ(throttle->getBusyState().value(), AvailabilityFull);
    EXPECT_EQ(throttle->getTimer().getName(), "antiSpamBusyStateTimer");
    EXPECT_TRUE(throttle->getTimer().isSingleShot());
    run(action);
    EXPECT_TRUE(throttle->getDeadlines().empty());
    EXPECT_FALSE(throttle->getTimer().isRunning());
    EXPECT_EQ(action.availability.value(), AvailabilityFull);
}

TEST_F(ActionThrottle, HoldsTenSecondsAfterARunEnds)
{
    MomentaryActionBase action("sendNudge");
    auto throttle = std::make_unique<Throttle>(&dispatcher, &action);
    throttle->configure(Running, Idle, 10);

    action.start();  // Idle to Running is not the watched transition
    EXPECT_TRUE(throttle->getDeadlines().empty());
    EXPECT_FALSE(throttle->getTimer().isRunning());
    action.finish(DetailedError());
    ASSERT_EQ(throttle->getDeadlines().size(), 1u);
    EXPECT_EQ(throttle->getDeadlines().at(""), nowSec() + 10);
    EXPECT_EQ(throttle->getBusyState().value(), AvailabilityPartial);
    EXPECT_EQ(action.availability.value(), AvailabilityPartial);
    EXPECT_EQ(action.availability.reason(), "");
    EXPECT_TRUE(throttle->getTimer().isRunning());
    const int32_t timerId = throttle->getTimer().getId();

    advance(9999);  // the timer was set for 10000 ms
    EXPECT_EQ(throttle->getBusyState().value(), AvailabilityPartial);
    EXPECT_EQ(throttle->getTimer().getId(), timerId);
    advance(1);
    EXPECT_EQ(throttle->getBusyState().value(), AvailabilityFull);
    EXPECT_TRUE(throttle->getDeadlines().empty());
    EXPECT_FALSE(throttle->getTimer().isRunning());
    EXPECT_EQ(action.availability.value(), AvailabilityFull);
}

TEST_F(ActionThrottle, ASecondRunMovesTheDeadlineAndRestartsTheTimer)
{
    MomentaryActionBase action("sendNudge");
    auto throttle = std::make_unique<Throttle>(&dispatcher, &action);
    throttle->configure(Running, Idle, 10);
    run(action);
    const int64_t first = nowSec() + 10;
    const int32_t firstTimer = throttle->getTimer().getId();
    // Within the same second the deadline and the timer stay as they were.
    advance(500);
    run(action);
    EXPECT_EQ(throttle->getDeadlines().at(""), first);
    EXPECT_EQ(throttle->getTimer().getId(), firstTimer);

    advance(3500);
    run(action);
    EXPECT_EQ(throttle->getDeadlines().at(""), first + 4);
    EXPECT_NE(throttle->getTimer().getId(), firstTimer);  // stopped and started again

    advance(6000);  // the first timer's firing comes and is not delivered
    EXPECT_EQ(throttle->getBusyState().value(), AvailabilityPartial);
    EXPECT_TRUE(throttle->getTimer().isRunning());
    advance(3999);  // the restarted one was set for the remaining 10000 ms
    EXPECT_EQ(throttle->getBusyState().value(), AvailabilityPartial);
    advance(1);
    EXPECT_EQ(throttle->getBusyState().value(), AvailabilityFull);
    EXPECT_FALSE(throttle->getTimer().isRunning());
}

// A watched transition from Idle to Running; a run's end does not count.
TEST_F(ActionThrottle, TheWatchedTransitionIsTheConfiguredOne)
{
    MomentaryActionBase action("answerPromptAction");
    auto throttle = std::make_unique<Throttle>(&dispatcher, &action);
    throttle->configure(Idle, Running, 3);
    action.start();
    EXPECT_EQ(throttle->getDeadlines().at(""), nowSec() + 3);
    EXPECT_EQ(action.availability.value(), AvailabilityPartial);
    action.finish(DetailedError());
    EXPECT_EQ(throttle->getDeadlines().at(""), nowSec() + 3);
    advance(3000);
    EXPECT_EQ(throttle->getBusyState().value(), AvailabilityFull);
}

TEST_F(ActionThrottle, ConfigureWhileHoldingClearsAtOnce)
{
    MomentaryActionBase action("sendNudge");
    auto throttle = std::make_unique<Throttle>(&dispatcher, &action);
    throttle->configure(Running, Idle, 10);
    run(action);
    ASSERT_EQ(throttle->getBusyState().value(), AvailabilityPartial);
    throttle->configure(Running, Idle, 2);
    EXPECT_TRUE(throttle->getDeadlines().empty());
    EXPECT_FALSE(throttle->getTimer().isRunning());
    EXPECT_EQ(throttle->getBusyState().value(), AvailabilityFull);
    EXPECT_EQ(action.availability.value(), AvailabilityFull);
    // The new rule holds: a run holds 2 s, and the old firing brings nothing.
    run(action);
    advance(2000);
    EXPECT_EQ(throttle->getBusyState().value(), AvailabilityFull);
    run(action);
    advance(10000);
    EXPECT_EQ(throttle->getBusyState().value(), AvailabilityFull);
}

// The owner destroys the throttle first: its input leaves the availability,
// which recomputes, and its pending firing reaches nobody.
TEST_F(ActionThrottle, DestroyedBeforeItsAction)
{
    auto action = std::make_unique<MomentaryActionBase>("sendNudge");
    auto throttle = std::make_unique<Throttle>(&dispatcher, action.get());
    throttle->configure(Running, Idle, 10);
    run(*action);
    ASSERT_EQ(action->availability.value(), AvailabilityPartial);
    throttle.reset();
    EXPECT_EQ(action->availability.childCount(), 2u);
    EXPECT_EQ(action->availability.value(), AvailabilityFull);
    EXPECT_EQ(action->state.valueSignal.connection_count(), 1u);
    run(*action);  // nobody listens for the transition any more
    EXPECT_EQ(action->availability.value(), AvailabilityFull);
    action.reset();
    advance(10000);
}

// A hold longer than the dispatcher's 32-bit delay is set in parts instead
// of firing at once, again and again.
TEST_F(ActionThrottle, AVeryLongHoldDoesNotSpin)
{
    MomentaryActionBase action("sendNudge");
    auto throttle = std::make_unique<Throttle>(&dispatcher, &action);
    throttle->configure(Running, Idle, 30 * 24 * 3600);
    run(action);
    const int32_t timerId = throttle->getTimer().getId();
    advance(1);
    advance(3600 * 1000);
    EXPECT_EQ(throttle->getTimer().getId(), timerId);
    EXPECT_EQ(throttle->getBusyState().value(), AvailabilityPartial);
    advance(2147483647 - 3600 * 1000 - 1);  // the first part ends; set again for the rest
    EXPECT_NE(throttle->getTimer().getId(), timerId);
    EXPECT_TRUE(throttle->getTimer().isRunning());
    EXPECT_EQ(throttle->getBusyState().value(), AvailabilityPartial);
}

} // namespace
