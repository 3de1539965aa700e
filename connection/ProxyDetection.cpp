#include "connection/ProxyDetection.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "config/CINIFileConfigDB.h"
#include "connection/CandidateRun.h"
#include "connection/ConnectJobs.h"
#include "connection/MDNS.h"
#include "connection/ProxyConfigStore.h"
#include "connection/ProxySourcesLocal.h"
#include "logging/blog.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/string_utils.h"
#include "security/SecureField.h"
#include "security/credentials.h"

namespace proxydetect {
namespace {

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::mutex& stateLock()
{
    static std::mutex m;
    return m;
}

std::string& childProgram()
{
    static std::string p;
    return p;
}

// The global manual credentials the parent handed this child over its pipe,
// by the proxy's PAC text. Only ever filled in a detection child.
std::map<std::string, std::shared_ptr<UsernamePasswordCredential>>& pipedCredentials()
{
    static std::map<std::string, std::shared_ptr<UsernamePasswordCredential>> m;
    return m;
}

// Length-prefixed fields: PAC text, user name, password; one triple a proxy.
void appendField(std::string& out, const char* data, size_t size)
{
    const uint32_t n = static_cast<uint32_t>(size);
    const unsigned char len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.append(reinterpret_cast<const char*>(len), 4);
    out.append(data, size);
}

bool takeField(const std::string& in, size_t& pos, std::string& field)
{
    if (pos + 4 > in.size())
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data() + pos);
    const size_t n = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | p[3];
    if (n > in.size() - pos - 4)
        return false;
    field.assign(in, pos + 4, n);
    pos += 4 + n;
    return true;
}

constexpr size_t kMaxPipedBytes = 1u << 16;

void readPipedCredentials(int fd)
{
    // Only the parent's pipe is read: a child started by hand from a
    // terminal must not wait for input.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return;
    std::string in;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || in.size() + static_cast<size_t>(n) > kMaxPipedBytes)
            break;
        in.append(buf, static_cast<size_t>(n));
    }
    size_t pos = 0;
    std::string pac, user, password;
    std::lock_guard<std::mutex> lock(stateLock());
    while (takeField(in, pos, pac) && takeField(in, pos, user) && takeField(in, pos, password)) {
        password.push_back('\0');
        pipedCredentials()[pac] =
            std::make_shared<UsernamePasswordCredential>(user, SecureField(password.data(), password.size()));
        security::secure_zero(password.data(), password.size());
    }
    security::secure_zero(in.data(), in.size());
}

}  // namespace

// ---- candidates --------------------------------------------------------------------

bool bypasses(const std::string& bypassList, const std::string& host)
{
    const std::string h = lower(host);
    for (const std::string& pattern : splitEscaped(bypassList, ';')) {
        if (pattern.empty())
            continue;
        if (wildcardMatch(lower(pattern), h))
            return true;
    }
    return false;
}

void getProxyConfig(const std::vector<net::HostPortPair>& destinations, const net::ProxyConfigServiceList& sources,
                    std::vector<ProxyCandidate>& candidates, std::vector<std::string>& pacUrls, bool& autoDetect)
{
    std::set<ProxyCandidate> seen(candidates.begin(), candidates.end());
    struct Named {
        net::ProxySpec proxy;
        bool userNamed;
    };
    std::vector<Named> named;
    std::map<std::string, std::string> bypass;
    for (const auto& source : sources) {
        net::ProxyConfig config;
        if (!source || !source->GetProxyConfig(config))
            continue;
        if (config.autoDetect) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG3, "Found auto-configure proxy\n");
            autoDetect = true;
        }
        if (!config.pacUrl.empty()) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG3, "Found PAC URL %s\n", config.pacUrl.c_str());
            if (std::find(pacUrls.begin(), pacUrls.end(), config.pacUrl) == pacUrls.end())
                pacUrls.push_back(config.pacUrl);
        }
        if (config.rules.mode == net::ProxyRuleSet::kNoRules)
            continue;
        for (const net::ProxySpec* s : {&config.rules.single, &config.rules.forHttp, &config.rules.forHttps,
                                        &config.rules.forFtp, &config.rules.socksFallback}) {
            // Direct goes last for every destination, after every proxy, so
            // a source naming it among its rules does not move it forward.
            if (s->scheme == net::ProxySpec::kInvalid || s->isDirect())
                continue;
            named.push_back({*s, source->userNamed()});
            if (!config.bypassList.empty())
                bypass[s->toURI()] = config.bypassList;
        }
    }
    named.push_back({net::ProxySpec(net::ProxySpec::kDirect, net::HostPortPair()), false});
    for (const net::HostPortPair& d : destinations) {
        for (const Named& n : named) {
            auto it = n.proxy.isDirect() ? bypass.end() : bypass.find(n.proxy.toURI());
            if (it != bypass.end() && bypasses(it->second, d.host)) {
                if (blogEnabled(BC_SOCK_PROXY, BL_DBG2))
                    blogPrintf(BC_SOCK_PROXY, BL_DBG2, "Bypassing proxy server [%s] for host [%s]\n",
                               n.proxy.toURI().c_str(), d.toString().c_str());
                continue;
            }
            const ProxyCandidate c(n.proxy, d, nullptr, n.userNamed);
            if (seen.insert(c).second)
                candidates.push_back(c);
        }
    }
}

