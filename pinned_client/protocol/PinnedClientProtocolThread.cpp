#include "pinned_client/protocol/PinnedClientProtocolThread.h"

#include "connection/COmniraConnectionFactory.h"
#include "session/SupportSessionStartInfo.h"
#include "logging/blog.h"
#include "misc/util/CallDelegator.h"
#include "misc/util/ev.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/PinnedClientProcessInterface.h"
#include "pinned_client/protocol/PinnedClientEvents.h"
#include "pinned_client/protocol/ThinPinnedClientHandler.h"
#include "pinned_client/protocol/ThinPinnedLoginHandler.h"
#include "thin/laspio/Connection.h"
#include "thin/laspio/SocketEventLoop.h"
#include "thin/laspio/Stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace pinned {

namespace {

// Stops the loop from inside its run: a stop issued before run would be
// cleared by it.
class StopLoopEvent : public ev::Queue::Event {
public:
    explicit StopLoopEvent(laspio::SocketEventLoop* loop) : loop_(loop) {}
    bool run() override
    {
        loop_->stop();
        return true;
    }
    bool discard() override { return true; }

private:
    laspio::SocketEventLoop* loop_;
};

std::mutex& upgradeMakerMutex()
{
    static std::mutex m;
    return m;
}

UpgradeThreadMaker& upgradeMakerSlot()
{
    static UpgradeThreadMaker maker;
    return maker;
}

PinnedClientProtocolThread::ConnectedHook& connectedHook()
{
    static PinnedClientProtocolThread::ConnectedHook hook;
    return hook;
}

} // namespace

void PinnedClientProtocolThread::setConnectedHookForTests(ConnectedHook hook)
{
    std::lock_guard<std::mutex> lock(upgradeMakerMutex());
    connectedHook() = std::move(hook);
}

void installPinnedUpgradeThreadMaker(UpgradeThreadMaker maker)
{
    std::lock_guard<std::mutex> lock(upgradeMakerMutex());
    upgradeMakerSlot() = std::move(maker);
}

UpgradeThreadMaker installedPinnedUpgradeThreadMaker()
{
    std::lock_guard<std::mutex> lock(upgradeMakerMutex());
    return upgradeMakerSlot();
}

PinnedClientProtocolThread::PinnedClientProtocolThread(PinnedClientLogic* logic)
    : logic_(logic)
    , events_(std::make_unique<PinnedClientEvents>())
    , eventLoop_(std::make_unique<laspio::SocketEventLoop>())
    , upgradeMaker_(installedPinnedUpgradeThreadMaker())
{
    start(kStackSize);
}

PinnedClientProtocolThread::~PinnedClientProtocolThread()
{
    sigslot::has_slots<PinnedClientProtocolThread>::disconnect_all();
    stopConnection();
    wait(-1);
    // Their destructors stop and join them.
    upgradeThread_.reset();
    retiredUpgradeThreads_.clear();
    eventLoop_.reset();
    socket_.reset();
    events_.reset();
}

void PinnedClientProtocolThread::requestConnect()
{
    CMutexLocker lock(mutex_);
    connectRequested_.store(true);
    // An idle body starts the attempt now instead of at its next slice.
    condition_.signal();
}

bool PinnedClientProtocolThread::canPostRequest(const std::string& name)
{
    if (!AThread::isRunning()) {
        BLOG_PRINTF(BC_PINNED_PROTOCOL, BL_WARNING, "Ignoring %s request since thread is not running.\n",
                    name.c_str());
        return false;
    }
    if (!eventLoop_ || !eventLoop_->isRunning()) {
        BLOG_PRINTF(BC_PINNED_PROTOCOL, BL_WARNING, "Ignoring %s request since event loop is not running.\n",
                    name.c_str());
        return false;
    }
    return true;
}

void PinnedClientProtocolThread::disconnect()
{
    CMutexLocker lock(mutex_);
    if (canPostRequest("disconnect"))
        events_->disconnect();
}

void PinnedClientProtocolThread::requestUnpinToServer()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    CMutexLocker lock(mutex_);
    if (canPostRequest("requestUnpinToServer"))
        events_->sendUnpinToServer();
}

void PinnedClientProtocolThread::sendStats(const wire::PinnedClient& record, const wire::PinnedClientMask& mask)
{
    CMutexLocker lock(mutex_);
    if (canPostRequest("uploadStats"))
        events_->statsUpdateReadyToUpload(record, mask);
}

std::string PinnedClientProtocolThread::copyTextLocked()
{
    CMutexLocker lock(mutex_);
    return connectedNode_;
}

void PinnedClientProtocolThread::setConnectionStatus(PinnedClientConnectionStatus status)
{
    events_->connectionStatusChanged(status);
}

