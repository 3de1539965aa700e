#include "misc/util/CallDelegator.h"

#include "logging/blog.h"
#include "misc/util/ev_queue.h"

CallDelegator::CallDelegator()
    : token_(std::make_shared<CallDelegator*>(this))
{
}

CallDelegator::~CallDelegator() { token_.reset(); }

void CallDelegator::logIgnoredInvocation(const char* text)
{
    if (blogEnabled(BC_UTIL, BL_WARNING))
        blogPrintf(BC_UTIL, BL_WARNING, "ignoring delegated invokation -- %s\n", text);
}

bool DirectCallDelegator::delegate(std::unique_ptr<Invokation>& invokation)
{
    invokation->invoke();
    return true;
}

namespace ev {

// A delegated call on its way through a queue; dropped silently when its
// delegator is gone by the time it runs.
class CallDelegator::QueuedDelegation : public Queue::Event {
public:
    QueuedDelegation(std::unique_ptr<Invokation> invokation, std::weak_ptr<::CallDelegator*> delegator)
        : invokation_(std::move(invokation))
        , delegator_(std::move(delegator))
    {
    }
    bool run() override
    {
        if (std::shared_ptr<::CallDelegator*> alive = delegator_.lock())
            invokation_->invoke();
        return true;
    }
    bool discard() override { return true; }

private:
    std::unique_ptr<Invokation> invokation_;
    std::weak_ptr<::CallDelegator*> delegator_;
};

CallDelegator::CallDelegator(Queue* queue)
    : queue_(queue)
{
}

CallDelegator::~CallDelegator() = default;

bool CallDelegator::canCallDirectly() { return queue_->isCurrentThread(); }

bool CallDelegator::delegate(std::unique_ptr<Invokation>& invokation)
{
    queue_->post(new QueuedDelegation(std::move(invokation), std::weak_ptr<::CallDelegator*>(token())));
    return true;
}

} // namespace ev
