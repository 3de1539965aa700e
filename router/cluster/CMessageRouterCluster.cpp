/*
 * Keeps one session to the primary node and opens sessions to traffic nodes on demand, handing out
 * routers, mailboxes and streams through them. initialize() fetches the cluster description over
 * the primary session, chooses the node used for receiving and connects to it; a periodic message
 * then drives housekeeping, which reconnects, closes idle sessions or takes the whole cluster
 * down. The session map, the description and the token cache are shared under one read/write lock,
 * and a session pointer given to a caller is good just as long as the caller's locker holds that
 * lock. State changes and events are published as session values on the primary, so most helpers
 * need primary_ set and the lock already held for writing. The primary session belongs to the
 * caller, while the traffic-node sessions belong to this class.
 */
#include "router/cluster/CMessageRouterCluster.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "connection/COmniraConnectionFactory.h"
#include "logging/blog.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/Socket/src/tls/CTCPStream.h"
#include "misc/Socket/src/tls/http_client.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "router/CMailbox.h"
#include "router/CStream.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/CGatewaySessionServices.h"
#include "session/COffloadGatewaySessionClient.h"
#include "session/CRecipientRegistrar.h"
#include "session/update/CAutoUpdaterClient.h"

namespace mrs {

namespace {

// The request timeouts are in milliseconds, whereas the two connect limits below are in seconds.
// The probe multiplies its limit by 1000 where the HTTP body reader wants milliseconds.
constexpr int kClusterInfoTimeoutMs = 20000;
constexpr int kTokenTimeoutMs = 10000;
constexpr int kReadyTimeoutMs = 10000;
constexpr int kOkayMasterTimeoutMs = 10000;
constexpr int kTrafficConnectSeconds = 30;
constexpr int kProbeSeconds = 60;

std::string hostPort(const std::string& host, uint32_t port)
{
    // A colon in the host marks an IPv6 literal, which gets brackets so that the port after the
    // last colon stays readable. For a plain name such as node2 and port 443 the result is
    // node2:443.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A token travels as one line of the handshake: it must not carry a line
// break or a NUL, and is bounded in length.
bool acceptableToken(const std::string& token)
{
    if (token.empty() || token.size() > CMessageRouterCluster::kMaxTokenLength)
        return false;
    // The length 3 is given explicitly because a string built from the bare literal would end at
    // its NUL, and the search would then miss that character.
    return token.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

// The clock and the SRV resolver start as the real ones and can be replaced through the setters
// below. No connection is made until initialize().
CMessageRouterCluster::CMessageRouterCluster(CConnectionFactory& factory)
    : factory_(factory)
    , clock_([] { return static_cast<int64_t>(clocks::monotonicSec().value()); })
    , srvResolver_([](const std::string& name) { return CNetworkServiceName(name).resolve(); })
{
}

// After deinitialize() primary_ is null and the map is empty, so just the registrar is left to
// drop. The branch handles an owner that skipped that call; the primary itself is left alone
// there, since this class does not own it.
CMessageRouterCluster::~CMessageRouterCluster()
{
    if (primary_ != nullptr) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "The cluster was not deinitialized before destruction\n");
        // The owner always deinitializes first; if not, the traffic-node
        // sessions this cluster made still go with it.
        for (auto& [node, session] : nodeSessions_)
            if (session != primary_)
                delete session;
        nodeSessions_.clear();
    }
    registrar_.reset();
}

void CMessageRouterCluster::setMonotonicClock(std::function<int64_t()> clock)
{
    CRWMutexLocker hold(lock_, true);
    clock_ = std::move(clock);
}

void CMessageRouterCluster::setSrvResolver(std::function<SrvTargets(const std::string&)> resolver)
{
    CRWMutexLocker hold(lock_, true);
    srvResolver_ = std::move(resolver);
}

// Takes no lock of its own: getToken() calls it while the write lock is held, and taking the lock
// again here would be a second acquisition by the same thread.
int64_t CMessageRouterCluster::nowSec() { return clock_(); }

// ---- initialize and deinitialize --------------------------------------------

void CMessageRouterCluster::initialize(AMasterGatewaySessionClient* primary)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    if (primary == nullptr)
        throw std::runtime_error("initialize -- no primary session");
    // The write lock is held from here until the receive node has been chosen, so other threads
    // see either no cluster or one with its description filled in.
    CRWMutexLocker hold(lock_, true);
    if (primary_ != nullptr)
        throw std::runtime_error("cluster already initialized");
    primary_ = primary;
    message_dispatcher::CDispatcher& dispatcher = primary->getMasterServices().dispatcher();
    registrar_ = std::make_unique<message_dispatcher::CRecipientRegistrar>(&dispatcher);
    const uint32_t primaryNode = primary->getRouter().getNodeID();
    // The primary goes into the same map as the traffic nodes, so lookups by node ID need no
    // special case. Code that deletes entries must therefore compare with primary_ first.
    nodeSessions_[primaryNode] = primary;
    logEventToMaster("Initializing primary connection with primary node " + primary->getHostname());
    updateClientConnections();
    BLOG_PRINTF(BC_MRS_CL, BL_INFO, "Creating primary GWS with ID: %u\n", primaryNode);

    // The order matters: choosing a receive node reads the node list and the choose method from
    // info_, and connecting to the chosen node later looks up its host and port there too.
    fetchClusterInfo(info_);
    defaultReceiveNodeID_ = chooseDefaultReceiveNode();
    BLOG_PRINTF(BC_MRS_CL, BL_INFO, "default_receive_node_id: %u\n", defaultReceiveNodeID_);
    primary->setSessionValue("default_receive_node_id", std::to_string(defaultReceiveNodeID_));

    // The same criteria serve for registering the recipient and for the periodic dispatch, so the
    // dispatched message fits the registration. The object's address in them tells apart two
    // clusters that share a dispatcher.
    houseKeepingKey_ = primary->getSessionKey();
    const StringMap criteria{{"action", "MRSClusterHouseKeeping"},
                             {"gskey", houseKeepingKey_},
                             {"this", std::to_string(static_cast<int64_t>(reinterpret_cast<intptr_t>(this)))}};
    registrar_->registerRecipient([this](const message_dispatcher::CDispatchedMessage& m) { return houseKeeping(m); },
                                  "MRS", criteria, 0, nullptr);
    // A handle of 0 means that no periodic dispatch is running, and deinitialize() tests for it.
    // An interval of 0 or less turns the timer off but leaves the recipient registered.
    periodicHandle_ =
        houseKeepingIntervalMs > 0 ? dispatcher.startPeriodicDispatch("MRS", criteria, houseKeepingIntervalMs) : 0;
    // Copied while the lock is held, because getGWS() below takes the lock itself, possibly for
    // writing, and must not be entered with the write lock still held here.
    const uint32_t receiveNode = defaultReceiveNodeID_;
    hold.unlock();

