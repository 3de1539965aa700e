// Ties the object model to one event context: an actor, owned named
// entries, and marshalling of calls onto the context's thread.
#pragma once

#include "misc/util/CallDelegator.h"
#include "misc/util/ev.h"
#include "objectmodel/Actor.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dato::io {

class Instance : private dato::detail::noncopyable {
public:
    // One call handed to the context's thread. The sender owns it.
    struct MarshalState {
        std::function<void()>* call = nullptr;
        std::mutex mutex;
        std::condition_variable condition;
        bool done = false;
        std::exception_ptr error;
        std::thread::id callerThread;
        std::string callerThreadName;
        std::string callerType;
        // Set by a sender that stopped waiting; released after the run.
        std::shared_ptr<void> keepAlive;
    };

    // Holds at most one owned object.
    struct EntryHolder {
        struct Object {
            virtual ~Object() = default;
        };
        std::unique_ptr<Object> object;
    };

    explicit Instance(ev::ContextInterface& context);
    virtual ~Instance();

    ev::ContextInterface& eventContext() const { return eventContext_; }
    ::CallDelegator* ownDelegator() const { return ownDelegator_.get(); }
    Actor& actor() { return actor_; }
    const Actor& actor() const { return actor_; }
    std::unordered_map<std::string, std::unique_ptr<EntryHolder>>& namedEntries() { return namedEntries_; }

    static const Actor& defaultActor();

    // Queues the state's call on the context's thread; false when nothing
    // was queued.
    bool marshal(MarshalState* state);
    // The sending side: runs `call` on the context's thread and waits at most
    // timeoutMs (negative: no limit). Rethrows what the call raised. Returns
    // false when the call could not be handed over or did not run in time.
    // Must not be called on the thread that runs the context's queue. An
    // instance is destroyed while its queue is not running a marshalled call.
    bool callAndWait(std::function<void()> call, const std::string& callerType, int timeoutMs);

    static void runMarshalledCall(MarshalState* state);
    static void checkEventualDeadlock(const std::string& callerType, std::thread::id callerThread,
                                      const std::string& callerThreadName, std::thread::id runningThread,
                                      const std::string& runningThreadName);
    static void forgetExitingThread();

    static bool deadlockDetectionEnabled;
    static std::function<void()> deadlockHandler;
    // Entries of the detector's table (for tests and diagnostics).
    static size_t waitTableSize();

private:
    ev::ContextInterface& eventContext_;
    std::unique_ptr<::CallDelegator> ownDelegator_;
    Actor actor_;
    std::unordered_map<std::string, std::unique_ptr<EntryHolder>> namedEntries_;
    std::unique_ptr<CallDelegate<void, MarshalState*>> marshaller_;
    // States whose sender stopped waiting; released here when their call
    // never ran (it is dropped once the marshaller is gone).
    std::mutex abandonedMutex_;
    std::vector<std::pair<std::weak_ptr<void>, MarshalState*>> abandoned_;
};

} // namespace dato::io
