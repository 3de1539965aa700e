// Reader/writer lock whose write side is re-entrant for its holder, and its
// scope class.
#pragma once

#include <atomic>
#include <pthread.h>

class ARWMutex {
public:
    ARWMutex() = default;
    ARWMutex(const ARWMutex&) = delete;
    ARWMutex& operator=(const ARWMutex&) = delete;
    virtual ~ARWMutex() = default;

    virtual void readLock() = 0;
    virtual bool tryReadLock() = 0;
    virtual void writeLock() = 0;
    virtual bool tryWriteLock() = 0;
    virtual void unlock() = 0;
};

class CRWMutex : public ARWMutex {
public:
    CRWMutex();
    ~CRWMutex() override;

    void readLock() override;
    bool tryReadLock() override;
    void writeLock() override;
    bool tryWriteLock() override;
    void unlock() override;

    int writeDepth() const { return writeDepth_.load(); }
    int readerCount() const { return readerCount_.load(); }

private:
    bool callerIsWriter() const;
    void becomeWriter();

    pthread_rwlock_t lock_;
    std::atomic<int> writeDepth_{0};
    // Written by the writer, read by every thread asking whether it is the
    // writer: atomic so those reads are not a data race.
    std::atomic<pthread_t> writer_{0};
    std::atomic<int> readerCount_{0};
};

class CRWMutexLocker {
public:
    CRWMutexLocker() = default;
    CRWMutexLocker(ARWMutex& mutex, bool write, bool wait = true);
    CRWMutexLocker(ARWMutex* mutex, bool write, bool wait = true) : CRWMutexLocker(*mutex, write, wait) {}
    CRWMutexLocker(const CRWMutexLocker&) = delete;
    CRWMutexLocker& operator=(const CRWMutexLocker&) = delete;
    virtual ~CRWMutexLocker();

    // wait: exceptions pass to the caller; no wait: any failure is "not locked".
    bool lock(ARWMutex& mutex, bool write, bool wait = true);
    void unlock();
    bool isLocked() const { return held_; }

private:
    ARWMutex* mutex_ = nullptr;
    bool held_ = false;
};