    // If the primary was chosen for receiving, this finds it in the map and opens nothing.
    // Otherwise it makes the first traffic-node connection, and failing to do so undoes the whole
    // initialization.
    if (getGWS(receiveNode, hold) == nullptr) {
        // getExistingGWS() can return null with the shared lock still held by the locker. It has
        // to be released because deinitialize() takes the write lock.
        hold.unlock();
        deinitialize();
        throw std::runtime_error("Failed to connect to receive node (10mrc)");
    }
    hold.unlock();
}

// Undoes initialize() and may be called repeatedly, since a null primary_ makes it return at once.
// The description, the token cache and the event log are kept, so event numbering can run on in a
// later initialization.
void CMessageRouterCluster::deinitialize()
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    {
        CRWMutexLocker hold(lock_, true);
        if (primary_ == nullptr)
            return;
        // The dispatcher is reached through primary_, so the timer has to be stopped before that
        // pointer is cleared.
        if (periodicHandle_ != 0)
            primary_->getMasterServices().dispatcher().stopPeriodicDispatch(periodicHandle_);
        periodicHandle_ = 0;
        // The registered recipient calls back into this object, so the registrar goes before the
        // sessions that housekeeping would walk.
        registrar_.reset();
        AMasterGatewaySessionClient* primary = primary_;
        primary_ = nullptr;
        defaultReceiveNodeID_ = 0;
        // Each entry is erased only after its session was dealt with, and erase() supplies the
        // next iterator. The primary's entry is dropped from the map without deleting the session.
        for (auto it = nodeSessions_.begin(); it != nodeSessions_.end(); it = nodeSessions_.erase(it))
            if (it->second != primary && dynamic_cast<COffloadGatewaySessionClient*>(it->second) != nullptr)
                delete it->second;
    }
}

// The answer is a snapshot: another thread may deinitialize as soon as the lock is released, so
// code that needs a session should ask for it and test for null.
bool CMessageRouterCluster::isInitialized()
{
    CRWMutexLocker hold(lock_, false);
    return primary_ != nullptr;
}

// ---- node sessions ------------------------------------------------------------

AGatewaySessionClient* CMessageRouterCluster::getExistingGWS(uint32_t nodeID, CRWMutexLocker& holder)
{
    holder.lock(lock_, false);
    if (primary_ == nullptr) {
        holder.unlock();
        return nullptr;
    }
    const auto it = nodeSessions_.find(nodeID);
    if (it == nodeSessions_.end())
        return nullptr;
    // checkHeartbeat() returns true when the connection has died. The dead entry stays in the map,
    // because a shared lock does not allow removing it; getOrCreateGWS() or housekeeping does
    // that.
    if (it->second->checkHeartbeat(nullptr)) {
        BLOG_PRINTF(BC_MRS_CL, BL_NOTICE, "requested gws's existed but the connection has died: %u\n", nodeID);
        return nullptr;
    }
    return it->second;
}

// Tries the shared lock first, then repeats the lookup under the write lock and connects if there
// is still no live session. Connecting happens with the write lock held, so two threads asking for
// the same node do not both open a session, and other users of the lock wait meanwhile. On success
// the locker ends up holding the lock that protects the returned pointer.
AGatewaySessionClient* CMessageRouterCluster::getOrCreateGWS(uint32_t nodeID, CRWMutexLocker& holder)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    if (AGatewaySessionClient* found = getExistingGWS(nodeID, holder))
        return found;
    holder.lock(lock_, true);
    // The cluster may have been taken down between giving up the shared lock and getting the write
    // lock, so what was seen before has to be tested again.
    if (primary_ == nullptr) {
        holder.unlock();
        return nullptr;
    }
    if (const auto it = nodeSessions_.find(nodeID); it != nodeSessions_.end()) {
        // The primary is not replaced here even when it is dead, for its owner made it. The second
        // lookup then yields null, and housekeeping takes the cluster down.
        if (it->second == primary_)
            return getExistingGWS(nodeID, holder);
        // Another thread may have reconnected this node while this one waited for the write lock,
        // in which case its session is used.
        if (!it->second->checkHeartbeat(nullptr)) {
            BLOG_PRINTF(BC_MRS_CL, BL_NOTICE, "requested gws suddenly now exists\n");
            return getExistingGWS(nodeID, holder);
        }
        // The host name is read for the event while the session still exists. The entry is erased
        // before updateClientConnections() runs, because that walks the map and calls into each
        // session.
        logEventToMaster("Traffic node connection with host " + it->second->getHostname() + " has died");
        BLOG_PRINTF(BC_MRS_CL, BL_NOTICE,
                    "requested gws's connection has died.  Removing and falling through to reconnect\n");
        delete it->second;
        nodeSessions_.erase(it);
        updateClientConnections();
    }
    if (info_.nodes.find(nodeID) == info_.nodes.end()) {
        BLOG_PRINTF(BC_MRS_CL, BL_WARNING, "nodeID not found in node list %u.. reenumerate from primary node\n",
                    nodeID);
        // Fetched into a separate object so that a failed or rejected reply leaves info_ as it
        // was.
        RClusterInfo fresh;
        try {
            fetchClusterInfo(fresh);
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "exception while renumerating from primary node -- %s\n", e.what());
            holder.unlock();
            return nullptr;
        }
        const auto found = fresh.nodes.find(nodeID);
        if (found == fresh.nodes.end()) {
            BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "nodeID not found in node list even after renumerating: %u\n", nodeID);
            holder.unlock();
            return nullptr;
        }
        // Just the missing node is merged. The receive-node settings, the idle timeout and the
        // other nodes keep the values fetched during initialization.
        info_.nodes[nodeID] = found->second;
    }
    // A copy, used for the event texts on both the success and the failure path below.
    const RClusterNodeInfo node = info_.nodes[nodeID];
    std::unique_ptr<COffloadGatewaySessionClient> session;
    try {
        const std::string token = getToken(tokens_, nodeID, *primary_);
        if (token.empty()) {
            holder.unlock();
            return nullptr;
        }
        session = std::make_unique<COffloadGatewaySessionClient>(token, primary_->getConfigDB(),
                                                                 &primary_->getMasterServices());
        // connectToSlaveNode() takes the node to connect to from the router's ID, so it must be
        // set before that call.
        session->getRouter().setNodeID(nodeID);
        int bits = 0;
        std::string stunHost;
        int stunPort = 0;
        CMessageRouter& primaryRouter = primary_->getRouter();
        // The new router gets the primary's P2P settings only if the primary has them. The factory
        // is handed over first, since creating the manager comes next; createP2PManager() below
        // catches up sessions made earlier.
        if (primaryRouter.getP2PManagerSettings(bits, stunHost, stunPort)) {
            session->getRouter().setP2PManagerFactory(primaryRouter.getP2PManagerFactory());
            session->getRouter().createP2PManager(bits, stunHost, stunPort);
        }
        connectToSlaveNode(*session);
        // A reference into the map, so the assignment below fills the entry in place. operator[]
        // creates a null entry for a new node, and a leftover session is deleted unless it is the
        // primary.
        AGatewaySessionClient*& slot = nodeSessions_[nodeID];
        if (slot != nullptr && slot != primary_)
            delete slot;
        slot = session.release();
        BLOG_PRINTF(BC_MRS_CL, BL_INFO, "Creating sub GWS with ID: %u\n", nodeID);
        logEventToMaster("Created secondary connection with traffic node " + node.canonicalHostname + ":"
                         + std::to_string(node.port));
        updateClientConnections();
        // Looks the session up once more so that the caller gets it through the same path as an
        // existing one, with the shared lock and a fresh heartbeat test.
        return getExistingGWS(nodeID, holder);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "exception caught while making a connection to a node -- %s\n", e.what());
        // session is empty if the failure came before it was made or after release() passed it to
        // the map. In the second case the entry already owns it, so nothing is stored or deleted
        // twice.
        if (session && nodeID == defaultReceiveNodeID_) {
            // Kept so that housekeeping reconnects it in place.
            AGatewaySessionClient*& slot = nodeSessions_[nodeID];
            if (slot != nullptr && slot != primary_)
                delete slot;
            slot = session.release();
            logEventToMaster("Failed to connect to default receive node on host " + node.canonicalHostname + ":"
                             + std::to_string(node.port));
            updateClientConnections();
        }
        // A session that was not kept is destroyed here, before other threads can get the lock;
        // for a kept one the pointer is already empty.
        session.reset();
        holder.unlock();
        return nullptr;
    }
}

