// Condition variable whose waits last at most 250 ms, so that a waiting
// thread notices its stop flag even when nobody signals it.
#pragma once

#include <pthread.h>

class CMutex;

class CConditionVariable {
public:
    CConditionVariable();
    CConditionVariable(const CConditionVariable&) = delete;
    CConditionVariable& operator=(const CConditionVariable&) = delete;
    virtual ~CConditionVariable();

    // The caller holds mutex exactly once. Waits min(ms, 250) ms (250 when
    // ms < 0). False on time-out or when the calling thread's stop flag is
    // set; true otherwise (signalled or spurious): callers re-test their own
    // condition after every return.
    bool wait(CMutex& mutex, int ms);
    void signal();
    void broadcast();

    static constexpr int kSliceMs = 250;
    // Tests only: the slice of variables made from now on (0 restores
    // kSliceMs), so that a wake-up that must come from a signal cannot be
    // mistaken for the end of a slice.
    static void setSliceMsForTests(int ms);

private:
    pthread_cond_t cond_;
    int sliceMs_;
};
