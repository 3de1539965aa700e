#include "misc/util/CConditionVariable.h"

#include "logging/blog.h"
#include "misc/util/AThread.h"
#include "misc/util/CMutex.h"
#include "misc/util/core_errors.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace {
std::atomic<int> gSliceMs{CConditionVariable::kSliceMs};
}

void CConditionVariable::setSliceMsForTests(int ms) { gSliceMs.store(ms > 0 ? ms : kSliceMs); }

CConditionVariable::CConditionVariable()
    : sliceMs_(gSliceMs.load())
{
    // Deadlines on the monotonic clock: a step of the wall clock neither
    // stretches a slice (a stop request unseen) nor cuts it short.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cond_, &attr);
    pthread_condattr_destroy(&attr);
}

CConditionVariable::~CConditionVariable()
{
    int rc = pthread_cond_destroy(&cond_);
    if (rc != 0 && blogEnabled(BC_UTIL, BL_ERROR))
        blogPrintf(BC_UTIL, BL_ERROR, "%s -- error destroying conditional variable -- %s\n", "~CConditionVariable",
                   zvcore::errorText(rc).c_str());
}

bool CConditionVariable::wait(CMutex& mutex, int ms)
{
    int duration = ms < 0 ? sliceMs_ : (ms < sliceMs_ ? ms : sliceMs_);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += duration / 1000;
    deadline.tv_nsec += static_cast<long>(duration % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
    }
    int rc = pthread_cond_timedwait(&cond_, mutex.native(), &deadline);
    if (rc == ETIMEDOUT)
        return false;
    if (AThread::currentThread()->isStopping())
        return false;
    if (rc != 0)
        throw std::runtime_error("wait -- error waiting -- " + zvcore::errorText(rc));
    return true;
}

void CConditionVariable::signal()
{
    int rc = pthread_cond_signal(&cond_);
    if (rc != 0)
        throw std::runtime_error("signal -- error signaling -- " + zvcore::errorText(rc));
}

void CConditionVariable::broadcast()
{
    int rc = pthread_cond_broadcast(&cond_);
    if (rc != 0)
        throw std::runtime_error("broadcast -- error broadcasting -- " + zvcore::errorText(rc));
}
