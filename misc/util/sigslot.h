// The program's signal/slot library. A signal calls every connected slot in
// connection order; a slot is a member function of a receiver (a has_slots),
// a callable owned by a receiver, or a callable welded to the signal.
//
// Locking: one process-wide lock guards every connection list and every
// receiver's list of signals. It is never held while a slot runs, so a slot
// may block on another thread that connects, disconnects or emits. A
// receiver being destroyed waits until calls into it that are running on
// other threads have returned.
#pragma once

#include "misc/util/CallDelegator.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace sigslot {

// Armed once by the process set-up (site value "QA" is "1"): an emission
// from a second thread through a checked direct connection then aborts.
extern std::atomic<bool> threadCheckArmed;

namespace detail {

struct NonDelegatingConnectionType {
    bool checkThread = false;
    // Kernel thread id of the first emission; 5 means none yet.
    int64_t emitThread = 0;
};

struct DelegatingConnectionType {
    bool alwaysQueue = false;
    ::CallDelegator* delegator = nullptr;
};

inline constexpr int64_t kNoEmitThread = 5;

// Kernel thread id of the calling thread (cached per thread).
int64_t currentTid();

// Records the first emitting thread; with the check armed, a later emission
// from another thread logs a stack trace and a report and aborts.
void check_emit_thread(std::atomic<int64_t>& emitThread);

// How an argument reaches the slots: by reference, never copied per slot.
template <class T>
using arg_ref = std::conditional_t<std::is_reference_v<T>, T, const T&>;

class signal_base;
class has_slots;

class connection_base {
public:
    connection_base() = default;
    connection_base(const connection_base&) = delete;
    connection_base& operator=(const connection_base&) = delete;
    virtual ~connection_base() = default;

    // The receiver, or null for a welded connection.
    virtual has_slots* getdest() const = 0;
    // Calls the slot with a std::tuple of arg_ref arguments.
    virtual void call(void* packedArgs) = 0;
    // The same connection aimed at another receiver; null when welded.
    virtual connection_base* duplicate(has_slots* newDest) const = 0;

    // Disconnected while an emission was walking the list (lock held).
    bool pending = false;
};

// The receiver base: knows the signals that hold connections to it and cuts
// itself loose from all of them when destroyed.
class has_slots {
public:
    has_slots() = default;
    has_slots(const has_slots&) = delete;
    has_slots& operator=(const has_slots&) = delete;
    virtual ~has_slots();

    // Lock held by the caller.
    void signal_connect(signal_base* sender);
    void signal_disconnect(signal_base* sender);

    // Leaves every signal and destroys the owned slot objects. Waits for
    // calls into this receiver that run on other threads. A class whose
    // slots run on other threads calls this first in its destructor, while
    // its members are intact.
    void disconnect_all();

    void keep_slot_object(std::unique_ptr<has_slots> slotObject);

private:
    friend class signal_base;
    std::set<signal_base*> senders_;
    std::vector<std::unique_ptr<has_slots>> ownedSlotObjects_;
    // Calls into this receiver in progress, over all threads (lock held).
    int inFlight_ = 0;
};

// The half of a signal that does not depend on the argument types.
class signal_base {
public:
    signal_base() = default;
    signal_base(const signal_base&) = delete;
    signal_base& operator=(const signal_base&) = delete;
    virtual ~signal_base();

    // Called from a receiver's disconnect_all (lock held).
    virtual void slot_disconnect(has_slots* receiver);
    virtual void slot_duplicate(const has_slots* oldReceiver, has_slots* newReceiver);

    void disconnect(has_slots* receiver);
    void disconnect_all();

    // Connections, pending ones included.
    size_t connection_count() const;
    int emit_depth() const;

    // An emission returns at once while blocked.
    void block() { blockCount_.fetch_add(1, std::memory_order_relaxed); }
    void unblock() { blockCount_.fetch_sub(1, std::memory_order_relaxed); }

protected:
    void add_connection(connection_base* c, has_slots* receiver);
    void emit_packed(void* packedArgs);

private:
    friend class has_slots;
    using Trash = std::vector<std::unique_ptr<connection_base>>;
    // Lock held; connections to destroy go to trash, destroyed unlocked.
    void disconnect_all_locked(Trash& trash);
    bool remove_receiver_locked(has_slots* receiver, Trash& trash);
    static void end_call_locked(has_slots*& dest);

    std::atomic<int> blockCount_{0};
    int emitDepth_ = 0;
    std::list<std::unique_ptr<connection_base>> connections_;
};

template <class... Args>
class connection_interface : public connection_base {
public:
    using Packed = std::tuple<arg_ref<Args>...>;
    void call(void* packedArgs) final
    {
        std::apply([this](arg_ref<Args>... a) { this->emit(a...); }, *static_cast<Packed*>(packedArgs));
    }
    virtual void emit(arg_ref<Args>... args) = 0;
};

// Direct connection to a member function.
template <class Dest, class Method, class... Args>
class connection : public connection_interface<Args...> {
public:
    connection(Dest* dest, Method method, const NonDelegatingConnectionType& type)
        : dest_(dest)
        , method_(method)
        , checkThread_(type.checkThread)
        , emitThread_(type.emitThread)
    {
    }
    has_slots* getdest() const override { return static_cast<has_slots*>(dest_); }
    void emit(arg_ref<Args>... args) override
    {
        if (checkThread_)
            check_emit_thread(emitThread_);
        (dest_->*method_)(args...);
    }
    connection_base* duplicate(has_slots* newDest) const override
    {
        NonDelegatingConnectionType type{checkThread_, emitThread_.load(std::memory_order_relaxed)};
        return new connection(static_cast<Dest*>(newDest), method_, type);
    }

private:
    Dest* dest_;
    Method method_;
    bool checkThread_;
    std::atomic<int64_t> emitThread_;
};

// Connection through a CallDelegator: called at once where the delegator
// allows it, else queued with copies of the arguments.
template <class Dest, class Method, class... Args>
class delegating_connection : public connection_interface<Args...> {
public:
    using Delegate = CallDelegate<void, std::decay_t<Args>...>;

