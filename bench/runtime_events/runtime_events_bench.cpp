// Cross-thread post to ev::RunnableQueue against io_context::post (latency:
// one post and its run seen by the poster; throughput: a burst of posts
// drained by the runner), and a direct signal emission against a virtual
// call, boost::signals2 and a mutex-guarded list of std::function. Each
// pair's goal is written beside it as project / reference time.
#include "misc/util/ev.h"
#include "misc/util/sigslot.h"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kBurst = 1000;

struct CountEvent : ev::Queue::Event {
    explicit CountEvent(std::atomic<int64_t>* counter)
        : counter(counter)
    {
    }
    bool run() override
    {
        counter->fetch_add(1, std::memory_order_release);
        return true;
    }
    bool discard() override { return true; }
    std::atomic<int64_t>* counter;
};

struct ExitEvent : ev::Queue::Event {
    bool run() override { throw ev::ExitException(0, ""); }
    bool discard() override { return true; }
};

// A queue run by its own thread for the whole benchmark.
class QueueRunner {
public:
    QueueRunner()
        : thread_([this] { queue.exec(ev::RunnableQueue::kNoTimeout); })
    {
    }
    ~QueueRunner()
    {
        queue.post(new ExitEvent);
        thread_.join();
    }
    ev::RunnableQueue queue;

private:
    std::thread thread_;
};

// An io_context run by its own thread, which either sleeps in run() while
// idle or, with `spin`, polls in a loop as the project's queue spins before
// it sleeps.
class AsioRunner {
public:
    explicit AsioRunner(bool spin = false)
        : guard_(boost::asio::make_work_guard(io))
        , thread_([this, spin] {
            if (!spin) {
                io.run();
                return;
            }
            while (!stop_.load(std::memory_order_acquire))
                io.poll();
        })
    {
    }
    ~AsioRunner()
    {
        stop_.store(true, std::memory_order_release);
        guard_.reset();
        thread_.join();
    }
    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void waitUntil(const std::atomic<int64_t>& counter, int64_t target)
{
    while (counter.load(std::memory_order_acquire) < target) {
    }
}

// Goal: BM_PostLatency_RunnableQueue / BM_PostLatency_Asio <= 1.0;
//       BM_PostLatency_RunnableQueue / BM_PostLatency_AsioPolling <= 1.2 (asio
//       spinning all the time, where the queue spins only a while before it
//       sleeps).
void BM_PostLatency_RunnableQueue(benchmark::State& state)
{
    QueueRunner runner;
    std::atomic<int64_t> counter{0};
    int64_t expected = 0;
    for (auto _ : state) {
        runner.queue.post(new CountEvent(&counter));
        waitUntil(counter, ++expected);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostLatency_RunnableQueue)->UseRealTime();

// One post to an asio runner (polling or blocking) and the wait for it.
void postLatencyAsio(benchmark::State& state, bool polling)
{
    AsioRunner runner(polling);
    std::atomic<int64_t> counter{0};
    int64_t expected = 0;
    for (auto _ : state) {
        boost::asio::post(runner.io, [&counter] { counter.fetch_add(1, std::memory_order_release); });
        waitUntil(counter, ++expected);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PostLatency_Asio(benchmark::State& state) { postLatencyAsio(state, false); }
BENCHMARK(BM_PostLatency_Asio)->UseRealTime();

void BM_PostLatency_AsioPolling(benchmark::State& state) { postLatencyAsio(state, true); }
BENCHMARK(BM_PostLatency_AsioPolling)->UseRealTime();

// Goal: BM_PostThroughput_RunnableQueue / BM_PostThroughput_Asio <= 1.0.
void BM_PostThroughput_RunnableQueue(benchmark::State& state)
{
    QueueRunner runner;
    std::atomic<int64_t> counter{0};
    int64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i)
            runner.queue.post(new CountEvent(&counter));
        expected += kBurst;
        waitUntil(counter, expected);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PostThroughput_RunnableQueue)->UseRealTime();

void BM_PostThroughput_Asio(benchmark::State& state)
{
    AsioRunner runner;
    std::atomic<int64_t> counter{0};
    int64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i)
            boost::asio::post(runner.io, [&counter] { counter.fetch_add(1, std::memory_order_release); });
        expected += kBurst;
        waitUntil(counter, expected);
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_PostThroughput_Asio)->UseRealTime();

struct Receiver : sigslot::has_slots<Receiver> {
    void on(int v) { total += v; }
    int64_t total = 0;
};

void emitBench(benchmark::State& state, const sigslot::detail::NonDelegatingConnectionType& type)
{
    sigslot::signal<int> sig;
    Receiver r;
    sig.connect(&r, &Receiver::on, type);
    for (auto _ : state) {
        sig.emit(1);
        benchmark::DoNotOptimize(r.total);
    }
}

// One connected slot adding to a total. Goals:
//   BM_SignalEmit_CheckOff / BM_Signals2Emit <= 1.0;
//   BM_SignalEmit_CheckOff / BM_FunctionListEmit <= 1.0 (a mutex held while
//   the list is walked, as a simple thread-safe signal would);
//   BM_SignalEmit_CheckOff / BM_VirtualCall: no goal, the floor of one
//   indirect call; BM_SignalEmit_CheckOn / BM_SignalEmit_CheckOff <= 1.2.
void BM_SignalEmit_CheckOff(benchmark::State& state)
{
    emitBench(state, sigslot::detail::NonDelegatingConnectionType{});
}
BENCHMARK(BM_SignalEmit_CheckOff);

void BM_SignalEmit_CheckOn(benchmark::State& state) { emitBench(state, sigslot::defaultConnectionType); }
BENCHMARK(BM_SignalEmit_CheckOn);

struct Base {
    virtual ~Base() = default;
    virtual void on(int v) = 0;
};
struct Derived : Base {
    void on(int v) override { total += v; }
    int64_t total = 0;
};

void BM_VirtualCall(benchmark::State& state)
{
    Derived d;
    Base* b = &d;
    for (auto _ : state) {
        benchmark::DoNotOptimize(b);
        b->on(1);
        benchmark::DoNotOptimize(d.total);
    }
}
BENCHMARK(BM_VirtualCall);

void BM_Signals2Emit(benchmark::State& state)
{
    boost::signals2::signal<void(int)> sig;
    int64_t total = 0;
    sig.connect([&total](int v) { total += v; });
    for (auto _ : state) {
        sig(1);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_Signals2Emit);

// The list a hand-written thread-safe signal keeps.
class FunctionList {
public:
    void connect(std::function<void(int)> f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_.push_back(std::move(f));
    }
    void emit(int v)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& f : slots_)
            f(v);
    }

private:
    std::mutex mutex_;
    std::vector<std::function<void(int)>> slots_;
};

void BM_FunctionListEmit(benchmark::State& state)
{
    FunctionList list;
    int64_t total = 0;
    list.connect([&total](int v) { total += v; });
    for (auto _ : state) {
        list.emit(1);
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_FunctionListEmit);

} // namespace

BENCHMARK_MAIN();
