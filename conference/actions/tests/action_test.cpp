// Momentary actions: their run, the order of what they announce, the text
// table and the combined availability.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "conference/actions/Action.h"
#include "misc/util/tests/log_capture.h"

namespace {

using V = std::vector<std::string>;

// An action whose two built-in inputs the test may read.
class TestAction : public MomentaryActionBase {
public:
    using MomentaryActionBase::MomentaryActionBase;
    // These widen access to two protected members and return references, so a test can change an
    // input directly as well as read it.
    StateSimple<Availability>& defaults() { return defaultAvailability; }
    StateSimple<Availability>& busy() { return busyAvailability; }
};

// Records, in order, what an action announces. It connects to the state's
// value signal after the action did, as a throttle does.
struct Recorder : sigslot::has_slots<Recorder> {
    // The constructor of ActionBase has already connected onStateValue by the time a Recorder
    // attaches. That fixes the order "changed" before "later" in the expected lists.
    explicit Recorder(TestAction& a)
        : action(a)
    {
        a.changed.connect(this, &Recorder::onChanged);
        a.state.valueSignal.connect(this, &Recorder::onStateValue);
        a.state.changeSignal.connect(this, &Recorder::onStateChange);
        a.failed.connect(this, &Recorder::onFailed);
        a.succeeded.connect(this, &Recorder::onSucceeded);
        a.availability.valueSignal.connect(this, &Recorder::onAvailability);
    }
    // Recorders here are declared after their action and so are destroyed before it; disconnecting
    // first keeps the action's signals from calling a receiver that is gone.
    ~Recorder() override { disconnect_all(); }

    void onChanged(ActionBase<MomentaryActionState>* a)
    {
        EXPECT_EQ(a, &action);
        // The last outcome is in place before anyone hears of the change.
        events.push_back("changed " + std::string(action.lastSuccess() ? "ok" : "failed:" + action.lastMessage()));
    }
    void onStateValue(MomentaryActionState v) { events.push_back("later " + std::to_string(v)); }
    void onStateChange(StateBase<MomentaryActionState>::Change c)
    {
        // Written as old and new number: a start reads "0->1", a finish "1->0".
        events.push_back("stateChange " + std::to_string(c.oldValue) + "->" + std::to_string(c.newValue));
    }
    void onFailed(ActionBase<MomentaryActionState>* a, const DetailedError& e)
    {
        EXPECT_EQ(a, &action);
        events.push_back("failed " + e.message + "|" + e.details);
    }
    void onSucceeded(MomentaryActionBase* a)
    {
        EXPECT_EQ(a, &action);
        events.push_back("succeeded");
    }
    // The number is the enum value: 3 is AvailabilityFull and 2 is AvailabilityPartial, so a
    // normal start ends with "availability 2" and its finish with "availability 3".
    void onAvailability(Availability v) { events.push_back("availability " + std::to_string(v)); }

