#include "client/ASDCustClient.h"

#include "client/CSDCustGatewaySessionClient.h"
#include "conference/CGenericConference.h"
#include "filetransfer/CFileTransferService.h"
#include "config/AConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/ManualProxyInfo.h"
#include "connection/ProxyConfigStore.h"
#include "logging/blog.h"
#include "misc/util/string_utils.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/ASingletonApp.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/file_functions.h"
#include "misc/util/ev.h"
#include "remote_shell/RemoteShellServer.h"
#include "router/cluster/CMessageRouterCluster.h"
#include "router/p2p/P2PManager.h"
#include "security/credentials.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/CGatewaySessionServices.h"
#include "session/CRecipientRegistrar.h"
#include "sysinfo/SIManager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
constexpr size_t kMaxKeyInfo = 64 * 1024;

std::string trimLineEnd(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

// The session's lock: a later client of the same user (or, as a service,
// of the machine) for the same company asks this one to end.
class SessionLock : public ASingletonApp {
public:
    SessionLock(const std::string& name, bool global, ASDCustClient* client)
        : ASingletonApp(name, global), client_(client)
    {
    }
    void killCurrentInstance(void*) override
    {
        if (client_ != nullptr)
            client_->requestTermination("asked to end by another instance");
    }

private:
    ASDCustClient* client_;
};

std::string lockName(bool global)
{
    return std::string(global ? "sdcust-service-" : "sdcust-") + ASDCustClient::getDashedCompanyName();
}

// The start time of a process in clock ticks since boot (field 22 of its
// stat line); empty when it does not run.
std::string startTimeOf(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return std::string();
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return std::string();
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && (fields >> field); ++i)
        if (i == 22)
            return field;
    return std::string();
}

// A refusal that ends the run: logged, and told on standard error whatever
// the logging configuration (without one nothing else would say why).
void refuse(const std::string& why)
{
    if (blogEnabled(BC_NONE, BL_ERROR))
        blogPrintf(BC_NONE, BL_ERROR, "%s\n", why.c_str());
    std::cerr << why << std::endl;
}

// The end of a session must not hang: whatever still runs after this many
// seconds, the process ends with status 0.
void startEndWatchdog(int seconds)
{
    std::thread([seconds] {
        pthread_setname_np(pthread_self(), "end_watchdog");
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        if (blogEnabled(BC_NONE, BL_WARNING))
            blogPrintf(BC_NONE, BL_WARNING, "session end took longer than %d s -- exiting\n", seconds);
        ::_exit(0);
    }).detach();
}
} // namespace

ASDCustClient::ASDCustClient(ev::RunnableContext& context, const CCmdLineArgs& args, AConfigDB& settings,
                             COmniraConnectionFactory& factory)
    : context_(context), args_(args), settings_(settings), factory_(factory)
{
}

ASDCustClient::~ASDCustClient()
{
    destroySessionObjects();
    unlockAllSingletons();
}

StringMap ASDCustClient::parseKeyInfo(const std::string& keyInfo)
{
    StringMap fields;
    if (keyInfo.find('=') != std::string::npos)
        fields = escapedStringToMap(keyInfo);
    else
        fields["sessionKey"] = keyInfo;
    return fields;
}

