/*
 * Checks how states announce changes, attach reasons to values, and combine or adapt the values of
 * other states. An Observer connects to the two signals of a state and logs what arrives, so a
 * test can compare both payloads and order. The composite tests attach inputs, then change, remove
 * or destroy them and expect the combined value and reason to follow at once. Warnings and printed
 * lines are read back through a LogCapture set up before the calls that write them.
 */
#include "misc/util/State.h"

#include "misc/util/tests/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Records what a state announces.
template <class T>
struct Observer : sigslot::has_slots<Observer<T>> {
    // The tests declare the observer after the state it watches, so it is destroyed first and its
    // has_slots base disconnects while the signals still exist.
    explicit Observer(StateBase<T>& s)
    {
        s.valueSignal.connect(this, &Observer::onValue);
        s.changeSignal.connect(this, &Observer::onChange);
    }
    void onValue(T v) { events.push_back("value"), values.push_back(v); }
    void onChange(typename StateBase<T>::Change c)
    {
        events.push_back("change");
        changes.push_back(c);
    }
    // Both slots append here, which keeps the order across the two signals. The other two vectors
    // hold payloads only, so an index into them does not match one into events.
    std::vector<std::string> events;
    std::vector<T> values;
    std::vector<typename StateBase<T>::Change> changes;
};

TEST(StateSimple, AnnouncesOnlyRealChanges)
{
    StateSimple<int> s(1, "s");
    EXPECT_FALSE(s.isObserved());
    Observer<int> o(s);
    EXPECT_TRUE(s.isObserved());

    // The state already holds 1, so neither signal may fire.
    s.setValue(1);
    EXPECT_TRUE(o.events.empty());

    s.setValue(2);
    ASSERT_EQ(o.events, (std::vector<std::string>{"value", "change"}));
    EXPECT_EQ(o.changes[0].oldValue, 1);
    EXPECT_EQ(o.changes[0].newValue, 2);
    EXPECT_TRUE(o.changes[0].valueChanged);
    EXPECT_FALSE(o.changes[0].reasonChanged);

    o.events.clear();
    // A new reason raises the change signal without the value signal, and repeating the same text
    // raises nothing, which leaves one event for two calls.
    s.setReason("why");
    s.setReason("why");
    ASSERT_EQ(o.events, (std::vector<std::string>{"change"}));
    // Index 1, because only events was cleared; changes[0] still describes the step from 1 to 2.
    EXPECT_FALSE(o.changes[1].valueChanged);
    EXPECT_EQ(o.changes[1].newReason, "why");

    // Goes back to the 1 given to the constructor and drops the reason as well.
    s.reset();
    EXPECT_EQ(s.value(), 1);
    EXPECT_EQ(s.reason(), "");
}

TEST(StateSimple, ReasonRangesAndRefusals)
{
    LogCapture capture({{BC_NONE, BL_WARNING}});
    StateSimple<int> s(3, "ranged");
    Observer<int> o(s);
    // The current value 3 lies within 2..4, so the reason applies at once and is announced.
    s.setReason(2, 4, "middle");
    EXPECT_EQ(s.reason(), "middle");
    EXPECT_EQ(o.events, (std::vector<std::string>{"change"}));
    // The range 7..7 does not cover 3, so this text shows up only when the value becomes 7. At 9
    // no range matches and the reason is empty again.
    s.setReason(7, 7, "seven");
    s.setValue(7);
    EXPECT_EQ(s.reason(), "seven");
    s.setValue(9);
    EXPECT_EQ(s.reason(), "");

    struct Refusal {
        int start, end;
        const char* text;
    };
    // The state holds the ranges 2..4 and 7..7 here, and each row fails a different check: 5 > 2
    // is reversed, 3 starts inside 2..4, 2 ends inside it, and 1..8 has both ends free but
    // encloses ranges already there.
    const Refusal refusals[] = {
        {5, 2, "ignoring setReason because [5] > [2]  [ranged]"},
        {3, 5, "ignoring setReason because min [3] already exists in some range [ranged]"},
        {0, 2, "ignoring setReason because max [2] already exists in some range [ranged]"},
        {1, 8, "ignoring setReason because the range [1, 8] stratles another range [ranged]"},
    };
    for (const Refusal& r : refusals) {
        s.setReason(r.start, r.end, "x");
        EXPECT_EQ(capture.count(BC_NONE, BL_WARNING, r.text), 1u) << r.text;
    }
    // 1 lies in the refused ranges 0..2 and 1..8, so the reason would read "x" had either been
    // stored.
    s.setValue(1);
    EXPECT_EQ(s.reason(), "");
}

struct CombineCase {
    CombineOp op;
    // Kept in the order of adding, which decides the order of joined reasons.
    std::vector<std::pair<Availability, std::string>> children;
    Availability value;
    std::string reason;
};