AGatewaySessionClient* CMessageRouterCluster::getGWS(uint32_t nodeID, CRWMutexLocker& holder)
{
    return getOrCreateGWS(nodeID, holder);
}

// The router is part of its session, so the pointer may be used only while the holder keeps the
// lock. With no session the result is null, and the holder may or may not still be locked.
CMessageRouter* CMessageRouterCluster::getMRS(uint32_t nodeID, CRWMutexLocker& holder)
{
    AGatewaySessionClient* session = getGWS(nodeID, holder);
    return session != nullptr ? &session->getRouter() : nullptr;
}

RAddress CMessageRouterCluster::getPingAddress()
{
    CRWMutexLocker holder;
    // getDefaultReceiveNodeID() takes and releases its own shared lock before getGWS() uses the
    // holder. When the cluster is down the ID is 0 and the session null, which gives a
    // default-constructed address.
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
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    return createStreamListenerForNode(getDefaultReceiveNodeID(), handlerID);
}

// Connects to the address's node if there is no live session yet, so the call can take longer than
// timeoutMs, which covers just the router's part. The lock is held during the router call so that
// the session cannot be deleted under it.
std::shared_ptr<CStream> CMessageRouterCluster::createStream(const RAddress& address, int timeoutMs)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    CRWMutexLocker holder;
    CMessageRouter* router = getMRS(address.nodeID, holder);
    if (router == nullptr) {
        holder.unlock();
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "unable to get mrs for node -- could not create a stream to address: %s\n",
                    address.toString().c_str());
        return nullptr;
    }
    return router->createStream(address, timeoutMs);
}

int CMessageRouterCluster::attemptDirectConnection(const RAddress& address, int direction)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    CRWMutexLocker holder;
    // Looks for an existing session only: with none there is nothing to upgrade to a direct
    // connection, and opening one for that would be wasted. The result is then 0.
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

// The other overloads end up here, one with the receive node's ID and one with the node ID of an
// address. A missing session is opened first; null means that this failed or that the cluster is
// down.
std::shared_ptr<CMailbox> CMessageRouterCluster::createMailbox(uint32_t nodeID)
{
    CRWMutexLocker holder;
    CMessageRouter* router = getMRS(nodeID, holder);
    if (router == nullptr) {
        holder.unlock();
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "unable to get mrs for nodeID %u -- could not create a mailbox for receiving\n",
                    nodeID);
        return nullptr;
    }
    return router->createMailbox();
}

std::shared_ptr<CStreamListener> CMessageRouterCluster::createStreamListenerForNode(uint32_t nodeID,
                                                                                   uint32_t handlerID)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    CRWMutexLocker holder;
    CMessageRouter* router = getMRS(nodeID, holder);
    if (router == nullptr) {
        holder.unlock();
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "unable to get mrs for nodeID %u -- could not create a stream listener\n",
                    nodeID);
        return nullptr;
    }
    return router->createStreamListener(handlerID);
}

bool CMessageRouterCluster::isLocalAddress(const RAddress& address)
{
    // Answered before taking the lock, so router ID 1 counts as local even when there are no
    // sessions. Any other address is local if one of the connected routers says so.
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
    // A shared lock is enough because the map itself does not change, just the routers behind it.
    // Without an initialized cluster the map is empty and the loop does nothing.
    CRWMutexLocker hold(lock_, false);
    // Traffic-node routers made before the primary had a manager have no
    // factory yet: they take the primary router's.
    auto factory = primary_ != nullptr ? primary_->getRouter().getP2PManagerFactory() : nullptr;
    for (auto& [node, session] : nodeSessions_) {
        CMessageRouter& router = session->getRouter();
        // A factory that a router already has is left in place, and the primary is passed over
        // since it is the source.
        if (factory && session != primary_ && !router.getP2PManagerFactory())
            router.setP2PManagerFactory(factory);
        router.createP2PManager(flags, stunHost, stunPort);
    }
}

