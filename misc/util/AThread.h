// Thread base with a stop flag, a timed join, a per-thread name and
// per-thread alarms (SIGALRM delivered by the "alarmer" thread).
#pragma once

#include "misc/util/CConditionVariable.h"
#include "misc/util/CMutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/types.h>

// Start handshake shared by AThread::start and the new thread.
class CThreadBarrier {
public:
    explicit CThreadBarrier(int count = 2)
        : count_(count)
    {
    }
    // Counts this side in and waits for the other; stops waiting early when
    // the calling thread's stop flag is set.
    void arrive();

private:
    CMutex mutex_;
    CConditionVariable cond_;
    int count_;
};

class AThread {
public:
    static constexpr size_t kDefaultStackSize = 4194304;
    // Handle value meaning there is no thread to join.
    static constexpr pthread_t kNoThread = 0x7fffffff;

    AThread();
    AThread(const AThread&) = delete;
    AThread& operator=(const AThread&) = delete;
    // Sets the stop flag and joins. A subclass whose main() uses its own
    // members must stop and join in its own destructor (stopAndWait()),
    // and one whose thread blocks outside the program's own waits must wake
    // it there first: by the time this runs, the subclass part is gone.
    virtual ~AThread();

    // The thread's body; the first thing it does is name itself.
    virtual void main() {}
    // Called on this thread from the SIGALRM handler.
    virtual void onAlarm() {}

    // Returns once the new thread runs and holds its run lock.
    void start(size_t stackSize = kDefaultStackSize);
    // ms < 0 waits without limit, 0 tries once. True once main() has
    // finished and the thread was joined (or there is none); false on
    // time-out, join failure, or when called by the thread itself.
    bool wait(int ms);

    pthread_t getHandle() const { return handle_.load(); }
    bool isRunning() const { return running_.load(); }

    // The stop flag: set by whoever wants the thread to end, polled by the
    // program's waits and sleeps on that thread.
    void setStop(bool stop = true) { stop_.store(stop); }
    bool isStopping() const { return stop_.load(); }

    // Sets the stop flag and waits; what a subclass destructor calls first.
    bool stopAndWait(int ms = -1)
    {
        setStop(true);
        return wait(ms);
    }

    // When set, the thread deletes its own object after main() returns.
    void setDeleteWhenFinished(bool on) { deleteWhenFinished_.store(on); }

    std::string getName() const;
    void setAlarmHook(std::function<void()> hook) { alarmHook_ = std::move(hook); }

    static AThread* currentThread();
    static std::string currentThreadName();
    static void setCurrentThreadName(const std::string& name);
    static pthread_t currentHandle();
    static pid_t currentTid();
    static bool sleep(int seconds, int ms);
    // seconds > 0 arms (replacing a pending alarm), 0 cancels, < 0 ignored.
    static void setAlarm(int seconds);
    static int alarmRemaining();

private:
    friend class CAlarmerThread;
    friend struct AdoptedThreadReaper;
    static void* AThreadStart(void* arg);
    static void alarmHandler(int);
    void runThread();

    std::function<void()> alarmHook_;
    std::atomic<pthread_t> handle_{kNoThread};
    std::shared_ptr<CThreadBarrier> barrier_;
    CMutex runLock_{true};
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> deleteWhenFinished_{false};
    mutable std::mutex nameLock_;
    std::string name_;
};

// Delivers per-thread alarms. One per process, created before main() and
// started by the first armed alarm.
class CAlarmerThread : public AThread {
public:
    CAlarmerThread() = default;
    ~CAlarmerThread() override;

    static CAlarmerThread* instance();

    void main() override;

    void arm(AThread* thread, int64_t dueMs);
    void cancel(AThread* thread);
    // Milliseconds left, or -1 when none is pending.
    int64_t remainingMs(AThread* thread);

private:
    friend class AThread;
    CMutex mutex_{true};
    CConditionVariable cond_;
    std::map<AThread*, int64_t> due_;
};
