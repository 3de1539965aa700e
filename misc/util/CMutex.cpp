#include "misc/util/CMutex.h"

#include "logging/blog.h"
#include "misc/util/core_errors.h"
#include "misc/util/spin_wait.h"

#include <cerrno>
#include <ctime>
#include <stdexcept>
#include <system_error>

namespace {

constexpr int kSpinTries = 100;

timespec deadlineAfterMs(int ms)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += ts.tv_nsec / 1000000000L;
        ts.tv_nsec %= 1000000000L;
    }
    return ts;
}

} // namespace

CMutex::CMutex(bool recursive, const char* name)
    : mutex_(std::make_unique<pthread_mutex_t>())
{
    if (name != nullptr)
        throw std::runtime_error("CMutex -- globally named mutexes are not implemented on this platform");
    if (recursive) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(mutex_.get(), &attr);
        pthread_mutexattr_destroy(&attr);
    } else {
        pthread_mutex_init(mutex_.get(), nullptr);
    }
}

CMutex::~CMutex()
{
    int rc = pthread_mutex_destroy(mutex_.get());
    if (rc != 0 && blogEnabled(BC_UTIL, BL_ERROR))
        blogPrintf(BC_UTIL, BL_ERROR, "%s -- error destroying mutex -- %s\n", "~CMutex", zvcore::errorText(rc).c_str());
}

bool CMutex::trylock(int ms)
{
    int rc;
    if (ms < 0) {
        // Most holds last a few microseconds: trying again for a moment is
        // cheaper than sleeping in the kernel and being woken by the holder.
        rc = pthread_mutex_trylock(mutex_.get());
        for (int i = 0; rc == EBUSY && i < kSpinTries && zvcore::spinningHelps(); ++i) {
            zvcore::cpuRelax();
            rc = pthread_mutex_trylock(mutex_.get());
        }
        if (rc == EBUSY)
            rc = pthread_mutex_lock(mutex_.get());
    } else if (ms == 0) {
        rc = pthread_mutex_trylock(mutex_.get());
        if (rc == EBUSY)
            return false;
        if (rc != 0)
            throw std::runtime_error("trylock -- error doing try lock -- " + zvcore::errorText(rc));
        return true;
    } else {
        timespec deadline = deadlineAfterMs(ms);
        rc = pthread_mutex_timedlock(mutex_.get(), &deadline);
        if (rc == ETIMEDOUT)
            return false;
    }
    if (rc != 0)
        throw std::runtime_error("trylock -- error acquiring lock -- " + zvcore::errorText(rc));
    return true;
}

void CMutex::unlock()
{
    int rc = pthread_mutex_unlock(mutex_.get());
    if (rc != 0)
        throw std::runtime_error("unlock -- error unlocking mutex -- " + zvcore::errorText(rc));
}

bool CFastMutex::trylock(int)
{
    mutex_.lock(); // throws std::system_error on failure
    return true;
}

void CFastMutex::unlock() { mutex_.unlock(); }

CMutexLocker::CMutexLocker(AMutex& mutex, int ms) { lock(&mutex, ms); }

CMutexLocker::CMutexLocker(AMutex* mutex, int ms) { lock(mutex, ms); }

CMutexLocker::~CMutexLocker()
{
    try {
        unlock();
    } catch (const std::exception& e) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "%s -- exception -- %s\n", "~CMutexLocker", e.what());
    }
}

bool CMutexLocker::lock(AMutex* mutex, int ms)
{
    unlock();
    bool ok = mutex->trylock(ms);
    if (ok)
        mutex_ = mutex;
    return ok;
}

void CMutexLocker::unlock()
{
    if (mutex_ != nullptr) {
        AMutex* m = mutex_;
        mutex_ = nullptr;
        m->unlock();
    }
}

CMutexUnlocker::CMutexUnlocker(AMutex& mutex)
    : mutex_(&mutex)
{
    mutex_->unlock();
}

CMutexUnlocker::~CMutexUnlocker()
{
    try {
        if (!relocked_)
            mutex_->trylock(-1);
    } catch (const std::exception& e) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "%s -- exception -- %s\n", "~CMutexUnlocker", e.what());
    }
}

void CMutexUnlocker::relock()
{
    if (!relocked_) {
        mutex_->trylock(-1);
        relocked_ = true;
    }
}
