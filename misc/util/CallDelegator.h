// Carrying a call to the thread that owns its target. A CallDelegator is a
// place where calls may run; a CallDelegate binds one target function to one
// delegator. Both ends may die while calls are on their way: liveness tokens
// (shared cells owned by the object, held weakly by everybody else) tell.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <tuple>
#include <type_traits>
#include <utility>

class Invokation {
public:
    Invokation() = default;
    Invokation(const Invokation&) = delete;
    Invokation& operator=(const Invokation&) = delete;
    virtual ~Invokation() = default;
    virtual void invoke() = 0;
};

class CallDelegator {
public:
    // The liveness cell. A holder that has locked it may still meet a
    // delegator in the middle of its destruction, so calls through the
    // delegator hold `use` shared, and the destructor takes it whole before
    // anything of the object is gone.
    struct Life {
        std::shared_mutex use;
        std::atomic<CallDelegator*> self{nullptr}; // null once retired
        bool direct = false;                       // runs every call at once
    };
    using Token = std::shared_ptr<Life>;
    using WeakToken = std::weak_ptr<Life>;

    CallDelegator();
    CallDelegator(const CallDelegator&) = delete;
    CallDelegator& operator=(const CallDelegator&) = delete;
    // Releases the token: every weak reference to it expires here.
    virtual ~CallDelegator();

    // True when a call made on the calling thread may run at once.
    virtual bool canCallDirectly() = 0;
    // Delivers the invocation; true when it was accepted. An implementation
    // that runs the call at once leaves the invocation with the caller.
    virtual bool delegate(std::unique_ptr<Invokation>& invokation) = 0;

    const Token& token() const { return token_; }

    // Through the delegator behind a token, which cannot go meanwhile; Gone
    // (nothing delivered) when it is gone or going. A delegator that runs
    // calls at once runs this one outside the lock, so the call may destroy
    // its own delegator.
    enum class Delivery { Gone, Refused, Accepted };
    static Delivery deliver(const WeakToken& token, std::unique_ptr<Invokation>& invokation);
    // Whether a call on this thread may run at once; false when it is gone.
    static bool callsDirectly(const WeakToken& token);
    static bool alive(const WeakToken& token);
    static bool isDirect(const WeakToken& token);

    // Runs callable(args...) through this delegator; the call is made even
    // though the temporary delegate behind it is gone by then.
    template <class F, class... A>
    void defer(F&& callable, A&&... args);

    // "ignoring delegated invokation -- <text>" at UTIL/WARNING.
    static void logIgnoredInvocation(const char* text);

protected:
    // Called first by every concrete delegator's destructor, while the whole
    // object still stands: waits for the deliveries under way and refuses
    // later ones. The base destructor calls it too, for safety.
    void retire() noexcept;

private:
    Token token_;
};

// Runs every call at once on the calling thread.
class DirectCallDelegator : public CallDelegator {
public:
    DirectCallDelegator();
    ~DirectCallDelegator() override;
    bool canCallDirectly() override { return true; }
    bool delegate(std::unique_ptr<Invokation>& invokation) override;
};

namespace ev {

class Queue;

// Delivers calls as events of an event queue: they run on the queue's thread.
class CallDelegator : public ::CallDelegator {
public:
    explicit CallDelegator(Queue* queue);
    ~CallDelegator() override;

    // True only on the thread that is running the queue, while it runs.
    bool canCallDirectly() override;
    bool delegate(std::unique_ptr<Invokation>& invokation) override;

    Queue* queue() const { return queue_; }

    class QueuedDelegation;

private:
    Queue* queue_;
};

} // namespace ev

// One call packed for later: the delegate's function and copies of the
// arguments.
template <class... Args>
class RealInvokation : public Invokation {
public:
    using Function = std::function<void(Args&&...)>;

    template <class... A>
    RealInvokation(bool detached, std::weak_ptr<void*> delegateToken, std::shared_ptr<Function> function,
                   A&&... args)
        : detached_(detached)
        , delegateToken_(std::move(delegateToken))
        , function_(std::move(function))
        , args_(std::forward<A>(args)...)
    {
    }

    void invoke() override
    {
        if (!detached_) {
            if (!delegateToken_.lock()) {
                CallDelegator::logIgnoredInvocation("CallDelegate<> has been destroyed");
                return;
            }
        }
        if (!function_)
            throw std::bad_function_call();
        std::apply([this](Args&... a) { (*function_)(std::move(a)...); }, args_);
    }

private:
    bool detached_;
    std::weak_ptr<void*> delegateToken_;
    std::shared_ptr<Function> function_;
    std::tuple<Args...> args_;
};

// Binds one target function to one delegator. R is always void.
template <class R, class... Args>
class CallDelegate {
    static_assert(std::is_void_v<R>, "delegated calls return nothing");
    static_assert((!std::is_reference_v<Args> && ...), "delegated arguments are held as copies");

public:
    using Function = std::function<void(Args&&...)>;

    CallDelegate(::CallDelegator* delegator, Function function)
        : delegatorToken_(delegator ? ::CallDelegator::WeakToken(delegator->token()) : ::CallDelegator::WeakToken())
        , token_(std::make_shared<void*>(static_cast<void*>(this)))
        , function_(std::make_shared<Function>(std::move(function)))
    {
    }
    CallDelegate(const CallDelegate&) = delete;
    CallDelegate& operator=(const CallDelegate&) = delete;
    ~CallDelegate() = default;

    // Delivers one call with copies of the arguments; false when the
    // delegator is gone (nothing is queued then).
    bool call(const Args&... args)
    {
        std::unique_ptr<Invokation> invokation(
            new RealInvokation<Args...>(detached, std::weak_ptr<void*>(token_), function_, args...));
        switch (::CallDelegator::deliver(delegatorToken_, invokation)) {
        case ::CallDelegator::Delivery::Accepted:
            return true;
        case ::CallDelegator::Delivery::Refused:
            return false;
        case ::CallDelegator::Delivery::Gone:
            break;
        }
        ::CallDelegator::logIgnoredInvocation("CallDelegator has been destroyed");
        return false;
    }

    // Set: invocations run even after this delegate is gone.
    bool detached = false;

private:
    ::CallDelegator::WeakToken delegatorToken_;
    std::shared_ptr<void*> token_;
    std::shared_ptr<Function> function_;
};

template <class F, class... A>
void CallDelegator::defer(F&& callable, A&&... args)
{
    using Delegate = CallDelegate<void, std::decay_t<A>...>;
    Delegate delegate(this, typename Delegate::Function(
                                [fn = std::forward<F>(callable)](std::decay_t<A>&&... a) mutable { fn(std::move(a)...); }));
    delegate.detached = true;
    delegate.call(args...);
}