int CMessageRouterCluster::removeDirectConnection(const RAddress& address)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    CRWMutexLocker holder;
    AGatewaySessionClient* session = getExistingGWS(address.nodeID, holder);
    return session != nullptr ? session->getRouter().removeDirectConnection(address) : 0;
}

uint16_t CMessageRouterCluster::connectionTransport(const RAddress& address)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    CRWMutexLocker holder;
    AGatewaySessionClient* session = getExistingGWS(address.nodeID, holder);
    return session != nullptr ? session->getRouter().connectionTransport(address) : 0;
}

// ---- cluster description and traffic nodes -------------------------------------

void CMessageRouterCluster::fetchClusterInfo(RClusterInfo& info)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    StringMap request{{"action", "GetClusterInfo"},
                      {"gskey", primary_->getSessionKey()},
                      {"timezoneOffset", std::to_string(clocks::timezoneOffset())}};
    const std::shared_ptr<CMailbox> mailbox = primary_->getRouter().createMailbox();
    std::string service;
    StringMap reply;
    if (!mailbox
        || !primary_->waitForResponse(*mailbox, primary_->getBrainAddress(), "General", request, service, reply,
                                      kClusterInfoTimeoutMs, true))
        throw std::runtime_error("Error while fetching cluster info (1mrc)");
    // A reply without the nodes field reaches parse() as an empty string, because operator[]
    // inserts a missing key.
    info.parse(reply["nodes"]);
    if (info.truncated)
        BLOG_PRINTF(BC_MRS_CL, BL_WARNING, "the cluster description went beyond its bounds; the excess was left out\n");
    const uint32_t primaryNode = primary_->getRouter().getNodeID();
    for (const auto& [id, node] : info.nodes) {
        // Each node flagged as master has to carry both the node ID of the primary session and the
        // ID named in the description. With the session on node 1, a list that flags node 3 is
        // rejected with 2mrc. A list that flags no node passes this loop.
        if (!node.isMaster)
            continue;
        if (id != primaryNode) {
            BLOG_PRINTF(BC_MRS_CL, BL_ERROR,
                        "The primary node ID in the server's list (%u) does not match our main gateway session's node "
                        "ID (%u)\n",
                        id, primaryNode);
            throw std::runtime_error("Error while fetching node list (2mrc)");
        }
        if (id != info.masterNodeID) {
            BLOG_PRINTF(BC_MRS_CL, BL_ERROR,
                        "The primary node ID in the server's list (%u) does not match the primary node ID in the info "
                        "(%u)\n",
                        id, info.masterNodeID);
            throw std::runtime_error("Error while fetching node list (2.1mrc)");
        }
    }
}

// Returns a cached token while it is valid, otherwise requests a new one over the primary session.
// An empty string means failure, and the cached entry is then left unchanged. The caller holds the
// write lock, which also protects the cache.
std::string CMessageRouterCluster::getToken(SlaveAuthTokenCache& cache, uint32_t nodeID,
                                            AMasterGatewaySessionClient& primary)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    // Tokens are tied to the primary session that asked for them, so a new session key drops them
    // all, even those that have not expired.
    if (cache.sessionKey != primary.getSessionKey()) {
        cache.entries.clear();
        cache.sessionKey = primary.getSessionKey();
    }
    SlaveAuthTokenCache::Entry& entry = cache.entries[nodeID];
    // The comparison is strict: a token received at second 1000 with a ttl of 300 expires at 1300,
    // so it is reused at 1299 and requested again at 1300. With a ttl of 0 it is not reused at
    // all.
    if (nowSec() < entry.expiry)
        return entry.token;
    StringMap request{{"action", "GetSlaveAuthToken"}, {"gskey", primary.getSessionKey()},
                      {"nodeID", std::to_string(nodeID)}};
    std::string service;
    StringMap reply;
    // Through the quiet mailbox: the reply carries the token.
    if (!primary.sendMessageToBrainAndWaitForResponse("General", request, service, reply, kTokenTimeoutMs, true,
                                                      false)
        || !acceptableToken(reply["authToken"])) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "request for auth token failed\n");
        return std::string();
    }
    // The clock is read again because waiting for the reply may have taken seconds; the lifetime
    // counts from its arrival.
    const int64_t now = nowSec();
    const auto ttl = reply.find("ttl");
    int64_t seconds = 0;
    if (ttl != reply.end()) {
        const clusternode::Extracted e = clusternode::extract(ttl->second);
        // A ttl that is missing, negative, without digits or at least 2^40 counts as 0, so the
        // token serves this one connection. The bound also keeps now + seconds far from
        // overflowing.
        if (e.digits && !e.negative && !e.overflow && e.magnitude < (1ull << 40))
            seconds = static_cast<int64_t>(e.magnitude);
    }
    entry.expiry = now + seconds;
    entry.token = reply["authToken"];
    return entry.token;
}

// Connects a session to the node named by its router's ID, both for new sessions and for
// reconnecting an existing one in place. It throws on failure and leaves the session with its
// owner, so that the caller decides whether to keep it.
void CMessageRouterCluster::connectToSlaveNode(COffloadGatewaySessionClient& session)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    const uint32_t nodeID = session.getRouter().getNodeID();
    const auto it = info_.nodes.find(nodeID);
    if (it == info_.nodes.end())
        throw std::runtime_error("nodeID not found in node list " + std::to_string(nodeID));
    const RClusterNodeInfo node = it->second;
    ProxyConnectSettings settings;
    settings.timeout = kTrafficConnectSeconds;
    std::unique_ptr<CTCPSSLClientSocket> socket;
    // A port outside 1 to 65535 is not tried, since the cast would change it: 65536 would become
    // 0. The socket then stays null and the error below reports the configured port.
    if (node.port > 0 && node.port <= 65535)
        socket = factory_.connectTcpSocket(node.canonicalHostname, static_cast<uint16_t>(node.port),
                                           COffloadGatewaySessionClient::kClientType, settings);
    if (!socket)
        throw std::runtime_error("error or timeout creating network connection to "
                                 + hostPort(node.canonicalHostname, node.port));
    try {
        session.handshake(std::move(socket), {});
    } catch (...) {
        // A failed handshake leaves the router without its node: the next
        // reconnect must still know which node this session is for.
        session.getRouter().setNodeID(nodeID);
        throw;
    }
    // Sent after the handshake, and with the key that the session holds by then, to tell the
    // node's Director that this client is ready.
    session.sendMessageToBrain("Director",
                               {{"action", "GatewaySessionClientIsReady"}, {"gskey", session.getSessionKey()}},
                               kReadyTimeoutMs, true);
}

