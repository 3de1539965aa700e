#include "router/p2p/P2PManager.h"

#include <sys/socket.h>

#include <climits>
#include <stdexcept>

#include "logging/blog.h"
#include "misc/Socket/src/InterfaceEnum.h"
#include "misc/Socket/src/NetworkInterface.h"
#include "misc/util/clocks.h"
#include "router/CMailbox.h"
#include "router/p2p/P2PConnectorDirect.h"
#include "router/p2p/P2PConnectorIceLink.h"
#include "router/p2p/P2PErrors.h"
#include "security/crypto.h"
#include "security/secure_memory.h"

namespace mrs {

namespace {

bool stopRequested()
{
    AThread* self = AThread::currentThread();
    return self != nullptr && self->isStopping();
}

// Logs an attempt's failure with the line of its kind; rethrows nothing.
void logFailure(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const p2p_timeout& e) {
        BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "timed out -- %s\n", e.what());
    } catch (const p2p_cancelled& e) {
        BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "cancelled -- %s\n", e.what());
    } catch (const p2p_exception& e) {
        BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "P2P failure -- %s\n", e.what());
    } catch (const std::runtime_error& e) {
        BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "runtime error -- %s\n", e.what());
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "general exception -- %s\n", e.what());
    } catch (...) {
        BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "unknown exception\n");
    }
}

class MailboxChannel : public P2PNegotiationChannel {
public:
    explicit MailboxChannel(CMessageRouter& router) : mailbox_(router.createMailbox())
    {
        // One of the values is the link's key: never in a log line.
        mailbox_->payloadLoggable = false;
        address_ = mailbox_->allocateAddress(0);
    }
    RAddress address() const override { return address_; }
    int send(const RAddress& to, const std::string& value, int timeoutMs) override
    {
        return mailbox_->write(to, value, timeoutMs);
    }
    bool receive(std::string& value, RAddress& origin, int timeoutMs) override
    {
        RMailboxMessage m;
        if (!mailbox_->read(m, timeoutMs))
            return false;
        value = std::move(m.payload);
        origin = m.origin;
        return true;
    }

private:
    std::shared_ptr<CMailbox> mailbox_;
    RAddress address_;
};

std::string randomBytes(size_t n)
{
    std::string bytes(n, '\0');
    crypto::rand::getEngine().fill(bytes.data(), n);
    return bytes;
}

}  // namespace

// ---- connection log --------------------------------------------------------------

std::string P2PConnectionLog::key(const RAddress& address)
{
    return RAddress(address.nodeID, address.routerID, 0).toString();
}

void P2PConnectionLog::purge(int64_t now)
{
    for (auto it = attempts_.begin(); it != attempts_.end();)
        it = it->second <= now ? attempts_.erase(it) : std::next(it);
}

bool P2PConnectionLog::isAttemptPresent(const RAddress& address)
{
    CMutexLocker locker(attemptsLock_);
    purge(clocks::monotonicSec().value());
    return attempts_.count(key(address)) != 0;
}

bool P2PConnectionLog::addAttempt(const RAddress& address, const int& ttlSeconds)
{
    CMutexLocker locker(attemptsLock_);
    purge(clocks::monotonicSec().value());
    const std::string k = key(address);
    if (attempts_.count(k) != 0)
        return false;
    const int64_t now = clocks::monotonicSec().value();
    attempts_[k] = ttlSeconds > 0 ? now + ttlSeconds : now;
    return true;
}

void P2PConnectionLog::removeAttempt(const RAddress& address)
{
    CMutexLocker locker(attemptsLock_);
    attempts_.erase(key(address));
}

void P2PConnectionLog::addEstablishedConnection(const RAddress& address)
{
    CMutexLocker locker(establishedLock_);
    established_.insert(key(address));
}

void P2PConnectionLog::removeEstablishedConnection(const RAddress& address)
{
    CMutexLocker locker(establishedLock_);
    established_.erase(key(address));
}

std::set<RAddress> P2PConnectionLog::getEstablishedConnections()
{
    CMutexLocker locker(establishedLock_);
    std::set<RAddress> out;
    for (const std::string& k : established_)
        out.insert(RAddress(k));
    return out;
}

// ---- pool ------------------------------------------------------------------------

void P2PThreadPool::onTaskAlarm(CThreadPoolTaskContext* context)
{
    if (AThread* self = AThread::currentThread())
        self->setStop(true);
    auto* c = dynamic_cast<P2PDirectConnectTaskContext*>(context);
    const int fd = c != nullptr ? c->socketHandle.load() : 0;
    // Shut down only: the socket that owns the descriptor closes it, once.
    if (fd > 0)
        ::shutdown(fd, SHUT_RDWR);
}