class Composite : public ::testing::TestWithParam<CombineCase> {};

TEST_P(Composite, CombinesChildren)
{
    const CombineCase& c = GetParam();
    // AvailabilityDisabled is the result when there are no inputs, as the last case, with an empty
    // list, expects A(1).
    AvailabilityStateComposite composite(c.op, AvailabilityDisabled, "composite");
    for (const auto& [v, r] : c.children) {
        auto* child = new StateSimple<Availability>(v, "child");
        if (!r.empty())
            child->setReason(r);
        // Passing true hands the child to the composite, which is why nothing here deletes it.
        composite.addChild(child, true);
    }
    // Starts as false so that the check below proves value() has set it.
    bool valid = false;
    EXPECT_EQ(composite.value(&valid), c.value);
    EXPECT_TRUE(valid);
    EXPECT_EQ(composite.reason(), c.reason);
}

using A = Availability;
// Min and Max join the reasons of the children that tie for the result, so 3, 1, 1 gives "b;c"
// without "a". Under And a child at 0 decides both value and reason, and Or takes the nonzero
// child among zeros. CombineOp(9) yields the first child's value and reason.
INSTANTIATE_TEST_SUITE_P(
    Ops, Composite,
    ::testing::Values(
        CombineCase{CombineMin, {{A(3), "a"}, {A(1), "b"}}, A(1), "b"},
        CombineCase{CombineMin, {{A(3), "a"}, {A(1), "b"}, {A(1), "c"}}, A(1), "b;c"},
        CombineCase{CombineMin, {{A(3), "a"}, {A(1), "b"}, {A(1), "c"}, {A(1), ""}}, A(1), "b;c"},
        CombineCase{CombineMax, {{A(1), "a"}, {A(3), "b"}, {A(3), "c"}}, A(3), "b;c"},
        CombineCase{CombineAnd, {{A(3), "x"}, {A(3), "y"}}, A(3), "x;y"},
        CombineCase{CombineAnd, {{A(3), "x"}, {A(3), "y"}, {A(0), "z"}}, A(0), "z"},
        CombineCase{CombineAnd, {{A(3), "x"}, {A(3), "y"}, {A(0), "z"}, {A(2), "w"}}, A(0), "z"},
        CombineCase{CombineOr, {{A(0), "x"}, {A(2), "y"}, {A(0), "z"}}, A(2), "y"},
        // The sum is the sum.
        CombineCase{CombineSum, {{A(2), "one"}}, A(2), "one"},
        CombineCase{CombineSum, {{A(1), "a"}, {A(2), "b"}}, A(3), "a;b"},
        CombineCase{CombineSum, {{A(2), ""}, {A(3), "b"}, {A(1), ""}}, A(6), ";b"},
        CombineCase{CombineOp(9), {{A(2), "a"}, {A(3), "b"}}, A(2), "a"},
        CombineCase{CombineMin, {}, A(1), ""}));

TEST(Composite, FollowsChildrenAndTheirDestruction)
{
    AvailabilityStateComposite composite(CombineSum, AvailabilityNone, "sum");
    Observer<Availability> o(composite);
    // On the heap and added with false, so the test can destroy each input while the composite
    // lives on.
    auto* a = new StateSimple<Availability>(AvailabilityPartial, "a");
    auto* b = new StateSimple<Availability>(AvailabilityDisabled, "b");
    composite.addChild(a, false);
    composite.addChild(b, false);
    EXPECT_EQ(composite.value(), Availability(3));
    b->setValue(AvailabilityFull);
    EXPECT_EQ(composite.value(), Availability(5));
    // Destroying an input takes its entry out and recomputes: 5 - 2 leaves 3, which is
    // AvailabilityFull.
    delete a;
    EXPECT_EQ(composite.value(), AvailabilityFull);
    EXPECT_EQ(composite.childCount(), 1u);
    delete b;
    EXPECT_EQ(composite.value(), AvailabilityNone);
    EXPECT_EQ(composite.reason(), "");
    // One value per step: 2 with a alone, 3 with both, 5 after b rises to 3, 3 without a, then the
    // constructor's default.
    EXPECT_EQ(o.values, (std::vector<Availability>{Availability(2), Availability(3), Availability(5),
                                                   AvailabilityFull, AvailabilityNone}));
}

