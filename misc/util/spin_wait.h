// Short busy waits for the places where a thread would otherwise fall asleep
// just before the thing it waits for arrives: on this kind of machine a
// sleep and the wake-up that ends it cost several times the usual gap
// between two messages of a burst.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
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
bool spinUntil(Ready&& ready, std::chrono::nanoseconds limit)
{
    if (!spinningHelps() || limit <= std::chrono::nanoseconds::zero())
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

namespace detail {
inline std::atomic<bool> gFixedWatches{false};
}  // namespace detail

// Every watch keeps its longest length instead of adapting: the behaviour
// the adaptive watches are measured against.
inline void setFixedWatches(bool fixed) { detail::gFixedWatches.store(fixed, std::memory_order_relaxed); }
inline bool fixedWatches() { return detail::gFixedWatches.load(std::memory_order_relaxed); }

// The watch of one place (a mailbox's reader, a send window's writers, a
// link's lock, the routing thread's poll), whose length adapts as an
// adaptive mutex's spinning does. A watch is paid for nothing when its
// event comes long after it (later than twice the longest watch, which
// leaves room for the wake-up) or not at all: the next watch is shorter by
// six steps, down to none. One that paid, or one whose event came soon
// after it, makes the next a step longer, up to the longest. A step is a
// 32nd of a doubling, so a watch shrinks where more than one in seven is
// paid for nothing (a peer slower than this side, each wait its whole
// pace) and keeps its length where fewer are, as in bursts and exchanges
// whose answers come within the watch. Shared by the threads of its place:
// updates are relaxed and may be lost, which costs no more than one watch
// of the wrong length.
class AdaptiveWatch {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::nanoseconds kLongest = std::chrono::microseconds(50);
    static constexpr int kStepsPerDoubling = 32;
    // The longest watch; at 0 there is none, one step above a 64th of the longest.
    static constexpr int kTop = 6 * kStepsPerDoubling;
    static constexpr int kFruitlessSteps = 6;

    // One watch: when it began and how long it may last.
    struct Turn {
        Clock::time_point start;
        std::chrono::nanoseconds length;
    };

    Turn begin() const
    {
        return {Clock::now(), spinningHelps() ? length() : std::chrono::nanoseconds::zero()};
    }

    // Watches ready() for the current length; true when it held (the watch
    // paid). Otherwise the caller waits and then reports how that went.
    template <typename Ready>
    bool watch(Ready&& ready, Turn& turn)
    {
        turn = begin();
        if (!spinUntil(ready, turn.length))
            return false;
        paid();
        return true;
    }

    void paid()
    {
        bump(paid_);
        step(1);
    }

    // After the wait that followed a watch that did not pay: came is
    // whether the wait ended with the event the watch was for.
    void waited(const Turn& turn, bool came) { waited(Clock::now() - turn.start, came); }

    // The same, given the time from the watch's start to the end of the wait.
    void waited(std::chrono::nanoseconds sinceStart, bool came)
    {
        if (came && sinceStart < 2 * kLongest) {
            bump(missed_);
            step(1);
        } else {
            bump(fruitless_);
            step(-kFruitlessSteps);
        }
    }

    std::chrono::nanoseconds length() const { return lengthAt(fixedWatches() ? kTop : level()); }
    static std::chrono::nanoseconds lengthAt(int step)
    {
        return std::chrono::nanoseconds(kLengths[static_cast<size_t>(std::clamp(step, 0, kTop))]);
    }
    // The current step (kTop: the longest watch; 0: none).
    int level() const { return level_.load(std::memory_order_relaxed); }
    // Watches that caught their event, whose event came soon after them,
    // and that were paid for nothing.
    uint64_t paidCount() const { return paid_.load(std::memory_order_relaxed); }
    uint64_t missedCount() const { return missed_.load(std::memory_order_relaxed); }
    uint64_t fruitlessCount() const { return fruitless_.load(std::memory_order_relaxed); }

private:
    static constexpr std::array<int64_t, kTop + 1> kLengths = [] {
        std::array<int64_t, kTop + 1> lengths{};
        double ns = static_cast<double>(kLongest.count());
        for (int step = kTop; step > 0; --step) {
            lengths[static_cast<size_t>(step)] = static_cast<int64_t>(ns);
            ns *= 0.97857206208770013;  // 2 to the power of -1/32
        }
        return lengths;
    }();

    static void bump(std::atomic<uint64_t>& count)
    {
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void step(int by)
    {
        if (fixedWatches())
            return;
        level_.store(std::clamp(level() + by, 0, kTop), std::memory_order_relaxed);
    }

    std::atomic<int> level_{kTop};
    std::atomic<uint64_t> paid_{0};
    std::atomic<uint64_t> missed_{0};
    std::atomic<uint64_t> fruitless_{0};
};

}  // namespace zvcore
