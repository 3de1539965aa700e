#include "misc/util/AThread.h"

#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "misc/util/core_errors.h"
#include "misc/util/static_init.h"
#include "misc/util/string_utils.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <stdexcept>
#include <unistd.h>

namespace {

// The calling thread's AThread. Trivially destructible so that it stays
// readable from signal handlers and late exit code.
thread_local AThread* tlsCurrent = nullptr;

CAlarmerThread* gAlarmer = nullptr;
std::atomic<bool> gAlarmHandlerInstalled{false};

} // namespace

// Deletes the record of an adopted thread when that thread exits. The
// initial thread's record lives until the process ends.
struct AdoptedThreadReaper {
    AThread* adopted = nullptr;
    ~AdoptedThreadReaper()
    {
        if (adopted == nullptr || getpid() == gettid())
            return;
        if (gAlarmer != nullptr)
            gAlarmer->cancel(adopted);
        if (tlsCurrent == adopted)
            tlsCurrent = nullptr;
        delete adopted;
    }
};

namespace {
thread_local AdoptedThreadReaper tlsReaper;

ZV_STATIC_INIT_FUNCTION(zvinit::kThreads, initThreads)
{
    CAlarmerThread::instance();
    std::srand(static_cast<unsigned>(static_cast<uint32_t>(clocks::realtimeMs())));
    AThread::setCurrentThreadName("main");
}
} // namespace

void CThreadBarrier::arrive()
{
    CMutexLocker lock(mutex_);
    if (--count_ <= 0) {
        cond_.broadcast();
        return;
    }
    while (count_ > 0) {
        cond_.wait(mutex_, -1);
        if (AThread::currentThread()->isStopping())
            break;
    }
}

AThread::AThread() = default;

AThread::~AThread()
{
    stop_.store(true);
    // An adopted record dies on its own thread at exit: nothing to join.
    pthread_t h = handle_.load();
    if (h != kNoThread && pthread_equal(h, pthread_self()))
        return;
    try {
        wait(-1);
    } catch (const std::exception& e) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "%s -- exception -- %s\n", "~AThread", e.what());
    }
}

std::string AThread::getName() const
{
    std::lock_guard<std::mutex> g(nameLock_);
    return name_;
}

void AThread::start(size_t stackSize)
{
    if (running_.load())
        throw std::runtime_error("start -- thread is already started");
    // A finished thread that nobody joined yet is joined now, so that its
    // stack is not lost when the handle is overwritten.
    if (handle_.load() != kNoThread)
        wait(-1);

    auto barrier = std::make_shared<CThreadBarrier>(2);
    barrier_ = barrier;

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackSize);

    running_.store(true);
    stop_.store(false);
    pthread_t handle{};
    int rc = pthread_create(&handle, &attr, &AThread::AThreadStart, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        running_.store(false);
        handle_.store(kNoThread);
        throw std::runtime_error("start -- cannot create thread: (" + std::to_string(rc) + ") " + zvcore::errorText(rc));
    }
    handle_.store(handle);
    barrier->arrive();
}

void* AThread::AThreadStart(void* arg)
{
    static_cast<AThread*>(arg)->runThread();
    return nullptr;
}

void AThread::runThread()
{
    if (tlsCurrent != nullptr && tlsReaper.adopted == tlsCurrent) {
        delete tlsReaper.adopted;
        tlsReaper.adopted = nullptr;
    }
    tlsCurrent = this;
    runLock_.trylock(-1);
    std::shared_ptr<CThreadBarrier> barrier = barrier_;
    barrier->arrive();
    barrier.reset();

    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "thread started\n");
    try {
        main();
    } catch (abi::__forced_unwind&) {
        throw; // thread cancellation must unwind
    } catch (const std::exception& e) {
        if (blogEnabled(BC_UTIL, BL_FATAL))
            blogPrintf(BC_UTIL, BL_FATAL, "thread finished with unhandled exception -- %s\n", e.what());
        // The text may quote a peer: escaped as the log's copy is.
        std::fprintf(stderr, "exception was thrown within thread -- ID: %s:(%lu);\nmessage: %s\naborting\n",
                     currentThreadName().c_str(), static_cast<unsigned long>(handle_.load()),
                     escapeForConsole(e.what()).c_str());
        std::fflush(stderr);
        std::abort();
    } catch (...) {
        if (blogEnabled(BC_UTIL, BL_FATAL))
            blogPrintf(BC_UTIL, BL_FATAL, "thread finished with unknown exception\n");
        std::fprintf(stderr, "unhandled exception was thrown within thread -- ID: %s:(%x); aborting\n",
                     currentThreadName().c_str(), static_cast<unsigned>(handle_.load() & 0xffffffffu));
        std::fflush(stderr);
        std::abort();
    }
    try {
        if (blogEnabled(BC_UTIL, BL_DBG1))
            blogPrintf(BC_UTIL, BL_DBG1, "thread finished normally\n");
    } catch (...) {
    }
    running_.store(false);
    try {
        setAlarm(0);
    } catch (...) {
    }
    if (deleteWhenFinished_.load()) {
        // Nobody will join a self-deleting thread: detach it so its stack is
        // given back when it ends, and leave no handle for the destructor.
        handle_.store(kNoThread);
        pthread_detach(pthread_self());
        runLock_.unlock();
        delete this;
    } else {
        runLock_.unlock();
    }
    tlsCurrent = nullptr;
}