// ---- default receive node -------------------------------------------------------

uint32_t CMessageRouterCluster::chooseDefaultReceiveNode()
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    const int32_t method = info_.defaultReceiveNodeChooseMethod;
    uint32_t chosen = 0;
    switch (method) {
    case 1:
    case 7:
        BLOG_PRINTF(BC_MRS_CL, BL_DBG1, "forced to node: %u\n", info_.defaultReceiveNodeID);
        chosen = info_.defaultReceiveNodeID;
        break;
    case 2:
        chosen = pickSuggestedDefaultReceiveNode(info_.defaultReceiveNodeID);
        break;
    case 3:
        // The argument 0 means that there is no node to leave out, as no earlier choice has
        // failed.
        chosen = pickRandomDefaultReceiveNode(0);
        break;
    case 4:
        if (info_.defaultReceiveNodeChooserAddress.empty()) {
            BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "chooser method is A record but hostname is empty\n");
            throw std::runtime_error("Error selecting receive node (4mrc)");
        }
        if (info_.defaultReceiveNodeChooserPort == 0) {
            BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "chooser method is A Record but port is %u\n",
                        static_cast<unsigned>(info_.defaultReceiveNodeChooserPort));
            throw std::runtime_error("Error selecting receive node (5mrc)");
        }
        chosen = pickDefaultReceiveNodeByARecord(info_.defaultReceiveNodeChooserAddress,
                                                 info_.defaultReceiveNodeChooserPort);
        break;
    case 5:
        if (info_.defaultReceiveNodeChooserAddress.empty()) {
            BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "chooser method is SRV Record but hostname is empty\n");
            throw std::runtime_error("Error selecting receive node (9mrc)");
        }
        chosen = pickDefaultReceiveNodeBySRVRecord(info_.defaultReceiveNodeChooserAddress);
        break;
    case 6:
        if (info_.defaultReceiveNodeChooserAddress.empty()) {
            BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "chooser method is Anycast but address is empty\n");
            throw std::runtime_error("Error selecting receive node (7mrc)");
        }
        if (info_.defaultReceiveNodeChooserPort == 0) {
            BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "chooser method is Anycast but port is %u\n",
                        static_cast<unsigned>(info_.defaultReceiveNodeChooserPort));
            throw std::runtime_error("Error selecting receive node (8mrc)");
        }
        chosen = pickDefaultReceiveNodeByAnycastAddress(info_.defaultReceiveNodeChooserAddress,
                                                        info_.defaultReceiveNodeChooserPort);
        break;
    default:
        // The cast prints a negative method as its unsigned value, so -1 appears as 4294967295.
        throw std::runtime_error("Error selecting receive node (6mrc) -- "
                                 + std::to_string(static_cast<uint32_t>(method)));
    }
    // Whichever path led to the primary, including the last fallback of the random choice, the
    // primary has to agree to carry the traffic. Method 1 is exempt, whereas method 7, otherwise
    // handled alike, is not.
    if (method != 1 && chosen == info_.masterNodeID && !isOkayToUseMasterAsSlave(*primary_))
        throw std::runtime_error("Failed to select receive node and primary is already at capacity. (3mrc)");
    return chosen;
}

bool CMessageRouterCluster::isOkayToUseMasterAsSlave(AMasterGatewaySessionClient& primary)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    StringMap request{{"action", "GetIsOkayToUseMasterAsSlave"}, {"gskey", primary.getSessionKey()}};
    std::string service;
    StringMap reply;
    if (!primary.sendMessageToBrainAndWaitForResponse("General", request, service, reply, kOkayMasterTimeoutMs, false,
                                                      true))
        return false;
    // The reply has to repeat this session's key as well as say 1. A missing field reads as an
    // empty string, so an incomplete answer counts as a refusal, as does a timeout.
    return reply["gskey"] == primary.getSessionKey() && reply["allowed"] == "1";
}

// Asks whoever answers at host and port for its node ID and accepts only an enabled traffic node
// from the description whose version and patches match ours. answered is written before the node
// is looked up, so it means something to the caller just when the result is true. Errors of any
// kind come back as false, which lets callers go on to the next candidate.
bool CMessageRouterCluster::fetchNodeIDFromSlaveNodeByHostname(const std::string& host, uint16_t port,
                                                               uint32_t& answered)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    try {
        BLOG_PRINTF(BC_MRS_CL, BL_DBG1, "attempting to connect to hostname: %s\n", host.c_str());
        std::unique_ptr<CTCPSSLClientSocket> socket = factory_.connectTcpSocket(host, port, kProbeSeconds);
        if (!socket) {
            BLOG_PRINTF(BC_MRS_CL, BL_NOTICE, "could not connect to hostname:port %s:%u\n", host.c_str(),
                        static_cast<unsigned>(port));
            return false;
        }
        bool ok = false;
        {
            static int fetchCounter = 0;
            BlogTrace scope(&fetchCounter, "fetchSlaveNodeID", BC_MRS_CL, BL_DBG1);
            CTCPStream stream(socket.get());
            CHTTPRequest request(host, CHTTPRequest::GET_1_0, "/node_info");
            CHTTPResponse response = request.beginResponse(stream);
            CHTTPResponseBody body = response.beginBody(static_cast<int64_t>(kProbeSeconds) * 1000);
            StringMap values;
            body.readMap(values);
            const std::string id = values["nodeID"];
            // Without an ID the reply cannot be matched to a node, so the version test, which
            // would compare further missing fields, is skipped.
            if (id.empty()) {
                BLOG_PRINTF(BC_MRS_CL, BL_NOTICE,
                            "when fetching the node id for hostname (%s), the http body did not contain nodeID\n",
                            host.c_str());
            } else if (!CAutoUpdaterClient::clientVersionHashMatchesServerVersionHash(
                           primary_->getConfigDB(), values["version"], splitEscaped(values["patches"], ';'))) {
                BLOG_PRINTF(BC_MRS_CL, BL_NOTICE,
                            "when fetching the node id for hostname (%s), the versions did not match\n", host.c_str());
            } else {
                // The number is read leniently, so 12abc gives 12 and text without digits gives 0.
                // The lookup in the node list decides whether the result counts.
                answered = static_cast<uint32_t>(clusternode::extractUnsigned(id, UINT32_MAX));
                const auto it = info_.nodes.find(answered);
                if (it == info_.nodes.end())
                    BLOG_PRINTF(BC_MRS_CL, BL_NOTICE,
                                "the node id (%u) fetched for hostname (%s) was not found in the cluster info\n",
                                answered, host.c_str());
                else if (it->second.isMaster)
                    BLOG_PRINTF(BC_MRS_CL, BL_NOTICE,
                                "when fetching the node id (%u) for hostname (%s), it was a primary node\n", answered,
                                host.c_str());
                else if (!it->second.isEnabled)
                    BLOG_PRINTF(BC_MRS_CL, BL_NOTICE,
                                "when fetching the node id (%u) for hostname (%s), it was marked disabled\n",
                                answered, host.c_str());
                else
                    ok = true;
            }
        }
        if (!ok)
            BLOG_PRINTF(BC_MRS_CL, BL_NOTICE, "failed to fetch node id from hostname:port %s:%u\n", host.c_str(),
                        static_cast<unsigned>(port));
        socket->shutdown(2);
        return ok;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "exception while fetching nodeID -- %s\n", e.what());
        return false;
    }
}

