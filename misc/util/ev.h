// Event contexts: a queue tied to the services built on it (its own call
// delegator, timers that fire on it, further delegators).
#pragma once

#include "misc/util/CallDelegator.h"
#include "misc/util/Timer.h"
#include "misc/util/ev_queue.h"

#include <memory>

namespace ev {

// Typed-event dispatcher; no context of the program is given one.
class Dispatcher;

class ContextInterface {
public:
    virtual ~ContextInterface() = default;
    virtual Queue* queue() = 0;
    virtual std::unique_ptr<::Timer> createTimer() = 0;
    virtual ::CallDelegator* callDelegator() = 0;
    virtual std::unique_ptr<::CallDelegator> createCallDelegator() = 0;
    virtual Dispatcher& dispatcher() = 0;
};

class Context : public ContextInterface {
public:
    explicit Context(Queue* queue, Dispatcher* dispatcher = nullptr);
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    // Deletes the delegator: calls still queued for it are dropped.
    ~Context() override;

    Queue* queue() override { return queue_; }
    // A stopped, repeating timer of 1000 ms on the queue.
    std::unique_ptr<::Timer> createTimer() override;
    ::CallDelegator* callDelegator() override { return delegator_.get(); }
    std::unique_ptr<::CallDelegator> createCallDelegator() override;
    // Throws "this ev::Context has no dispatcher object" without one.
    Dispatcher& dispatcher() override;

private:
    Queue* queue_;
    std::unique_ptr<ev::CallDelegator> delegator_;
    Dispatcher* dispatcher_;
};

// A run queue that is its own context.
class RunnableContext : public RunnableQueue, public Context {
public:
    RunnableContext();
    ~RunnableContext() override;
};

} // namespace ev
