#include "connection/COmniraConnectionFactory.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

#include "config/AConfigDB.h"
#include "connection/ConnectJobs.h"
#include "connection/ProxyConfigStore.h"
#include "logging/blog.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "security/SecureField.h"
#include "security/credentials.h"

namespace {

std::mutex& hooksLock()
{
    static std::mutex m;
    return m;
}

ProxyDetectionHooks& hooks()
{
    static ProxyDetectionHooks h;
    return h;
}

int64_t nowSeconds()
{
    return clocks::realtimeMs() / 1000;
}

}  // namespace

void setProxyDetectionHooks(ProxyDetectionHooks h)
{
    std::lock_guard<std::mutex> lock(hooksLock());
    hooks() = std::move(h);
}

ProxyDetectionHooks proxyDetectionHooks()
{
    std::lock_guard<std::mutex> lock(hooksLock());
    return hooks();
}

// ---- construction ------------------------------------------------------------------

CConnectionFactory::CConnectionFactory(AConfigDB* database, const std::string& section, ProxyGUI* gui,
                                       unsigned char mode)
    : uiEnabled(!isMachineWideInstall()), sectionName(section), ProxyGUI_(gui), secureMode(mode)
{
    if (database != nullptr)
        sectionDatabase = database->openSubDB(section);
    if (!sectionDatabase)
        throw std::runtime_error("CConnectionFactory::CConnectionFactory -- cannot open the proxy settings section " +
                                 section);
}

CConnectionFactory::~CConnectionFactory() = default;

void CConnectionFactory::handleCmdLineArgs(const CCmdLineArgs& args)
{
    const ProxyDetectionHooks h = proxyDetectionHooks();
    if (h.mainHook)
        h.mainHook(args, ProxyGUI_);
}

// ---- destinations and connection events ------------------------------------------------

std::vector<net::HostPortPair> CConnectionFactory::parseDestinations(const std::vector<std::string>& destinations)
{
    std::vector<net::HostPortPair> out;
    for (const std::string& text : destinations) {
        net::HostPortPair pair;
        if (parseHostPortPair(text, pair))
            out.push_back(pair);
    }
    return out;
}

std::string CConnectionFactory::connectionEventsSection(const std::vector<std::string>& destinations)
{
    const std::set<std::string> distinct(destinations.begin(), destinations.end());
    std::string joined;
    for (const std::string& d : distinct) {
        if (!joined.empty())
            joined += ";";
        joined += d;
    }
    return "ConnectionEvents\\" + joined;
}

int64_t CConnectionFactory::readConnectionEvent(const std::vector<std::string>& destinations, const std::string& key)
{
    const std::string text = sectionDatabase->readValue(key, "0", connectionEventsSection(destinations));
    errno = 0;
    char* end = nullptr;
    long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || errno == ERANGE)
        value = 0;
    return std::min<int64_t>(value, nowSeconds());
}

void CConnectionFactory::recordConnectionEvent(const std::vector<std::string>& destinations, const std::string& key)
{
    sectionDatabase->writeValue(key, std::to_string(nowSeconds()), connectionEventsSection(destinations), 1);
}

void CConnectionFactory::clearConnectionEvents(const std::vector<std::string>& destinations)
{
    sectionDatabase->deleteKey(connectionEventsSection(destinations));
}

// ---- jobs ----------------------------------------------------------------------------

ApplianceConnectJob* CConnectionFactory::ApplianceConnectionFactory::makeJob(const ProxyCandidate& candidate) const
{
    if (blogEnabled(BC_NONE, BL_DBG3))
        blogpp_ostream(BC_NONE, BL_DBG3) << "Using Proxy Connect Job";
    auto* inner = new net::ProxyConnectJob(candidate.proxy, candidate.destination);
    inner->setCredential(candidate.credential);
    inner->setUserNamedProxy(candidate.userNamed);
    auto* job = new ApplianceConnectJob(inner);
    job->pingpongTest = pingpongTest;
    job->selectApplication = selectApplication;
    if (selectApplication)
        job->applicationName = applicationName;
    return job;
}

// ---- the connect calls ---------------------------------------------------------------

std::unique_ptr<CTCPSSLClientSocket> CConnectionFactory::connectApp(const std::vector<std::string>& destinations,
                                                                    const std::string& applicationName,
                                                                    const ProxyConnectSettings& settings)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG1);
    ApplianceConnectionFactory maker;
    maker.selectApplication = true;
    maker.applicationName = applicationName;
    return connectPrivateAllowAutoProxy(destinations, maker, 1, settings.timeout);
}

std::unique_ptr<CTCPSSLClientSocket> CConnectionFactory::connectTcpSocket(const std::string& host, uint16_t port,
                                                                          const std::string& applicationName,
                                                                          const ProxyConnectSettings& settings)
{
    return connectApp({net::HostPortPair(host, port).toString()}, applicationName, settings);
}

std::unique_ptr<CTCPSSLClientSocket> CConnectionFactory::connectHTTP(const std::vector<std::string>& destinations,
                                                                     int timeoutSeconds)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG1);
    ApplianceConnectionFactory maker;
    return connectPrivateAllowAutoProxy(destinations, maker, 1, timeoutSeconds);
}