std::vector<CandidateHost> PinnedClientProtocolThread::buildCandidates()
{
    std::vector<CandidateHost> list;
    for (const std::string& node : logic_->copyListLocked())
        list.push_back({node, false});
    for (const std::string& host : logic_->siteHostList())
        list.push_back({host, true});
    return list;
}

void PinnedClientProtocolThread::main()
{
    AThread::setCurrentThreadName("pc_cxn");
    PinnedClientProcessInterface* host = logic_->getProcessInterface();
    std::unique_ptr<::CallDelegator> mainThread = host->getEventContext().createCallDelegator();
    const sigslot::detail::DelegatingConnectionType delegated{false, mainThread.get()};
    const sigslot::detail::NonDelegatingConnectionType direct{false, 0};
    events_->configChanged.connect(logic_, &PinnedClientLogic::onConfigChanged, delegated);
    events_->connectionStatusChanged.connect(logic_, &PinnedClientLogic::onConnectionStatusChanged, delegated);
    events_->requestStats.connect(logic_, &PinnedClientLogic::onRequestStats, delegated);
    events_->processShouldSpawnSession.connect(this, &PinnedClientProtocolThread::forwardSpawnSessionRequest,
                                               delegated);
    events_->deliverEndpointJob.connect(this, &PinnedClientProtocolThread::handleEndpointJob, direct);
    events_->processShouldUnpin.connect(logic_, &PinnedClientLogic::onProcessShouldUnpin, delegated);
    events_->upgradeRequested.connect(this, &PinnedClientProtocolThread::onUpgradeRequested, direct);

    std::vector<CandidateHost> candidates;
    uint64_t index = 0;
    while (!isStopping()) {
        std::vector<CandidateHost> fresh = buildCandidates();
        if (fresh != candidates) {
            candidates = std::move(fresh);
            index = 0;
        }
        if (connectRequested_.load() && !candidates.empty()) {
            setConnectionStatus(kConnecting);
            const CandidateHost& candidate = candidates[index % candidates.size()];
            BLOG_PRINTF(BC_PINNED_PROTOCOL, BL_DBG1, "Attempting connection to %s\n", candidate.host.c_str());
            try {
                std::unique_ptr<laspio::Connection> connection = connectToAppliance(candidate);
                if (connection) {
                    bool stopped = false;
                    {
                        CMutexLocker lock(mutex_);
                        connectedNode_ = candidate.host;
                        stopped = isStopping();
                    }
                    logic_->setLastConnectedNode(candidate.host);
                    ConnectedHook hook;
                    {
                        std::lock_guard<std::mutex> hookLock(upgradeMakerMutex());
                        hook = connectedHook();
                    }
                    if (hook)
                        hook(*this);
                    if (!stopped) {
                        eventLoop_->addConnection(connection.release());
                        eventLoop_->run();
                    }
                    eventLoop_->removeAllConnections();
                }
            } catch (const std::exception& e) {
                BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "caught exception in connection thread -- ignoring -- %s\n",
                            e.what());
            } catch (...) {
                BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "caught unknown exception in connection thread -- ignoring\n");
            }
            // Cleared before the status goes out: a request made by whoever
            // saw this attempt end is for the next one, and is kept.
            connectRequested_.store(false);
            setConnectionStatus(kDisconnected);
            if (!logic_->lastAttemptConnected() || logic_->isServerConnectionThresholdExceeded())
                ++index;
        }
        dropEndedUpgradeThreads();
        CMutexLocker lock(mutex_);
        if (!isStopping())
            condition_.wait(mutex_, 1000);
    }
    // The delegator goes with the body: nothing more reaches the logic.
    events_->configChanged.disconnect_all();
    events_->connectionStatusChanged.disconnect_all();
    events_->requestStats.disconnect_all();
    events_->processShouldUnpin.disconnect_all();
    events_->processShouldSpawnSession.disconnect_all();
}

