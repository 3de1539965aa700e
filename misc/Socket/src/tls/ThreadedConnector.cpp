#include "misc/Socket/src/tls/ThreadedConnector.h"

#include <atomic>
#include <exception>

#include "logging/blog.h"
#include "misc/util/CConditionVariable.h"
#include "misc/util/CMutex.h"
#include "misc/util/CThreadPool.h"

#define CONN_TRACE(name)              \
    static int connTraceCounter_ = 0; \
    BlogTrace connTrace_(&connTraceCounter_, name, BC_SOCK_PROXY, BL_DBG3)

namespace net {

typedef std::list<std::shared_ptr<ConnectJob>> JobList;

class BaseWorkerThread : public AThread {
public:
    BaseWorkerThread(ThreadedConnector* owner, int32_t value, ThreadedConnector::ConnectCallback onConnect,
                     ThreadedConnector::CompleteCallback onComplete)
        : jobValue(value), connector(owner), connectCallback(std::move(onConnect)),
          completeCallback(std::move(onComplete))
    {
    }

    void main() override
    {
        CONN_TRACE("main");
        AThread::setCurrentThreadName("thrded-cntr");
        {
            CMutexLocker locker(lock, -1);
            if (!connectCallback)
                return;
            running = true;
        }
        try {
            connectInternal();
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "exception -- %s\n", e.what());
        }
        CMutexLocker locker(lock, -1);
        running = false;
    }

    virtual void connectInternal() = 0;
    virtual void onShutdown() {}

    void shutdown(bool cancelJobs)
    {
        CONN_TRACE("shutdown");
        if (cancelJobs)
            cancel = true;  // before the lock, so running jobs see it at once
        CMutexLocker locker(lock, -1);
        shuttingDown = true;
        onShutdown();
    }

    // Cuts the worker off from its connector. True when the thread is still
    // inside its jobs and will delete itself.
    bool shutdownAndLockThenAbandon()
    {
        CONN_TRACE("shutdownAndLock");
        CMutexLocker locker(lock, -1);
        connector = nullptr;
        connectCallback = nullptr;
        completeCallback = nullptr;
        if (running) {
            setDeleteWhenFinished(true);
            return true;
        }
        return false;
    }

    bool runConnectCallback(int32_t result, ConnectJob* job)
    {
        CONN_TRACE("runConnectCallback");
        CMutexLocker locker(lock, -1);
        if (!connectCallback || connector == nullptr)
            return false;
        ThreadedConnector::ConnectCallback callback = connectCallback;
        callback(connector, result, job);
        return connectCallback && connector != nullptr && !cancel && !shuttingDown;
    }

    bool runCompleteCallback()
    {
        CONN_TRACE("runCompleteCallback");
        CMutexLocker locker(lock, -1);
        if (!completeCallback || connector == nullptr)
            return false;
        ThreadedConnector::CompleteCallback callback = completeCallback;
        callback(connector);
        return completeCallback && connector != nullptr && !cancel && !shuttingDown;
    }

    JobList jobs;
    int32_t jobValue;
    // Written false -> true only; jobs poll it without a lock.
    std::atomic<bool> cancel{false};

protected:
    CMutex lock{true};
    ThreadedConnector* connector;
    ThreadedConnector::ConnectCallback connectCallback;
    ThreadedConnector::CompleteCallback completeCallback;
    bool shuttingDown = false;
    bool running = false;
};

namespace {

class SingleWorkerThread : public BaseWorkerThread {
public:
    using BaseWorkerThread::BaseWorkerThread;

    void connectInternal() override
    {
        CONN_TRACE("connectInternal");
        for (;;) {
            JobList batch;
            batch.swap(jobs);
            if (batch.empty())
                return;
            for (const auto& job : batch) {
                const int32_t result = job->Connect(jobValue, &cancel);
                if (!runConnectCallback(result, job.get()))
                    return;
            }
            if (!runCompleteCallback())
                return;
        }
    }
};

class ParallelWorkerThread : public BaseWorkerThread {
public:
    ParallelWorkerThread(ThreadedConnector* owner, int32_t value, int32_t maxThreads,
                         ThreadedConnector::ConnectCallback onConnect, ThreadedConnector::CompleteCallback onComplete)
        : BaseWorkerThread(owner, value, std::move(onConnect), std::move(onComplete)),
          pool(static_cast<size_t>(maxThreads < 1 ? 1 : maxThreads), 4194304)
    {
    }