bool CMessageRouterCluster::attemptNodeIDFetchFromSlaveByNodeID(uint32_t nodeID)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    const auto it = info_.nodes.find(nodeID);
    if (it == info_.nodes.end()) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "failed to find nodeID %u in cluster info\n", nodeID);
        return false;
    }
    const RClusterNodeInfo& node = it->second;
    // The primary counts as reachable without a probe, since its session is already up. The probe
    // would refuse it anyway because it rejects master nodes; chooseDefaultReceiveNode() asks
    // about its capacity afterwards.
    if (node.isMaster)
        return true;
    if (!node.isEnabled) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "nodeID %u was marked disabled in cluster info\n", nodeID);
        return false;
    }
    uint32_t answered = 0;
    const std::string text = node.serialize();
    if (!fetchNodeIDFromSlaveNodeByHostname(node.canonicalHostname, static_cast<uint16_t>(node.port & 0xffff),
                                            answered)) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "failed to fetch nodeID from node: %s\n", text.c_str());
        return false;
    }
    // The host name may lead to a different node than the description says. Such an answer is
    // valid in itself but does not confirm the requested node, so it is refused.
    if (answered != nodeID) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR,
                    "the connection succeeded by the nodeIDs did not match (%u != %u) for node: %s\n", nodeID, answered,
                    text.c_str());
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "failed to fetch nodeID from node: %s\n", text.c_str());
        return false;
    }
    return true;
}

// Probes the enabled traffic nodes in random order and returns the first that confirms its ID. The
// probes run one after another, so each unresponsive node adds its wait. If there are no
// candidates or all fail, the primary's ID is returned without a capacity check, which the caller
// makes.
uint32_t CMessageRouterCluster::pickRandomDefaultReceiveNode(uint32_t excluded)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    BLOG_PRINTF(BC_MRS_CL, BL_DBG1, "picking node at random\n");
    logEventToMaster("Attempting to choose a random default receive node.");
    std::vector<uint32_t> candidates;
    for (const auto& [id, node] : info_.nodes)
        if (!node.isMaster && node.isEnabled && id != excluded)
            candidates.push_back(id);
    std::mt19937 generator{std::random_device{}()};
    // Shuffling the whole list, not drawing one node at a time, means each candidate is tried at
    // most once.
    std::shuffle(candidates.begin(), candidates.end(), generator);
    for (uint32_t id : candidates)
        if (attemptNodeIDFetchFromSlaveByNodeID(id))
            return id;
    logEventToMaster("Random choice failed, falling back to primary node.");
    BLOG_PRINTF(BC_MRS_CL, BL_DBG1, "attempting to fall back to primary node\n");
    return info_.masterNodeID;
}

uint32_t CMessageRouterCluster::pickSuggestedDefaultReceiveNode(uint32_t suggested)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    BLOG_PRINTF(BC_MRS_CL, BL_DBG1, "suggested node: %u\n", suggested);
    logEventToMaster("Attempting to use suggested node [" + std::to_string(suggested) + "] for default receive node.");
    if (attemptNodeIDFetchFromSlaveByNodeID(suggested))
        return suggested;
    logEventToMaster("Suggested choice failed, falling back to random.");
    // The suggested node has just failed its probe, so it is left out of the random round and not
    // waited for again.
    return pickRandomDefaultReceiveNode(suggested);
}

uint32_t CMessageRouterCluster::pickDefaultReceiveNodeByARecord(const std::string& host, uint16_t port)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    const std::string where = host + ":" + std::to_string(port);
    BLOG_PRINTF(BC_MRS_CL, BL_DBG1, "using A Record lookup to choose node: %s\n", where.c_str());
    logEventToMaster("Attempting to use A Record lookup of [" + where + "] to choose default receive node.");
    uint32_t answered = 0;
    // The name may resolve to any node, so the ID comes from the answer and not from the
    // description. Whichever eligible node replies is the one chosen.
    if (fetchNodeIDFromSlaveNodeByHostname(host, port, answered))
        return answered;
    logEventToMaster("Use of A Record lookup failed, falling back to random.");
    return pickRandomDefaultReceiveNode(0);
}

uint32_t CMessageRouterCluster::pickDefaultReceiveNodeByAnycastAddress(const std::string& address, uint16_t port)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    BLOG_PRINTF(BC_MRS_CL, BL_DBG1, "using Anycast Address to choose node -- (performing same as by A Record)\n");
    // One address reaches whichever node the network routes to, so the same probe works: connect,
    // then ask the node for its ID.
    return pickDefaultReceiveNodeByARecord(address, port);
}