    TestAction& action;
    V events;
};

enum class Op { Start, FinishOk, FinishFailed, FinishFailedWithDetails };

// One row of the table: the state before, one operation, and what must follow from it. An empty
// event list together with a null logLine states that the operation is ignored.
struct LifecycleCase {
    const char* name;
    bool running;  // the state before the event
    Op op;
    V events;
    MomentaryActionState after;
    const char* logLine;  // nullptr: none
    bool lastSuccess;
    std::string lastMessage;
    std::string lastDetails;
};

// GoogleTest finds this overload by argument type and prints the row's name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const LifecycleCase& c, std::ostream* os) { *os << c.name; }

class MomentaryActionLifecycle : public ::testing::TestWithParam<LifecycleCase> {};

// Brings the action into the row's starting state, attaches the recorder, performs the one
// operation and compares events, state, log and stored outcome. Events are compared as a whole
// list, so an extra or misplaced announcement fails as surely as an absent one.
TEST_P(MomentaryActionLifecycle, EffectsInOrder)
{
    const LifecycleCase& c = GetParam();
    LogCapture log({{BC_CORE, BL_ERROR}});
    TestAction action("sendChatAction");
    if (c.running) {
        // A failed run first, so that the outcome it leaves is seen to be reset.
        action.start();
        action.finish(DetailedError("earlier"));
        action.start();
    }
    // A running row has already logged its earlier failure, so the log is measured from here and
    // not from zero.
    const size_t logged = log.lines().size();
    // Attached after the preparation, so the recorded events belong to the tested operation alone.
    Recorder r(action);
    switch (c.op) {
    case Op::Start:
        action.start();
        break;
    case Op::FinishOk:
        action.finish(DetailedError());
        break;
    case Op::FinishFailed:
        action.finish(DetailedError("failed"));
        break;
    case Op::FinishFailedWithDetails: {
        // The constructors take just the message, so details are filled in afterwards; finish()
        // then logs both, joined by " --- ".
        DetailedError e("failed");
        e.details = "no route";
        action.finish(e);
        break;
    }
    }
    EXPECT_EQ(r.events, c.events);
    EXPECT_EQ(action.state.value(), c.after);
    const auto lines = log.lines();
    if (c.logLine) {
        // An assertion that ends the test, because back() on an empty list would be undefined.
        ASSERT_EQ(lines.size(), logged + 1);
        EXPECT_EQ(lines.back().text, c.logLine);
    } else {
        EXPECT_EQ(lines.size(), logged);
    }
    EXPECT_EQ(action.lastSuccess(), c.lastSuccess);
    EXPECT_EQ(action.lastMessage(), c.lastMessage);
    EXPECT_EQ(action.lastDetails(), c.lastDetails);
}

// In IdleStart, setState(Running) yields "changed ok", "later 1" and "stateChange 0->1", and then
// setBusy(true) lowers the availability from 3 to 2. A failed finish puts "failed" between the
// state events and the availability, where a good one has "succeeded". RunningStart and IdleFinish
// expect no events, since start() and finish() return early there. The names double as GoogleTest
// case names, so they must stay unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, MomentaryActionLifecycle,
    ::testing::Values(
        LifecycleCase{"IdleStart", false, Op::Start,
                      V{"changed ok", "later 1", "stateChange 0->1", "availability 2"}, Running, nullptr, true, "",
                      ""},
        LifecycleCase{"RunningStart", true, Op::Start, V{}, Running, nullptr, true, "", ""},
        LifecycleCase{"RunningFinishOk", true, Op::FinishOk,
                      V{"changed ok", "later 0", "stateChange 1->0", "succeeded", "availability 3"}, Idle, nullptr,
                      true, "", ""},
        LifecycleCase{"RunningFinishFailed", true, Op::FinishFailed,
                      V{"changed failed:failed", "later 0", "stateChange 1->0", "failed failed|", "availability 3"},
                      Idle, "momentary action failed [sendChatAction] -- failed\n", false, "failed", ""},
        LifecycleCase{"RunningFinishFailedWithDetails", true, Op::FinishFailedWithDetails,
                      V{"changed failed:failed", "later 0", "stateChange 1->0", "failed failed|no route",
                        "availability 3"},
                      Idle, "momentary action failed [sendChatAction] -- failed --- no route\n", false, "failed",
                      "no route"},
        LifecycleCase{"IdleFinish", false, Op::FinishFailed, V{}, Idle, nullptr, true, "", ""}),
    [](const ::testing::TestParamInfo<LifecycleCase>& info) { return std::string(info.param.name); });

TEST(MomentaryAction, ANewActionAndItsNames)
{
    TestAction action("offerFilesAction");
    EXPECT_EQ(action.state.value(), Idle);
    EXPECT_EQ(action.availability.value(), AvailabilityFull);
    EXPECT_EQ(action.availability.reason(), "");
    EXPECT_EQ(action.getAvailability(), AvailabilityFull);
    // The two inputs are the default and the busy one, both added by the constructor.
    EXPECT_EQ(action.availability.childCount(), 2u);
    // Keys 0 and 1 are Idle and Running. Nothing is stored yet, so the lookups run through the
    // state and AnyState and end at the shared empty text, also for roles without a name.
    for (int32_t key : {0, 1, AnyState})
        for (int32_t role : {0, 1, 2, 3, 7})
            EXPECT_EQ(action.findText(key, role), "");
    // perform() hands over to doPerform(), whose base version does nothing and returns false.
    EXPECT_FALSE(action.perform({"x"}));
    // Reset would restore the hidden default of both inputs.
    EXPECT_EQ(action.defaults().initialValue(), AvailabilityNone);
    EXPECT_EQ(action.busy().initialValue(), AvailabilityNone);

    EXPECT_EQ(action.state.name(), "offerFilesAction:state");
    EXPECT_EQ(action.availability.name(), "offerFilesAction:availability");
    // Attached before the rename to show that new names reach the four states without any of the
    // recorded signals.
    Recorder r(action);
    action.setName("rejectFileOffer");
    EXPECT_EQ(action.getName(), "rejectFileOffer");
    EXPECT_EQ(action.state.name(), "rejectFileOffer:state");
    EXPECT_EQ(action.availability.name(), "rejectFileOffer:availability");
    EXPECT_EQ(action.defaults().name(), "rejectFileOffer:defaultAvailability");
    EXPECT_EQ(action.busy().name(), "rejectFileOffer:busyAvailability");
    EXPECT_EQ(r.events, V{});
}

