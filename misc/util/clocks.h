// Readings of the wall, monotonic and process clocks, and the one way of
// sleeping: in slices of at most 250 ms, ending early when the calling
// thread is told to stop.
#pragma once

#include "misc/util/OpaqueType.h"

#include <cstdint>

namespace clocks {

using Sec = DistinctType<long, secTag>;

// Source numbers, also stored by code that remembers which clock a time was read on.
enum Type : int { Realtime = 1, Monotonic = 2, Process = 3 };

Sec realtimeSec();
int64_t realtimeMs();
int64_t realtimeUs();
Sec monotonicSec();
int64_t monotonicMs();
int64_t monotonicUs();
// User plus system time of this process; -1 when it cannot be read.
Sec processSec();
int64_t processMs();
int64_t processUs();

// Reading of the source with that number; 0 for an unknown number.
Sec read(int type);
int64_t readMs(int type);
int64_t readUs(int type);

// Seconds east of UTC of the standard (non-daylight) offset, within +-12 h.
int32_t timezoneOffset();

// True when the whole time passed, false when the calling thread's stop
// flag is (or becomes) set.
bool sleep(Sec seconds, int64_t ms);

// Tests only: moves every later monotonic reading forward by ms (0 undoes
// it), so timers and timeouts can be tested without waiting for them.
void setMonotonicSkewMs(int64_t ms);
int64_t monotonicSkewMs();
// Tests only: monotonicSec() gives ms / 1000 until a negative value undoes it,
// so a test stepping second-based logic is not at the mercy of a busy machine.
// The millisecond readings (waits, time-outs) keep running.
void freezeMonotonicSec(int64_t ms);

// Clock ticks per second, read once during static initialisation.
long ticksPerSecond();

} // namespace clocks
