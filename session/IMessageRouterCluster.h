// What the dispatcher needs of the router cluster: the locality test of
// addresses and sending mailboxes on the router that serves an address.
#pragma once

#include <memory>
#include <string>

#include "misc/util/CRWMutex.h"
#include "router/CMailbox.h"
#include "router/RAddress.h"

class AGatewaySessionClient;

namespace mrs {

class IMessageRouterCluster {
public:
    virtual ~IMessageRouterCluster() = default;
    // True for router number 1 or an address one of the cluster's routers owns.
    virtual bool isLocalAddress(const RAddress& address) = 0;
    // A fresh mailbox on the router of the address's node; empty when the
    // cluster has no router for that node.
    virtual std::shared_ptr<CMailbox> createMailboxForAddress(const RAddress& address) = 0;
    // Peer-to-peer managers on every node router (a router keeps one it has).
    virtual void createP2PManager(int /*flags*/, const std::string& /*stunHost*/, int /*stunPort*/) {}
    // The live session of a node; while one is returned the holder keeps
    // the cluster's read lock, and the caller releases it after use.
    virtual AGatewaySessionClient* getGWS(uint32_t /*nodeID*/, CRWMutexLocker& /*holder*/) { return nullptr; }
    // Drops every node session; the primary's own session is only forgotten.
    virtual void deinitialize() {}
};

}  // namespace mrs