TEST(MomentaryAction, AStartAfterAFailedRunResetsTheOutcome)
{
    TestAction action("sendChatAction");
    EXPECT_TRUE(action.lastSuccess());
    // finish() returns on Idle before it stores anything, so the outcome stays the initial
    // success.
    action.finish(DetailedError("never ran"));  // idle: kept as it was
    EXPECT_TRUE(action.lastSuccess());
    EXPECT_EQ(action.lastMessage(), "");
    action.start();
    DetailedError e("boom");
    e.details = "more";
    action.finish(e);
    EXPECT_FALSE(action.lastSuccess());
    EXPECT_EQ(action.lastDetails(), "more");
    // Attached after the failed run, so the first event recorded is the one from the next start.
    Recorder r(action);
    action.start();
    // Recorded inside the emission. Had start() reset the outcome after setting the state, this
    // would read "changed failed:boom" although the checks below would still pass.
    EXPECT_EQ(r.events.front(), "changed ok");
    EXPECT_TRUE(action.lastSuccess());
    EXPECT_EQ(action.lastMessage(), "");
    EXPECT_EQ(action.lastDetails(), "");
}

TEST(MomentaryAction, ErrorsFromTexts)
{
    EXPECT_TRUE(DetailedError().success);
    EXPECT_TRUE(DetailedError("").success);
    // The constructor checks for null before it looks at the first character, and stores an empty
    // message.
    EXPECT_TRUE(DetailedError(static_cast<const char*>(nullptr)).success);
    EXPECT_TRUE(DetailedError(std::string()).success);
    // A non-empty text alone makes the outcome a failure.
    const DetailedError e(std::string("disk full"));
    EXPECT_FALSE(e.success);
    EXPECT_EQ(e.message, "disk full");
    EXPECT_EQ(e.details, "");
}

// A receiver that throws stops the operation at that emission.
TEST(MomentaryAction, AThrowingReceiverReachesTheCaller)
{
    TestAction action("a");
    // changed is emitted from within setState, so the exception travels through the state's value
    // signal and out of start().
    auto slot = action.changed.connect_slot_object(
        [](ActionBase<MomentaryActionState>*) { throw std::runtime_error("receiver"); },
        sigslot::defaultConnectionType);
    EXPECT_THROW(action.start(), std::runtime_error);
    // The value was stored before the signal went out, so the state has already moved on although
    // start() did not complete.
    EXPECT_EQ(action.state.value(), Running);
    EXPECT_EQ(action.busy().value(), AvailabilityFull);  // setBusy did not run
}

// ---- texts ---------------------------------------------------------------------------

struct ChangedCounter : sigslot::has_slots<ChangedCounter> {
    explicit ChangedCounter(ActionBase<MomentaryActionState>& a) { a.changed.connect(this, &ChangedCounter::on); }
    void on(ActionBase<MomentaryActionState>*) { ++count; }
    int count = 0;
};

