/*
 * Runs functions on an event context's thread for other threads that wait for the result.
 * callAndWait() puts the function in a shared state, queues a raw pointer to it and blocks;
 * runMarshalledCall() runs it on the other side, stores any exception and signals completion. A
 * sender that times out hands ownership to the state itself, and the instance remembers such
 * states so its destructor can free those that never ran. The optional deadlock check records who
 * has waited on whom in one table shared by all instances.
 */
#include "objectmodel/Instance.h"

#include "misc/util/AThread.h"
#include "misc/util/static_init.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace dato::io {

namespace {

using WaitTable = std::unordered_map<std::thread::id, std::unordered_map<std::thread::id, std::string>>;

std::mutex& waitTableMutex()
{
    // Never deleted, like the table below, so that threads ending during static destruction can
    // still use them.
    static std::mutex* m = new std::mutex();
    return *m;
}

WaitTable& waitTable()
{
    static WaitTable* t = new WaitTable();
    return *t;
}

// One per thread through a thread_local; its destructor runs at thread exit and takes the thread
// out of the table.
struct ExitRegistration {
    ~ExitRegistration() { Instance::forgetExitingThread(); }
};

} // namespace

bool Instance::deadlockDetectionEnabled = false;
// The default ends the process. If a replacement returns, the check records the wait and the call
// goes on; if it throws, the sender receives the exception.
std::function<void()> Instance::deadlockHandler ZV_STATIC_INIT(zvinit::kObjectModel) = [] { std::abort(); };

const Actor& Instance::defaultActor()
{
    static const Actor actor(Actor::null());
    return actor;
}

Instance::Instance(ev::ContextInterface& context)
    : eventContext_(context)
    , ownDelegator_(context.createCallDelegator())
    , actor_(defaultActor())
    , marshaller_(std::make_unique<CallDelegate<void, MarshalState*>>(
          context.callDelegator(), [](MarshalState*&& state) { Instance::runMarshalledCall(state); }))
{
}

Instance::~Instance()
{
    // Queued marshalled calls are dropped once the marshaller is gone.
    marshaller_.reset();
    // Destroys the holders while the map itself is still intact; clear() then removes only names
    // with null pointers.
    for (auto& [name, holder] : namedEntries_)
        holder.reset();
    namedEntries_.clear();
    std::lock_guard<std::mutex> guard(abandonedMutex_);
    for (auto& [weak, state] : abandoned_) {
        // An expired entry means the call has run and its state is freed, so the raw pointer may
        // be used only after lock() succeeds. Moving keepAlive out breaks the state's reference to
        // itself. Both shared pointers are declared before the lock and so outlive it; the mutex
        // is never destroyed while held.
        if (std::shared_ptr<void> alive = weak.lock()) {
            std::shared_ptr<void> release;
            std::lock_guard<std::mutex> lock(state->mutex);
            release = std::move(state->keepAlive);
        }
    }
    abandoned_.clear();
    ownDelegator_.reset();
}

bool Instance::marshal(MarshalState* state) { return marshaller_ && marshaller_->call(state); }

bool Instance::callAndWait(std::function<void()> call, const std::string& callerType, int timeoutMs)
{
    // Shared with the queued call so it stays valid even if we stop waiting.
    struct Shared {
        std::function<void()> call;
        MarshalState state;
    };
    auto shared = std::make_shared<Shared>();
    shared->call = std::move(call);
    shared->state.callerThread = std::this_thread::get_id();
    shared->state.callerThreadName = AThread::currentThreadName();
    shared->state.callerType = callerType;
    // Points into the same shared block, so keeping the block alive keeps both the function and
    // the state alive.
    shared->state.call = &shared->call;
    if (!marshal(&shared->state))
        return false;
    std::unique_lock<std::mutex> lock(shared->state.mutex);
    auto isDone = [&] { return shared->state.done; };
    if (timeoutMs < 0)
        shared->state.condition.wait(lock, isDone);
    else if (!shared->state.condition.wait_for(lock, std::chrono::milliseconds(timeoutMs), isDone)) {
        // The call may still run: the state now keeps itself alive until then.
        shared->state.keepAlive = shared;
        // Released before abandonedMutex_ is taken, because the destructor locks these two in the
        // opposite order.
        lock.unlock();
        std::lock_guard<std::mutex> guard(abandonedMutex_);
        // Drops entries whose calls have finished, which keeps the list from growing with every
        // timeout.
        abandoned_.erase(std::remove_if(abandoned_.begin(), abandoned_.end(),
                                        [](const auto& entry) { return entry.first.expired(); }),
                         abandoned_.end());
        abandoned_.emplace_back(std::weak_ptr<void>(shared), &shared->state);
        return false;
    }
    if (shared->state.error)
        std::rethrow_exception(shared->state.error);
    return true;
}

void Instance::runMarshalledCall(MarshalState* state)
{
    try {
        // Inside the try block, so an exception from the deadlock handler also reaches the sender
        // instead of leaving it waiting.
        if (deadlockDetectionEnabled)
            checkEventualDeadlock(state->callerType, state->callerThread, state->callerThreadName,
                                  std::this_thread::get_id(), AThread::currentThreadName());
        if (!state->call || !*state->call)
            throw std::bad_function_call();
        (*state->call)();
    } catch (...) {
        // A failing check ends the sender's wait too, with its error.
        state->error = std::current_exception();
    }
    // Woken under the lock: the sender may free the state as soon as it sees done.
    std::shared_ptr<void> hold;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->done = true;
        state->condition.notify_one();
        // hold is declared outside this block, so a state that owns itself is freed only after its
        // mutex is unlocked.
        hold = std::move(state->keepAlive);
    }
}

void Instance::checkEventualDeadlock(const std::string& callerType, std::thread::id callerThread,
                                     const std::string& callerThreadName, std::thread::id runningThread,
                                     const std::string& runningThreadName)
{
    // Built on the first check a thread runs, which arranges for its cleanup at exit.
    thread_local ExitRegistration registration;
    (void)registration;
    std::lock_guard<std::mutex> lock(waitTableMutex());
    WaitTable& table = waitTable();
    // A row lists the threads that have waited on its key. If A once waited on B, table[B] holds
    // A; when B later waits on A, the lookup of A in table[B] finds it. Past waits count even when
    // they ended well.
    auto caller = table.find(callerThread);
    if (caller != table.end()) {
        auto reverse = caller->second.find(runningThread);
        if (reverse != caller->second.end()) {
            if (logStream().isEnabled(6, 0)) {
                logBuffer() += "eventual deadlock detected: " + callerThreadName + " (with type: " + callerType
                    + ") is calling and waiting on " + runningThreadName
                    + " but the reverse was true in the past when caller had type: " + reverse->second;
                flushLogBuffer(6);
            }
            // Runs with the table's mutex held, so a handler must not call waitTableSize() or
            // forgetExitingThread(), which lock it again.
            deadlockHandler();
        }
    }
    table[runningThread][callerThread] = callerType;
}

void Instance::forgetExitingThread()
{
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(waitTableMutex());
    WaitTable& table = waitTable();
    // Removes the thread both as a row and from every other row, since a thread id may be reused
    // by a later thread. Rows left empty go too; erase() returns the next iterator, so the loop
    // advances only otherwise.
    table.erase(me);
    for (auto it = table.begin(); it != table.end();) {
        it->second.erase(me);
        if (it->second.empty())
            it = table.erase(it);
        else
            ++it;
    }
}

size_t Instance::waitTableSize()
{
    std::lock_guard<std::mutex> lock(waitTableMutex());
    return waitTable().size();
}

} // namespace dato::io
