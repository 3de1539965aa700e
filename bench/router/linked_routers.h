#pragma once
// A connected loopback TCP pair, two routers linked over one, and mailbox
// round trips between them, for the router and dispatcher benchmarks.
#include <benchmark/benchmark.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "misc/Socket/src/ListenSocket.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"

namespace benchlink {

// Both ends of one loopback connection, without Nagle's delay.
struct SocketPair {
    CTCPListenSocket listener{true};
    std::unique_ptr<CTCPSocket> client = std::make_unique<CTCPSocket>(true);
    std::unique_ptr<CTCPSocket> server = std::make_unique<CTCPSocket>(true);
    SocketPair()
    {
        std::signal(SIGPIPE, SIG_IGN);
        const uint16_t port = listener.listen("127.0.0.1", 0, 4);
        client->connect("127.0.0.1", port, 5000);
        listener.accept(*server, 5000);
        client->setSocketOption(1, true);
        server->setSocketOption(1, true);
    }
};

// Router a linked to router b; window > 0 sets a's send window first.
struct LinkedRouters {
    mrs::CMessageRouter a{0};
    mrs::CMessageRouter b{0};
    explicit LinkedRouters(int32_t window = 0)
    {
        if (window > 0)
            a.setSendWindowSize(window);
        a.setNodeID(7);
        b.setNodeID(7);
        SocketPair p;
        CTCPSocket* s = p.server.release();
        std::thread t([&] { b.connectToRouter(s, 2, 2); });
        a.connectToRouter(p.client.release(), 1, 2);
        t.join();
    }
};

// Each iteration writes payload from a mailbox on a to one on b, which
// echoes it back, and reads the echo.
inline void mailboxRoundTrips(benchmark::State& state, LinkedRouters& r, const std::string& payload)
{
    auto ma = r.a.createMailbox();
    auto mb = r.b.createMailbox();
    const mrs::RAddress aAddr = ma->allocateAddress();
    const mrs::RAddress bAddr = mb->allocateAddress();
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        std::string m;
        while (!stop)
            if (mb->readPayload(m, 100))
                mb->write(aAddr, m, -1);
    });
    std::string reply;
    for (auto _ : state) {
        ma->write(bAddr, payload, -1);
        ma->readPayload(reply, -1);
    }
    stop = true;
    echo.join();
    state.SetItemsProcessed(state.iterations());
}

} // namespace benchlink
