// The loop's event queue, which wakes the loop on every post and every new
// earliest wake-up, and the timer whose firing schedules a step of its
// owner's connection.
#pragma once

#include "misc/util/Timer.h"
#include "misc/util/ev.h"
#include "misc/util/sigslot.h"

#include <mutex>

namespace laspio {

class SELRunnableContext : public ev::RunnableContext {
public:
    SELRunnableContext() = default;
    ~SELRunnableContext() override = default;

    void post(Event* event) override;
    void wakeUpIn(unsigned ms) override;

    // Emitted after every immediate post (any thread).
    sigslot::signal<> posted;
    // Emitted after every change of the next wake-up (any thread).
    sigslot::signal<> wakeUpScheduled;

private:
    // Two posting threads never emit at the same time.
    std::mutex mutex_;
};

// A repeating 1000 ms timer on the loop's queue, not started, whose every
// firing calls the owner's trigger.
template <class Owner>
class SELTimer : public ev::Timer, public sigslot::has_slots<SELTimer<Owner>> {
public:
    SELTimer(ev::Queue* queue, Owner* owner)
        : ev::Timer(queue, 1000, false)
        , owner_(owner)
    {
        traceFiring = true;
        fired.connect(this, &SELTimer::onFired);
    }
    ~SELTimer() override { this->disconnect_all(); }

    Owner* owner() const { return owner_; }

private:
    void onFired()
    {
        if (owner_)
            owner_->trigger();
    }

    Owner* owner_;
};

} // namespace laspio
