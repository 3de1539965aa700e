/*
 * Holds an action busy after a watched state transition by keeping a deadline per key. The state's
 * value signal leads through onStateValue and trigger() to purge(), which drops passed deadlines,
 * arms the timer for the earliest one left and refreshes the busy input; the timer's firing leads
 * back to purge(). The input is lowered while at least one current key has a deadline.
 */
#include "conference/actions/ActionAntiSpammer.h"

#include <algorithm>
#include <limits>

#include "misc/util/clocks.h"
#include "session/CRecipientRegistrar.h"

namespace {

int64_t nowSec() { return static_cast<int64_t>(clocks::monotonicSec().value()); }

// The dispatcher takes a delay of 32 bits; a longer hold is reached in
// several firings, each one setting the timer again for the rest.
constexpr int64_t kLongestTimerMs = std::numeric_limits<int32_t>::max();

}  // namespace

template <class S>
ActionAntiSpammer<S>::ActionAntiSpammer(message_dispatcher::CDispatcher* dispatcher, ActionBase<S>* action)
    : action_(action)
    , busyState_(AvailabilityFull, "antiSpamBusyState")
    , timer_(std::make_unique<message_dispatcher::Timer>(dispatcher, "antiSpamBusyStateTimer", nullptr))
{
    timer_->setSingleShot(true);
    timer_->fired.connect(this, &ActionAntiSpammer::onTimerFired);
    action_->availability.addChild(&busyState_, false);
    // trigger() records deadlines per current key, so with an empty set a transition would hold
    // nothing.
    setKeys({std::string()});
}

template <class S>
ActionAntiSpammer<S>::~ActionAntiSpammer()
{
    this->disconnect_all();
    action_->availability.removeChild(&busyState_);
    // detach() reaches the timer and the busy input through purge(), so the timer is released
    // after it.
    detach();
    timer_.reset();
}

template <class S>
void ActionAntiSpammer<S>::detach()
{
    action_->state.valueSignal.disconnect(this);
    deadlines_.clear();
    purge();
}

template <class S>
void ActionAntiSpammer<S>::configure(int32_t fromState, int32_t toState, int32_t busySeconds)
{
    // Drops the earlier connection, deadlines and hold, so a second configure() does not watch
    // twice.
    detach();
    busySeconds_ = busySeconds;
    fromState_ = fromState;
    toState_ = toState;
    // Taken from the live state, so a transition out of a state entered before this call is still
    // recognised.
    lastState_ = static_cast<int32_t>(action_->state.value());
    action_->state.valueSignal.connect(this, &ActionAntiSpammer::onStateValue);
}

template <class S>
void ActionAntiSpammer<S>::setKeys(const std::set<std::string>& keys)
{
    keys_ = keys;
    // Deadlines of keys left out are kept, so going back to such a key before its deadline passes
    // brings the hold back.
    updateBusy();
}

template <class S>
void ActionAntiSpammer<S>::onStateValue(S value)
{
    const int32_t v = static_cast<int32_t>(value);
    if (lastState_ == fromState_ && v == toState_)
        trigger();
    lastState_ = v;
}

template <class S>
void ActionAntiSpammer<S>::trigger()
{
    // With 5 seconds at second 100 the deadline is 105, and purge() drops it once the clock reads
    // 105. With 0 seconds it is dropped at once.
    const int64_t until = nowSec() + busySeconds_;
    for (const std::string& key : keys_) {
        auto it = deadlines_.find(key);
        if (it == deadlines_.end())
            deadlines_.emplace(key, until);
        else if (it->second < until)
            it->second = until;
    }
    purge();
}

template <class S>
void ActionAntiSpammer<S>::purge()
{
    const int64_t now = nowSec();
    int64_t earliest = std::numeric_limits<int64_t>::max();
    for (auto it = deadlines_.begin(); it != deadlines_.end();) {
        if (it->second <= now) {
            it = deadlines_.erase(it);
            continue;
        }
        earliest = std::min(earliest, it->second);
        ++it;
    }
    // A timer already set for this very deadline stays: setting it again
    // within the same second would end the hold in that same second, and
    // the dispatcher's registrations are not free.
    if (deadlines_.empty() || !timer_->isRunning() || armedFor_ != earliest) {
        timer_->stop();
        armedFor_ = earliest;
        // The cap is about 24.8 days, so a 30-day hold takes two firings: the first finds the
        // deadline still ahead and sets the timer for the remainder.
        if (!deadlines_.empty())
            timer_->start(std::min((earliest - now) * 1000, kLongestTimerMs));
    }
    updateBusy();
}

template <class S>
void ActionAntiSpammer<S>::updateBusy()
{
    const bool holding = std::any_of(keys_.begin(), keys_.end(),
                                     [this](const std::string& key) { return deadlines_.count(key) > 0; });
    busyState_.setValue(holding ? AvailabilityPartial : AvailabilityFull);
}

template class ActionAntiSpammer<MomentaryActionState>;