TEST(ActionTexts, SetTextsNotifiesOnceAndOnlyForRealChanges)
{
    TestAction action("sendChatAction");
    ChangedCounter changed(action);
    action.setTexts({{Caption, "Send"}, {Description, "Send Chat"}});
    // Two new texts give one emission, because setTexts stores them with notify off and emits once
    // after its loop.
    EXPECT_EQ(changed.count, 1);
    EXPECT_EQ(action.findText(AnyState, Caption), "Send");
    // Both texts equal the stored ones, so nothing differs and the count stays.
    action.setTexts({{Caption, "Send"}, {Description, "Send Chat"}});
    EXPECT_EQ(changed.count, 1);
    // Role 3 is stored but never notifies, not even beside an equal text.
    action.setTexts({{Caption, "Send"}, {3, "tooltip"}});
    EXPECT_EQ(changed.count, 1);
    EXPECT_EQ(action.findText(AnyState, 3), "tooltip");
    // Any other role is stored like the named ones.
    action.setTexts(AnyState, {{5, "five"}});
    EXPECT_EQ(changed.count, 2);

    // setText reports a difference and notifies only when asked.
    EXPECT_FALSE(action.setText(AnyState, Caption, "Send", true));
    // "Go" differs from "Send" and is stored, but without notify the count stays at 2. The next
    // call differs from "Go" in turn and raises it to 3.
    EXPECT_TRUE(action.setText(AnyState, Caption, "Go", false));
    EXPECT_EQ(changed.count, 2);
    EXPECT_TRUE(action.setText(AnyState, Caption, "Send", true));
    EXPECT_EQ(changed.count, 3);
}

TEST(ActionTexts, AStateFallsBackToAnyStateAndItsOwnTextWins)
{
    TestAction action("sendChatAction");
    ChangedCounter changed(action);
    action.setTexts({{Caption, "Send"}, {Description, "Send Chat"}});
    // Running has no texts of its own yet, so the lookup ends at AnyState.
    EXPECT_EQ(action.findText(Running, Caption), "Send");
    EXPECT_EQ(action.findText(Idle, Description), "Send Chat");
    // The comparison includes the fallback: the same text under Running is
    // no change, although it is stored there now.
    EXPECT_FALSE(action.setText(Running, Caption, "Send", true));
    action.setTexts(Running, {{Caption, "Sending"}});
    // The first setTexts made one emission and "Sending" over "Send" the second; the setText
    // between them found no difference.
    EXPECT_EQ(changed.count, 2);
    EXPECT_EQ(action.findText(Running, Caption), "Sending");
    // Running now has its own table, but only with a Caption, so its Description still comes from
    // AnyState.
    EXPECT_EQ(action.findText(Running, Description), "Send Chat");
    EXPECT_EQ(action.findText(Idle, Caption), "Send");
}

// ---- availability --------------------------------------------------------------------

TEST(ActionAvailability, TheLowerInputWins)
{
    TestAction action("pushURL");
    action.start();
    // The default input is at AvailabilityFull and the busy one at AvailabilityPartial; the lower
    // one supplies both value and reason.
    EXPECT_EQ(action.availability.value(), AvailabilityPartial);
    EXPECT_EQ(action.availability.reason(), "The action is busy.");
    action.finish(DetailedError());
    EXPECT_EQ(action.availability.value(), AvailabilityFull);
    EXPECT_EQ(action.availability.reason(), "");

    action.setAvailability(AvailabilityNone, "");
    EXPECT_EQ(action.getAvailability(), AvailabilityNone);
    EXPECT_EQ(action.availability.value(), AvailabilityNone);
    // The busy input drops to AvailabilityPartial, but AvailabilityNone is lower still. The reason
    // stays empty because it comes from the input that decides the value, not from the busy one.
    action.start();
    EXPECT_EQ(action.availability.value(), AvailabilityNone);
    EXPECT_EQ(action.availability.reason(), "");
    action.finish(DetailedError());

    // Running with the default at eEnabled but a disabled input added.
    action.setAvailability(AvailabilityFull, "");
    // Declared after the action, so it is destroyed while the availability it was added to still
    // exists.
    StateSimple<bool> online(false, "hasOnlineMember");
    online.setReason("Nobody is online.");
    // While the flag is false this input counts as AvailabilityDisabled.
    action.availability.addBoolChild(&online, false, AvailabilityDisabled);
    action.start();
    EXPECT_EQ(action.availability.value(), AvailabilityDisabled);
    EXPECT_EQ(action.availability.reason(), "Nobody is online.");
    // A true flag no longer holds the value down, so the busy input is the lowest again and its
    // reason returns.
    online.setValue(true);
    EXPECT_EQ(action.availability.value(), AvailabilityPartial);
    EXPECT_EQ(action.availability.reason(), "The action is busy.");
    action.finish(DetailedError());
}

