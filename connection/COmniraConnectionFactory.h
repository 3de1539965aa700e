// The connection factory: the one way the program opens its connections to
// the appliance. A call names the destinations and a time limit and gets a
// connected, verified TLS socket (owned by the caller) or none.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/ManualProxyInfo.h"
#include "connection/ProxyCandidate.h"
#include "misc/util/sigslot.h"

class AConfigDB;
class ApplianceConnectJob;
class CCmdLineArgs;
class CTCPSSLClientSocket;
class ICredential;
class ProxyResultsHelper;
namespace net {
class ThreadedConnector;
}

// The credential prompt; the owner of the factory may supply one.
class ProxyGUI {
public:
    virtual ~ProxyGUI() = default;
    // true when the user gave a credential; false when cancelled or timed out.
    virtual bool promptForCredentials(std::shared_ptr<ICredential>& credential, int timeoutSeconds) = 0;
};

struct ProxyConnectSettings {
    // Limit of the whole call in seconds; -1: none.
    int32_t timeout = 120;
};

class CConnectionFactory;

// What proxy detection adds to the factory. Detection lives in its own
// files and installs these once; unset members keep the built-in default.
struct ProxyDetectionHooks {
    // Candidates of a detection run with its PAC URLs and auto-detect flag.
    // Default: the global manual proxy, then direct, per destination.
    std::function<std::vector<ProxyCandidate>(CConnectionFactory&, const std::vector<net::HostPortPair>&,
                                              std::vector<std::string>& pacUrls, bool& autoDetect)>
        candidates;
    // Completion callback of a detection run; default: nothing more to try.
    std::function<void(ProxyResultsHelper&, net::ThreadedConnector*, const std::vector<net::HostPortPair>&)> stage;
    // Detection in a child process; default: detection in this process.
    std::function<bool(CConnectionFactory&, const std::vector<std::string>&, int timeoutSeconds)> runInChild;
    // The detection child's command line; default: nothing to do.
    std::function<void(const CCmdLineArgs&, ProxyGUI*)> mainHook;
};
void setProxyDetectionHooks(ProxyDetectionHooks hooks);
ProxyDetectionHooks proxyDetectionHooks();

class CConnectionFactory {
public:
    // Per-job limits of a candidate run.
    static constexpr int32_t kConnectJobLimitMs = 35000;
    static constexpr int32_t kDetectJobLimitMs = 60000;
    static constexpr int32_t kDetectParallelJobs = 10;
    static constexpr size_t kJobsPerBatch = 30;
    static constexpr int64_t kRedetectSeconds = 86400;

    // Makes the jobs of one call.
    struct ApplianceConnectionFactory {
        bool pingpongTest = false;
        bool selectApplication = false;
        std::string applicationName;
        ApplianceConnectJob* makeJob(const ProxyCandidate& candidate) const;
    };

    CConnectionFactory(AConfigDB* database, const std::string& sectionName, ProxyGUI* gui, unsigned char secureMode);
    virtual ~CConnectionFactory();
    CConnectionFactory(const CConnectionFactory&) = delete;
    CConnectionFactory& operator=(const CConnectionFactory&) = delete;

    std::unique_ptr<CTCPSSLClientSocket> connectApp(const std::vector<std::string>& destinations,
                                                    const std::string& applicationName,
                                                    const ProxyConnectSettings& settings);
    std::unique_ptr<CTCPSSLClientSocket> connectTcpSocket(const std::string& host, uint16_t port,
                                                          const std::string& applicationName,
                                                          const ProxyConnectSettings& settings);
    std::unique_ptr<CTCPSSLClientSocket> connectHTTP(const std::vector<std::string>& destinations, int timeoutSeconds);
    std::unique_ptr<CTCPSSLClientSocket> connectTcpSocket(const std::string& host, uint16_t port, int timeoutSeconds);
    // true when detection counts as done.
    bool proxyDetect(const std::vector<std::string>& destinations, int timeoutSeconds, bool runInChild);
    // The stored global manual proxy with its user name and password.
    bool manualProxyConfiguration(ManualProxyInfo& info);
    // Hands the command line to proxy detection's hook.
    void handleCmdLineArgs(const CCmdLineArgs& args);
    void setAutoProxyDetection(bool on) { autoProxyDetection = on; }

    // Every proxyDetect runs detection in a child process of the program
    // (the detection hooks' runInChild) instead of in this one.
    void setProxyDetectionInChild(bool on) { proxyDetectionInChild_ = on; }
    bool proxyDetectionInChild() const { return proxyDetectionInChild_; }

    // The candidate run. In detection mode (the job maker's pingpongTest)
    // no socket is returned; *found tells whether a candidate worked.
    std::unique_ptr<CTCPSSLClientSocket> connectPrivate(const std::vector<std::string>& destinations,
                                                        const ApplianceConnectionFactory& maker, int promptLimit,
                                                        int timeoutSeconds, bool* found = nullptr);

    static std::vector<net::HostPortPair> parseDestinations(const std::vector<std::string>& destinations);
    static std::string connectionEventsSection(const std::vector<std::string>& destinations);
    int64_t readConnectionEvent(const std::vector<std::string>& destinations, const std::string& key);
    void recordConnectionEvent(const std::vector<std::string>& destinations, const std::string& key);
    void clearConnectionEvents(const std::vector<std::string>& destinations);

    AConfigDB* database() const { return sectionDatabase.get(); }
    ProxyGUI* proxyGui() const { return ProxyGUI_; }
    unsigned char mode() const { return secureMode; }

    sigslot::signal<> beforeCredentialsPrompt;
    std::atomic<bool> uiEnabled;
    std::atomic<bool> autoProxyDetection{true};
    std::atomic<bool> connectionSucceeded{false};
    std::atomic<bool> slowReconnect{false};

protected:
    std::unique_ptr<CTCPSSLClientSocket> connectPrivateAllowAutoProxy(const std::vector<std::string>& destinations,
                                                                      const ApplianceConnectionFactory& maker,
                                                                      int promptLimit, int timeoutSeconds);
    std::vector<ProxyCandidate> defaultDetectionCandidates(const std::vector<net::HostPortPair>& destinations);

    std::string sectionName;
    std::unique_ptr<AConfigDB> sectionDatabase;
    ProxyGUI* ProxyGUI_;
    unsigned char secureMode;
    bool proxyDetectionInChild_ = false;
};

class COmniraConnectionFactory : public CConnectionFactory {
public:
    COmniraConnectionFactory(AConfigDB* database, ProxyGUI* gui, unsigned char secureMode);
    ~COmniraConnectionFactory() override;

    // The destinations: the site value "HOSTS", split at "/".
    static std::vector<std::string> destinations();

    using CConnectionFactory::connectApp;
    using CConnectionFactory::connectHTTP;
    using CConnectionFactory::proxyDetect;
    std::unique_ptr<CTCPSSLClientSocket> connectApp(const std::string& applicationName,
                                                    const ProxyConnectSettings& settings);
    std::unique_ptr<CTCPSSLClientSocket> connectHTTP(int timeoutSeconds);
    bool proxyDetect(int timeoutSeconds, bool runInChild);
};
