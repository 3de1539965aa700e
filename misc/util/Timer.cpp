/*
 * Runs a cycle of start, fire and re-arm on top of the virtual scheduleFiring. Starting keeps a
 * pointer to the armed flag inside the queued event, and stop disowns a queued firing by clearing
 * that flag. When the event runs it disarms itself and calls fire, which emits to the listeners
 * and then arranges the next firing. Listeners may stop or restart the timer meanwhile, so the
 * state is looked at again before re-arming.
 */
#include "misc/util/Timer.h"

#include "logging/blog.h"
#include "misc/util/ev_queue.h"

#include <exception>

Timer::Timer(int intervalMs, bool singleShot)
    : singleShot(singleShot)
    , intervalMs_(intervalMs)
{
    if (blogEnabled(BC_UTIL, BL_DBG3))
        blogPrintf(BC_UTIL, BL_DBG3, "Creating timer with pointer [%p]\n", static_cast<void*>(this));
    liveMark_ = kLiveMark;
}

Timer::~Timer()
{
    if (blogEnabled(BC_UTIL, BL_DBG3))
        blogPrintf(BC_UTIL, BL_DBG3, "Destroying timer with pointer [%p] and name [%s]\n", static_cast<void*>(this),
                   name.c_str());
    stop();
    liveMark_ = 0;
    if (alive_)
        *alive_ = false;
}

void Timer::start()
{
    if (running_)
        stop();
    running_ = true;
    pendingFlag_ = scheduleFiring(intervalMs_);
}

void Timer::stop()
{
    running_ = false;
    cancelPending();
}

Timer& Timer::setInterval(int ms)
{
    if (ms <= 0)
        ms = 1;
    if (ms == intervalMs_)
        return *this;
    intervalMs_ = ms;
    if (running_)
        start();
    return *this;
}

void Timer::restart(int ms)
{
    // Stopped first so that setInterval only stores the value; on a running timer it would call
    // start itself and schedule a firing that the start below cancels at once.
    stop();
    setInterval(ms);
    start();
}

void Timer::cancelPending()
{
    if (pendingFlag_) {
        *pendingFlag_ = false;
        pendingFlag_ = nullptr;
    }
}

void Timer::fire()
{
    if (liveMark_ != kLiveMark) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "Timer object being used after it was destroyed!\n");
        return;
    }
    if (!running_ || !pendingFlag_)
        return;
    // Dropped before the listeners run, so that a flag found by rearm means a listener has started
    // the timer again and a firing is already arranged.
    pendingFlag_ = nullptr;
    if (singleShot)
        running_ = false;

    bool alive = true;
    bool* outer = alive_;
    alive_ = &alive;
    // The next interval counts from the end of the listeners: at 100 ms with listeners taking 30
    // ms, firings begin about 130 ms apart.
    auto rearm = [this] {
        if (running_ && !pendingFlag_)
            pendingFlag_ = scheduleFiring(intervalMs_);
    };
    try {
        firedWithTimer.emit(this);
        if (!alive)
            return;
        if (traceFiring && blogEnabled(BC_UTIL, BL_DBG3)) {
            const int slots = static_cast<int>(fired.connection_count());
            const int slotsWithTimer = static_cast<int>(firedWithTimer.connection_count());
            if (!name.empty())
                blogPrintf(BC_UTIL, BL_DBG3, "Firing timer [%s] located at pointer [%p] with %d[%d] slots\n",
                           name.c_str(), static_cast<void*>(this), slots, slotsWithTimer);
            else
                blogPrintf(BC_UTIL, BL_DBG3, "Firing unnamed timer located at pointer [%p] with %d[%d] slots\n",
                           static_cast<void*>(this), slots, slotsWithTimer);
        }
        fired.emit();
        if (!alive)
            return;
        alive_ = outer;
        rearm();
    } catch (const std::exception&) {
        // The next firing is arranged before the exception goes on, so a throwing listener does
        // not end a repeating timer. A failure to arrange it is swallowed to keep the listener's
        // exception.
        if (alive) {
            alive_ = outer;
            try {
                rearm();
            } catch (...) {
            }
        }
        throw;
    } catch (...) {
        if (alive)
            alive_ = outer;
        throw;
    }
}

namespace ev {

class Timer::TimerEvent : public Queue::Event {
public:
    explicit TimerEvent(::Timer* timer)
        : timer(timer)
    {
    }
    bool run() override
    {
        // Disarmed before the listeners run: a listener's exception makes the
        // queue discard this event, which must not cancel the next firing.
        if (armed) {
            armed = false;
            timer->fire();
        }
        return true;
    }
    bool discard() override
    {
        // A disarmed event must not touch the timer, which may be gone or hold the flag of a newer
        // firing.
        if (armed)
            timer->cancelPending();
        return true;
    }

    ::Timer* timer;
    bool armed = true;
};

Timer::Timer(Queue* queue, int intervalMs, bool singleShot)
    : ::Timer(intervalMs, singleShot)
    , queue_(queue)
{
}

Timer::~Timer() { stop(); }

bool* Timer::scheduleFiring(int ms)
{
    auto* event = new TimerEvent(this);
    bool* flag = &event->armed;
    queue_->postDelayed(event, ms);
    return flag;
}

} // namespace ev
