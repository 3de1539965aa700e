#include "router/cluster/CMessageRouterCluster.h"

#include <stdexcept>

#include "logging/blog.h"
#include "router/CMailbox.h"
#include "router/CStream.h"
#include "session/AMasterGatewaySessionClient.h"

namespace mrs {

CMessageRouterCluster::CMessageRouterCluster(CConnectionFactory& factory) : factory_(factory) {}

CMessageRouterCluster::~CMessageRouterCluster()
{
    if (primary_ != nullptr)
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "The cluster was not deinitialized before destruction\n");
}

void CMessageRouterCluster::initialize(AMasterGatewaySessionClient* primary)
{
    CRWMutexLocker hold(lock_, true);
    if (primary_ != nullptr)
        throw std::runtime_error("cluster already initialized");
    primary_ = primary;
    uint32_t node = primary->getRouter().getNodeID();
    nodeSessions_[node] = primary;
    defaultReceiveNodeID_ = node;
}

void CMessageRouterCluster::deinitialize()
{
    CRWMutexLocker hold(lock_, true);
    primary_ = nullptr;
    defaultReceiveNodeID_ = 0;
    nodeSessions_.clear();
}

AGatewaySessionClient* CMessageRouterCluster::getExistingGWS(uint32_t nodeID, CRWMutexLocker& holder)
{
    holder.lock(lock_, false);
    if (primary_ == nullptr) {
        holder.unlock();
        return nullptr;
    }
    auto it = nodeSessions_.find(nodeID);
    if (it == nodeSessions_.end())
        return nullptr;
    if (it->second->checkHeartbeat(nullptr))
        return nullptr;
    return it->second;
}

AGatewaySessionClient* CMessageRouterCluster::getOrCreateGWS(uint32_t nodeID, CRWMutexLocker& holder)
{
    return getExistingGWS(nodeID, holder);
}

AGatewaySessionClient* CMessageRouterCluster::getGWS(uint32_t nodeID, CRWMutexLocker& holder)
{
    return getOrCreateGWS(nodeID, holder);
}

CMessageRouter* CMessageRouterCluster::getMRS(uint32_t nodeID, CRWMutexLocker& holder)
{
    AGatewaySessionClient* session = getGWS(nodeID, holder);
    return session != nullptr ? &session->getRouter() : nullptr;
}

RAddress CMessageRouterCluster::getPingAddress()
{
    CRWMutexLocker holder;
    AGatewaySessionClient* session = getGWS(getDefaultReceiveNodeID(), holder);
    return session != nullptr ? session->getPingAddress() : RAddress();
}

uint32_t CMessageRouterCluster::getDefaultReceiveNodeID()
{
    CRWMutexLocker hold(lock_, false);
    return defaultReceiveNodeID_;
}

std::shared_ptr<CStreamListener> CMessageRouterCluster::createStreamListener(uint32_t handlerID)
{
    return createStreamListenerForNode(getDefaultReceiveNodeID(), handlerID);
}

std::shared_ptr<CStream> CMessageRouterCluster::createStream(const RAddress& address, int timeoutMs)
{
    CRWMutexLocker holder;
    CMessageRouter* router = getMRS(address.nodeID, holder);
    if (router == nullptr) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "unable to get mrs for node -- could not create a stream to address: %s\n",
             address.toString().c_str());
        return nullptr;
    }
    return router->createStream(address, timeoutMs);
}

int CMessageRouterCluster::attemptDirectConnection(const RAddress& address, int direction)
{
    CRWMutexLocker holder;
    AGatewaySessionClient* session = getExistingGWS(address.nodeID, holder);
    return session != nullptr ? session->getRouter().attemptDirectConnection(address, direction) : 0;
}

std::string CMessageRouterCluster::getSessionValue(uint32_t nodeID, const std::string& key)
{
    CRWMutexLocker holder;
    AGatewaySessionClient* session = getGWS(nodeID, holder);
    return session != nullptr ? session->getSessionValue(key) : std::string();
}

std::shared_ptr<CMailbox> CMessageRouterCluster::createMailbox()
{
    return createMailbox(getDefaultReceiveNodeID());
}

std::shared_ptr<CMailbox> CMessageRouterCluster::createMailbox(const RAddress& address)
{
    return createMailbox(address.nodeID);
}

std::shared_ptr<CMailbox> CMessageRouterCluster::createMailbox(uint32_t nodeID)
{
    CRWMutexLocker holder;
    CMessageRouter* router = getMRS(nodeID, holder);
    if (router == nullptr) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "unable to get mrs for nodeID %u -- could not create a mailbox for receiving\n", nodeID);
        return nullptr;
    }
    return router->createMailbox();
}

std::shared_ptr<CStreamListener> CMessageRouterCluster::createStreamListenerForNode(uint32_t nodeID,
                                                                                   uint32_t handlerID)
{
    CRWMutexLocker holder;
    CMessageRouter* router = getMRS(nodeID, holder);
    if (router == nullptr) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "unable to get mrs for nodeID %u -- could not create a stream listener\n", nodeID);
        return nullptr;
    }
    return router->createStreamListener(handlerID);
}

bool CMessageRouterCluster::isLocalAddress(const RAddress& address)
{
    if (address.routerID == 1)
        return true;
    CRWMutexLocker hold(lock_, false);
    for (auto& [node, session] : nodeSessions_)
        if (session->getRouter().isLocalAddress(address))
            return true;
    return false;
}

void CMessageRouterCluster::createP2PManager(int flags, const std::string& stunHost, int stunPort)
{
    CRWMutexLocker hold(lock_, false);
    for (auto& [node, session] : nodeSessions_)
        session->getRouter().createP2PManager(flags, stunHost, stunPort);
}

int CMessageRouterCluster::removeDirectConnection(const RAddress& address)
{
    CRWMutexLocker holder;
    AGatewaySessionClient* session = getExistingGWS(address.nodeID, holder);
    return session != nullptr ? session->getRouter().removeDirectConnection(address) : 0;
}

uint16_t CMessageRouterCluster::connectionTransport(const RAddress& address)
{
    CRWMutexLocker holder;
    AGatewaySessionClient* session = getExistingGWS(address.nodeID, holder);
    return session != nullptr ? session->getRouter().connectionTransport(address) : 0;
}

}  // namespace mrs