std::unique_ptr<laspio::Connection> PinnedClientProtocolThread::connectToAppliance(const CandidateHost& candidate)
{
    try {
        COmniraConnectionFactory& factory = logic_->getProcessInterface()->getConnectionFactory();
        ProxyConnectSettings settings;
        settings.timeout = kConnectTimeoutSeconds;
        std::unique_ptr<CTCPSSLClientSocket> made = factory.connectApp({candidate.host}, kIdentification, settings);
        CMutexLocker lock(mutex_);
        socket_ = std::move(made);
        // A stop that came while the socket was being made ends it here.
        if (isStopping() && socket_)
            socket_->shutdown(SHUT_RDWR);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "caught exception trying to create socket to appliance [%s]\n",
                    e.what());
        CMutexLocker lock(mutex_);
        socket_.reset();
    }
    std::unique_ptr<CTCPSSLClientSocket> socket;
    {
        CMutexLocker lock(mutex_);
        if (!socket_ || !socket_->isConnected() || isStopping()) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "Could not connect to appliance\n");
            return nullptr;
        }
        socket = std::move(socket_);
    }
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Proxy connected to %s:%d via %s:%d\n", socket->getRemoteAddress().c_str(),
                socket->getRemotePort(), socket->getPeerAddress().c_str(), socket->getPeerPort());
    const std::string local = socket->getLocalAddress();
    auto connection = std::make_unique<laspio::Connection>(new laspio::TCPStream(socket.release()));
    connection->setName("PinnedClient");
    connection->getProperties().setValue("private_ip", local, "");
    auto session = std::make_shared<ThinPinnedClientSession>();
    connection->pushProtocolHandler(new ThinPinnedLoginHandler(session, logic_, events_.get()));
    connection->pushProtocolHandler(new ThinPinnedClientHandler(session, logic_, events_.get()));
    return connection;
}

void PinnedClientProtocolThread::stopConnection()
{
    CMutexLocker lock(mutex_);
    if (socket_)
        socket_->shutdown(SHUT_RDWR);
    if (eventLoop_) {
        if (eventLoop_->isRunning())
            eventLoop_->stop();
        // Also stops a run that has not begun yet (run clears an earlier stop).
        eventLoop_->runnableContext().post(new StopLoopEvent(eventLoop_.get()));
    }
    condition_.signal();
    setStop(true);
    connectRequested_.store(false);
}

void PinnedClientProtocolThread::onUpgradeRequested(const std::string& appChooserName)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "Received request to start upgrade connection.\n");
    upgradeRequested_ = true;
    if (upgradeThread_ && upgradeThread_->isRunning()) {
        if (!upgradeThread_->isStale()) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "Request to upgrade when client was ignored\n");
            return;
        }
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG1, "Pre-existing upgrade thread is stale.\n");
    } else if (upgradeThread_) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG1, "Pre-existing upgrade thread is not running\n");
    } else {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG1, "No pre-existing upgrade thread\n");
    }
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "Starting upgrade using app_chooser name [%s]\n", appChooserName.c_str());
    if (upgradeThread_) {
        // This runs on the connection's loop: a stale thread that does not
        // end in time is set aside instead of joined here.
        upgradeThread_->stop();
        if (!upgradeThread_->wait(kStaleUpgradeWaitMs)) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING,
                        "Stale upgrade thread did not end within %d ms; set aside until it ends\n",
                        kStaleUpgradeWaitMs);
            retiredUpgradeThreads_.push_back(std::move(upgradeThread_));
        }
        upgradeThread_.reset();
    }
    if (!upgradeMaker_) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "No upgrade thread in this program: not upgrading using [%s].\n",
                    appChooserName.c_str());
        return;
    }
    upgradeThread_ = upgradeMaker_(*logic_, *events_, appChooserName);
    if (upgradeThread_)
        upgradeThread_->start(kStackSize);
}

void PinnedClientProtocolThread::dropEndedUpgradeThreads()
{
    std::erase_if(retiredUpgradeThreads_, [](const std::unique_ptr<UpgradeThreadApi>& t) { return !t->isRunning(); });
}

void PinnedClientProtocolThread::handleEndpointJob(std::string job)
{
    if (upgradeRequested_) {
        BLOG_PRINTF(BC_PINNED_PROTOCOL, BL_NOTICE,
                    "ignoring endpoint job launch request because an upgrade request has been previous received\n");
        return;
    }
    logic_->getProcessInterface()->launchEndpointJob(job);
}

void PinnedClientProtocolThread::forwardSpawnSessionRequest(wire::SpawnPinnedClientSupportSessionDetails details)
{
    const std::string info = details.supportSessionStartInfo.get();
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    const bool onlyBlanks = std::all_of(info.begin(), info.end(), blank);
    ManualProxyInfo proxy;
    if (!onlyBlanks && logic_->getProcessInterface()->getConnectionFactory().manualProxyConfiguration(proxy)) {
        SupportSessionStartInfo start;
        if (start.deserialize(info) && start.proxy.kind == ManualProxyInfo::kNone) {
            start.proxy = proxy;
            details.supportSessionStartInfo.set(start.serialize());
        }
    }
    logic_->onProcessShouldSpawnSession(details);
}

void installPinnedProtocolThreadMaker()
{
    PinnedThreadMakers makers = installedPinnedThreadMakers();
    makers.protocolThread = [](PinnedClientLogic& logic) -> std::unique_ptr<ProtocolThreadApi> {
        return std::make_unique<PinnedClientProtocolThread>(&logic);
    };
    installPinnedThreadMakers(std::move(makers));
}

} // namespace pinned
