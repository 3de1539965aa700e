// Runs connect jobs on a worker thread of its own, one after another or
// many at once on a pool, and reports each result through a callback. A
// worker still stuck in a job when the run ends is cut off and frees itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>

#include "misc/util/AThread.h"

namespace net {

class ConnectJob {
public:
    virtual ~ConnectJob() = default;
    // 0: connected; anything else is the job's own code. The job gives up
    // soon after *cancel becomes true.
    virtual int32_t Connect(int32_t jobValue, const std::atomic<bool>* cancel) = 0;
};

class BaseWorkerThread;

class ThreadedConnector {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // Called on the caller's thread once the worker runs; returns when the
        // caller no longer wants to wait.
        virtual bool waitForWorker(AThread* worker) = 0;
    };

    typedef std::function<void(ThreadedConnector*, int32_t, ConnectJob*)> ConnectCallback;
    typedef std::function<void(ThreadedConnector*)> CompleteCallback;

    ThreadedConnector();
    ThreadedConnector(const ThreadedConnector&) = delete;
    ThreadedConnector& operator=(const ThreadedConnector&) = delete;
    virtual ~ThreadedConnector();

    // Takes ownership. While a run is in progress, only from the worker's own
    // thread (the complete callback).
    void addJob(ConnectJob* job);
    void run(int32_t jobValue, Delegate* delegate, ConnectCallback onConnect, CompleteCallback onComplete);
    void runInParallel(int32_t jobValue, int32_t maxThreads, Delegate* delegate, ConnectCallback onConnect,
                       CompleteCallback onComplete);
    void shutdown(bool cancel);

private:
    void runWithWorker(BaseWorkerThread* worker, Delegate* delegate);
    void abandonSafely();

    BaseWorkerThread* worker = nullptr;
    std::list<std::shared_ptr<ConnectJob>> jobs;
};

}  // namespace net
