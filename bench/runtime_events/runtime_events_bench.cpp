// Cross-thread post to ev::RunnableQueue against io_context::post (latency:
// one post and its run seen by the poster; throughput: a burst of posts
// drained by the runner), and a direct signal emission against a virtual call.
#include "misc/util/ev.h"
#include "misc/util/sigslot.h"

#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <thread>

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

class AsioRunner {
public:
    AsioRunner()
        : guard_(boost::asio::make_work_guard(io))
        , thread_([this] { io.run(); })
    {
    }
    ~AsioRunner()
    {
        guard_.reset();
        thread_.join();
    }
    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
};

void waitUntil(const std::atomic<int64_t>& counter, int64_t target)
{
    while (counter.load(std::memory_order_acquire) < target) {
    }
}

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

void BM_PostLatency_Asio(benchmark::State& state)
{
    AsioRunner runner;
    std::atomic<int64_t> counter{0};
    int64_t expected = 0;
    for (auto _ : state) {
        boost::asio::post(runner.io, [&counter] { counter.fetch_add(1, std::memory_order_release); });
        waitUntil(counter, ++expected);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PostLatency_Asio)->UseRealTime();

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

} // namespace

BENCHMARK_MAIN();
