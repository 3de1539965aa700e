#include "misc/util/CallDelegator.h"

#include "logging/blog.h"
#include "misc/util/ev_queue.h"

CallDelegator::CallDelegator()
    : token_(std::make_shared<Life>())
{
    token_->self.store(this);
}

CallDelegator::~CallDelegator()
{
    retire();
    token_.reset();
}

void CallDelegator::retire() noexcept
{
    if (token_->self.load() == nullptr)
        return;
    std::unique_lock<std::shared_mutex> lock(token_->use);
    token_->self.store(nullptr);
}

CallDelegator::Delivery CallDelegator::deliver(const WeakToken& token, std::unique_ptr<Invokation>& invokation)
{
    const Token life = token.lock();
    if (!life)
        return Delivery::Gone;
    if (life->direct) {
        // Nothing of the delegator is needed to run the call here.
        if (life->self.load() == nullptr)
            return Delivery::Gone;
        invokation->invoke();
        return Delivery::Accepted;
    }
    std::shared_lock<std::shared_mutex> lock(life->use);
    CallDelegator* self = life->self.load();
    if (self == nullptr)
        return Delivery::Gone;
    return self->delegate(invokation) ? Delivery::Accepted : Delivery::Refused;
}

bool CallDelegator::callsDirectly(const WeakToken& token)
{
    const Token life = token.lock();
    if (!life)
        return false;
    if (life->direct)
        return life->self.load() != nullptr;
    std::shared_lock<std::shared_mutex> lock(life->use);
    CallDelegator* self = life->self.load();
    return self != nullptr && self->canCallDirectly();
}

bool CallDelegator::alive(const WeakToken& token)
{
    const Token life = token.lock();
    return life && life->self.load() != nullptr;
}

bool CallDelegator::isDirect(const WeakToken& token)
{
    const Token life = token.lock();
    return life && life->direct && life->self.load() != nullptr;
}

void CallDelegator::logIgnoredInvocation(const char* text)
{
    if (blogEnabled(BC_UTIL, BL_WARNING))
        blogPrintf(BC_UTIL, BL_WARNING, "ignoring delegated invokation -- %s\n", text);
}

DirectCallDelegator::DirectCallDelegator() { token()->direct = true; }

DirectCallDelegator::~DirectCallDelegator() { retire(); }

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
    QueuedDelegation(std::unique_ptr<Invokation> invokation, ::CallDelegator::WeakToken delegator)
        : invokation_(std::move(invokation))
        , delegator_(std::move(delegator))
    {
    }
    bool run() override
    {
        if (::CallDelegator::alive(delegator_))
            invokation_->invoke();
        return true;
    }
    bool discard() override { return true; }

private:
    std::unique_ptr<Invokation> invokation_;
    ::CallDelegator::WeakToken delegator_;
};

CallDelegator::CallDelegator(Queue* queue)
    : queue_(queue)
{
}

CallDelegator::~CallDelegator() { retire(); }

bool CallDelegator::canCallDirectly() { return queue_->isCurrentThread(); }

bool CallDelegator::delegate(std::unique_ptr<Invokation>& invokation)
{
    queue_->post(new QueuedDelegation(std::move(invokation), ::CallDelegator::WeakToken(token())));
    return true;
}

} // namespace ev