// Tries the resolved targets group by group and returns the first node that passes the probe. An
// empty answer, a resolver exception and a list of failing targets all end in the random choice.
uint32_t CMessageRouterCluster::pickDefaultReceiveNodeBySRVRecord(const std::string& name)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    BLOG_PRINTF(BC_MRS_CL, BL_DBG1, "using SRV Record lookup to choose node: %s\n", name.c_str());
    logEventToMaster("Attempting to use SRV Record lookup of [" + name + "] to choose default receive node.");
    try {
        const SrvTargets targets = srvResolver_(name);
        for (const auto& [priority, group] : targets) {
            for (const CHostnameAndPort& target : group) {
                const std::string& host = target.getHost().getName();
                const RClusterNodeInfo* match = nullptr;
                for (const auto& [id, node] : info_.nodes)
                    if (node.canonicalHostname == host) {
                        match = &node;
                        break;
                    }
                if (match == nullptr) {
                    BLOG_PRINTF(BC_MRS_CL, BL_WARNING,
                                "didn't find the hostname (%s) from the SRV as a canonical name in the cluster info, "
                                "but continuing anyway.\n",
                                host.c_str());
                } else if (!match->isEnabled) {
                    BLOG_PRINTF(BC_MRS_CL, BL_DBG1,
                                "skipping node with canonical hostname: %s known to be marked disabled\n",
                                host.c_str());
                    // A node known to be disabled would be refused by the probe after connecting,
                    // so skipping it here saves that wait.
                    continue;
                } else {
                    BLOG_PRINTF(BC_MRS_CL, BL_DBG1, "attempting hostname resolved from SRV record: %s:%u\n",
                                host.c_str(), static_cast<unsigned>(target.getPort()));
                }
                uint32_t answered = 0;
                if (fetchNodeIDFromSlaveNodeByHostname(host, target.getPort(), answered))
                    return answered;
            }
        }
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "exception in SRV record handling -- %s -- falling back to random\n",
                    e.what());
    }
    logEventToMaster("Use of SRV Record lookup failed, falling back to random.");
    return pickRandomDefaultReceiveNode(0);
}

// ---- housekeeping -------------------------------------------------------------------

bool CMessageRouterCluster::houseKeeping(const message_dispatcher::CDispatchedMessage&) { return houseKeeping(); }

uint32_t CMessageRouterCluster::idleLimitSeconds() const { return info_.idleNodeConnectionTimeout; }

// One housekeeping pass: log the connections, revive the receive node, test the primary, then
// close idle or dead traffic sessions. It returns false when the cluster is not running, and true
// after a pass, even one that took the cluster down.
bool CMessageRouterCluster::houseKeeping()
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG2);
    CRWMutexLocker hold;
    {
        // A first look without waiting for writers: nothing to do when the
        // cluster is down.
        CRWMutexLocker look(lock_, false);
        if (primary_ == nullptr || defaultReceiveNodeID_ == 0)
            return false;
    }
    hold.lock(lock_, true);
    // Tested again because the shared lock was released before the write lock was obtained, and
    // another thread may have deinitialized in between.
    if (primary_ == nullptr || defaultReceiveNodeID_ == 0)
        return false;
    for (const auto& [id, session] : nodeSessions_) {
        const auto it = info_.nodes.find(id);
        // Sessions can outlast their entry in the description, so a missing node is logged here
        // and left to the idle cleanup.
        if (it == info_.nodes.end()) {
            BLOG_PRINTF(BC_MRS_CL, BL_DBG1,
                        "connected to unknown node with nodeID: %u (possibly recently removed from configuration)\n",
                        id);
            continue;
        }
        std::string kind = it->second.isMaster ? "primary" : "traffic";
        if (id == defaultReceiveNodeID_)
            kind += ",receive";
        BLOG_PRINTF(BC_MRS_CL, BL_DBG1, "connected to nodeID: %u hostname: %s (%s)\n", id,
                    it->second.canonicalHostname.c_str(), kind.c_str());
    }
    // This call already tries to reconnect, so false means that the attempt failed. The primary's
    // connections are then shut down on purpose, so that its heartbeat test can fail and the
    // cluster goes down as a whole and not half working.
    if (!isDefaultReceiveNodeConnectionHealthy()) {
        BLOG_PRINTF(BC_MRS_CL, BL_WARNING, "the default receive node connection is stale -- failing the primary gws too\n");
        primary_->getRouter().shutdownRemoteConnections(2);
    }
    if (primary_->checkHeartbeat(nullptr)) {
        BLOG_PRINTF(BC_MRS_CL, BL_WARNING, "the primary node's connection has died -- shutting down all connections\n");
        // deinitialize() takes the write lock itself, so it has to be released first. If another
        // thread gets there before, the second call finds primary_ null and returns.
        hold.unlock();
        deinitialize();
        return true;
    }
    cleanupUnneededSlaveConnections();
    return true;
}

// Reports on the receive node's session and, if it has died, reconnects it on the spot. Needs the
// write lock, because reconnecting changes the session and the published values.
bool CMessageRouterCluster::isDefaultReceiveNodeConnectionHealthy()
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    const uint32_t id = defaultReceiveNodeID_;
    if (id == primary_->getRouter().getNodeID())
        return true;
    const auto it = nodeSessions_.find(id);
    // No entry is not a fault: there is nothing to repair, and the next getGWS() for this node
    // opens the session.
    if (it == nodeSessions_.end()) {
        BLOG_PRINTF(BC_MRS_CL, BL_DBG1, "default receive node ID not (yet) found in connection list: %u\n", id);
        return true;
    }
    auto* offload = dynamic_cast<COffloadGatewaySessionClient*>(it->second);
    if (offload == nullptr) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR, "internal error -- default receive node ID was not a secondary gws client\n");
        return false;
    }
    if (!offload->checkHeartbeat(nullptr))
        return true;
    BLOG_PRINTF(BC_MRS_CL, BL_NOTICE,
                "discovered that default receive node ID connection has died.  Attemping to reconnect.\n");
    try {
        // The ID is set again before reconnecting because connectToSlaveNode() finds the host and
        // port through it. The session object stays the same, so its map entry remains valid.
        offload->getRouter().setNodeID(id);
        connectToSlaveNode(*offload);
        updateClientConnections();
        return true;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_CL, BL_ERROR,
                    "ignoring exception while attempting to reconnect to default receive node -- %s\n", e.what());
        return false;
    }
}

