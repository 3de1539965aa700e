/*
 * Drives an action's state, texts and combined availability and announces changes through signals.
 * start() and finish() set the state, whose value signal reaches onStateValue and from there
 * changed; afterwards they move the busy input, which lowers or frees the availability. Receivers
 * run inside these calls, so the order of statements is the order in which listeners hear of a
 * run. The template is instantiated here for MomentaryActionState.
 */
#include "conference/actions/Action.h"

#include "localisation/CTranslator.h"
#include "logging/blog.h"

namespace {
// findText returns a reference, so its empty answer needs an object that outlives the call.
const std::string kNoText;
}

template <class S>
ActionBase<S>::ActionBase(const std::string& name)
    : state(S{}, std::string())
    , availability(CombineMin, AvailabilityNone, std::string(), sigslot::defaultConnectionType)
    , defaultAvailability(AvailabilityNone, std::string())
    , busyAvailability(AvailabilityNone, std::string())
{
    // First, so that changed comes before every later receiver of the state.
    state.valueSignal.connect(this, &ActionBase::onStateValue);
    setName(name);
    // Both inputs are constructed with AvailabilityNone and raised afterwards, so their initial
    // value stays AvailabilityNone while the action itself begins available.
    defaultAvailability.setValue(AvailabilityFull);
    availability.addChild(&defaultAvailability, false);
    busyAvailability.setValue(AvailabilityFull);
    // The range covers AvailabilityPartial alone, so the text shows while busy and vanishes at
    // AvailabilityFull.
    busyAvailability.setReason(AvailabilityPartial, AvailabilityPartial,
                               TR(currentTranslator(), "The action is busy."));
    availability.addChild(&busyAvailability, false);
}

template <class S>
ActionBase<S>::~ActionBase()
{
    // No slot of ours runs while the members go; the two inputs then leave
    // the availability as they are destroyed.
    this->disconnect_all();
}

template <class S>
bool ActionBase<S>::perform(const std::vector<std::string>& arguments)
{
    return doPerform(arguments);
}

template <class S>
bool ActionBase<S>::doPerform(const std::vector<std::string>&)
{
    return false;
}

template <class S>
void ActionBase<S>::setAvailability(Availability value, const std::string& reason)
{
    defaultAvailability.setValue(value);
    defaultAvailability.setReason(reason);
}

template <class S>
Availability ActionBase<S>::getAvailability()
{
    return defaultAvailability.value();
}

template <class S>
void ActionBase<S>::setName(const std::string& name)
{
    name_ = name;
    state.setName(name + ":state");
    availability.setName(name + ":availability");
    defaultAvailability.setName(name + ":defaultAvailability");
    busyAvailability.setName(name + ":busyAvailability");
}

template <class S>
const std::string& ActionBase<S>::findText(int32_t stateKey, int32_t role) const
{
    // The fallback works per role: a state with its own Caption but no Description still takes the
    // Description from AnyState.
    for (int32_t key : {stateKey, AnyState}) {
        const auto s = texts_.find(key);
        if (s == texts_.end())
            continue;
        const auto t = s->second.find(role);
        if (t != s->second.end())
            return t->second;
    }
    return kNoText;
}

template <class S>
bool ActionBase<S>::setText(int32_t stateKey, int32_t role, const std::string& text, bool notify)
{
    // Compared before storing, since the store changes what findText returns. A text equal to the
    // AnyState fallback counts as no difference, yet is stored and from then on hides later
    // AnyState changes for that state.
    const bool differs = findText(stateKey, role) != text;
    texts_[stateKey][role] = text;
    if (notify && differs)
        changed.emit(this);
    return differs;
}

template <class S>
void ActionBase<S>::setTexts(int32_t stateKey, const Texts& texts)
{
    bool notify = false;
    for (const auto& [role, text] : texts) {
        // setText stands first in the condition so that a silent role is stored too.
        if (setText(stateKey, role, text, false) && role != kSilentTextRole)
            notify = true;
    }
    if (notify)
        changed.emit(this);
}

template <class S>
void ActionBase<S>::onStateValue(S)
{
    changed.emit(this);
}

template class ActionBase<MomentaryActionState>;

// ---- momentary actions ---------------------------------------------------------------

MomentaryActionBase::MomentaryActionBase(const std::string& name)
    : ActionBase<MomentaryActionState>(name)
{
    setState(Idle, DetailedError());
}

MomentaryActionBase::~MomentaryActionBase()
{
    // Runs ahead of the base destructor, while succeeded and the outcome fields still exist.
    disconnect_all();
}

void MomentaryActionBase::start()
{
    if (state.value() == Running)
        return;
    // The old outcome is cleared before the state changes, because receivers of changed may read
    // it.
    lastSuccess_ = true;
    lastMessage_.clear();
    lastDetails_.clear();
    setState(Running, DetailedError());
    setBusy(true);
}

void MomentaryActionBase::finish(const DetailedError& error)
{
    if (state.value() == Idle)
        return;
    if (!error.success && blogEnabled(BC_CORE, BL_ERROR)) {
        const std::string text = error.details.empty() ? error.message : error.message + " --- " + error.details;
        blogPrintf(BC_CORE, BL_ERROR, "momentary action failed [%s] -- %s\n", getName().c_str(), text.c_str());
    }
    // Stored before setState for the same reason: whoever hears of Idle can already read how the
    // run ended.
    lastSuccess_ = error.success;
    lastMessage_ = error.message;
    lastDetails_ = error.details;
    setState(Idle, error);
    if (error.success)
        succeeded.emit(this);
    // Freed last, so receivers of failed and succeeded still find the busy input at
    // AvailabilityPartial.
    setBusy(false);
}

void MomentaryActionBase::setState(MomentaryActionState value, const DetailedError& error)
{
    state.setValue(value);
    if (!error.success)
        failed.emit(this, error);
}

void MomentaryActionBase::setBusy(bool busy)
{
    busyAvailability.setValue(busy ? AvailabilityPartial : AvailabilityFull);
}
