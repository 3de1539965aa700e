// Proxy detection: the candidates of a detection run (the global manual
// proxies, what the configuration sources name, direct), the stage that
// hands the PAC and WPAD locations to the PAC thread, and detection in a
// child process whose findings are merged into the proxy store. The
// factory reaches all of it through ProxyDetectionHooks.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "connection/COmniraConnectionFactory.h"
#include "connection/ProxyCandidate.h"
#include "connection/ProxyConfig.h"
#include "misc/util/AThread.h"

class CCmdLineArgs;

namespace proxydetect {

// The switch that makes the program a detection child.
inline constexpr const char* kChildSwitch = "--cxn-factory-proxy-detect";

// Appends the sources' candidates for every destination, then direct, to
// candidates (none twice); collects PAC URLs (each once) and the
// auto-detect flag. Bypass lists are matched against destination hosts.
void getProxyConfig(const std::vector<net::HostPortPair>& destinations, const net::ProxyConfigServiceList& sources,
                    std::vector<ProxyCandidate>& candidates, std::vector<std::string>& pacUrls, bool& autoDetect);

// A bypass list (";" separated wildcard patterns) names the host.
bool bypasses(const std::string& bypassList, const std::string& host);

// PAC evaluation; none exists on this platform.
class ProxyResolver {
public:
    virtual ~ProxyResolver() = default;
    virtual void setScriptUrl(const std::string& url) = 0;
    virtual bool resolve(const std::string& scheme, const net::HostPortPair& destination, std::string& error,
                         std::vector<net::ProxySpec>& proxies) = 0;
};
std::unique_ptr<ProxyResolver> createProxyResolver();

// The WPAD standard location.
inline constexpr const char* kWpadUrl = "http://wpad/wpad.dat";

// The PAC locations of a run: the sources' PAC URLs, or WPAD when a source
// asked for automatic detection and named none.
std::vector<std::string> pacLocations(const std::vector<std::string>& pacUrls, bool autoDetect);

class ProxyDetectThread : public AThread {
public:
    ProxyDetectThread(const std::vector<net::HostPortPair>& destinations, const std::set<ProxyCandidate>& tried,
                      const std::vector<std::string>& pacUrls, bool autoDetect);
    ~ProxyDetectThread() override;
    void main() override;

    std::vector<net::HostPortPair> destinations;
    std::set<ProxyCandidate> tried;
    std::vector<std::string> pacUrls;
    bool autoDetect;
    std::vector<ProxyCandidate> results;
    // What the thread handed to the resolver (or would have).
    std::vector<std::string> locations;
    std::mutex lock;
    bool running = false;
};

// The hooks' work, callable on their own.
std::vector<ProxyCandidate> detectionCandidates(CConnectionFactory& factory,
                                                const std::vector<net::HostPortPair>& destinations,
                                                std::vector<std::string>& pacUrls, bool& autoDetect);
void autoProxyStage(ProxyResultsHelper& results, net::ThreadedConnector* connector,
                    const std::vector<net::HostPortPair>& destinations);
bool runInChild(CConnectionFactory& factory, const std::vector<std::string>& destinations, int timeoutSeconds);
// Returns when the switch is absent; otherwise runs the child and ends the
// process.
void mainHook(const CCmdLineArgs& args, ProxyGUI* gui);
// The child side without ending the process: the exit status it would end
// with, -1 when the switch is absent.
int runChild(const CCmdLineArgs& args, ProxyGUI* gui);

// The program started as detection child; empty: this program's own file.
void setChildProgram(const std::string& path);

// Installs the sources (environment, mDNS, Firefox) and the hooks.
void installProxyDetection();

}  // namespace proxydetect