std::vector<ProxyCandidate> detectionCandidates(CConnectionFactory& factory,
                                                const std::vector<net::HostPortPair>& destinations,
                                                std::vector<std::string>& pacUrls, bool& autoDetect)
{
    std::vector<ProxyCandidate> out;
    ProxyConfigStore store(factory.database(), factory.mode());
    for (const net::HostPortPair& d : destinations) {
        std::vector<StoredProxy> manual;
        store.Get(d, ProxyConfigStore::GlobalManual, manual);
        for (const StoredProxy& p : manual) {
            std::shared_ptr<ICredential> credential = p.credential;
            if (!credential) {
                std::lock_guard<std::mutex> lock(stateLock());
                auto it = pipedCredentials().find(p.proxy.toPac());
                if (it != pipedCredentials().end())
                    credential = it->second;
            }
            out.emplace_back(p.proxy, d, credential, true);
        }
    }
    getProxyConfig(destinations, net::createProxyConfigServices(), out, pacUrls, autoDetect);
    return out;
}

// ---- the PAC thread and the stage ------------------------------------------------------

std::unique_ptr<ProxyResolver> createProxyResolver()
{
    return nullptr;
}

std::vector<std::string> pacLocations(const std::vector<std::string>& pacUrls, bool autoDetect)
{
    std::vector<std::string> out;
    for (const std::string& u : pacUrls)
        if (!u.empty() && std::find(out.begin(), out.end(), u) == out.end())
            out.push_back(u);
    if (autoDetect && out.empty())
        out.push_back(kWpadUrl);
    return out;
}

ProxyDetectThread::ProxyDetectThread(const std::vector<net::HostPortPair>& d, const std::set<ProxyCandidate>& t,
                                     const std::vector<std::string>& p, bool a)
    : destinations(d), tried(t), pacUrls(p), autoDetect(a)
{
}

ProxyDetectThread::~ProxyDetectThread()
{
    stopAndWait();
}

void ProxyDetectThread::main()
{
    AThread::setCurrentThreadName("pac_thread");
    {
        std::lock_guard<std::mutex> l(lock);
        running = true;
    }
    // The locations are collected whether or not anything can evaluate them.
    std::vector<std::string> where = pacLocations(pacUrls, autoDetect);
    std::unique_ptr<ProxyResolver> resolver = createProxyResolver();
    if (!resolver) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "No resolver available\n");
        std::lock_guard<std::mutex> l(lock);
        locations = where;
        running = false;
        return;
    }
    std::vector<ProxyCandidate> found;
    for (const std::string& url : where) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Attempting proxy url: %s\n", url.c_str());
        resolver->setScriptUrl(url);
        bool failed = false;
        for (const net::HostPortPair& d : destinations) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Looking up proxies for %s\n", d.toString().c_str());
            for (const char* scheme : {"https", "http"}) {
                std::string error;
                std::vector<net::ProxySpec> proxies;
                if (!resolver->resolve(scheme, d, error, proxies)) {
                    BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Unable to resolve proxies for %s via %s for %s\n",
                                d.toString().c_str(), url.c_str(), scheme[4] == 's' ? "HTTPS" : "HTTP");
                    failed = true;
                    break;
                }
                for (const net::ProxySpec& s : proxies) {
                    const ProxyCandidate c(s, d);
                    if (tried.insert(c).second)
                        found.push_back(c);
                }
            }
            if (failed)
                break;
        }
    }
    std::lock_guard<std::mutex> l(lock);
    locations = where;
    results = found;
    running = false;
}

