/*
 * Ties a queue to the delegator and timers built on it; the context borrows the queue and the
 * dispatcher and owns only its delegator.
 */
#include "misc/util/ev.h"

#include <stdexcept>

namespace ev {

Context::Context(Queue* queue, Dispatcher* dispatcher)
    : queue_(queue)
    , delegator_(std::make_unique<ev::CallDelegator>(queue))
    , dispatcher_(dispatcher)
{
}

Context::~Context() { delegator_.reset(); }

std::unique_ptr<::Timer> Context::createTimer() { return std::make_unique<ev::Timer>(queue_, 1000, false); }

std::unique_ptr<::CallDelegator> Context::createCallDelegator() { return std::make_unique<ev::CallDelegator>(queue_); }

Dispatcher& Context::dispatcher()
{
    if (!dispatcher_)
        throw std::runtime_error("this ev::Context has no dispatcher object");
    return *dispatcher_;
}

// RunnableQueue is the first base, so the queue exists before Context builds on it and outlives
// Context's delegator.
RunnableContext::RunnableContext()
    : RunnableQueue()
    , Context(static_cast<Queue*>(this), nullptr)
{
}

RunnableContext::~RunnableContext() = default;

} // namespace ev