bool ASDCustClient::applyKeyInfo(const std::string& keyInfo, bool storeSessionKey)
{
    StringMap fields = parseKeyInfo(keyInfo);
    const std::string key = fields["sessionKey"];
    if (blogEnabled(BC_NONE, BL_INFO))
        blogPrintf(BC_NONE, BL_INFO, "using session key: '%s'\n", redactSecret(key).c_str());
    if (key.empty())
        return false;
    if (storeSessionKey) {
        // Protected, never in the clear: without a key file it is left out.
        if (!AGatewaySessionClient::storeProtectedValue(settings_, "sessionKey", key))
            return false;
    } else {
        settings_.writeValue("sessionKey", "", "", 1);
    }
    settings_.writeValue("sessionKeyType", fields["sessionKeyType"], "", 1);
    settings_.writeValue("elevationMode", fields["elevationMode"], "", 1);
    settings_.writeValue("quietUi", fields["quietUi"], "", 1);
    settings_.writeValue("sdcust_sessionKeyRotateCount", "0", "", 1);

    const ManualProxyInfo proxy = ManualProxyInfo::fromMap(fields);
    if (fields.count("pl") != 0 && factory_.database() != nullptr) {
        if (proxy.kind == ManualProxyInfo::kNone) {
            if (blogEnabled(BC_NONE, BL_ERROR))
                blogPrintf(BC_NONE, BL_ERROR, "key information names a proxy that cannot be read -- ignored\n");
        } else {
            ProxyConfigStore store(factory_.database(), factory_.mode());
            store.Remove(net::HostPortPair(), ProxyConfigStore::GlobalManual, nullptr);
            std::shared_ptr<UsernamePasswordCredential> credential;
            if (!proxy.user.empty()) {
                std::vector<char> bytes(proxy.password.begin(), proxy.password.end());
                bytes.push_back('\0');
                SecureField field(bytes.data(), bytes.size());
                field.protect();
                credential = std::make_shared<UsernamePasswordCredential>(proxy.user, field);
            }
            store.Add(net::HostPortPair(), ProxyConfigStore::GlobalManual,
                      net::ProxySpec(static_cast<int>(proxy.kind), net::HostPortPair(proxy.host, proxy.port)),
                      credential, true);
            if (blogEnabled(BC_NONE, BL_INFO))
                blogPrintf(BC_NONE, BL_INFO, "using proxy %s:%u from the key information\n", proxy.host.c_str(),
                           static_cast<unsigned>(proxy.port));
        }
    }
    return true;
}

int ASDCustClient::messageBox(const std::string& title, const std::string& text, int, int, int)
{
    if (blogEnabled(BC_NONE, BL_INFO))
        blogPrintf(BC_NONE, BL_INFO, "Received message box request with title [%s] and body [%s]\n",
                   escapeControlBytes(title).c_str(), escapeControlBytes(text).c_str());
    return 0;
}

// ---- run modes ---------------------------------------------------------------

int ASDCustClient::run()
{
    int status = 0;
    if (handleArgs(status))
        return status;
    Mode mode = Mode::User;
    const int launched = args_.indexOf("-launched-from-pinned", 0);
    if (launched >= 0 && args_.get(launched + 1) == "service")
        mode = Mode::Service;
    if (args_.indexOf("-service:run", 0) >= 0)
        mode = Mode::Service;
    return runSession(mode);
}

std::string ASDCustClient::getDashedCompanyName()
{
    std::string company = CEnvironment::GetSiteValue("COMPANY");
    std::replace(company.begin(), company.end(), '_', '-');
    return company;
}