void autoProxyStage(ProxyResultsHelper& results, net::ThreadedConnector* connector,
                    const std::vector<net::HostPortPair>& destinations)
{
    if (results.stageDone)
        return;
    results.stageDone = true;
    const std::set<ProxyCandidate> tried(results.candidates.begin(), results.candidates.end());
    auto* thread = new ProxyDetectThread(destinations, tried, results.pacUrls, results.autoDetect);
    thread->start(4u << 20);
    thread->wait(60000);
    std::vector<ProxyCandidate> found;
    {
        std::lock_guard<std::mutex> l(thread->lock);
        if (thread->running) {
            // It finishes on its own; what it finds then is dropped.
            thread->setDeleteWhenFinished(true);
            return;
        }
        found = thread->results;
    }
    thread->wait(-1);
    delete thread;
    for (const ProxyCandidate& c : found) {
        ApplianceConnectJob* job = results.maker ? results.maker(c) : nullptr;
        if (job != nullptr)
            connector->addJob(job);
    }
}

// ---- the detection child -------------------------------------------------------------

void setChildProgram(const std::string& path)
{
    std::lock_guard<std::mutex> lock(stateLock());
    childProgram() = path;
}

namespace {

// Starts the child with the credentials on its standard input; its id, or
// -1 when it could not be started.
pid_t spawnChild(const std::string& program, const std::vector<std::string>& args, const std::string& secrets)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        // Only the standard descriptors reach the program.
        ::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
        ::execv(program.c_str(), cargv.data());
        const char fail = 1;
        (void)!::write(ready[1], &fail, 1);
        ::_exit(127);
    }
    ::close(fds[0]);
    ::close(ready[1]);
    if (pid < 0) {
        ::close(fds[1]);
        ::close(ready[0]);
        return -1;
    }
    // exec closes the ready pipe; a byte means exec failed.
    char byte = 0;
    ssize_t n;
    do
        n = ::read(ready[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    ::close(ready[0]);
    if (n == 1) {
        ::close(fds[1]);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    // A child that dies before reading must not end this process with
    // SIGPIPE: the signal is blocked on this thread and a pending one taken.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    size_t done = 0;
    while (done < secrets.size()) {
        const ssize_t w = ::write(fds[1], secrets.data() + done, secrets.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(fds[1]);
    return pid;
}

}  // namespace

bool runInChild(CConnectionFactory& factory, const std::vector<std::string>& destinations, int timeoutSeconds)
{
    const std::vector<net::HostPortPair> parsed = CConnectionFactory::parseDestinations(destinations);
    const std::string path = CEnvironment::MakeTempFilePath("pd", CEnvironment::AppDir().getPath(), 0);
    BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "proxyDetect temp file will be: [%s]\n", path.c_str());
    // Gone with its lock file once the child has been waited for and the
    // stores below have let go.
    struct Remover {
        std::string p;
        ~Remover() { CINIFileConfigDB::removeWithLockFile(p); }
    } remover{path};
    const unsigned char mode = factory.mode();
    if (mode == 'p' || mode == 'u') {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR,
                    "proxy detection requested to be done in the current console user, but the protection level is "
                    "such that we will not be able to read the results -- [%u]\n",
                    unsigned(mode));
        return false;
    }
    // The global manual proxies go into the file without their credentials,
    // which travel over the child's standard input instead.
    std::string secrets;
    {
        CINIFileConfigDB temp(path);
        auto section = temp.openSubDB("Proxy");
        BLOG_PRINTF(BC_NONE, BL_DBG3, "Copying any global manual sections to temp file\n");
        ProxyConfigStore from(factory.database(), mode);
        ProxyConfigStore to(section.get(), mode);
        std::vector<StoredProxy> manual;
        from.Get(net::HostPortPair(), ProxyConfigStore::GlobalManual, manual);
        for (const StoredProxy& p : manual) {
            BLOG_PRINTF(BC_NONE, BL_DBG3, "Copying global manual for [%s]\n", p.proxy.toURI().c_str());
            to.Add(net::HostPortPair(), ProxyConfigStore::GlobalManual, p.proxy, nullptr);
            if (!p.credential)
                continue;
            const std::string pac = p.proxy.toPac();
            const std::string user = p.credential->getUsername();
            SecureField field = p.credential->getPassword();
            SecureField::UnprotectGuard guard(field);
            appendField(secrets, pac.data(), pac.size());
            appendField(secrets, user.data(), user.size());
            appendField(secrets, field.data() != nullptr ? field.data() : "",
                        field.size() > 0 ? field.size() - 1 : 0);
        }
    }
    std::string program;
    {
        std::lock_guard<std::mutex> lock(stateLock());
        program = childProgram();
    }
    if (program.empty())
        program = CEnvironment::AppPath().getPath();
    const std::vector<std::string> args{kChildSwitch,
                                        joinEscaped(destinations, ';'),
                                        std::to_string(timeoutSeconds),
                                        factory.uiEnabled ? "1" : "0",
                                        path,
                                        "Proxy",
                                        std::to_string(unsigned(mode))};
    const pid_t pid = spawnChild(program, args, secrets);
    security::secure_zero(secrets.data(), secrets.size());
    if (pid <= 0) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_WARNING, "Failed to spawn proxy detect process\n");
        return false;
    }
    BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Waiting %d seconds for proxy detect results...\n", timeoutSeconds);
    CINIFileConfigDB temp(path);
    auto section = temp.openSubDB("Proxy");
    const int64_t end = clocks::monotonicMs() + (static_cast<int64_t>(timeoutSeconds) + 1) * 1000;
    bool exited = false;
    int status = 0;
    std::string result;
    for (;;) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        result = section->readValue("detectResult", "");
        if (!result.empty() || exited || clocks::monotonicMs() >= end)
            break;
        AThread::sleep(0, 100);
    }
    if (!exited) {
        if (result.empty()) {
            ::kill(pid, SIGKILL);
        }
        ::waitpid(pid, &status, 0);
        result = section->readValue("detectResult", "");
    }
    bool ok = result == "1";
    if (result.empty()) {
        if (exited && WIFSIGNALED(status))
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "proxy detect process ended by signal %d without results\n",
                        WTERMSIG(status));
        else if (exited)
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "proxy detect process exited (%d) without results\n",
                        WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        else
            BLOG_PRINTF(BC_SOCK_PROXY, BL_WARNING,
                        "timeout while waiting on console user process to detect proxy\n");
    } else if (result == "0") {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "error while waiting on console user process to detect proxy\n");
    } else if (!ok) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "proxy detect process failed -- %s\n", result.c_str());
    }
    // What the child tested is worth keeping whatever it answered.
    BLOG_PRINTF(BC_NONE, BL_DBG3, "Merging proxy detect results from temp file\n");
    {
        ProxyMemory memory(factory.database(), mode);
        memory.importFrom(parsed, section.get());
    }
    const std::string events = CConnectionFactory::connectionEventsSection(destinations);
    for (const std::string& key : section->getKeyNames(events))
        factory.database()->writeValue(key, section->readValue(key, "", events), events, 1);
    return ok;
}

