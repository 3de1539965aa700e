// Connect jobs: one attempt to reach one appliance destination in one way.
// The proxy job tunnels through a connector and starts TLS; the appliance
// job then talks HTTP to the appliance on the new connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "connection/ProxyConfig.h"
#include "misc/Socket/src/tls/ThreadedConnector.h"

class AProxy;
class CTCPSocket;
class CTCPSSLClientSocket;
class ICredential;

namespace net {

// Result codes of the jobs; a connector's own error number may appear too.
enum ConnectResult : int32_t {
    kConnected = 0,
    kNoSocket = 100,
    kCancelled = 101,
    kProxyAuthRequired = 102,
    kInvalidProxy = 103,
    kTlsHandshakeFailed = 201,
    kTlsPeerNotVerified = 202,
    kAppSwitchFailed = 301,
    kPingPongFailed = 302,
    kSlowReconnect = 303,
};

// A job that leaves a connected TLS socket behind on success; the owner
// takes it by moving it out.
class SocketConnectJob : public ConnectJob {
public:
    std::unique_ptr<CTCPSSLClientSocket> socket;
    ~SocketConnectJob() override;
};

class ProxyConnectJob : public SocketConnectJob {
public:
    ProxyConnectJob(const ProxySpec& proxy, const HostPortPair& destination);
    ~ProxyConnectJob() override;

    int32_t Connect(int32_t timeoutMs, const std::atomic<bool>* cancel) override;
    // The connected (tunnelled) TCP socket, or null.
    CTCPSocket* GetNewConnection(int32_t timeoutMs, const std::atomic<bool>* cancel);

    void setCredential(std::shared_ptr<ICredential> credential);
    std::shared_ptr<ICredential> credential() const;
    // Where the proxy came from: an HTTP connector may send Basic only to a
    // proxy the user named (see ProxyCandidate::userNamed).
    void setUserNamedProxy(bool userNamed);
    bool userNamedProxy() const { return userNamed_; }

    const ProxySpec& proxy() const { return proxy_; }
    const HostPortPair& destination() const { return destination_; }
    AProxy* connector() const { return connector_.get(); }

private:
    ProxySpec proxy_;
    HostPortPair destination_;
    std::unique_ptr<AProxy> connector_;
    bool userNamed_ = false;
};

}  // namespace net

class ApplianceConnectJob : public net::SocketConnectJob {
public:
    // Waits for the appliance's answer at most this long.
    static constexpr int64_t kResponseTimeoutMs = 30000;

    explicit ApplianceConnectJob(net::ProxyConnectJob* inner);
    ~ApplianceConnectJob() override;

    int32_t Connect(int32_t timeoutMs, const std::atomic<bool>* cancel) override;

    net::ProxyConnectJob* inner() const { return inner_.get(); }

    std::string applicationName;
    bool selectApplication = false;
    bool pingpongTest = false;

private:
    int32_t switchApplication(std::unique_ptr<CTCPSSLClientSocket> tls);
    int32_t pingPong(std::unique_ptr<CTCPSSLClientSocket> tls);

    std::unique_ptr<net::ProxyConnectJob> inner_;
};