bool ASDCustClient::handleArgs(int& status)
{
    status = 0;
    if (pinned_ != nullptr && !pinned_->handleMassDeployArgs(args_, status))
        return true;

    const int pinnedAt = args_.indexOf("-pinned", 0);
    if (pinnedAt >= 0) {
        std::vector<std::string> rest;
        for (int i = pinnedAt + 1; i < args_.count(); ++i)
            rest.push_back(args_.get(i));
        if (pinned_ == nullptr) {
            refuse("-pinned: no pinned host in this process");
            status = 1;
        } else {
            status = pinned_->handleArgs(rest);
        }
        return true;
    }

    const int launched = args_.indexOf("-launched-from-pinned", 0);
    if (launched >= 0) {
        const std::string how = args_.get(launched + 1);
        if (how != "user" && how != "service") {
            refuse("-launched-from-pinned needs \"user\" or \"service\"");
            status = 1;
            return true;
        }
        return false; // the keys are in the settings already
    }

    const int keyAt = args_.indexOf("--qc-key-info", 0);
    if (keyAt >= 0 && keyAt + 1 < args_.count()) {
        const std::string keyInfo = takeKeyInfoArgument(args_, keyAt);
        if (!applyKeyInfo(keyInfo)) {
            refuse(parseKeyInfo(keyInfo)["sessionKey"].empty()
                       ? "no session key in the key information"
                       : "the session key cannot be stored protected in the settings -- not used");
            status = 1;
            return true;
        }
    }

    const int uninstall = args_.indexOf("-uninstall", 0);
    if (uninstall >= 0) {
        const bool silent = args_.get(uninstall + 1) == "silent";
        // An upgrade keeps the installed files, its settings among them.
        const bool preserveFiles = silent && args_.get(uninstall + 2) == "preserve_files";
        // The running pinned client tells the appliance before the files go;
        // an upgrade's client stays pinned, so the appliance hears nothing.
        if (pinned_ != nullptr && !preserveFiles)
            pinned_->requestExternalUninstall(5000);
        AMasterGatewaySessionClient::removeTempTransferFiles(settings_);
        settings_.writeValue("sessionKey", "", "", 1);
        settings_.writeValue("spawnedSessionUPID", "", "", 1);
        if (silent && pinned_ != nullptr)
            pinned_->pinCleanup(true, !preserveFiles);
        BLOG_PRINTF(BC_NONE, BL_NOTICE, "uninstalled\n");
        return true;
    }

    if (args_.indexOf("-kill", 0) >= 0 || args_.indexOf("-status", 0) >= 0) {
        const bool kill = args_.indexOf("-kill", 0) >= 0;
        bool running = false;
        for (bool global : {false, true}) {
            SessionLock lock(lockName(global), global, nullptr);
            const bool got = lock.tryLock(kill ? 10 : 0, kill);
            running = running || !got;
            lock.unlock();
        }
        if (kill) {
            status = running ? 1 : 0;
            if (running)
                refuse("-kill: a session of this company still runs");
        } else {
            std::cout << (running ? "running" : "not running") << std::endl;
            status = running ? 0 : 1;
        }
        return true;
    }

    if (args_.indexOf("-proxydetect", 0) >= 0) {
        status = factory_.proxyDetect(60, false) ? 0 : 1;
        if (status != 0)
            refuse("-proxydetect: proxy detection failed");
        return true;
    }

    for (const char* unavailable : {"-elevate", "-service:remove", "-drone"}) {
        if (args_.indexOf(unavailable, 0) >= 0) {
            refuse(std::string(unavailable) + " is not available in this build");
            status = 1;
            return true;
        }
    }
    // Installation into a directory of its own is not built: "-install1"
    // and "-install2" run the session from where the program is.
    multi_ = args_.indexOf("-multi", 0) >= 0;
    return false;
}

bool ASDCustClient::takeLocks(Mode mode)
{
    if (multi_)
        return true;
    const bool global = mode == Mode::Service;
    auto lock = std::make_unique<SessionLock>(lockName(global), global, this);
    // An earlier session of the same company is asked to end: the newest one wins.
    if (!lock->tryLock(25, true))
        return false;
    locks_.push_back(std::move(lock));
    return true;
}

void ASDCustClient::unlockAllSingletons()
{
    for (auto& lock : locks_)
        lock->unlock();
    locks_.clear();
}

// ---- the session -------------------------------------------------------------