    delegating_connection(Dest* dest, Method method, const DelegatingConnectionType& type)
        : dest_(dest)
        , method_(method)
        , type_(type)
        , delegatorToken_(type.delegator ? ::CallDelegator::WeakToken(type.delegator->token())
                                         : ::CallDelegator::WeakToken())
        , delegate_(type.delegator, typename Delegate::Function([dest, method](std::decay_t<Args>&&... a) {
                        (dest->*method)(a...);
                    }))
    {
    }
    has_slots* getdest() const override { return static_cast<has_slots*>(dest_); }
    void emit(arg_ref<Args>... args) override
    {
        if (!type_.alwaysQueue) {
            // A gone delegator is never asked; the delegate logs the drop.
            if (::CallDelegator::callsDirectly(delegatorToken_)) {
                (dest_->*method_)(args...);
                return;
            }
        }
        delegate_.call(args...);
    }
    connection_base* duplicate(has_slots* newDest) const override
    {
        return new delegating_connection(static_cast<Dest*>(newDest), method_, type_);
    }

private:
    Dest* dest_;
    Method method_;
    DelegatingConnectionType type_;
    ::CallDelegator::WeakToken delegatorToken_;
    Delegate delegate_;
};

// A callable with no receiver; it goes only with its signal.
template <class... Args>
class welded_connection : public connection_interface<Args...> {
public:
    explicit welded_connection(std::function<void(arg_ref<Args>...)> fn)
        : fn_(std::move(fn))
    {
    }
    has_slots* getdest() const override { return nullptr; }
    void emit(arg_ref<Args>... args) override { fn_(args...); }
    connection_base* duplicate(has_slots*) const override { return nullptr; }

private:
    std::function<void(arg_ref<Args>...)> fn_;
};

// A receiver that holds a callable; its owner keeps it alive.
template <class F, class... Args>
class slot_object_for_callable : public has_slots {
public:
    explicit slot_object_for_callable(F fn)
        : fn_(std::move(fn))
    {
    }
    // Leave the signals before the callable goes.
    ~slot_object_for_callable() override { disconnect_all(); }
    void operator()(arg_ref<Args>... args) { fn_(args...); }

private:
    F fn_;
};

} // namespace detail

// The process-wide default: direct, emit-thread check on, no emission yet.
extern const detail::NonDelegatingConnectionType defaultConnectionType;

// Per-class receiver base, as in has_slots<MyClass>.
template <class T = void>
class has_slots : public detail::has_slots {
public:
    has_slots() = default;
    ~has_slots() override = default;
};

template <class... Args>
class signal : public has_slots<signal<Args...>>, public detail::signal_base {
public:
    using detail::signal_base::disconnect;
    using detail::signal_base::disconnect_all;

    signal() = default;
    // Leaves the signals it is chained to, then drops every connection.
    ~signal() override
    {
        this->has_slots<signal<Args...>>::disconnect_all();
        detail::signal_base::disconnect_all();
    }

    template <class Dest, class Method, std::enable_if_t<std::is_member_function_pointer_v<Method>, int> = 0>
    void connect(Dest* dest, Method method,
                 const detail::NonDelegatingConnectionType& type = defaultConnectionType)
    {
        add_connection(new detail::connection<Dest, Method, Args...>(dest, method, type),
                       static_cast<detail::has_slots*>(dest));
    }

    template <class Dest, class Method, std::enable_if_t<std::is_member_function_pointer_v<Method>, int> = 0>
    void connect(Dest* dest, Method method, const detail::DelegatingConnectionType& type)
    {
        add_connection(new detail::delegating_connection<Dest, Method, Args...>(dest, method, type),
                       static_cast<detail::has_slots*>(dest));
    }

    // A callable called as long as owner lives.
    template <class F, std::enable_if_t<!std::is_member_function_pointer_v<std::decay_t<F>>, int> = 0>
    void connect(detail::has_slots* owner, F&& callable,
                 const detail::NonDelegatingConnectionType& type = defaultConnectionType)
    {
        owner->keep_slot_object(connect_slot_object(std::forward<F>(callable), type));
    }

    template <class F, std::enable_if_t<!std::is_member_function_pointer_v<std::decay_t<F>>, int> = 0>
    void connect(detail::has_slots* owner, F&& callable, const detail::DelegatingConnectionType& type)
    {
        owner->keep_slot_object(connect_slot_object(std::forward<F>(callable), type));
    }

    // A connected slot object that the caller keeps; destroying it
    // disconnects it.
    template <class F, class Type>
    std::unique_ptr<detail::has_slots> connect_slot_object(F&& callable, const Type& type)
    {
        using Slot = detail::slot_object_for_callable<std::decay_t<F>, Args...>;
        auto slot = std::make_unique<Slot>(std::forward<F>(callable));
        connect(slot.get(), &Slot::operator(), type);
        return slot;
    }

    // No receiver can remove it; it lives until the signal is cleared.
    template <class F>
    void weld(F&& callable)
    {
        add_connection(new detail::welded_connection<Args...>(std::forward<F>(callable)), nullptr);
    }

    void emit(detail::arg_ref<Args>... args)
    {
        typename detail::connection_interface<Args...>::Packed packed(args...);
        emit_packed(&packed);
    }
    void operator()(detail::arg_ref<Args>... args) { emit(args...); }
};

} // namespace sigslot