int64_t P2PThreadPool::remainingTaskTimeMs()
{
    const int seconds = AThread::alarmRemaining();
    if (seconds <= kTaskAlarmSeconds)
        return static_cast<int64_t>(seconds) * 1000;
    BLOG_PRINTF(BC_MRS_P2P, BL_WARNING,
                "Remaining alarm time is greater than originally set time [%ld], shutting down task\n",
                static_cast<long>(seconds));
    return 0;
}

// ---- connect task ----------------------------------------------------------------

P2PDirectConnectTask::P2PDirectConnectTask(P2PLinkManager* manager, std::shared_ptr<P2PNegotiationChannel> channel,
                                           const RAddress& remoteAddress, bool isLocal, uint32_t direction)
    : manager_(manager),
      channel_(std::move(channel)),
      localAddress_(channel_->address()),
      remoteAddress_(remoteAddress),
      isLocal_(isLocal),
      direction_(direction)
{
}

void P2PDirectConnectTask::setActiveSocket(CTCPSocket& socket, bool active)
{
    auto* c = dynamic_cast<P2PDirectConnectTaskContext*>(CThreadPool::currentTaskContext());
    const int fd = active ? socket.getHandle(true) : 0;
    if (c != nullptr)
        c->socketHandle.store(fd);
}

void P2PDirectConnectTask::mbWrite(const std::string& value, const char* what, int timeoutMs)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
    if (value.empty())
        return;
    const int rc = channel_->send(peerAddress, value, timeoutMs);
    if (rc < 0)
        throw p2p_exception(std::string("failed to write to mailbox -- ") + what);
    if (rc == 0)
        throw p2p_timeout(std::string("timeout writing to mailbox -- ") + what);
}

std::string P2PDirectConnectTask::mbRead(const char* what, int timeoutMs)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
    if (stopRequested())
        throw p2p_cancelled(std::string("job cancelled before mailbox read -- ") + what);
    if (*outOfStep_)
        throw p2p_exception(std::string("negotiation out of step after a timed-out read -- ") + what);
    std::string value;
    RAddress origin;
    if (!channel_->receive(value, origin, timeoutMs < 0 ? 0 : timeoutMs)) {
        // A late value would be taken for the next one: no further reads.
        *outOfStep_ = true;
        throw p2p_timeout(std::string("failed to read mailbox -- ") + what);
    }
    if (stopRequested())
        throw p2p_cancelled(std::string("job cancelled after mailbox read -- ") + what);
    if (peerAddress.routerID != 0 && peerAddress.handlerID != 0 &&
        (origin.routerID != peerAddress.routerID || origin.nodeID != peerAddress.nodeID)) {
        throw p2p_exception("Received message from unknown address " +
                            RAddress(origin.nodeID, origin.routerID, 0).toString() + " -- " + what);
    }
    return value;
}

void P2PDirectConnectTask::operator()()
{
    AThread::setCurrentThreadName("p2p_" + remoteAddress_.toString());
    AThread::setAlarm(P2PThreadPool::kTaskAlarmSeconds);
    try {
        run();
    } catch (...) {
        logFailure(std::current_exception());
    }
    AThread::setAlarm(0);
}

