// Event queues: events for immediate and delayed execution, and the queue
// that one thread runs. Every event runs on the running thread with no lock
// of the queue held; other threads only post.
#pragma once

#include "misc/util/OwnedObject.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <vector>

namespace ev {

class Queue : public OwnedObject {
public:
    // A queued unit of work. run/discard return true when the holder must
    // delete the event.
    class Event {
    public:
        Event() = default;
        Event(const Event&) = delete;
        Event& operator=(const Event&) = delete;
        virtual ~Event() = default;
        virtual bool run() = 0;
        // Called instead of run when the event is dropped unrun.
        virtual bool discard() = 0;
    };
    // Owning holder of an event that has not run: discards it.
    struct EventDiscarder {
        void operator()(Event* e) const noexcept;
    };
    using EventPtr = std::unique_ptr<Event, EventDiscarder>;

    Queue();
    // Announces first, then discards the delayed events.
    ~Queue() override;

    virtual bool isCurrentThread() = 0;
    // Takes ownership; runs as soon as possible. Any thread.
    virtual void post(Event* event) = 0;
    // Asks the runner to look at the delayed events after ms. Any thread.
    virtual void wakeUpIn(unsigned ms) = 0;

    // Takes ownership; delay <= 0 posts at once. Any thread.
    void postDelayed(Event* event, int64_t delayMs);
    // -1 without delayed events, else ms until the earliest (0 when due).
    int msUntilNextTimer();

protected:
    // Runs the delayed events that are due (running thread, no lock held).
    void runDueDelayed();

private:
    struct Delayed {
        int64_t dueMs;
        EventPtr event;
    };
    struct Later {
        bool operator()(const Delayed& a, const Delayed& b) const { return a.dueMs > b.dueMs; }
    };
    void recomputeWakeLocked();

    std::mutex mutex_;
    std::vector<Delayed> delayed_; // a min-heap on dueMs
    int64_t nextWakeMs_ = -1;
};

// Ends a running exec with a chosen result from inside an event.
class ExitException {
public:
    ExitException(int code, std::string message)
        : code(code)
        , message(std::move(message))
    {
    }
    virtual ~ExitException() = default;

    int32_t code;
    std::string message;
};

class RunnableInterface {
public:
    virtual ~RunnableInterface() = default;
    virtual int exec(int64_t timeoutMs) = 0;
    virtual std::string exitMessage() = 0;
    virtual bool isRunning() = 0;
    virtual void processEvents(int64_t timeoutMs) = 0;
};

class RunnableQueue : public RunnableInterface, public Queue {
public:
    static constexpr int64_t kNoTimeout = INT64_MAX;
    static constexpr int kTimedOut = 2147483647;
    static constexpr int kStopRequested = 2147483646;
    // Longest single wait, so the stop flag is seen without a wake-up.
    static constexpr int64_t kWaitSliceMs = 250;

    RunnableQueue();
    // Must not be running. Remaining events are discarded, never run.
    ~RunnableQueue() override;

    // Runs until the timeout (kTimedOut), the calling thread's stop flag
    // (kStopRequested) or an ExitException (its code).
    int exec(int64_t timeoutMs) override;
    std::string exitMessage() override;
    bool isRunning() override;
    // Runs what is queued now and what falls due meanwhile; never waits.
    void processEvents(int64_t timeoutMs) override;

    bool isCurrentThread() override;
    void post(Event* event) override;
    void wakeUpIn(unsigned ms) override;

private:
    struct State;
    void bindRunner(const char* what);
    void spinForPost(std::unique_lock<std::mutex>& lock, int64_t nowNs);
    std::optional<int> drain(std::unique_lock<std::mutex>& lock, int64_t deadlineNs, int64_t& nowNs);

    std::atomic<int32_t> runDepth_{0};
    std::unique_ptr<State> state_;
};

} // namespace ev
