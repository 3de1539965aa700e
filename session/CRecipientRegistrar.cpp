/*
 * Recipients are queued to the dispatcher and remembered here, so that one call can withdraw them
 * all. Timer builds on this: start registers a recipient for the timer's own id and sends a
 * delayed message carrying that id, and the message's return runs onTimerTimeout, which fires and,
 * for a repeating timer, sends the next one. Stopping withdraws the recipient rather than the
 * message already under way.
 */
#include "session/CRecipientRegistrar.h"

#include <atomic>
#include <cstdlib>

#include "logging/blog.h"
#include "misc/util/clocks.h"

namespace message_dispatcher {

CRecipientRegistrar::~CRecipientRegistrar() { unregisterAllRecipients(); }

RecipientRegistrationPtr CRecipientRegistrar::registerRecipient(const std::string& tag, Recipient function,
                                                                const std::string& service, const StringMap& criteria,
                                                                int32_t priority, CallDelegator* delegator)
{
    // Held over both the queueing and the bookkeeping, so unregisterAllRecipients cannot run
    // between them and miss a registration the dispatcher already has.
    CMutexLocker lock(lock_);
    auto r = std::make_shared<RRecipientRegistration>();
    r->serviceName = service;
    r->criteria = criteria;
    r->priority = priority;
    r->delegator = delegator;
    r->callback = std::move(function);
    dispatcher_->queue_registerRecipient(r);
    registrations_.emplace(tag, r);
    return r;
}

RecipientRegistrationPtr CRecipientRegistrar::registerRecipient(Recipient function, const std::string& service,
                                                                const StringMap& criteria, int32_t priority,
                                                                CallDelegator* delegator)
{
    return registerRecipient(kDefaultTag, std::move(function), service, criteria, priority, delegator);
}

RecipientRegistrationPtr CRecipientRegistrar::registerRecipient(Recipient function, const std::string& service,
                                                                int32_t priority, CallDelegator* delegator)
{
    return registerRecipient(kDefaultTag, std::move(function), service, StringMap(), priority, delegator);
}

// Hands back the same registration objects that were queued. Once the list is cleared a further
// call does nothing, so calling it explicitly before the destructor is harmless.
void CRecipientRegistrar::unregisterAllRecipients()
{
    CMutexLocker lock(lock_);
    for (const auto& [tag, r] : registrations_)
        dispatcher_->queue_unregisterRecipient(r);
    registrations_.clear();
}

size_t CRecipientRegistrar::registrationCount()
{
    CMutexLocker lock(lock_);
    return registrations_.size();
}

// ---- Timer ------------------------------------------------------------------------

namespace {
// Shared by all timers in the process and incremented before use, so the first id is 1 and timers
// of the same name still differ.
std::atomic<int32_t> timerIds{0};

// Text without a leading number gives 0.
int64_t decimal(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }
}  // namespace

Timer::Timer(CDispatcher* dispatcher, const std::string& name, CallDelegator* delegator)
    : dispatcher_(dispatcher)
    , registrar_(std::make_unique<CRecipientRegistrar>(dispatcher))
    , delegator_(delegator)
    , name_(name)
{
}

Timer::~Timer()
{
    // The recipient captures this, so it is withdrawn before any member is destroyed.
    registrar_->unregisterAllRecipients();
    registrar_.reset();
}

// On a running timer this changes nothing, not even the interval; stop it first to apply a new
// one.
void Timer::start(int64_t intervalMs)
{
    if (running_)
        return;
    interval_ = intervalMs;
    if (needsRegistration_) {
        // A fresh id for each registration keeps a message left over from before a stop from
        // matching the new recipient's criteria.
        id_ = ++timerIds;
        registrar_->registerRecipient([this](const CDispatchedMessage& m) { return onTimerTimeout(m); },
                                      "LocalService",
                                      StringMap{{"action", "TimerTimeout"}, {"id", std::to_string(id_)}, {"name", name_}},
                                      0, delegator_);
        needsRegistration_ = false;
    }
    // Lets onTimerTimeout notice that a handler stopped and started the timer while it was firing.
    ++startCount_;
    scheduleNextFiring(interval_, interval_);
}

void Timer::stop()
{
    if (!running_)
        return;
    registrar_->unregisterAllRecipients();
    needsRegistration_ = true;
    running_ = false;
}

void Timer::scheduleNextFiring(int64_t baseInterval, int64_t delay)
{
    target_ = clocks::monotonicMs() + delay;
    const StringMap values{{"action", "TimerTimeout"},
                           {"id", std::to_string(id_)},
                           {"name", name_},
                           {"original_interval", std::to_string(baseInterval)},
                           {"target_time", std::to_string(target_)}};
    // The delay travels as 32-bit milliseconds, so it must stay below about 24.8 days.
    dispatcher_->delayedDispatch("LocalService", values, static_cast<int32_t>(delay), true);
    running_ = true;
}

bool Timer::onTimerTimeout(const CDispatchedMessage& message)
{
    const int32_t starts = startCount_;
    // Stopped before the handlers run, so that a handler may call start again; afterwards it would
    // find the timer running, or have its new start cancelled.
    if (singleShot_)
        stop();
    onTimeout();
    fired.emit(this);
    // Skipped if a handler stopped the timer, or stopped and started it: that start already
    // scheduled a firing, and a second would double the rate.
    if (running_ && starts == startCount_ && !singleShot_) {
        // Counted from the planned time, not from now, so handler time does not add up as drift.
        // With a target of 10000, an interval of 1000 and handlers done at 10300, next is 11000
        // and the delay 700. Done at 11500, the delay would be -500; it becomes 0 and later
        // firings count from the new target.
        const int64_t next = decimal(message.getValue("target_time")) + decimal(message.getValue("original_interval"));
        const int64_t now = clocks::monotonicMs();
        int64_t delay = next - now;
        if (delay < 0) {
            BLOG_PRINTF(BC_MSG_DSP, BL_WARNING,
                        "The target time for the next firing of timer [%s] is in the past (%.2f seconds).  Processing "
                        "of the event receivers took longer than the timer interval.\n",
                        name_.c_str(), static_cast<double>(static_cast<float>(now - next) / 1000.0f));
            delay = 0;
        }
        scheduleNextFiring(interval_, delay);
    }
    return true;
}

}  // namespace message_dispatcher
