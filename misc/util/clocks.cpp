/*
 * Reads the system clocks in seconds, milliseconds and microseconds, falling back to the wall
 * clock when the monotonic one cannot be read. Two atomics shared by all threads let tests shift
 * the monotonic readings or freeze the one in seconds. Process times are derived from clock ticks,
 * whose rate is set during static initialisation. The sleep at the end works on an unshifted
 * nanosecond reading and looks at the thread's stop flag between slices.
 */
#include "misc/util/clocks.h"

#include "misc/util/AThread.h"
#include "misc/util/static_init.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/times.h>
#include <unistd.h>

namespace {

// This value holds until initClockTicks has run, and stays if sysconf gives no positive rate.
long gTicksPerSecond = 100;
std::atomic<int64_t> gMonotonicSkewMs{0};
std::atomic<int64_t> gFrozenSecondsMs{-1};

ZV_STATIC_INIT_FUNCTION(zvinit::kClocks, initClockTicks)
{
    long t = sysconf(_SC_CLK_TCK);
    if (t > 0)
        gTicksPerSecond = t;
}

bool readClock(clockid_t id, timespec& ts) { return clock_gettime(id, &ts) == 0; }

int64_t processTicks()
{
    tms t{};
    if (times(&t) == static_cast<clock_t>(-1))
        return -1;
    // Time used by child processes, which times reports in separate fields, is not counted.
    return static_cast<int64_t>(t.tms_utime) + static_cast<int64_t>(t.tms_stime);
}

// Leaves out the test skew, so a skew set by a test does not shorten a sleep.
int64_t monotonicNs()
{
    timespec ts{};
    if (!readClock(CLOCK_MONOTONIC, ts))
        return clocks::realtimeUs() * 1000;
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool stopRequested() { return AThread::currentThread()->isStopping(); }

} // namespace

namespace clocks {

long ticksPerSecond() { return gTicksPerSecond; }

Sec realtimeSec()
{
    timespec ts{};
    if (!readClock(CLOCK_REALTIME, ts))
        return Sec(static_cast<long>(time(nullptr)));
    return Sec(static_cast<long>(ts.tv_sec));
}

int64_t realtimeMs()
{
    timespec ts{};
    if (!readClock(CLOCK_REALTIME, ts))
        return static_cast<int64_t>(time(nullptr)) * 1000;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t realtimeUs()
{
    timespec ts{};
    if (!readClock(CLOCK_REALTIME, ts))
        return static_cast<int64_t>(time(nullptr)) * 1000000;
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void setMonotonicSkewMs(int64_t ms) { gMonotonicSkewMs.store(ms, std::memory_order_relaxed); }

int64_t monotonicSkewMs() { return gMonotonicSkewMs.load(std::memory_order_relaxed); }

// Zero is a valid frozen reading, so negative values are all stored as -1, meaning not frozen.
void freezeMonotonicSec(int64_t ms) { gFrozenSecondsMs.store(ms < 0 ? -1 : ms, std::memory_order_relaxed); }

Sec monotonicSec()
{
    if (const int64_t frozen = gFrozenSecondsMs.load(std::memory_order_relaxed); frozen >= 0)
        return Sec(static_cast<long>(frozen / 1000));
    timespec ts{};
    if (!readClock(CLOCK_MONOTONIC, ts))
        return realtimeSec();
    const int64_t skew = monotonicSkewMs();
    if (skew == 0)
        return Sec(static_cast<long>(ts.tv_sec));
    // The skew is added in milliseconds before dividing so that fractions carry: 10.7 s with a
    // skew of 500 gives 11200 / 1000 = 11.
    return Sec(static_cast<long>((static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + skew) / 1000));
}

int64_t monotonicMs()
{
    timespec ts{};
    if (!readClock(CLOCK_MONOTONIC, ts))
        return realtimeMs();
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + monotonicSkewMs();
}

int64_t monotonicUs()
{
    timespec ts{};
    if (!readClock(CLOCK_MONOTONIC, ts))
        return realtimeUs();
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 + monotonicSkewMs() * 1000;
}

Sec processSec()
{
    int64_t t = processTicks();
    return Sec(t < 0 ? -1L : static_cast<long>(t / gTicksPerSecond));
}

int64_t processMs()
{
    int64_t t = processTicks();
    // Multiplied before dividing to keep the fraction of a second: 7 ticks at 100 per second give
    // 70 ms, where dividing first would give 0.
    return t < 0 ? -1 : t * 1000 / gTicksPerSecond;
}

int64_t processUs()
{
    int64_t t = processTicks();
    return t < 0 ? -1 : t * 1000000 / gTicksPerSecond;
}

Sec read(int type)
{
    switch (type) {
    case Realtime: return realtimeSec();
    case Monotonic: return monotonicSec();
    case Process: return processSec();
    default: return Sec(0L);
    }
}

int64_t readMs(int type)
{
    switch (type) {
    case Realtime: return realtimeMs();
    case Monotonic: return monotonicMs();
    case Process: return processMs();
    default: return 0;
    }
}

int64_t readUs(int type)
{
    switch (type) {
    case Realtime: return realtimeUs();
    case Monotonic: return monotonicUs();
    case Process: return processUs();
    default: return 0;
    }
}

int32_t timezoneOffset()
{
    tzset();
    // The C library's timezone counts seconds west of UTC, hence the sign change.
    long offset = -timezone;
    // Offsets beyond 12 hours move by a whole day: 13 hours east, 46800, becomes 3600 - 43200 =
    // -39600, which is 11 hours west.
    if (offset < -43200)
        offset = offset % 43200 + 43200;
    else if (offset > 43200)
        offset = offset % 43200 - 43200;
    return static_cast<int32_t>(offset);
}

bool sleep(Sec seconds, int64_t ms)
{
    if (stopRequested())
        return false;
    int64_t now = monotonicNs();
    // Saturate: callers pass the largest value to mean "no limit".
    int64_t msNs = 0, secNs = 0, deadline = 0;
    if (__builtin_mul_overflow(ms, int64_t{1000000}, &msNs))
        msNs = ms < 0 ? INT64_MIN : INT64_MAX;
    if (__builtin_mul_overflow(static_cast<int64_t>(seconds.value()), int64_t{1000000000}, &secNs))
        secNs = seconds.value() < 0 ? INT64_MIN : INT64_MAX;
    // A sum overflows only when both parts have the same sign, so the sign of one picks the limit.
    // With ms at INT64_MAX and zero seconds the deadline ends up at INT64_MAX, and in practice
    // only a stop request ends the loop.
    if (__builtin_add_overflow(msNs, secNs, &deadline))
        deadline = msNs < 0 ? INT64_MIN : INT64_MAX;
    if (__builtin_add_overflow(deadline, now, &deadline))
        deadline = now < 0 ? INT64_MIN : INT64_MAX;
    constexpr int64_t kSliceNs = 250000000LL;
    for (;;) {
        if (stopRequested())
            return false;
        // Tested after the stop flag, so a stop wins when both hold. A zero or negative duration
        // returns here without sleeping.
        if (deadline <= now)
            return true;
        // A 600 ms sleep wakes at about 250, 500 and 600 ms, so a stop request is noticed within
        // roughly one slice.
        int64_t target = now + kSliceNs < deadline ? now + kSliceNs : deadline;
        int64_t current = monotonicNs();
        if (current < target) {
            int64_t left = target - current;
            timespec req{static_cast<time_t>(left / 1000000000LL), static_cast<long>(left % 1000000000LL)};
            timespec rem{};
            // A signal cuts nanosleep short; going on with the remainder keeps the slice at its
            // full length.
            while (nanosleep(&req, &rem) != 0 && errno == EINTR)
                req = rem;
        }
        now = monotonicNs();
    }
}

} // namespace clocks