TEST(ActionAvailability, SetAvailabilityAnnouncesValueThenReason)
{
    TestAction action("sendChatAction");
    std::vector<std::string> seen;
    auto slot = action.defaults().changeSignal.connect_slot_object(
        [&](StateBase<Availability>::Change c) {
            seen.push_back(std::to_string(c.oldValue) + "->" + std::to_string(c.newValue) + " '" + c.newReason + "'");
        },
        sigslot::defaultConnectionType);
    action.setAvailability(AvailabilityDisabled, "No representative can chat.");
    // setAvailability sets the value and then the reason, so listeners hear twice: first 3 to 1
    // with the reason still empty, then 1 to 1 with the new text.
    EXPECT_EQ(seen, (V{"3->1 ''", "1->1 'No representative can chat.'"}));
    EXPECT_EQ(action.availability.value(), AvailabilityDisabled);
    EXPECT_EQ(action.availability.reason(), "No representative can chat.");
    // The same value and reason again announce nothing, so the count stays at 2.
    action.setAvailability(AvailabilityDisabled, "No representative can chat.");
    EXPECT_EQ(seen.size(), 2u);
}

TEST(ActionAvailability, InputsAddedRemovedAndDestroyed)
{
    TestAction action("offerFilesAction");
    StateSimple<Availability> hidden(AvailabilityNone, "recipientCanAcceptFiles");
    // On the heap, so that it can be destroyed below while it is still an input.
    auto* disabled = new StateSimple<Availability>(AvailabilityDisabled, "hasOnlineMember");
    StateSimple<Availability> stranger(AvailabilityNone, "stranger");
    action.availability.addChild(&hidden, false);
    action.availability.addChild(disabled, false);
    // The lowest of four inputs: the two built-in ones at AvailabilityFull, one disabled and one
    // at AvailabilityNone.
    EXPECT_EQ(action.availability.value(), AvailabilityNone);

    action.availability.removeChild(&hidden);
    EXPECT_EQ(action.availability.value(), AvailabilityDisabled);
    action.availability.removeChild(&stranger);  // no input: nothing changes
    EXPECT_EQ(action.availability.value(), AvailabilityDisabled);
    // Default, busy and the disabled one remain; removing the stranger took none of them out.
    EXPECT_EQ(action.availability.childCount(), 3u);
    // A state that is destroyed leaves the composite by itself, which brings the count back to 2
    // and the value back to AvailabilityFull.
    delete disabled;
    EXPECT_EQ(action.availability.value(), AvailabilityFull);
    EXPECT_EQ(action.availability.childCount(), 2u);
}

TEST(ActionStates, PrintNamesTheirTypes)
{
    LogCapture log({{BC_TEST, BL_DBG1}});
    TestAction action("answerPromptAction");
    action.start();
    action.state.print("", "");
    // The first argument is printed before the line and the second ahead of its line break, as the
    // second expected text shows. The 2 in it is AvailabilityPartial, since the action is running.
    action.busy().print(">", "!");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "[state-simple   ] \"answerPromptAction:state\" = (MomentaryActionState)1 \n");
    EXPECT_EQ(lines[1].text, ">[state-simple   ] \"answerPromptAction:busyAvailability\" = (Availability)2 !\n");
}