// Closes traffic sessions that are dead or idle for too long. The primary and the receive node are
// exempt, as houseKeeping() has dealt with them before this call. The write lock must be held.
void CMessageRouterCluster::cleanupUnneededSlaveConnections()
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG1);
    const uint32_t limit = idleLimitSeconds();
    for (auto it = nodeSessions_.begin(); it != nodeSessions_.end();) {
        const uint32_t id = it->first;
        AGatewaySessionClient* session = it->second;
        if (session == primary_ || id == defaultReceiveNodeID_) {
            ++it;
            continue;
        }
        uint64_t idle = 0;
        const bool dead = session->checkHeartbeat(&idle);
        // Idle time equal to the limit already closes the session: with a limit of 300, one idle
        // for 299 seconds stays and one at 300 goes. A limit of 0 closes every session not
        // exempted above on each pass.
        if (!dead && idle < limit) {
            ++it;
            continue;
        }
        if (dead)
            BLOG_PRINTF(BC_MRS_CL, BL_NOTICE, "tearing down dead traffic node connection %u\n", id);
        else
            BLOG_PRINTF(BC_MRS_CL, BL_NOTICE, "tearing down unused traffic node connection %u after not being used for %llu seconds\n",
                        id, static_cast<unsigned long long>(idle));
        const auto node = info_.nodes.find(id);
        logEventToMaster("Closing down traffic node connection with "
                         + (node != info_.nodes.end()
                                ? node->second.canonicalHostname + ":" + std::to_string(node->second.port)
                                : session->getHostname()));
        // The entry leaves the map before publication, so the published list no longer names the
        // node, and the session is deleted last. The event above had to come first, as it may ask
        // the session for its host name.
        it = nodeSessions_.erase(it);
        updateClientConnections();
        delete session;
    }
}

// ---- state publication ----------------------------------------------------------------

void CMessageRouterCluster::updateClientConnections()
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG3);
    std::vector<uint32_t> previous;
    for (const std::string& item : splitEscaped(primary_->getSessionValue("connected_to_nodes"), ';'))
        previous.push_back(static_cast<uint32_t>(clusternode::extractUnsigned(item, UINT32_MAX)));
    StringMap update;
    std::vector<uint32_t> current;
    for (const auto& [id, session] : nodeSessions_) {
        current.push_back(id);
        const auto seen = std::find(previous.begin(), previous.end(), id);
        // Nodes still connected are struck from the previous list, so what remains after the loop
        // are those that went away.
        if (seen != previous.end())
            previous.erase(seen);
        const std::string details =
            mapToEscapedString({{"client_ip", session->getHostAddress()},
                                {"connect_time", std::to_string(session->getConnectTime())},
                                {"default_receive_node", id == defaultReceiveNodeID_ ? "1" : "0"},
                                {"timezone_offset", session->getSessionValue("timezone_offset")}});
        const std::string key = "node_info_" + std::to_string(id);
        if (details != primary_->getSessionValue(key))
            update[key] = details;
    }
    std::string joined;
    for (size_t i = 0; i < current.size(); ++i)
        joined += (i == 0 ? "" : ";") + std::to_string(current[i]);
    update["connected_to_nodes"] = joined;
    // Writing an empty string clears the details of a departed node, which would otherwise stay
    // published.
    for (uint32_t id : previous)
        update["node_info_" + std::to_string(id)] = std::string();
    primary_->setSessionValues(update);
}

// Adds an event to the local log and republishes the whole log on the primary session under
// running numbers. Callers hold the write lock, which protects eventStart_; without a primary the
// event is dropped.
void CMessageRouterCluster::logEventToMaster(const std::string& text)
{
    BLOG_TRACE(BC_MRS_CL, BL_DBG3);
    BLOG_PRINTF(BC_MRS_CL, BL_DBG1, "Adding new event: %s\n", text.c_str());
    if (primary_ == nullptr) {
        BLOG_PRINTF(BC_MRS_CL, BL_WARNING, "Primary GWS is null - aborting\n");
        return;
    }
    Event event(text, primary_->getServerTime());
    const std::string published = primary_->getSessionValue("cluster_event_start");
    int64_t start = static_cast<int64_t>(clusternode::extractUnsigned(published, UINT32_MAX));
    // The published start may be gone (a new primary session starts without
    // values) while the log kept its events: the log's own count of dropped
    // events decides, so indices run on across re-initialisation.
    if (start < eventStart_)
        start = eventStart_;
    // Taken before add(), because afterwards the size alone would not show whether an old event
    // had to make room for the new one.
    const size_t count = events_.size();
    events_.add(event);
    StringMap update;
    // With the log full and start at 5, cluster_event_5 is blanked and start becomes 6, so the
    // remaining events keep their numbers and the new one gets the next. Until then start stays
    // put.
    if (count >= kEventLimit) {
        update["cluster_event_" + std::to_string(start)] = std::string();
        ++start;
    }
    eventStart_ = start;
    int64_t index = start;
    // All held events are written, not just the new one, since a new primary session has none of
    // the earlier ones. The first in the snapshot gets the number start.
    for (Event& held : events_.snapshot())
        update["cluster_event_" + std::to_string(index++)] = held.toString();
    update["cluster_event_start"] = std::to_string(start);
    update["cluster_event_size"] = std::to_string(events_.size());
    primary_->setSessionValues(update);
}

// ---- read-outs ----------------------------------------------------------------------------

RClusterInfo CMessageRouterCluster::getClusterInfo()
{
    CRWMutexLocker hold(lock_, false);
    return info_;
}

// Lists every session in the map in its order, including the primary and those whose connection
// has died but not yet been removed. The list is empty when the cluster is down.
std::vector<uint32_t> CMessageRouterCluster::connectedNodeIDs()
{
    CRWMutexLocker hold(lock_, false);
    std::vector<uint32_t> ids;
    for (const auto& entry : nodeSessions_)
        ids.push_back(entry.first);
    return ids;
}

size_t CMessageRouterCluster::eventCount() { return events_.size(); }

// Works on a snapshot, so events added meanwhile do not disturb the loop. The log outlives
// deinitialize(), so its texts can still be read afterwards.
std::vector<std::string> CMessageRouterCluster::eventTexts()
{
    std::vector<std::string> out;
    for (Event& e : events_.snapshot())
        out.push_back(e.toString());
    return out;
}

}  // namespace mrs
