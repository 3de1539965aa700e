// Registering a component's recipients with the dispatcher and withdrawing
// all of them in one call; and the timer that fires through the dispatcher.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "misc/util/CMutex.h"
#include "misc/util/CallDelegator.h"
#include "misc/util/escaped_map.h"
#include "misc/util/sigslot.h"
#include "session/CDispatcher.h"

namespace message_dispatcher {

// Ties the lifetime of a component's registrations to one object: whatever was registered through
// it is withdrawn by unregisterAllRecipients or, at the latest, by the destructor.
class CRecipientRegistrar {
public:
    using Recipient = std::function<bool(const CDispatchedMessage&)>;
    // Stored for registrations made without a tag. Tags are only kept as keys here; withdrawal
    // ignores them and takes everything.
    static constexpr const char* kDefaultTag = "__untagged__Br549__";

    explicit CRecipientRegistrar(CDispatcher* dispatcher)
        : dispatcher_(dispatcher)
    {
    }
    virtual ~CRecipientRegistrar();
    // A copy would hold the same registrations and withdraw them a second time.
    CRecipientRegistrar(const CRecipientRegistrar&) = delete;
    CRecipientRegistrar& operator=(const CRecipientRegistrar&) = delete;

    RecipientRegistrationPtr registerRecipient(const std::string& tag, Recipient function, const std::string& service,
                                               const StringMap& criteria, int32_t priority,
                                               CallDelegator* delegator);
    RecipientRegistrationPtr registerRecipient(Recipient function, const std::string& service,
                                               const StringMap& criteria, int32_t priority,
                                               CallDelegator* delegator);
    RecipientRegistrationPtr registerRecipient(Recipient function, const std::string& service, int32_t priority,
                                               CallDelegator* delegator);
    void unregisterAllRecipients();
    size_t registrationCount();

private:
    // Not owned. It must outlive the registrar, whose destructor still queues withdrawals to it.
    CDispatcher* dispatcher_;
    CMutex lock_{true};
    // A multimap because many registrations may share a tag, as all untagged ones do.
    std::multimap<std::string, RecipientRegistrationPtr> registrations_;
};

// A named timer: a delayed "TimerTimeout" message for "LocalService" that
// comes back as a recipient call on the timer's delegator, which emits fired.
class Timer {
public:
    // Registers and sends nothing; that waits for the first start.
    Timer(CDispatcher* dispatcher, const std::string& name, CallDelegator* delegator = nullptr);
    virtual ~Timer();
    // The registered recipient points at this very object, so it must not be copied or change its
    // address.
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void start(int64_t intervalMs);
    // Reuses the last interval and takes effect on a stopped timer, since start returns early on a
    // running one.
    void restart() { start(interval_); }
    void stop();
    void setSingleShot(bool on) { singleShot_ = on; }
    bool isRunning() const { return running_; }
    bool isSingleShot() const { return singleShot_; }
    int32_t getId() const { return id_; }
    const std::string& getName() const { return name_; }

    // Emitted after onTimeout, on each firing, with the timer itself as argument.
    sigslot::signal<Timer*> fired;

protected:
    virtual void onTimeout() {}

private:
    void scheduleNextFiring(int64_t baseInterval, int64_t delay);
    bool onTimerTimeout(const CDispatchedMessage& message);

    CDispatcher* dispatcher_;
    std::unique_ptr<CRecipientRegistrar> registrar_;
    CallDelegator* delegator_;
    std::string name_;
    // True before the first start and again after each stop, when the recipient has been
    // withdrawn.
    bool needsRegistration_ = true;
    bool running_ = false;
    // Timers fire once unless setSingleShot(false) is called.
    bool singleShot_ = true;
    // Stays -1 until the first start, and changes with each start that follows a stop.
    int32_t id_ = -1;
    int64_t interval_ = 0;
    // Monotonic milliseconds at which the next firing is planned; the message carries the same
    // value.
    int64_t target_ = 0;
    int32_t startCount_ = 0;
};

}  // namespace message_dispatcher