std::unique_ptr<CTCPSSLClientSocket> CConnectionFactory::connectTcpSocket(const std::string& host, uint16_t port,
                                                                          int timeoutSeconds)
{
    return connectHTTP({net::HostPortPair(host, port).toString()}, timeoutSeconds);
}

std::unique_ptr<CTCPSSLClientSocket> CConnectionFactory::connectPrivateAllowAutoProxy(
    const std::vector<std::string>& destinations, const ApplianceConnectionFactory& maker, int promptLimit,
    int timeoutSeconds)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG1);
    if (!autoProxyDetection)
        return connectPrivate(destinations, maker, promptLimit, timeoutSeconds);
    const int64_t last = readConnectionEvent(destinations, "proxyDetect");
    bool detected = false;
    if (last <= 0) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "1 detecting proxy because it's never been done for [%s] [%ld]\n",
                    joinEscaped(destinations, ';').c_str(), static_cast<long>(last));
        if (!proxyDetect(destinations, timeoutSeconds, false)) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "2 proxy detect failed\n");
            return nullptr;
        }
        detected = true;
    }
    auto socket = connectPrivate(destinations, maker, promptLimit, timeoutSeconds);
    if (socket)
        return socket;
    BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "3 connect failed\n");
    if (detected) {
        clearConnectionEvents(destinations);
        return nullptr;
    }
    const int64_t now = nowSeconds();
    if (now - last >= kRedetectSeconds) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "4 re-detecting proxy because it's been more than 24 hours [%ld - %ld]\n",
                    static_cast<long>(now), static_cast<long>(last));
        if (proxyDetect(destinations, timeoutSeconds, false))
            return connectPrivate(destinations, maker, promptLimit, timeoutSeconds);
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "5 proxy detect failed\n");
    }
    return nullptr;
}

bool CConnectionFactory::proxyDetect(const std::vector<std::string>& destinations, int timeoutSeconds,
                                     bool runInChild)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG1);
    recordConnectionEvent(destinations, "proxyDetect");
    const ProxyDetectionHooks h = proxyDetectionHooks();
    // The program switches the child on for every detection; a caller may
    // also ask for one call.
    if ((runInChild || proxyDetectionInChild_) && h.runInChild)
        return h.runInChild(*this, destinations, timeoutSeconds);
    ApplianceConnectionFactory maker;
    maker.pingpongTest = true;
    bool found = false;
    connectPrivate(destinations, maker, 3, timeoutSeconds, &found);
    return found;
}

std::vector<ProxyCandidate> CConnectionFactory::defaultDetectionCandidates(
    const std::vector<net::HostPortPair>& destinations)
{
    std::vector<ProxyCandidate> out;
    ProxyMemory memory(sectionDatabase.get(), secureMode);
    for (const net::HostPortPair& d : destinations) {
        std::vector<StoredProxy> manual;
        memory.store().Get(d, ProxyConfigStore::GlobalManual, manual);
        for (const StoredProxy& p : manual)
            out.emplace_back(p.proxy, d, p.credential, p.userNamed);
    }
    for (const net::HostPortPair& d : destinations)
        out.emplace_back(net::ProxySpec(net::ProxySpec::kDirect, net::HostPortPair()), d);
    return out;
}

bool CConnectionFactory::manualProxyConfiguration(ManualProxyInfo& info)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG1);
    ProxyConfigStore store(sectionDatabase.get(), secureMode);
    std::vector<StoredProxy> entries;
    store.Get(net::HostPortPair(), ProxyConfigStore::GlobalManual, entries);
    if (entries.empty())
        return false;
    const StoredProxy& first = entries.front();
    ManualProxyInfo out;
    out.kind = static_cast<ManualProxyInfo::Kind>(first.proxy.scheme);
    out.host = first.proxy.hostPort.host;
    out.port = first.proxy.hostPort.port;
    if (first.credential) {
        out.user = first.credential->getUsername();
        SecureField field = first.credential->getPassword();
        SecureField::UnprotectGuard guard(field);
        if (field.data() != nullptr && field.size() > 0)
            out.password.assign(field.data(), field.size() - 1);
    }
    info = out;
    return true;
}

// ---- the product factory ---------------------------------------------------------------

COmniraConnectionFactory::COmniraConnectionFactory(AConfigDB* database, ProxyGUI* gui, unsigned char mode)
    : CConnectionFactory(database, "Proxy", gui, mode)
{
    setAutoProxyDetection(true);
}

COmniraConnectionFactory::~COmniraConnectionFactory() = default;

std::vector<std::string> COmniraConnectionFactory::destinations()
{
    return splitEscaped(CEnvironment::GetSiteValue("HOSTS") + "/", '/');
}

std::unique_ptr<CTCPSSLClientSocket> COmniraConnectionFactory::connectApp(const std::string& applicationName,
                                                                          const ProxyConnectSettings& settings)
{
    return CConnectionFactory::connectApp(destinations(), applicationName, settings);
}

std::unique_ptr<CTCPSSLClientSocket> COmniraConnectionFactory::connectHTTP(int timeoutSeconds)
{
    return CConnectionFactory::connectHTTP(destinations(), timeoutSeconds);
}

bool COmniraConnectionFactory::proxyDetect(int timeoutSeconds, bool runInChild)
{
    return CConnectionFactory::proxyDetect(destinations(), timeoutSeconds, runInChild);
}