void ASDCustClient::createSessionObjects()
{
    cluster_ = std::make_unique<mrs::CMessageRouterCluster>(factory_);
    dispatcher_ = std::make_unique<message_dispatcher::CDispatcher>(cluster_.get());
    // Recipients without a delegator of their own run on the main thread.
    dispatcher_->setDefaultCallDelegator(context_.callDelegator(), false);
    services_ = std::make_unique<gws::CGatewaySessionServices>(*dispatcher_, cluster_.get());
    session_ = std::make_unique<CSDCustGatewaySessionClient>(this, settings_, *services_, cluster_.get());
    // The peer-to-peer manager's factory goes on the session's router before
    // the first login; traffic-node routers take it from there.
    CSDCustGatewaySessionClient* session = session_.get();
    p2pVouching_ = std::make_shared<P2PMemberVouching>(
        [session](const mrs::RAddress& router) { return P2PMemberVouching::askDirector(*session, router); });
    mrs::P2PManagerOptions p2p;
    p2p.vouchesFor = [vouching = p2pVouching_](const mrs::RAddress& router) { return vouching->vouchesFor(router); };
    mrs::P2PLinkManager::install(session_->getRouter(), std::move(p2p));
    registrar_ = std::make_unique<message_dispatcher::CRecipientRegistrar>(dispatcher_.get());
    registrar_->registerRecipient([this](const message_dispatcher::CDispatchedMessage& m) { return onTerminateSession(m); },
                                  kEndService, {{"action", kEndAction}}, 0, nullptr);
}

void ASDCustClient::destroySessionObjects()
{
    // Held peer-to-peer requests let go, so the managers stop at once.
    if (p2pVouching_)
        p2pVouching_->close();
    conferenceRegistrar_.reset();
    grants_.clear();
    destroyRemoteShell();
    cannedScripts_.reset();
    destroySystemInfo();
    destroyFileTransfer();
    specialActionSlot_.reset();
    specialActionTree_.reset();
    promptController_.reset();
    promptModel_.reset();
    chat_.reset();
    conference_.reset();
    registrar_.reset();
    session_.reset();
    services_.reset();
    if (dispatcher_)
        dispatcher_->setDefaultCallDelegator(nullptr, false);
    dispatcher_.reset();
    if (cluster_)
        cluster_->deinitialize();
    cluster_.reset();
}

int ASDCustClient::runSession(Mode mode)
{
    if (CSDCustGatewaySessionClient::storedSessionKey(settings_).empty()) {
        refuse("no session key -- give one with --qc-key-info");
        return 1;
    }
    if (!takeLocks(mode)) {
        refuse("another session of this company does not end -- giving up");
        return 1;
    }
    settings_.writeValue("spawnedSessionUPID", processIdentity(), "", 1);
    BLOG_PRINTF(BC_NONE, BL_NOTICE, "starting the support session (%s mode)\n",
                mode == Mode::Service ? "service" : "user");
    createSessionObjects();
    mode_ = mode;

    ending_ = false;
    exitStatus_ = 0;
    disconnectedSinceMs_ = clocks::monotonicMs();
    nextAttemptMs_ = disconnectedSinceMs_;
    // The loop's cycles are at most a second long; between them it ticks.
    periodicTick();
    while (!ending_) {
        const int result = context_.exec(1000);
        if (result == ev::RunnableQueue::kStopRequested && !ending_) {
            endSession(result, "the main loop ended");
            break;
        }
        if (!ending_)
            periodicTick();
    }
    const int status = exitStatus_;
    destroySessionObjects();
    settings_.writeValue("spawnedSessionUPID", "", "", 1);
    unlockAllSingletons();
    BLOG_PRINTF(BC_NONE, BL_NOTICE, "support session ended -- exit status %d\n", status);
    return status;
}