int runChild(const CCmdLineArgs& args, ProxyGUI* gui)
{
    const int at = args.indexOf(kChildSwitch, 0);
    if (at < 0)
        return -1;
    if (args.count() - at - 1 < 6)
        return 1;
    readPipedCredentials(0);
    ProxyConfigStore::setCredentialsKept(false);
    const std::vector<std::string> destinations = splitEscaped(args.get(at + 1), ';');
    const int timeout = std::atoi(args.get(at + 2).c_str());
    const bool ui = args.get(at + 3) == "1";
    const std::string path = args.get(at + 4);
    const std::string sectionName = args.get(at + 5);
    const unsigned char mode = static_cast<unsigned char>(std::strtoul(args.get(at + 6).c_str(), nullptr, 10));
    CINIFileConfigDB db(path);
    std::string answer;
    try {
        CConnectionFactory factory(&db, sectionName, gui, mode);
        factory.uiEnabled = ui;
        answer = factory.proxyDetect(destinations, timeout, false) ? "1" : "0";
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Writing Exception Proxy Result -- %s\n", e.what());
        answer = e.what();
        if (answer.empty() || answer == "1" || answer == "0")
            answer = "exception";
    }
    db.writeValue("detectResult", answer, sectionName);
    BLOG_PRINTF(BC_NONE, BL_INFO, "process done\n");
    return 0;
}

void mainHook(const CCmdLineArgs& args, ProxyGUI* gui)
{
    const int status = runChild(args, gui);
    if (status >= 0)
        std::exit(status);
}

void installProxyDetection()
{
    net::installLocalProxySources();
    net::installMDNSProxySource();
    ProxyDetectionHooks hooks;
    hooks.candidates = detectionCandidates;
    hooks.stage = autoProxyStage;
    hooks.runInChild = runInChild;
    hooks.mainHook = mainHook;
    setProxyDetectionHooks(hooks);
}

}  // namespace proxydetect
