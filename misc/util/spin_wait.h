// Short busy waits for the places where a thread would otherwise fall asleep
// just before the thing it waits for arrives: on this kind of machine a
// sleep and the wake-up that ends it cost several times the usual gap
// between two messages of a burst.
#pragma once

#include <chrono>
#include <thread>

namespace zvcore {

// Only with a second processor: alone, a spinning thread holds up the very
// thread it waits for.
inline bool spinningHelps()
{
    static const bool helps = std::thread::hardware_concurrency() > 1;
    return helps;
}

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Polls ready() until it holds or the time is up; true when it held. After
// the first moments it yields between polls, so that on a busy machine the
// thread it waits for gets the processor.
template <typename Ready>
bool spinUntil(Ready&& ready, std::chrono::microseconds limit)
{
    if (!spinningHelps())
        return ready();
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 1;; ++i) {
        if (ready())
            return true;
        if (i < 64)
            cpuRelax();
        else
            std::this_thread::yield();
        if (i % 16 == 0 && std::chrono::steady_clock::now() >= end)
            return ready();
    }
}

}  // namespace zvcore
