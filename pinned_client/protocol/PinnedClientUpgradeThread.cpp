#include "pinned_client/protocol/PinnedClientUpgradeThread.h"

#include "connection/COmniraConnectionFactory.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/clocks.h"
#include "misc/util/string_utils.h"
#include "pinned_client/PinnedClientProcessInterface.h"
#include "pinned_client/PinnedClientAutoUpdaterClient.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/protocol/PinnedClientEvents.h"
#include "session/CTimeoutSocketThread.h"
#include "session/HandshakeLines.h"
#include "session/update/SocketUpdateChannel.h"

#include <atomic>
#include <stdexcept>
#include <sys/socket.h>

namespace pinned {

namespace {

std::atomic<int> gTimeLimitSeconds{PinnedClientUpgradeThread::kTimeLimitSeconds};

std::function<int64_t()>& monotonicClock()
{
    static std::function<int64_t()> clock;
    return clock;
}

std::optional<CAutoUpdaterClient::Paths>& updaterPaths()
{
    static std::optional<CAutoUpdaterClient::Paths> paths;
    return paths;
}

int64_t nowSeconds()
{
    const auto& clock = monotonicClock();
    return clock ? clock() : clocks::monotonicMs() / 1000;
}

// The name goes out as a header value: no line breaks, no NUL, not empty
// (an empty header would be left out without a word).
bool usableName(const std::string& name)
{
    return !name.empty() && name.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

} // namespace

UpgradeFirstLine parseUpgradeFirstLine(const std::string& line)
{
    if (line.empty() || line[0] == '\0')
        throw std::runtime_error("Error Communicating with server (2pc)");
    if (line[0] == '@')
        throw std::runtime_error("@" + unpack_ex_tr(currentTranslator(), line.substr(1)));
    const gws::FirstLine first = gws::parseFirstLine(line);
    return UpgradeFirstLine{first.version, first.patches};
}

void PinnedClientUpgradeThread::setTimeLimitSeconds(int seconds) { gTimeLimitSeconds.store(seconds); }
void PinnedClientUpgradeThread::setUpdaterPaths(std::optional<CAutoUpdaterClient::Paths> paths)
{
    updaterPaths() = std::move(paths);
}

void PinnedClientUpgradeThread::setMonotonicClock(std::function<int64_t()> clock)
{
    monotonicClock() = std::move(clock);
}

PinnedClientUpgradeThread::PinnedClientUpgradeThread(PinnedClientLogic* logic, PinnedClientEvents* events,
                                                     std::string appChooserName)
    : logic_(logic)
    , events_(events)
    , appChooserName_(std::move(appChooserName))
    , startTime_(nowSeconds())
{
}

PinnedClientUpgradeThread::~PinnedClientUpgradeThread()
{
    stop();
    wait(-1);
    CMutexLocker lock(socketLock_);
    socket_.reset();
}

bool PinnedClientUpgradeThread::isStale() const { return nowSeconds() - startTime_ > kStaleSeconds; }

void PinnedClientUpgradeThread::stop()
{
    {
        CMutexLocker lock(socketLock_);
        if (socket_)
            socket_->shutdown(SHUT_RDWR);
    }
    setStop(true);
}

void PinnedClientUpgradeThread::report(int status, const std::string& text)
{
    if (!text.empty())
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "upgrade status %d: %s\n", status, text.c_str());
    if (events_ != nullptr)
        events_->upgradeStatusChanged(static_cast<PinnedClientUpgradeStatus>(status), text);
}

void PinnedClientUpgradeThread::main()
{
    AThread::setCurrentThreadName("upgrade");
    report(kStartedStatus, std::string());
    if (!usableName(appChooserName_)) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "refusing an upgrade under an empty or multi-line name\n");
        report(kFailedStatus, "failed to connect to appliance");
        return;
    }
    ProxyConnectSettings settings;
    settings.timeout = gTimeLimitSeconds.load();
    std::unique_ptr<CTCPSSLClientSocket> made;
    try {
        COmniraConnectionFactory& factory = logic_->getProcessInterface()->getConnectionFactory();
        const std::optional<std::string> node = logic_->getLastConnectedNode();
        if (node && !node->empty()) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Connecting to %s for upgrade.\n", node->c_str());
            made = factory.connectApp(std::vector<std::string>{*node}, appChooserName_, settings);
        } else {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Connecting to appliance for upgrade.\n");
            made = factory.connectApp(appChooserName_, settings);
        }
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "caught exception trying to create socket to appliance for upgrade [%s]\n",
                    e.what());
    }
    CTCPSSLClientSocket* socket = nullptr;
    {
        CMutexLocker lock(socketLock_);
        socket_ = std::move(made);
        socket = socket_.get();
        // A stop that came while connecting ends the connection here.
        if (socket != nullptr && isStopping())
            socket->shutdown(SHUT_RDWR);
    }
    if (socket == nullptr || !socket->isConnected()) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "Could not connect to appliance for upgrade\n");
        report(kFailedStatus, "failed to connect to appliance");
        return;
    }
    try {
        auto watchdog = std::make_unique<CTimeoutSocketThread>();
        watchdog->arm(socket->getHandle(false), gTimeLimitSeconds.load());
        try {
            performImmutableHandshakeProtocol(*socket, *watchdog);
        } catch (...) {
            watchdog.reset();
            throw;
        }
        watchdog.reset();
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "Upgrade protocol completed, upgrade thread ending.\n");
        report(kDoneStatus, std::string());
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "caught exception trying to upgrade [%s]\n", e.what());
        report(kFailedStatus, std::string("exception during upgrade: ") + e.what());
    }
}

void PinnedClientUpgradeThread::performImmutableHandshakeProtocol(CTCPSocket& socket, CTimeoutSocketThread& watchdog)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "reading initial server response\n");
    const std::string line = gws::readBoundedLine(socket, 4096).value_or(std::string());
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "initial response read from server: %s\n",
                escapeControlBytes(line).c_str());
    const UpgradeFirstLine first = parseUpgradeFirstLine(line);
    PinnedClientAutoUpdaterClient updater(logic_);
    if (updaterPaths())
        updater.setPaths(*updaterPaths());
    updater.resetAutoUpdateState();
    update::SocketUpdateChannel channel(socket);
    gws::TimeoutSocketUpdateWatchdog updateWatchdog(watchdog);
    CAutoUpdaterClient::performAutoUpdateProtocol(&updater, channel, first.version, first.patches, &updateWatchdog);
}

namespace {

// The protocol thread's view of one upgrade connection.
class UpgradeThreadHandle : public UpgradeThreadApi {
public:
    UpgradeThreadHandle(PinnedClientLogic& logic, PinnedClientEvents& events, const std::string& name)
        : thread_(&logic, &events, name)
    {
    }
    void start(size_t stackSize) override { thread_.start(stackSize); }
    bool isRunning() const override { return thread_.isRunning(); }
    bool isStale() const override { return thread_.isStale(); }
    void stop() override { thread_.stop(); }
    bool wait(int milliseconds) override { return thread_.wait(milliseconds); }

private:
    PinnedClientUpgradeThread thread_;
};

} // namespace

UpgradeThreadMaker pinnedClientUpgradeThreadMaker()
{
    return [](PinnedClientLogic& logic, PinnedClientEvents& events, const std::string& name) {
        return std::unique_ptr<UpgradeThreadApi>(std::make_unique<UpgradeThreadHandle>(logic, events, name));
    };
}

} // namespace pinned
