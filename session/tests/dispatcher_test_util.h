// Shared pieces of the dispatcher tests: a cluster over the test's routers,
// bounded waiting, and pumping an event context on the test thread.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "misc/Socket/src/ListenSocket.h"
#include "misc/util/clocks.h"
#include "misc/util/ev.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "session/IMessageRouterCluster.h"

namespace dsptest {

inline const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

// The routers of one process, the first one serving every node it is asked for.
class TestCluster : public mrs::IMessageRouterCluster {
public:
    explicit TestCluster(std::vector<mrs::CMessageRouter*> routers)
        : routers_(std::move(routers))
    {
    }
    bool isLocalAddress(const mrs::RAddress& address) override
    {
        if (address.routerID == 1)
            return true;
        for (mrs::CMessageRouter* r : routers_)
            if (r->isLocalAddress(address))
                return true;
        return false;
    }
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress& address) override
    {
        for (mrs::CMessageRouter* r : routers_)
            if (r->getNodeID() == address.nodeID)
                return r->createMailbox();
        return nullptr;
    }

private:
    std::vector<mrs::CMessageRouter*> routers_;
};

inline bool eventually(const std::function<bool()>& cond, int timeoutMs = 10000)
{
    const int64_t end = clocks::monotonicMs() + timeoutMs;
    while (!cond()) {
        if (clocks::monotonicMs() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs ctx's events on this thread until cond holds (bounded).
inline bool pumpUntil(ev::RunnableContext& ctx, const std::function<bool()>& cond, int timeoutMs = 10000)
{
    const int64_t end = clocks::monotonicMs() + timeoutMs;
    while (true) {
        ctx.processEvents(20);
        if (cond())
            return true;
        if (clocks::monotonicMs() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Links a (default route) and b over loopback TCP.
inline bool link(mrs::CMessageRouter& a, mrs::CMessageRouter& b)
{
    auto client = std::make_unique<CTCPSocket>(true);
    auto server = std::make_unique<CTCPSocket>(true);
    {
        CTCPListenSocket listener(true);
        const uint16_t port = listener.listen("127.0.0.1", 0, 4);
        if (!client->connect("127.0.0.1", port, 5000) || !listener.accept(*server, 5000))
            return false;
    }
    bool bOk = false;
    CTCPSocket* bSocket = server.release();
    std::thread t([&] { bOk = b.connectToRouter(bSocket, 2, 2); });
    const bool aOk = a.connectToRouter(client.release(), 1, 2);
    t.join();
    return aOk && bOk;
}

}  // namespace dsptest
