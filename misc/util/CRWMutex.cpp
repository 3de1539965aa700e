#include "misc/util/CRWMutex.h"

#include "logging/blog.h"
#include "misc/util/core_errors.h"

#include <cerrno>
#include <stdexcept>

CRWMutex::CRWMutex()
{
    int rc = pthread_rwlock_init(&lock_, nullptr);
    if (rc != 0)
        throw std::runtime_error("CRWMutex -- error creating pthread rwlock -- " + zvcore::errorText(rc));
}

CRWMutex::~CRWMutex()
{
    int rc = pthread_rwlock_destroy(&lock_);
    if (rc != 0 && blogEnabled(BC_UTIL, BL_ERROR))
        blogPrintf(BC_UTIL, BL_ERROR, "%s -- error destroying pthread rwlock -- %s\n", "~CRWMutex",
                   zvcore::errorText(rc).c_str());
}

bool CRWMutex::callerIsWriter() const
{
    pthread_t w = writer_.load(std::memory_order_relaxed);
    return w != 0 && pthread_equal(w, pthread_self());
}

void CRWMutex::becomeWriter()
{
    writer_.store(pthread_self(), std::memory_order_relaxed);
    writeDepth_.fetch_add(1);
}

void CRWMutex::readLock()
{
    int rc = pthread_rwlock_rdlock(&lock_);
    if (rc != 0)
        throw std::runtime_error("readLock -- error aquiring read lock -- " + zvcore::errorText(rc));
    readerCount_.fetch_add(1);
}

bool CRWMutex::tryReadLock()
{
    int rc = pthread_rwlock_tryrdlock(&lock_);
    if (rc == EBUSY)
        return false;
    if (rc != 0)
        throw std::runtime_error("tryReadLock -- error doing try read lock -- " + zvcore::errorText(rc));
    readerCount_.fetch_add(1);
    return true;
}

void CRWMutex::writeLock()
{
    if (callerIsWriter()) {
        writeDepth_.fetch_add(1);
        return;
    }
    int rc = pthread_rwlock_wrlock(&lock_);
    if (rc != 0)
        throw std::runtime_error("writeLock -- error aquiring write lock -- " + zvcore::errorText(rc));
    becomeWriter();
}

bool CRWMutex::tryWriteLock()
{
    if (callerIsWriter()) {
        writeDepth_.fetch_add(1);
        return true;
    }
    int rc = pthread_rwlock_trywrlock(&lock_);
    if (rc == EBUSY)
        return false;
    if (rc != 0)
        throw std::runtime_error("tryWriteLock -- error doing try write lock -- " + zvcore::errorText(rc));
    becomeWriter();
    return true;
}

void CRWMutex::unlock()
{
    if (callerIsWriter()) {
        if (writeDepth_.fetch_sub(1) - 1 > 0)
            return;
        writer_.store(0, std::memory_order_relaxed);
        int rc = pthread_rwlock_unlock(&lock_);
        if (rc != 0)
            throw std::runtime_error("unlock -- error unlocking -- " + zvcore::errorText(rc));
        return;
    }
    int rc = pthread_rwlock_unlock(&lock_);
    if (rc != 0)
        throw std::runtime_error("unlock -- error unlocking -- " + zvcore::errorText(rc));
    readerCount_.fetch_sub(1);
}

CRWMutexLocker::CRWMutexLocker(ARWMutex& mutex, bool write, bool wait) { lock(mutex, write, wait); }

CRWMutexLocker::~CRWMutexLocker()
{
    try {
        unlock();
    } catch (const std::exception& e) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "%s -- exception -- %s\n", "~CRWMutexLocker", e.what());
    }
}

bool CRWMutexLocker::lock(ARWMutex& mutex, bool write, bool wait)
{
    unlock();
    mutex_ = &mutex;
    if (wait) {
        if (write)
            mutex.writeLock();
        else
            mutex.readLock();
        held_ = true;
        return true;
    }
    try {
        held_ = write ? mutex.tryWriteLock() : mutex.tryReadLock();
    } catch (...) {
        held_ = false;
    }
    return held_;
}

void CRWMutexLocker::unlock()
{
    ARWMutex* m = mutex_;
    bool held = held_;
    mutex_ = nullptr;
    held_ = false;
    if (m != nullptr && held)
        m->unlock();
}