void P2PDirectConnectTask::run()
{
    P2PConnectionLog& log = manager_->connectionLog();
    if (!log.isAttemptPresent(remoteAddress_))
        throw p2p_timeout("The attempt was over before it even started, took too long to start.");
    peerAddress = remoteAddress_;
    if (isLocal_) {
        BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "Reading remote address for continuing handshake\n");
        const std::string text = mbRead("remoteAddress", static_cast<int>(std::min<int64_t>(
                                                              P2PThreadPool::remainingTaskTimeMs(), INT_MAX)));
        const RAddress parsed(text);
        if (parsed.routerID == 0 || parsed.handlerID == 0) {
            BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "could not parse remote address during handshake [%s]\n", text.c_str());
            throw p2p_exception("Unable to parse remoteAddress");
        }
        // The answer names the peer task; it must stay on the router we asked.
        if (parsed.nodeID != remoteAddress_.nodeID || parsed.routerID != remoteAddress_.routerID)
            throw p2p_exception("Received message from unknown address " + parsed.toString() + " -- remoteAddress");
        peerAddress = parsed;
    } else {
        BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "Sending our address [%s] for continuing handshake\n",
                    localAddress_.toString().c_str());
        mbWrite(localAddress_.toString(), "remoteAddress",
                static_cast<int>(std::min<int64_t>(P2PThreadPool::remainingTaskTimeMs(), INT_MAX)));
    }
    const int32_t ours = static_cast<int32_t>(isLocal_ ? direction_ : manager_->direction());
    BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "sending connection negotiation details [%d]\n", ours);
    mbWrite(std::to_string(ours), "direction", 5000);
    BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "reading remote connection negotiation details\n");
    const int32_t theirs = parseP2PInt(mbRead("direction", 5000));
    BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "Got remote connection negotiation details [%d]\n", theirs);
    const bool accepting = p2pThisSideAccepts(ours, theirs, localAddress_.routerID, peerAddress.routerID);

    std::string identity;
    std::string key;
    struct Wipe {
        std::string& s;
        ~Wipe()
        {
            if (!s.empty())
                security::secure_zero(s.data(), s.size());
        }
    } wipeKey{key};
    if (accepting) {
        std::string raw = randomBytes(24);
        identity = crypto::util::toBase64(crypto::util::bytesFromRange(raw.data(), raw.size()));
        security::secure_zero(raw.data(), raw.size());
        key = randomBytes(64);
        mbWrite(identity, "id1", 5000);
        mbWrite(key, "id2", 5000);
    } else {
        identity = mbRead("id1", 5000);
        key = mbRead("id2", 5000);
    }
    bool linked = attemptDirect(accepting, identity, key);
    if (!linked)
        linked = attemptIceLink(accepting, identity, key);
    if (linked) {
        log.removeAttempt(remoteAddress_);
        log.addEstablishedConnection(remoteAddress_);
    }
}

bool P2PDirectConnectTask::attemptDirect(bool accepting, const std::string& identity, const std::string& key)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
    if (stopRequested())
        return false;
    const P2PManagerOptions& options = manager_->options();
    try {
        if (accepting) {
            P2PConnectorDirectListener listener(&manager_->router(), this, identity, key, options.connectorTimeLimitMs);
            mbWrite(std::to_string(listener.port()), "port", 5000);
            net::NetworkInterfaceList interfaces;
            if (options.loopbackForTests) {
                net::NetworkInterface lo;
                lo.name = "lo";
                lo.address = {127, 0, 0, 1};
                lo.broadcast = {127, 255, 255, 255};
                lo.subnet = {127, 0, 0, 0};
                lo.prefixLength = 8;
                interfaces.push_back(lo);
            } else {
                EnumerateNetworkInterfaces(interfaces);
            }
            mbWrite(net::serializeInterfaces(interfaces), "interfaces", 5000);
            return listener.connect();
        }
        const uint16_t port = parseP2PPort(mbRead("port", 5000));
        net::NetworkInterfaceList interfaces;
        net::deserializeInterfaces(mbRead("interfaces", 5000), interfaces);
        if (port == 0) {
            BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "failed to receive peer port\n");
            return false;
        }
        if (interfaces.empty()) {
            BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "failed to receive peer interfaces\n");
            return false;
        }
        std::set<std::string> addresses;
        for (const net::NetworkInterface& i : interfaces)
            addresses.insert(std::string(i.address.begin(), i.address.end()));
        P2PConnectorDirectOfferer offerer(&manager_->router(), identity, key, addresses, port,
                                          options.connectorTimeLimitMs, options.loopbackForTests);
        return offerer.connect();
    } catch (const std::exception&) {
        logFailure(std::current_exception());
        return false;
    }
}

bool P2PDirectConnectTask::attemptIceLink(bool accepting, const std::string& identity, const std::string& key)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
    if (stopRequested())
        return false;
    const std::string host = manager_->getSTUNServerHost();
    const uint16_t port = manager_->getSTUNPort();
    std::vector<std::string> hostAddresses;
    if (manager_->options().loopbackForTests)
        hostAddresses.push_back("127.0.0.1");
    auto connector = std::make_shared<P2PConnectorIceLink>(&manager_->router(), this, accepting ? 'a' : 'o', identity,
                                                           key, host, port, hostAddresses);
    try {
        mbWrite(connector->getLocalConfig(), "cinfo", 5000);
        connector->setRemoteConfig(mbRead("cinfo", 25000));
        if (connector->connect()) {
            manager_->keepIceLink(peerAddress.routerID, connector);
            return true;
        }
    } catch (const std::exception&) {
        logFailure(std::current_exception());
    }
    connector->raiseRecordedError(false);
    return false;
}

