// Calls its listeners once or repeatedly, a number of milliseconds apart, on
// the thread of an event loop. Started, stopped and fired on that thread.
#pragma once

#include "misc/util/sigslot.h"

#include <string>

namespace ev {
class Queue;
}

class Timer {
public:
    Timer(int intervalMs, bool singleShot);
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    // Stops (the arranged firing does nothing when its time comes).
    virtual ~Timer();

    // Arranges one later call of fire; returns the firing's armed flag.
    virtual bool* scheduleFiring(int ms) = 0;

    // (Re)starts from now.
    void start();
    void stop();
    // <= 0 becomes 1; a new value restarts a running timer from now.
    Timer& setInterval(int ms);
    // stop, setInterval, start: running afterwards in every case.
    void restart(int ms);
    // Called when an arranged firing is due.
    void fire();
    void cancelPending();

    bool isRunning() const { return running_; }
    bool hasPendingFiring() const { return pendingFlag_ != nullptr; }
    int interval() const { return intervalMs_; }

    sigslot::signal<Timer*> firedWithTimer;
    sigslot::signal<> fired;

    // For log lines only.
    std::string name;
    bool traceFiring = false;
    bool singleShot;

private:
    static constexpr int kLiveMark = 12345;
    int liveMark_ = 0;
    bool running_ = false;
    bool* pendingFlag_ = nullptr;
    int intervalMs_;
    // Set while fire runs: cleared by the destructor when a listener
    // destroys the timer.
    bool* alive_ = nullptr;
};

namespace ev {

// Fires through a delayed event of an event queue.
class Timer : public ::Timer {
public:
    Timer(Queue* queue, int intervalMs, bool singleShot);
    ~Timer() override;

    bool* scheduleFiring(int ms) override;

    class TimerEvent;

private:
    Queue* queue_;
};

} // namespace ev
