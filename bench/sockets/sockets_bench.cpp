// "msg:" framing against bare send/recv on the same loopback connection, and
// the epoll waiter against a bare epoll_wait loop over 1000 sockets.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/MassSocketWaiter.h"
#include "misc/Socket/src/UDPSocket.h"

namespace {

struct Loopback {
    CTCPListenSocket listener;
    CTCPSocket client;
    CTCPSocket server;
    Loopback()
    {
        const uint16_t port = listener.listen("127.0.0.1", 0, 4);
        client.connect("127.0.0.1", port, 5000);
        listener.accept(server, 5000);
        client.setSocketOption(1, true);
        server.setSocketOption(1, true);
    }
};

// Echo round trip of one small message.
void BM_MsgRoundTrip(benchmark::State& state)
{
    Loopback lb;
    const std::string payload(static_cast<size_t>(state.range(0)), 'p');
    std::thread echo([&] {
        std::string m;
        int error = 0;
        while (lb.server.readMsg(m, 1 << 20, error))
            lb.server.writeMsg(m, error);
    });
    std::string reply;
    int error = 0;
    for (auto _ : state) {
        lb.client.writeMsg(payload, error);
        lb.client.readMsg(reply, 1 << 20, error);
    }
    lb.client.shutdown(SHUT_RDWR);
    echo.join();
    state.SetItemsProcessed(state.iterations());
}

void BM_BareRoundTrip(benchmark::State& state)
{
    Loopback lb;
    const size_t size = static_cast<size_t>(state.range(0));
    const int c = lb.client.getHandle();
    const int s = lb.server.getHandle();
    std::thread echo([&] {
        std::vector<char> b(size);
        for (;;) {
            if (size > 0 && recv(s, b.data(), size, MSG_WAITALL) <= 0)
                return;
            if (size == 0 && recv(s, b.data(), 1, MSG_WAITALL) <= 0)
                return;
            send(s, b.data(), size == 0 ? 1 : size, MSG_NOSIGNAL);
        }
    });
    std::vector<char> out(size == 0 ? 1 : size, 'p');
    std::vector<char> in(out.size());
    for (auto _ : state) {
        send(c, out.data(), out.size(), MSG_NOSIGNAL);
        recv(c, in.data(), in.size(), MSG_WAITALL);
    }
    ::shutdown(c, SHUT_RDWR);
    echo.join();
    state.SetItemsProcessed(state.iterations());
}

// One-way bulk transfer of large messages.
void BM_MsgBulk(benchmark::State& state)
{
    Loopback lb;
    const std::string payload(static_cast<size_t>(state.range(0)), 'b');
    std::thread sink([&] {
        std::vector<char> buffer(payload.size() + 1);
        int error = 0;
        while (lb.server.readMsg(buffer.data(), static_cast<int>(buffer.size()), error) >= 0) {
        }
    });
    int error = 0;
    for (auto _ : state)
        lb.client.writeMsg(payload, error);
    lb.client.shutdown(SHUT_WR);
    sink.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_BareBulk(benchmark::State& state)
{
    Loopback lb;
    const size_t size = static_cast<size_t>(state.range(0));
    const int c = lb.client.getHandle();
    const int s = lb.server.getHandle();
    std::thread sink([&] {
        std::vector<char> buffer(size);
        while (recv(s, buffer.data(), size, MSG_WAITALL) > 0) {
        }
    });
    const std::vector<char> payload(size, 'b');
    for (auto _ : state) {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = send(c, payload.data() + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
    }
    ::shutdown(c, SHUT_WR);
    sink.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// 1000 socket pairs; range(0) of them hold unread data (level-triggered, so
// they stay ready on every wait).
struct ManyPairs {
    std::vector<std::unique_ptr<CTCPSocketPair>> pairs;
    explicit ManyPairs(int ready)
    {
        for (int i = 0; i < 1000; ++i) {
            pairs.push_back(std::make_unique<CTCPSocketPair>());
            if (i < ready) {
                int error = 0;
                pairs.back()->first()->write(CTCPSocket::WaitAll, "x", 1, error);
            }
        }
    }
};

void BM_WaiterWait(benchmark::State& state)
{
    ManyPairs many(static_cast<int>(state.range(0)));
    CMassSocketWaiter waiter;
    for (auto& p : many.pairs)
        waiter.waitForRead(p->second());
    CMassSocketWaiter::ReadySockets ready;
    waiter.wait(ready, 0);
    size_t seen = 0;
    for (auto _ : state) {
        waiter.wait(ready, 0);
        while (ready.next())
            ++seen;
    }
    benchmark::DoNotOptimize(seen);
}

void BM_BareEpollWait(benchmark::State& state)
{
    ManyPairs many(static_cast<int>(state.range(0)));
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    for (auto& p : many.pairs) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = p->second();
        epoll_ctl(ep, EPOLL_CTL_ADD, p->second()->getHandle(), &ev);
    }
    std::vector<epoll_event> events(1006);
    size_t seen = 0;
    for (auto _ : state) {
        const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 0);
        for (int i = 0; i < n; ++i)
            seen += events[static_cast<size_t>(i)].data.ptr != nullptr ? 1 : 0;
    }
    benchmark::DoNotOptimize(seen);
    ::close(ep);
}

}  // namespace

// Goals, as project / reference time:
//   BM_MsgRoundTrip / BM_BareRoundTrip <= 1.2 (64-byte echo);
//   BM_MsgBulk / BM_BareBulk <= 1.2 at each size;
//   BM_WaiterWait / BM_BareEpollWait <= 1.2 at 1, 100 and 1000 ready sockets.
BENCHMARK(BM_MsgRoundTrip)->Arg(64)->UseRealTime();
BENCHMARK(BM_BareRoundTrip)->Arg(64)->UseRealTime();
BENCHMARK(BM_MsgBulk)->Arg(16384)->Arg(262144)->UseRealTime();
BENCHMARK(BM_BareBulk)->Arg(16384)->Arg(262144)->UseRealTime();
BENCHMARK(BM_WaiterWait)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_BareEpollWait)->Arg(1)->Arg(100)->Arg(1000);

BENCHMARK_MAIN();