bool ASDCustClient::login(std::string& reason, bool& refused)
{
    refused = false;
    BLOG_PRINTF(BC_NONE, BL_INFO, "connecting to the appliance\n");
    std::unique_ptr<CTCPSSLClientSocket> socket;
    try {
        socket = factory_.connectApp(session_->getClientType(), ProxyConnectSettings());
    } catch (const std::exception& e) {
        reason = e.what();
        return false;
    }
    if (!socket) {
        reason = "no connection to the appliance";
        return false;
    }
    try {
        session_->handshake(std::move(socket), StringMap());
    } catch (const std::exception& e) {
        reason = e.what();
        refused = reason == CSDCustGatewaySessionClient::kAuthFailed;
        return false;
    }
    if (session_->getSessionValue("enable_p2p") == "1") {
        int port = 0;
        try {
            port = std::stoi(session_->getSessionValue("p2p_stunserver_port"));
        } catch (const std::exception&) {
        }
        cluster_->createP2PManager(1, session_->getSessionValue("p2p_stunserver_address"), port);
    }
    recreateFileTransfer();
    // The conference context's recipients (the join's among them) are in
    // place before the appliance hears the session is ready.
    recreateConference();
    session_->sendMessageToBrain("Director",
                                 {{"action", "GatewaySessionClientIsReady"}, {"gskey", session_->getSessionKey()}},
                                 10000, true);
    const std::string idle = session_->getSessionValue(kIdleLimitValue);
    if (!idle.empty() && idle.find_first_not_of("0123456789") == std::string::npos && idle.size() < 9)
        idleLimitSeconds_ = std::max(1, std::stoi(idle));
    return true;
}

void ASDCustClient::periodicTick()
{
    const int64_t now = clocks::monotonicMs();
    if (connected_) {
        uint64_t idle = 0;
        if (!session_->checkHeartbeat(&idle)) {
            connectedTick();
            return;
        }
        BLOG_PRINTF(BC_NONE, BL_WARNING, "connection to the appliance lost -- reconnecting\n");
        connected_ = false;
        disconnectedSinceMs_ = now;
        attempts_ = 0;
        nextAttemptMs_ = now;
    }
    if (now < nextAttemptMs_)
        return;
    if (now - disconnectedSinceMs_ >= static_cast<int64_t>(idleLimitSeconds_) * 1000) {
        BLOG_PRINTF(BC_NONE, BL_NOTICE, "not connected for %d s -- removing the session\n", idleLimitSeconds_);
        AMasterGatewaySessionClient::removeTempTransferFiles(settings_);
        settings_.writeValue("sessionKey", "", "", 1);
        endSession(0, "idle limit reached");
        return;
    }
    std::string reason;
    bool refused = false;
    if (login(reason, refused)) {
        connected_ = true;
        everConnected_ = true;
        attempts_ = 0;
        BLOG_PRINTF(BC_NONE, BL_NOTICE, "session ready -- session %s, heartbeat limit %d s\n",
                    session_->getSessionNumber().c_str(), session_->getHeartbeatLimit());
        return;
    }
    if (refused) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "%s\n", reason.c_str());
        std::cerr << reason << std::endl;
        endSession(1, "authentication failed");
        return;
    }
    BLOG_PRINTF(BC_NONE, BL_WARNING, "login failed -- %s\n", reason.c_str());
    scheduleReconnect();
}

int ASDCustClient::reconnectDelaySeconds(int failedAttempts)
{
    // 1, 2, 4 ... seconds after each failed attempt, at most 30.
    return std::min(kMaxReconnectDelaySeconds, 1 << std::clamp(failedAttempts, 0, 5));
}

void ASDCustClient::scheduleReconnect()
{
    const int delay = reconnectDelaySeconds(attempts_);
    ++attempts_;
    nextAttemptMs_ = clocks::monotonicMs() + static_cast<int64_t>(delay) * 1000;
    BLOG_PRINTF(BC_NONE, BL_INFO, "next connection attempt in %d s\n", delay);
}

bool ASDCustClient::onTerminateSession(const message_dispatcher::CDispatchedMessage& message)
{
    // Only our own session's end counts.
    if (!session_ || message.getValue("gskey") != session_->getSessionKey())
        return false;
    endSession(0, "the appliance ended the session");
    return true;
}

void ASDCustClient::requestTermination(const std::string& why)
{
    context_.callDelegator()->defer([this, why] { endSession(0, why); });
}

