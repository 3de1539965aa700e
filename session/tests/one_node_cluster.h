#pragma once
// A cluster of one node, the test session's own: mailboxes for addresses on
// its node, router 1 and the session's routers counted as local, and the
// peer-to-peer requests it is given kept for the test to read.
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "session/AGatewaySessionClient.h"
#include "session/IMessageRouterCluster.h"

class OneNodeCluster : public mrs::IMessageRouterCluster {
public:
    using P2PCall = std::tuple<int, std::string, int>;

    AGatewaySessionClient* session = nullptr;

    bool isLocalAddress(const mrs::RAddress& address) override
    {
        return address.routerID == 1 || (session != nullptr && session->getRouter().isLocalAddress(address));
    }
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress& address) override
    {
        if (session == nullptr || address.nodeID != session->getRouter().getNodeID())
            return nullptr;
        return session->getRouter().createMailbox();
    }
    void createP2PManager(int flags, const std::string& host, int port) override
    {
        std::lock_guard<std::mutex> hold(lock_);
        p2pCalls_.emplace_back(flags, host, port);
    }
    std::vector<P2PCall> calls()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return p2pCalls_;
    }

private:
    std::mutex lock_;
    std::vector<P2PCall> p2pCalls_;
};
