// Routers joined over loopback for the router tests.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "misc/Socket/src/ListenSocket.h"
#include "misc/util/clocks.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"

namespace routertest {

inline const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

// A connected pair of plain TCP sockets over 127.0.0.1.
struct SocketPair {
    std::unique_ptr<CTCPSocket> client = std::make_unique<CTCPSocket>(true);
    std::unique_ptr<CTCPSocket> server = std::make_unique<CTCPSocket>(true);
    bool open()
    {
        CTCPListenSocket listener(true);
        const uint16_t port = listener.listen("127.0.0.1", 0, 4);
        return client->connect("127.0.0.1", port, 5000) && listener.accept(*server, 5000);
    }
};

// Runs both ends of the handshake; a's end makes its link the default route
// when defaultRoute is set.
inline bool link(mrs::CMessageRouter& a, mrs::CMessageRouter& b, bool defaultRoute = true, int bFlags = 2)
{
    SocketPair p;
    if (!p.open())
        return false;
    bool bOk = false;
    CTCPSocket* bSocket = p.server.release();
    std::thread t([&] { bOk = b.connectToRouter(bSocket, bFlags, 2); });
    const bool aOk = a.connectToRouter(p.client.release(), defaultRoute ? 1 : 0, 2);
    t.join();
    return aOk && bOk;
}

// Waits (bounded) until cond holds.
inline bool eventually(const std::function<bool()>& cond, int timeoutMs = 10000)
{
    const int64_t end = clocks::monotonicMs() + timeoutMs;
    while (!cond()) {
        if (clocks::monotonicMs() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace routertest