// ---- manager ---------------------------------------------------------------------

P2PLinkManager::P2PLinkManager(CMessageRouter& router, int flags, P2PManagerOptions options)
    : router_(router), allowOffer_((flags & 1) != 0), allowAccept_((flags & 2) != 0), options_(std::move(options))
{
    pool_ = std::make_unique<P2PThreadPool>(1, AThread::kDefaultStackSize);
    thread_ = std::make_unique<Thread>(this);
    BLOG_TRACE(BC_MRS_P2P, BL_DBG2);
    pool_->setMaxThreads(3);
    pool_->start();
    thread_->start(AThread::kDefaultStackSize);
}

P2PLinkManager::~P2PLinkManager()
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG2);
    shutdown();
}

void P2PLinkManager::install(CMessageRouter& router, P2PManagerOptions options)
{
    router.setP2PManagerFactory([options](CMessageRouter& r, int flags) {
        return std::unique_ptr<P2PManager>(new P2PLinkManager(r, flags, options));
    });
}

std::unique_ptr<P2PNegotiationChannel> P2PLinkManager::makeChannel()
{
    if (options_.channelFactory)
        return options_.channelFactory(router_);
    return std::make_unique<MailboxChannel>(router_);
}

void P2PLinkManager::setSTUNServer(const std::string& host, int port)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG2);
    CRWMutexLocker locker(stunLock_, true);
    stunHost_ = host;
    stunPort_ = static_cast<uint16_t>(port);
    stunConfigured_ = true;
    BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "mrs p2p configured for %s:%d\n", host.c_str(), port);
}

std::string P2PLinkManager::getSTUNServerHost()
{
    CRWMutexLocker locker(stunLock_, false);
    if (!stunConfigured_)
        return "";
    return stunHost_.empty() ? router_.getLinkHostName() : stunHost_;
}

uint16_t P2PLinkManager::getSTUNPort()
{
    CRWMutexLocker locker(stunLock_, false);
    if (!stunConfigured_)
        return 0;
    return stunPort_ == 0 ? 3478 : stunPort_;
}

int P2PLinkManager::attemptDirectConnection(const RAddress& address, int direction)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG2);
    const std::string text = address.toString();
    BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "attempt direct connection: %s %d\n", text.c_str(), direction);
    if (router_.hasConnectionTo(address.routerID)) {
        BLOG_PRINTF(BC_MRS_P2P, BL_INFO,
                    "P2P direct connect request to [%s] ignored since we already have a connection.\n", text.c_str());
        return 1;
    }
    if ((static_cast<uint32_t>(direction) & this->direction()) == 0) {
        BLOG_PRINTF(BC_MRS_P2P, BL_INFO,
                    "P2P direct connect request to [%s] ignored since the direction requested is not allowed.\n",
                    text.c_str());
        return 0;
    }
    if (log_.isAttemptPresent(address)) {
        BLOG_PRINTF(BC_MRS_P2P, BL_INFO,
                    "P2P direct connect request to [%s] ignored since we are already attempting a direct connection "
                    "for this address.\n",
                    text.c_str());
        return 0;
    }
    if (!log_.addAttempt(address, kAttemptTtl)) {
        BLOG_PRINTF(BC_MRS_P2P, BL_INFO,
                    "P2P direct connect request to [%s] ignored since we failed to add this attempt to the map "
                    "(probably race condition).\n",
                    text.c_str());
        return 1;
    }
    auto mailbox = router_.createMailbox();
    if (thread_)
        mailbox->write(thread_->address, formatP2PRequest(true, static_cast<uint32_t>(direction), address), 5000);
    return 1;
}

void P2PLinkManager::keepIceLink(uint32_t routerID, std::shared_ptr<P2PConnectorInterface> connector)
{
    std::lock_guard<std::mutex> hold(iceLinksMutex_);
    iceLinks_[routerID] = std::move(connector);
}

int P2PLinkManager::removeDirectConnection(const RAddress& address)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG2);
    BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "removing direct connection: %s\n", address.toString().c_str());
    try {
        router_.shutdownRouterConnection(address, true);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_P2P, BL_WARNING, "exception -- %s\n", e.what());
    }
    std::shared_ptr<P2PConnectorInterface> ice;
    {
        std::lock_guard<std::mutex> hold(iceLinksMutex_);
        auto it = iceLinks_.find(address.routerID);
        if (it != iceLinks_.end()) {
            ice = std::move(it->second);
            iceLinks_.erase(it);
        }
    }
    ice.reset();
    log_.removeEstablishedConnection(address);
    return 1;
}