    ~ParallelWorkerThread() override
    {
        // The pool's threads call back into this object: end them first.
        pool.stop(true);
    }

    void connectInternal() override
    {
        CONN_TRACE("connectInternal");
        loop();
        pool.stop(false);
        pool.clear();
    }

    void onShutdown() override { signalDone(true); }

private:
    void loop()
    {
        for (;;) {
            JobList batch;
            batch.swap(jobs);
            if (batch.empty())
                return;
            for (const auto& job : batch) {
                std::shared_ptr<ConnectJob> ref = job;
                pool.enqueue([this, ref]() { workerConnect(ref.get()); });
            }
            pool.start();
            bool stop;
            {
                CMutexLocker locker(doneLock, -1);
                pool.enqueue([this]() { signalDone(false); });
                while (!doneSignalled)
                    doneCond.wait(doneLock, 250);
                doneSignalled = false;
                stop = done;
            }
            if (stop)
                return;
            batch.clear();
            if (!runCompleteCallback())
                return;
        }
    }

    void workerConnect(ConnectJob* job)
    {
        CONN_TRACE("workerConnect");
        const int32_t result = job->Connect(jobValue, &cancel);
        if (!runConnectCallback(result, job))
            signalDone(true);
    }

    void signalDone(bool value)
    {
        CONN_TRACE("signalDone");
        CMutexLocker locker(doneLock, -1);
        if (!done)
            done = value;
        doneSignalled = true;
        doneCond.signal();
    }

    CThreadPool pool;
    CMutex doneLock{false};
    CConditionVariable doneCond;
    bool done = false;
    bool doneSignalled = false;
};

}  // namespace

ThreadedConnector::ThreadedConnector() = default;

ThreadedConnector::~ThreadedConnector()
{
    jobs.clear();
    delete worker;
    worker = nullptr;
}

void ThreadedConnector::addJob(ConnectJob* job)
{
    std::shared_ptr<ConnectJob> ref(job);
    if (worker != nullptr)
        worker->jobs.push_back(std::move(ref));
    else
        jobs.push_back(std::move(ref));
}

void ThreadedConnector::run(int32_t jobValue, Delegate* delegate, ConnectCallback onConnect,
                            CompleteCallback onComplete)
{
    CONN_TRACE("run");
    auto* w = new SingleWorkerThread(this, jobValue, std::move(onConnect), std::move(onComplete));
    w->jobs.splice(w->jobs.end(), jobs);
    runWithWorker(w, delegate);
}

void ThreadedConnector::runInParallel(int32_t jobValue, int32_t maxThreads, Delegate* delegate,
                                      ConnectCallback onConnect, CompleteCallback onComplete)
{
    CONN_TRACE("runInParallel");
    auto* w = new ParallelWorkerThread(this, jobValue, maxThreads, std::move(onConnect), std::move(onComplete));
    w->jobs.splice(w->jobs.end(), jobs);
    runWithWorker(w, delegate);
}

void ThreadedConnector::shutdown(bool cancel)
{
    if (worker != nullptr)
        worker->shutdown(cancel);
}

void ThreadedConnector::runWithWorker(BaseWorkerThread* w, Delegate* delegate)
{
    CONN_TRACE("runWithWorker");
    delete worker;
    worker = w;
    worker->start(4194304);
    if (delegate != nullptr)
        delegate->waitForWorker(worker);
    worker->shutdown(true);
    worker->wait(500);
    abandonSafely();
}

void ThreadedConnector::abandonSafely()
{
    CONN_TRACE("abandonSafely");
    BaseWorkerThread* w = worker;
    worker = nullptr;
    if (w == nullptr)
        return;
    if (!w->shutdownAndLockThenAbandon())
        delete w;
}

}  // namespace net