TEST(Composite, RemoveChildTakesOutOneEntryAndNeverDeletes)
{
    AvailabilityStateComposite composite(CombineMin, AvailabilityNone, "min");
    Observer<Availability> o(composite);
    // Both inputs are stack objects, so a removeChild that deleted its argument would free memory
    // that never came from the heap.
    StateSimple<Availability> high(AvailabilityFull, "high");
    StateSimple<Availability> low(AvailabilityDisabled, "low");
    low.setReason("held back");
    composite.addChild(&high, false);
    composite.addChild(&low, true);  // owned, yet removing it leaves it to its owner
    EXPECT_EQ(composite.value(), AvailabilityDisabled);
    EXPECT_EQ(composite.reason(), "held back");

    composite.removeChild(&low);
    EXPECT_EQ(composite.childCount(), 1u);
    EXPECT_EQ(composite.value(), AvailabilityFull);
    EXPECT_EQ(composite.reason(), "");
    // The composite was the only observer of low, so this shows that removal also disconnects the
    // signals.
    EXPECT_FALSE(low.isObserved());
    low.setValue(AvailabilityNone);  // no longer followed
    EXPECT_EQ(composite.value(), AvailabilityFull);

    // A state that is no input: only the recompute, which changes nothing.
    const size_t events = o.events.size();
    StateSimple<Availability> stranger(AvailabilityNone, "stranger");
    composite.removeChild(&low);
    composite.removeChild(&stranger);
    EXPECT_EQ(composite.childCount(), 1u);
    EXPECT_EQ(o.events.size(), events);

    composite.removeChild(&high);
    EXPECT_EQ(composite.childCount(), 0u);
    EXPECT_EQ(composite.value(), AvailabilityNone);
    EXPECT_FALSE(high.isObserved());
}

// An input listed twice: removing one entry keeps the other one live, and
// destroying the state drops every entry, so nothing points at it.
TEST(Composite, AnInputListedTwice)
{
    AvailabilityStateComposite composite(CombineMin, AvailabilityNone, "min");
    StateSimple<Availability> top(AvailabilityFull, "top");
    composite.addChild(&top, false);
    auto* twice = new StateSimple<Availability>(AvailabilityPartial, "twice");
    composite.addChild(twice, false);
    composite.addChild(twice, false);
    composite.removeChild(twice);
    EXPECT_EQ(composite.childCount(), 2u);
    twice->setValue(AvailabilityDisabled);
    EXPECT_EQ(composite.value(), AvailabilityDisabled);
    // Makes it three entries again, so the delete has two to drop and one remains.
    composite.addChild(twice, false);
    delete twice;
    EXPECT_EQ(composite.childCount(), 1u);
    EXPECT_EQ(composite.value(), AvailabilityFull);
    top.setValue(AvailabilityPartial);  // recomputes over the survivor only
    EXPECT_EQ(composite.value(), AvailabilityPartial);
}

TEST(Composite, BoolChildrenThroughAdapters)
{
    AvailabilityStateComposite composite(CombineAnd, AvailabilityNone, "and");
    StateSimple<bool> flag(true, "flag");
    composite.addBoolChild(&flag, false, AvailabilityDisabled).addBoolChild(&stateConstTrue, false, AvailabilityNone);
    EXPECT_EQ(composite.value(), AvailabilityFull);
    flag.setValue(false);
    // With flag false, the composite shows the AvailabilityDisabled that was given along with that
    // input.
    EXPECT_EQ(composite.value(), AvailabilityDisabled);
    EXPECT_EQ(stateConstFalse.value(), false);
    EXPECT_EQ(stateConstTrue.name(), "const true");
}

TEST(StateAdapter, SourceDestroyedFallsBack)
{
    auto* source = new StateSimple<bool>(true, "src");
    source->setReason("because");
    StateAdapter<bool, Availability> adapter(source, false, AvailabilityDisabled,
                                             {{false, AvailabilityNone}, {true, AvailabilityFull}}, "adapter");
    bool valid = false;
    EXPECT_EQ(adapter.value(&valid), AvailabilityFull);
    EXPECT_TRUE(valid);
    EXPECT_EQ(adapter.reason(), "because");
    EXPECT_EQ(adapter.name(), "adapter (adapted from src)");
    delete source;
    // AvailabilityDisabled is in neither map entry, so it can only be the adapter's fallback, and
    // valid tells it apart from a real value.
    EXPECT_EQ(adapter.value(&valid), AvailabilityDisabled);
    EXPECT_FALSE(valid);
    EXPECT_EQ(adapter.reason(), "");
    EXPECT_EQ(adapter.name(), "adapter (adapted from <null>)");
}

TEST(StatePrint, WritesOneLinePerState)
{
    LogCapture capture({{BC_TEST, BL_DBG1}});
    AvailabilityStateComposite composite(CombineMax, AvailabilityNone, "top");
    composite.addChild(new StateSimple<Availability>(AvailabilityPartial, "leaf"), true);
    composite.print(">", "!");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    // The prefix is repeated for the child after four spaces of indent, while the suffix "!" ends
    // the top line only.
    EXPECT_EQ(lines[0].text, ">[state-composite] \"top\" {max operation} = (Availability)2 !\n");
    EXPECT_EQ(lines[1].text, "    >[state-simple   ] \"leaf\" = (Availability)2 (owned)\n");
}

} // namespace