void P2PLinkManager::shutdown()
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG2);
    std::lock_guard<std::mutex> hold(shutdownMutex_);
    if (thread_)
        thread_->setStop(true);
    if (pool_)
        pool_->stop(true);
    thread_.reset();
    std::map<uint32_t, std::shared_ptr<P2PConnectorInterface>> links;
    {
        std::lock_guard<std::mutex> holdLinks(iceLinksMutex_);
        links.swap(iceLinks_);
    }
}

void P2PLinkManager::handleRequest(const std::string& payload, const RAddress& origin)
{
    BLOG_PRINTF(BC_MRS_P2P, BL_DBG2, "Received p2p request %s\n", payload.c_str());
    P2PRequest request;
    std::string error;
    if (!parseP2PRequest(payload, request, error)) {
        BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "%s\n", error.c_str());
        return;
    }
    const std::string text = request.address.toString();
    const RAddress originRouter(origin.nodeID, origin.routerID, 0);
    if (request.local) {
        // Only this router posts local requests to its own manager.
        if (originRouter != RAddress(router_.getNodeID(), router_.getRouterID(), 0)) {
            BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "Ignoring local request from another router [%s]\n",
                        originRouter.toString().c_str());
            return;
        }
        if (!log_.isAttemptPresent(request.address)) {
            BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "Connection attempt does not exist in the log! request=[%s] remoteAddr=[%s]\n",
                        "local", text.c_str());
            return;
        }
    } else {
        // A remote request names its sender's task: it must come from that
        // router, and the appliance must vouch for it.
        if (originRouter != RAddress(request.address.nodeID, request.address.routerID, 0) ||
            !options_.vouchesFor || !options_.vouchesFor(originRouter)) {
            BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "Ignoring p2p request from an unvouched or mismatched router [%s] for [%s]\n",
                        originRouter.toString().c_str(), text.c_str());
            return;
        }
    }
    std::shared_ptr<P2PNegotiationChannel> channel = makeChannel();
    if (request.local) {
        const RAddress peerManager(request.address.nodeID, request.address.routerID, kManagerHandler);
        channel->send(peerManager,
                      formatP2PRequest(false, static_cast<uint32_t>(request.direction), channel->address()), 1000);
    } else if (!log_.addAttempt(request.address, kAttemptTtl)) {
        BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "Connection attempt already exists in the log! request=[%s] remoteAddr=[%s]\n",
                    "remote", text.c_str());
        return;
    }
    P2PDirectConnectTask task(this, channel, request.address, request.local, static_cast<uint32_t>(request.direction));
    pool_->enqueue(task);
}

void P2PLinkManager::housekeeping()
{
    for (const RAddress& address : log_.getEstablishedConnections()) {
        int64_t readAge = 0;
        int64_t activityAge = 0;
        const std::string text = address.toString();
        if (!router_.hasConnectionTo(address.routerID, &readAge, &activityAge)) {
            BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Cleaning dead route to [%s] since the router reports it as dead\n",
                        text.c_str());
            router_.removeDirectConnection(address);
            continue;
        }
        const unsigned limit = address.routerID < router_.getRouterID() ? 20 : 25;
        if (readAge > static_cast<int64_t>(limit)) {
            BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Cleaning dead route to [%s] since it has not read for [%u] seconds\n",
                        text.c_str(), limit);
            router_.removeDirectConnection(address);
        }
    }
}

P2PLinkManager::Thread::Thread(P2PLinkManager* manager) : manager_(manager)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG2);
    mailbox = manager->router_.createMailbox();
    if (!mailbox) {
        BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "failed to get mailbox\n");
        return;
    }
    address = mailbox->allocateAddress(kManagerHandler);
}

P2PLinkManager::Thread::~Thread()
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG2);
    stopAndWait(-1);
    mailbox.reset();
}

void P2PLinkManager::Thread::main()
{
    AThread::setCurrentThreadName("p2p_mgr");
    int64_t last = clocks::monotonicSec().value();
    while (mailbox && !isStopping()) {
        RMailboxMessage m;
        if (mailbox->read(m, 1000)) {
            try {
                manager_->handleRequest(m.payload, m.origin);
            } catch (...) {
                logFailure(std::current_exception());
            }
        }
        if (isStopping())
            break;
        const int64_t now = clocks::monotonicSec().value();
        if (last + 10 < now) {
            manager_->housekeeping();
            last = now;
        }
    }
}

}  // namespace mrs
