// The throttle of an action: after a chosen state transition it holds the
// action busy for a number of seconds, through an input of the action's
// availability and a dispatcher timer. The owner destroys it before the
// action, since it takes its input out of the action's availability.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "conference/actions/Action.h"
#include "misc/util/State.h"
#include "misc/util/sigslot.h"

namespace message_dispatcher {
class CDispatcher;
class Timer;
}  // namespace message_dispatcher

template <class S>
class ActionAntiSpammer : public sigslot::has_slots<ActionAntiSpammer<S>> {
public:
    ActionAntiSpammer(message_dispatcher::CDispatcher* dispatcher, ActionBase<S>* action);
    virtual ~ActionAntiSpammer();
    ActionAntiSpammer(const ActionAntiSpammer&) = delete;
    ActionAntiSpammer& operator=(const ActionAntiSpammer&) = delete;

    // Watches the transition fromState -> toState, each holding the action
    // for busySeconds; starts clear.
    void configure(int32_t fromState, int32_t toState, int32_t busySeconds);
    void setKeys(const std::set<std::string>& keys);

    void onStateValue(S value);
    void trigger();
    // Drops the deadlines that have passed and sets the timer for the next.
    void purge();
    void updateBusy();

    const StateSimple<Availability>& getBusyState() const { return busyState_; }
    const message_dispatcher::Timer& getTimer() const { return *timer_; }
    // Deadlines in whole monotonic seconds, by key.
    const std::map<std::string, int64_t>& getDeadlines() const { return deadlines_; }

private:
    void detach();
    void onTimerFired(message_dispatcher::Timer*) { purge(); }

    ActionBase<S>* action_;
    std::set<std::string> keys_;
    std::map<std::string, int64_t> deadlines_;
    int32_t fromState_ = 0;
    int32_t toState_ = 0;
    int32_t lastState_ = 2147483647;
    int32_t busySeconds_ = 0;
    StateSimple<Availability> busyState_;
    std::unique_ptr<message_dispatcher::Timer> timer_;
    // The deadline the timer was last set for.
    int64_t armedFor_ = INT64_MAX;
};

extern template class ActionAntiSpammer<MomentaryActionState>;