void ASDCustClient::endSession(int status, const std::string& why)
{
    if (ending_.exchange(true))
        return;
    exitStatus_ = status;
    BLOG_PRINTF(BC_NONE, BL_NOTICE, "ending the session -- %s\n", why.c_str());
    startEndWatchdog(kEndWatchdogSeconds);
    if (session_ && connected_)
        session_->shutdownConnections();
    connected_ = false;
    // Leaves the loop at once when it is running; the status is exitStatus_.
    context_.callDelegator()->defer([] { throw ev::ExitException(0, "session ended"); });
}

std::string ASDCustClient::processIdentity()
{
    const long pid = static_cast<long>(::getpid());
    return std::to_string(pid) + ":" + startTimeOf(pid);
}

bool ASDCustClient::identityIsAlive(const std::string& identity)
{
    const size_t colon = identity.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= identity.size())
        return false;
    const std::string pidText = identity.substr(0, colon);
    if (pidText.find_first_not_of("0123456789") != std::string::npos || pidText.size() > 9)
        return false;
    const std::string start = startTimeOf(std::stol(pidText));
    return !start.empty() && start == identity.substr(colon + 1);
}

CHeadlessSDCustClient::~CHeadlessSDCustClient() = default;

std::string redactSecret(const std::string& secret)
{
    if (secret.empty())
        return "";
    return "<hidden, " + std::to_string(secret.size()) + " characters>";
}

std::string takeKeyInfoArgument(const CCmdLineArgs& args, int at)
{
    const std::string argument = args.get(at + 1);
    std::string keyInfo = readKeyInfoArgument(argument);
    if (argument != "-" && argument.rfind('@', 0) != 0)
        CEnvironment::hideArgumentValue(args.get(at), argument);
    return keyInfo;
}

std::string readKeyInfoArgument(const std::string& argument)
{
    const char* op = "readKeyInfoArgument -- ";
    if (argument == "-") {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(0, buf, sizeof buf)) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw std::runtime_error(std::string(op) + "cannot read standard input -- " + std::strerror(errno));
            text.append(buf, static_cast<size_t>(n));
            if (text.size() > kMaxKeyInfo)
                throw std::runtime_error(std::string(op) + "key information too long");
        }
        return trimLineEnd(text);
    }
    if (argument.empty() || argument[0] != '@')
        return argument;
    const std::string path = argument.substr(1);
    // "/proc/self/fd/N": a descriptor this process inherited (the wrappers
    // hand a copy of the program its key that way), read through N under
    // the same checks as a file, once: after it is closed the number may
    // name another file. Only one open when the program began: any other
    // is the program's own (its log file, say), refused as a closed one.
    const int inherited = inheritedDescriptorOf(path);
    int fd = -1;
    if (inherited >= 0) {
        const int refused = takeInheritedDescriptor(inherited);
        if (refused == EALREADY)
            throw std::runtime_error(std::string(op) + "cannot open " + path + " -- read already");
        if (refused != 0 || ::fcntl(inherited, F_GETFD) < 0)
            throw std::runtime_error(std::string(op) + "cannot open " + path + " -- " +
                                     std::strerror(refused != 0 ? refused : errno));
        fd = inherited;
    } else {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0)
        throw std::runtime_error(std::string(op) + "cannot open " + path + " -- " + std::strerror(errno));
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0;
    std::string problem;
    if (!ok || !S_ISREG(st.st_mode))
        problem = "is not a regular file";
    else if (st.st_uid != ::geteuid())
        problem = "is not owned by this user";
    else if ((st.st_mode & 077) != 0)
        problem = "can be read or written by others (needs mode 0600)";
    else if (static_cast<size_t>(st.st_size) > kMaxKeyInfo)
        problem = "is too large";
    if (problem.empty()) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        // From the start, wherever a descriptor's offset was left.
        while (got < text.size()) {
            ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                problem = std::string("cannot be read -- ") + std::strerror(errno);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    }
    ::close(fd);
    if (!problem.empty())
        throw std::runtime_error(std::string(op) + path + " " + problem);
    return trimLineEnd(text);
}
