#include "misc/util/CThreadPool.h"

#include "logging/blog.h"

#include <stdexcept>

namespace {
thread_local CThreadPoolTaskContext* tlsTaskContext = nullptr;
}

CThreadPoolTasker::CThreadPoolTasker(CThreadPool* pool)
    : pool_(pool)
{
    BLOG_TRACE(BC_UTIL, BL_DBG3);
}

CThreadPoolTasker::~CThreadPoolTasker()
{
    BLOG_TRACE(BC_UTIL, BL_DBG3);
    wait(-1);
}

void CThreadPoolTasker::main()
{
    setCurrentThreadName("ptw");
    BLOG_TRACE(BC_UTIL, BL_DBG3);
    // The worker owns its context; nobody else frees it.
    std::unique_ptr<CThreadPoolTaskContext> context(pool_->createTaskContext());
    context_.store(context.get());
    tlsTaskContext = context.get();

    while (!dying_.load()) {
        setAlarm(0);
        setCurrentThreadName("ptw");
        if (context)
            context->reset();
        setStop(false);
        if (blogEnabled(BC_UTIL, BL_DBG3))
            blogPrintf(BC_UTIL, BL_DBG3, "waiting for a task\n");

        std::function<void()> task;
        {
            CMutexLocker lock(pool_->lock_);
            while (pool_->tasks_.empty() && !dying_.load())
                pool_->work_.wait(pool_->lock_, -1);
            if (dying_.load())
                break;
            task = std::move(pool_->tasks_.front());
            pool_->tasks_.pop_front();
            // Counted busy before the lock goes, so an adjustment never sees
            // the task neither queued nor running and leaves it no worker.
            pool_->busyCount_.fetch_add(1);
            busy_.store(true);
        }

        if (blogEnabled(BC_UTIL, BL_DBG1))
            blogPrintf(BC_UTIL, BL_DBG1, "starting task\n");
        try {
            task();
        } catch (const std::exception& e) {
            if (blogEnabled(BC_UTIL, BL_ERROR))
                blogPrintf(BC_UTIL, BL_ERROR,
                           "unhandled exception caught within thread pool tasker -- %s -- continuing\n", e.what());
        } catch (...) {
            if (blogEnabled(BC_UTIL, BL_ERROR))
                blogPrintf(BC_UTIL, BL_ERROR, "unhandled unknown exception caught within thread pool tasker\n");
        }
        if (blogEnabled(BC_UTIL, BL_DBG1))
            blogPrintf(BC_UTIL, BL_DBG1, "task finished\n");
        busy_.store(false);
        pool_->busyCount_.fetch_sub(1);
        task = nullptr;
    }
    setAlarm(0);
    tlsTaskContext = nullptr;
    context_.store(nullptr);
}

void CThreadPoolTasker::onAlarm()
{
    if (busy_.load())
        pool_->onTaskAlarm(context_.load());
}

CThreadPool::CThreadPool(size_t maxThreads, size_t stackSize)
    : maxThreads_(maxThreads)
    , stackSize_(stackSize)
{
}

CThreadPool::~CThreadPool()
{
    try {
        stop(true);
    } catch (...) {
    }
    CMutexLocker lock(lock_);
    tasks_.clear();
}

void CThreadPool::enqueue(std::function<void()> task)
{
    BLOG_TRACE(BC_UTIL, BL_DBG2);
    CMutexLocker lock(lock_);
    tasks_.push_back(std::move(task));
    damaged();
}

void CThreadPool::start()
{
    BLOG_TRACE(BC_UTIL, BL_DBG2);
    running_.store(true);
    damaged();
}

void CThreadPool::stop(bool force)
{
    BLOG_TRACE(BC_UTIL, BL_DBG2);
    running_.store(false);
    std::list<CThreadPoolTasker*> ending;
    {
        CMutexLocker lock(lock_);
        for (CThreadPoolTasker* w : workers_) {
            w->dying_.store(true);
            if (force)
                w->setStop(true);
            retiring_.push_back(w);
        }
        workers_.clear();
        work_.broadcast();
        ending.swap(retiring_);
    }
    for (CThreadPoolTasker* w : ending) {
        w->wait(-1);
        delete w;
    }
}

void CThreadPool::clear()
{
    BLOG_TRACE(BC_UTIL, BL_DBG2);
    std::deque<std::function<void()>> dropped;
    {
        CMutexLocker lock(lock_);
        dropped.swap(tasks_);
    }
    // Destroyed outside the lock: a task's captures may take it again.
}

void CThreadPool::setMaxThreads(size_t maxThreads)
{
    maxThreads_.store(maxThreads);
    if (blogEnabled(BC_UTIL, BL_DBG2))
        blogpp_ostream(BC_UTIL, BL_DBG2) << "max threads set to " << maxThreads;
    damaged();
}

void CThreadPool::damaged()
{
    BLOG_TRACE(BC_UTIL, BL_DBG3);
    if (!running_.load())
        return;
    CMutexLocker lock(lock_);
    const int maxThreads = static_cast<int>(maxThreads_.load());
    int live = static_cast<int>(workers_.size());
    int missing = static_cast<int>(tasks_.size()) + busyCount_.load() - live;
    int room = maxThreads - live;
    if (room < 0)
        room = 0;
    int k = missing < room ? missing : room;
    if (k > 0) {
        if (blogEnabled(BC_UTIL, BL_DBG2))
            blogpp_ostream(BC_UTIL, BL_DBG2) << "starting " << k << " new thread(s)";
        for (int i = 0; i < k; ++i) {
            auto* w = new CThreadPoolTasker(this);
            workers_.push_back(w);
            try {
                w->start(stackSize_);
            } catch (...) {
                // A worker that never ran is not live: counting it would keep
                // the pool from ever starting a replacement.
                workers_.pop_back();
                delete w;
                throw;
            }
        }
        if (blogEnabled(BC_UTIL, BL_DBG2))
            blogpp_ostream(BC_UTIL, BL_DBG2) << workers_.size() << " now exist";
    }
    live = static_cast<int>(workers_.size());
    if (live > maxThreads) {
        int n = live - maxThreads;
        if (blogEnabled(BC_UTIL, BL_DBG2))
            blogpp_ostream(BC_UTIL, BL_DBG2) << "flagging " << n << " thread(s) to die";
        auto retire = [this](std::list<CThreadPoolTasker*>::iterator it) {
            (*it)->dying_.store(true);
            retiring_.push_back(*it);
            return workers_.erase(it);
        };
        for (auto it = workers_.begin(); it != workers_.end() && n > 0;) {
            if (!(*it)->isBusy()) {
                it = retire(it);
                --n;
            } else {
                ++it;
            }
        }
        while (n > 0 && !workers_.empty()) {
            retire(workers_.begin());
            --n;
        }
    }
    work_.broadcast();
    for (auto it = retiring_.begin(); it != retiring_.end();) {
        if (!(*it)->isRunning()) {
            delete *it;
            it = retiring_.erase(it);
        } else {
            ++it;
        }
    }
}

CThreadPoolTaskContext* CThreadPool::currentTaskContext() { return tlsTaskContext; }

size_t CThreadPool::workerCount()
{
    CMutexLocker lock(lock_);
    return workers_.size();
}

size_t CThreadPool::queuedCount()
{
    CMutexLocker lock(lock_);
    return tasks_.size();
}
