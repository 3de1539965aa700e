// Mailbox throughput and round trips between two routers over a loopback
// TCP link, beside a bare socket copy and a bare ping-pong of the same
// payloads in the same run. Goals: 16 KiB throughput (either window) within
// 1.5x of the bare copy's time; round trip within 2x of the bare ping-pong.
// Both router benchmarks also run with the short watches before a sleep
// fixed at their longest (...FixedWatch): the adaptive ones within 1.05x of
// that time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "bench/fixed_watches.h"
#include "bench/router/linked_routers.h"
#include "misc/Socket/src/ListenSocket.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"

namespace {

constexpr int kBatch = 256;

using Pair = benchlink::SocketPair;
using Routers = benchlink::LinkedRouters;

// Counts what a reader has taken, so a batch ends when all of it arrived.
struct Progress {
    std::mutex m;
    std::condition_variable cv;
    int64_t done = 0;
    void add(int64_t n)
    {
        std::lock_guard<std::mutex> g(m);
        done += n;
        cv.notify_all();
    }
    void waitFor(int64_t n)
    {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [&] { return done >= n; });
    }
};

void BM_RouterThroughput(benchmark::State& state)
{
    Routers r(static_cast<int32_t>(state.range(1)));
    auto ma = r.a.createMailbox();
    auto mb = r.b.createMailbox();
    const mrs::RAddress to = mb->allocateAddress();
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');
    Progress progress;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        mrs::RMailboxMessage m;
        while (!stop) {
            if (mb->read(m, 100))
                progress.add(1);
        }
    });
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            ma->write(to, payload, -1);
        sent += kBatch;
        progress.waitFor(sent);
    }
    stop = true;
    reader.join();
    state.SetBytesProcessed(sent * static_cast<int64_t>(payload.size()));
}

void BM_BareCopy(benchmark::State& state)
{
    Pair p;
    const size_t size = static_cast<size_t>(state.range(0));
    const int c = p.client->getHandle();
    const int s = p.server->getHandle();
    Progress progress;
    std::thread reader([&] {
        std::vector<char> b(size);
        while (::recv(s, b.data(), size, MSG_WAITALL) == static_cast<ssize_t>(size))
            progress.add(1);
    });
    const std::vector<char> out(size, 'p');
    int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            ::send(c, out.data(), size, MSG_NOSIGNAL);
        sent += kBatch;
        progress.waitFor(sent);
    }
    ::shutdown(c, SHUT_RDWR);
    reader.join();
    state.SetBytesProcessed(sent * static_cast<int64_t>(size));
}

void BM_RouterRoundTrip(benchmark::State& state)
{
    Routers r(mrs::kDefaultSendWindow);
    benchlink::mailboxRoundTrips(state, r, std::string(static_cast<size_t>(state.range(0)), 'p'));
}

void BM_BarePingPong(benchmark::State& state)
{
    Pair p;
    const size_t size = static_cast<size_t>(state.range(0));
    const int c = p.client->getHandle();
    const int s = p.server->getHandle();
    std::thread echo([&] {
        std::vector<char> b(size);
        while (::recv(s, b.data(), size, MSG_WAITALL) == static_cast<ssize_t>(size))
            ::send(s, b.data(), size, MSG_NOSIGNAL);
    });
    std::vector<char> out(size, 'p');
    std::vector<char> in(size);
    for (auto _ : state) {
        ::send(c, out.data(), size, MSG_NOSIGNAL);
        ::recv(c, in.data(), size, MSG_WAITALL);
    }
    ::shutdown(c, SHUT_RDWR);
    echo.join();
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// The second argument is the send window; 65536 is the default the link offers.
BENCHMARK(BM_RouterThroughput)->Args({16384, 65536})->Args({16384, 1048576})->UseRealTime();
BENCHMARK(benchwatch::fixed<BM_RouterThroughput>)
    ->Name("BM_RouterThroughputFixedWatch")
    ->Args({16384, 65536})
    ->Args({16384, 1048576})
    ->UseRealTime();
BENCHMARK(BM_BareCopy)->Arg(16384)->UseRealTime();
BENCHMARK(BM_RouterRoundTrip)->Arg(64)->UseRealTime();
BENCHMARK(benchwatch::fixed<BM_RouterRoundTrip>)->Name("BM_RouterRoundTripFixedWatch")->Arg(64)->UseRealTime();
BENCHMARK(BM_BarePingPong)->Arg(64)->UseRealTime();

BENCHMARK_MAIN();