bool AThread::wait(int ms)
{
    BLOG_TRACE(BC_UTIL, BL_DBG1);
    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "waiting for %dms on thread: %s\n", ms, getName().c_str());
    pthread_t self = pthread_self();
    pthread_t h = handle_.load();
    if (h != kNoThread && pthread_equal(h, self))
        return false;
    if (!runLock_.trylock(ms))
        return false;
    h = handle_.load();
    if (h != kNoThread && !pthread_equal(h, self)) {
        if (pthread_join(h, nullptr) != 0) {
            runLock_.unlock();
            return false;
        }
        handle_.store(kNoThread);
    }
    runLock_.unlock();
    return true;
}

AThread* AThread::currentThread()
{
    if (tlsCurrent == nullptr) {
        auto* record = new AThread();
        record->handle_.store(pthread_self());
        record->running_.store(true);
        tlsCurrent = record;
        tlsReaper.adopted = record;
    }
    return tlsCurrent;
}

std::string AThread::currentThreadName() { return currentThread()->getName(); }

void AThread::setCurrentThreadName(const std::string& name)
{
    AThread* t = currentThread();
    {
        std::lock_guard<std::mutex> g(t->nameLock_);
        t->name_ = name;
    }
    // The kernel's name too (15 bytes), so that ps -L and top -H tell the
    // threads apart; the main thread's is the process's own name.
    if (getpid() != gettid())
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

pthread_t AThread::currentHandle() { return pthread_self(); }

pid_t AThread::currentTid() { return gettid(); }

bool AThread::sleep(int seconds, int ms) { return clocks::sleep(clocks::Sec(static_cast<long>(seconds)), ms); }

void AThread::alarmHandler(int)
{
    int savedErrno = errno;
    AThread* t = tlsCurrent;
    if (t != nullptr) {
        t->onAlarm();
        if (t->alarmHook_)
            t->alarmHook_();
    }
    errno = savedErrno;
}

void AThread::setAlarm(int seconds)
{
    if (seconds < 0)
        return;
    CAlarmerThread* alarmer = CAlarmerThread::instance();
    CMutexLocker lock(alarmer->mutex_);
    if (!alarmer->isRunning()) {
        if (seconds == 0)
            return;
        if (!gAlarmHandlerInstalled.exchange(true)) {
            struct sigaction sa {};
            sa.sa_handler = &AThread::alarmHandler;
            sigemptyset(&sa.sa_mask);
            sa.sa_flags = 0; // no restart: the alarm interrupts a blocking call
            sigaction(SIGALRM, &sa, nullptr);
        }
        alarmer->start(kDefaultStackSize);
    }
    if (seconds == 0) {
        alarmer->due_.erase(currentThread());
        return;
    }
    alarmer->arm(currentThread(), clocks::monotonicMs() + static_cast<int64_t>(seconds) * 1000);
}

int AThread::alarmRemaining()
{
    int64_t left = CAlarmerThread::instance()->remainingMs(currentThread());
    return left <= 0 ? 0 : static_cast<int>(left / 1000);
}

CAlarmerThread* CAlarmerThread::instance()
{
    // Created during static initialisation; the fallback only serves code
    // that runs even earlier, still on the initial thread.
    if (gAlarmer == nullptr)
        gAlarmer = new CAlarmerThread();
    return gAlarmer;
}

CAlarmerThread::~CAlarmerThread()
{
    setStop(true);
    try {
        cond_.signal();
        wait(-1);
    } catch (const std::exception&) {
    }
}

void CAlarmerThread::arm(AThread* thread, int64_t dueMs)
{
    CMutexLocker lock(mutex_);
    due_[thread] = dueMs;
    cond_.signal();
}

void CAlarmerThread::cancel(AThread* thread)
{
    CMutexLocker lock(mutex_);
    due_.erase(thread);
}

int64_t CAlarmerThread::remainingMs(AThread* thread)
{
    CMutexLocker lock(mutex_);
    auto it = due_.find(thread);
    if (it == due_.end())
        return -1;
    return it->second - clocks::monotonicMs();
}

void CAlarmerThread::main()
{
    setCurrentThreadName("alarmer");
    try {
        while (!isStopping()) {
            CMutexLocker lock(mutex_);
            int64_t now = clocks::monotonicMs();
            int64_t waitMs = 60000;
            for (const auto& [thread, due] : due_)
                if (due - now < waitMs)
                    waitMs = due - now;
            if (waitMs > 0)
                cond_.wait(mutex_, static_cast<int>(waitMs));
            if (isStopping())
                return;
            now = clocks::monotonicMs();
            for (auto it = due_.begin(); it != due_.end();) {
                if (it->second - now <= 0) {
                    pthread_kill(it->first->getHandle(), SIGALRM);
                    it = due_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "exception in alarmer thread -- %s\n", escapeForConsole(e.what()).c_str());
        std::fflush(stderr);
    }
}