// The busy input's ranges: a bordering one is stored, an overlapping or
// reversed one refused with its warning, and a range away from the value
// changes no reason until the value enters it.
TEST(ActionStates, BusyInputReasonRanges)
{
    LogCapture log({{BC_NONE, BL_WARNING}});
    TestAction action("sendNudge");
    StateSimple<Availability>& busy = action.busy();
    // Reversed: the lower bound 2 lies above the upper bound 1.
    busy.setReason(AvailabilityPartial, AvailabilityDisabled, "x");
    // The range 1 to 2 overlaps the one at 2 that the constructor set for the busy text.
    busy.setReason(AvailabilityDisabled, AvailabilityPartial, "x");
    EXPECT_EQ(log.count(BC_NONE, BL_WARNING, "ignoring setReason because [2] > [1]  [sendNudge:busyAvailability]"),
              1u);
    EXPECT_EQ(log.count(BC_NONE, BL_WARNING,
                        "ignoring setReason because max [2] already exists in some range [sendNudge:busyAvailability]"),
              1u);
    std::vector<std::string> reasons;
    auto slot = busy.changeSignal.connect_slot_object(
        [&](StateBase<Availability>::Change c) { reasons.push_back(c.newReason); }, sigslot::defaultConnectionType);
    // This range ends at 1, next to the busy one at 2, and is accepted. The value is at
    // AvailabilityFull, outside the range, so no change is announced.
    busy.setReason(AvailabilityNone, AvailabilityDisabled, "Held back.");
    EXPECT_EQ(reasons, V{});
    // The current value 3 lies inside this range, so its reason takes effect at once.
    busy.setReason(AvailabilityFull, Availability(4), "Free.");
    EXPECT_EQ(reasons, V{"Free."});
    EXPECT_EQ(action.availability.reason(), ";Free.");  // joined to the first input's empty reason
    action.start();
    EXPECT_EQ(action.availability.reason(), "The action is busy.");
    // The value enters the range stored earlier, and only now does its text appear.
    busy.setValue(AvailabilityDisabled);
    EXPECT_EQ(busy.reason(), "Held back.");
    // The two refused ranges account for both warnings; the accepted ones logged nothing.
    EXPECT_EQ(log.lines().size(), 2u);
}

// The shapes the controllers build on.
struct Controller;

// Controller needs no definition at this point because MomentaryAction holds just a pointer to it.
class ChatAction : public MomentaryAction<Controller, SendChatActionBase> {
public:
    ChatAction()
        : MomentaryAction("sendChatAction")
    {
    }
    void sendChat(const std::string& text) override
    {
        // The whole run happens within this one call, so the action is idle again on return. An
        // empty text serves as the failing case.
        start();
        sent.push_back(text);
        finish(text.empty() ? DetailedError("failed") : DetailedError());
    }
    void notifyTyping() override {}
    // Overriding this hook is enough to make perform() useful: it passes the arguments on and
    // returns this result.
    bool doPerform(const std::vector<std::string>& arguments) override
    {
        performed = arguments;
        return true;
    }
    V sent;
    V performed;
};

struct Controller {
    // The member action is fully constructed before this body runs, so the pointer can be stored
    // safely in it.
    Controller() { action.controller = this; }
    ChatAction action;
};

TEST(MomentaryAction, ControllersOwnTheirActions)
{
    LogCapture log({{BC_CORE, BL_ERROR}});
    auto c = std::make_unique<Controller>();
    EXPECT_EQ(c->action.controller, c.get());
    c->action.sendChat("hello");
    c->action.sendChat("");
    EXPECT_EQ(c->action.sent, (V{"hello", ""}));
    // Of the two messages only the empty one ends in a failure and is logged.
    EXPECT_EQ(log.count(BC_CORE, BL_ERROR, "momentary action failed [sendChatAction] -- failed"), 1u);
    EXPECT_TRUE(c->action.perform({"a", "b"}));
    EXPECT_EQ(c->action.performed, (V{"a", "b"}));
    MomentaryAction<Controller, MomentaryActionBase> plain("pushURL");
    // The constructor leaves the pointer null until a controller stores itself.
    EXPECT_EQ(plain.controller, nullptr);
}

// Destroying an action while a receiver of its availability still listens:
// its two inputs leave first, each announcing the recompute.
TEST(MomentaryAction, DestructionDropsTheInputsFirst)
{
    auto action = std::make_unique<TestAction>("a");
    action->start();
    std::vector<Availability> seen;
    auto slot = action->availability.valueSignal.connect_slot_object([&](Availability v) { seen.push_back(v); },
                                                                      sigslot::defaultConnectionType);
    action.reset();
    // The running action starts out at AvailabilityPartial. Members are destroyed in reverse order
    // of declaration: the busy input leaves first, so the default one alone gives
    // AvailabilityFull; then that leaves too, and the composite without inputs falls to
    // AvailabilityNone. Declaring availability after its inputs would break this sequence.
    EXPECT_EQ(seen, (std::vector<Availability>{AvailabilityFull, AvailabilityNone}));
}

} // namespace
