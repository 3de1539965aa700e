// Mutex interface with a timed lock, its two implementations and the scope
// classes that take and give back a mutex.
#pragma once

#include <memory>
#include <mutex>
#include <pthread.h>

// All locking goes through these virtual operations so that subclasses can
// keep their own count of how deep a mutex is held.
class AMutex {
public:
    AMutex() = default;
    AMutex(const AMutex&) = delete;
    AMutex& operator=(const AMutex&) = delete;
    virtual ~AMutex() = default;

    // ms < 0 waits, ms == 0 tries once, ms > 0 waits up to ms milliseconds.
    virtual bool trylock(int ms) = 0;
    virtual void unlock() = 0;
};

// Platform mutex, recursive when asked (every use in the program asks).
class CMutex : public AMutex {
public:
    explicit CMutex(bool recursive = true, const char* name = nullptr);
    ~CMutex() override;

    bool trylock(int ms) override;
    void unlock() override;

    // The platform mutex, for condition waits.
    pthread_mutex_t* native() { return mutex_.get(); }

private:
    std::unique_ptr<pthread_mutex_t> mutex_;
};

// Plain non-recursive mutex without time-outs; the cheap variant.
class CFastMutex : public AMutex {
public:
    CFastMutex() = default;
    ~CFastMutex() override = default;

    bool trylock(int ms) override;
    void unlock() override;

private:
    std::mutex mutex_;
};

// Holds an AMutex for its lifetime (or until unlock).
class CMutexLocker {
public:
    CMutexLocker() = default;
    explicit CMutexLocker(AMutex& mutex, int ms = -1);
    explicit CMutexLocker(AMutex* mutex, int ms = -1);
    CMutexLocker(const CMutexLocker&) = delete;
    CMutexLocker& operator=(const CMutexLocker&) = delete;
    virtual ~CMutexLocker();

    // Gives back what it holds, then tries the new mutex; an exception from
    // the attempt leaves the locker holding nothing.
    bool lock(AMutex* mutex, int ms = -1);
    bool lock(AMutex& mutex, int ms = -1) { return lock(&mutex, ms); }
    void unlock();
    bool isLocked() const { return mutex_ != nullptr; }

private:
    AMutex* mutex_ = nullptr;
};

// Lets go of a held mutex around a call-out and takes it back afterwards.
class CMutexUnlocker {
public:
    explicit CMutexUnlocker(AMutex& mutex);
    explicit CMutexUnlocker(AMutex* mutex) : CMutexUnlocker(*mutex) {}
    CMutexUnlocker(const CMutexUnlocker&) = delete;
    CMutexUnlocker& operator=(const CMutexUnlocker&) = delete;
    virtual ~CMutexUnlocker();

    void relock();

private:
    bool relocked_ = false;
    AMutex* mutex_;
};
