// 10,000 runs (start, then finish) of a momentary action with five further
// availability inputs, as the send-chat action has, and a throttle holding it
// 10 s after each run, beside the same state changes made directly on plain
// states and a composite with the same inputs. Goal, as project / reference
// time:
//   BM_ActionRuns / BM_DirectStateChanges <= 1.5.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "conference/actions/Action.h"
#include "conference/actions/ActionAntiSpammer.h"
#include "session/CDispatcher.h"

namespace {

constexpr int kRuns = 10000;

// One Availability input and four boolean ones, all letting the action run.
struct FurtherInputs {
    StateSimple<Availability> capability{AvailabilityFull, "send_chat"};
    StateSimple<bool> flags[4] = {{true, "hasOnlineMember"},
                                  {true, "recipientOverrideOnlineState"},
                                  {true, "recipientCanSendChat"},
                                  {true, "recipientCanReceiveChat"}};

    void addTo(AvailabilityStateComposite& composite)
    {
        composite.addChild(&capability, false);
        composite.addBoolChild(&flags[0], false, AvailabilityDisabled);
        composite.addBoolChild(&flags[1], false, AvailabilityDisabled);
        composite.addBoolChild(&flags[2], false, AvailabilityNone);
        composite.addBoolChild(&flags[3], false, AvailabilityNone);
    }
};

void BM_ActionRuns(benchmark::State& st)
{
    // No feeder: the timer's firings are dropped, and none is wanted here.
    message_dispatcher::CDispatcher dispatcher(nullptr);
    FurtherInputs inputs;
    MomentaryActionBase action("sendChatAction");
    inputs.addTo(action.availability);
    auto throttle = std::make_unique<ActionAntiSpammer<MomentaryActionState>>(&dispatcher, &action);
    throttle->configure(Running, Idle, 10);
    const DetailedError ok;
    for (auto _ : st) {
        for (int i = 0; i < kRuns; ++i) {
            action.start();
            action.finish(ok);
        }
        benchmark::DoNotOptimize(action.availability.value());
        st.PauseTiming();
        dispatcher.processQueuedRequests();
        st.ResumeTiming();
    }
    throttle.reset();
    st.SetItemsProcessed(st.iterations() * kRuns);
}

void BM_DirectStateChanges(benchmark::State& st)
{
    FurtherInputs inputs;
    StateSimple<MomentaryActionState> state(Idle, "sendChatAction:state");
    AvailabilityStateComposite availability(CombineMin, AvailabilityNone, "sendChatAction:availability");
    StateSimple<Availability> defaults(AvailabilityFull, "sendChatAction:defaultAvailability");
    StateSimple<Availability> busy(AvailabilityFull, "sendChatAction:busyAvailability");
    busy.setReason(AvailabilityPartial, AvailabilityPartial, "The action is busy.");
    StateSimple<Availability> held(AvailabilityFull, "antiSpamBusyState");
    availability.addChild(&defaults, false);
    availability.addChild(&busy, false);
    inputs.addTo(availability);
    availability.addChild(&held, false);
    for (auto _ : st) {
        for (int i = 0; i < kRuns; ++i) {
            state.setValue(Running);
            busy.setValue(AvailabilityPartial);
            state.setValue(Idle);
            held.setValue(AvailabilityPartial);
            busy.setValue(AvailabilityFull);
        }
        benchmark::DoNotOptimize(availability.value());
    }
    st.SetItemsProcessed(st.iterations() * kRuns);
}

BENCHMARK(BM_ActionRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DirectStateChanges)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
