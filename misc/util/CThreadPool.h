// Runs queued tasks on worker threads started on demand, up to a maximum.
#pragma once

#include "misc/util/AThread.h"
#include "misc/util/CConditionVariable.h"
#include "misc/util/CMutex.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>

// Per-worker state a pool subclass may give its workers.
class CThreadPoolTaskContext {
public:
    virtual ~CThreadPoolTaskContext() = default;
    // Called on the worker before it waits for each task.
    virtual void reset() {}
};

class CThreadPool;

class CThreadPoolTasker : public AThread {
public:
    explicit CThreadPoolTasker(CThreadPool* pool);
    ~CThreadPoolTasker() override;

    void main() override;
    void onAlarm() override;

    bool isBusy() const { return busy_.load(); }
    bool isDying() const { return dying_.load(); }

private:
    friend class CThreadPool;
    CThreadPool* pool_;
    std::atomic<bool> busy_{false};
    std::atomic<bool> dying_{false};
    // Read by the alarm handler on this worker's thread.
    std::atomic<CThreadPoolTaskContext*> context_{nullptr};
};

class CThreadPool {
public:
    CThreadPool(size_t maxThreads, size_t stackSize = AThread::kDefaultStackSize);
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;
    // Stops with force; queued tasks are dropped unrun.
    virtual ~CThreadPool();

    // A new context for each worker (owned by that worker); none by default.
    virtual CThreadPoolTaskContext* createTaskContext() { return nullptr; }
    // A worker's alarm went off while it ran a task (on that worker's thread).
    virtual void onTaskAlarm(CThreadPoolTaskContext*) {}

    // From any thread, tasks included. Throws when a needed worker cannot start.
    void enqueue(std::function<void()> task);
    void start();
    // Ends every worker and joins it; with force also sets their stop flags.
    // Queued tasks stay queued. Not to be run at the same time as start().
    void stop(bool force);
    void clear();
    void setMaxThreads(size_t maxThreads);
    // The adjustment: starts missing workers, retires surplus ones, reaps.
    void damaged();

    // The calling worker's task context, or null outside a worker.
    static CThreadPoolTaskContext* currentTaskContext();

    bool isRunning() const { return running_.load(); }
    size_t workerCount();
    size_t queuedCount();
    int busyCount() const { return busyCount_.load(); }

private:
    friend class CThreadPoolTasker;

    std::atomic<bool> running_{false};
    CMutex lock_{true};
    CConditionVariable work_;
    std::atomic<size_t> maxThreads_;
    size_t stackSize_;
    std::atomic<int> busyCount_{0};
    std::deque<std::function<void()>> tasks_;
    std::list<CThreadPoolTasker*> workers_;
    std::list<CThreadPoolTasker*> retiring_;
};
