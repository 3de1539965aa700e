// One message-router view of an appliance cluster: a gateway session per
// node the client talks to (the primary's is the customer client's own, the
// traffic nodes' are made here on demand), the default receive node on
// which the client's mailboxes and listeners live, and the cluster's state
// published as session values of the primary session.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "misc/util/CRWMutex.h"
#include "router/CMessageRouter.h"
#include "router/RAddress.h"
#include "session/IMessageRouterCluster.h"

class AGatewaySessionClient;
class AMasterGatewaySessionClient;
class CConnectionFactory;

namespace mrs {

class CMailbox;
class CStream;
class CStreamListener;

class CMessageRouterCluster : public IMessageRouterCluster {
public:
    explicit CMessageRouterCluster(CConnectionFactory& factory);
    ~CMessageRouterCluster() override;
    CMessageRouterCluster(const CMessageRouterCluster&) = delete;
    CMessageRouterCluster& operator=(const CMessageRouterCluster&) = delete;

    // After each successful handshake of the primary session. Throws
    // std::runtime_error ("cluster already initialized", the "(Nmrc)" texts).
    void initialize(AMasterGatewaySessionClient* primary);
    // Before each handshake of the primary session and at its shutdown;
    // never throws, does nothing when not initialized.
    void deinitialize() override;

    // The live session of a node, made when needed. With a session the
    // holder keeps the cluster's read lock until the caller releases it.
    AGatewaySessionClient* getGWS(uint32_t nodeID, CRWMutexLocker& holder) override;
    CMessageRouter* getMRS(uint32_t nodeID, CRWMutexLocker& holder);
    // The default receive node's ping address; 0:0:0 without one.
    RAddress getPingAddress();
    uint32_t getDefaultReceiveNodeID();
    CConnectionFactory& getConnectionFactory() { return factory_; }

    std::shared_ptr<CStreamListener> createStreamListener(uint32_t handlerID);
    std::shared_ptr<CStream> createStream(const RAddress& address, int timeoutMs);
    int attemptDirectConnection(const RAddress& address, int direction);
    std::string getSessionValue(uint32_t nodeID, const std::string& key);
    std::shared_ptr<CMailbox> createMailbox();
    std::shared_ptr<CMailbox> createMailbox(const RAddress& address);
    std::shared_ptr<CMailbox> createMailbox(uint32_t nodeID);
    std::shared_ptr<CStreamListener> createStreamListenerForNode(uint32_t nodeID, uint32_t handlerID);
    bool isLocalAddress(const RAddress& address) override;
    void createP2PManager(int flags, const std::string& stunHost, int stunPort) override;
    int removeDirectConnection(const RAddress& address);
    uint16_t connectionTransport(const RAddress& address);

    std::shared_ptr<CMailbox> createMailboxForAddress(const RAddress& address) override
    {
        return createMailbox(address);
    }

private:
    AGatewaySessionClient* getExistingGWS(uint32_t nodeID, CRWMutexLocker& holder);
    AGatewaySessionClient* getOrCreateGWS(uint32_t nodeID, CRWMutexLocker& holder);

    CConnectionFactory& factory_;
    CRWMutex lock_;
    AMasterGatewaySessionClient* primary_ = nullptr;
    uint32_t defaultReceiveNodeID_ = 0;
    std::map<uint32_t, AGatewaySessionClient*> nodeSessions_;
};

}  // namespace mrs
