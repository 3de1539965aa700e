// Proxy connectors: each turns one way of reaching a destination into a
// plain TCP socket whose byte stream reaches the destination. TLS is the
// connect job's business, not theirs.
//
// A connector for a further proxy kind derives from AProxy, overrides
// connect, and is made by createProxyConnector for its scheme (built in:
// direct, SOCKS4/4a and HTTP CONNECT, CProxyHTTPCONNECT in
// ProxyHTTPCONNECT.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CTCPSocket;
class ICredential;

class AProxy {
public:
    AProxy() = default;
    AProxy(const AProxy&) = delete;
    AProxy& operator=(const AProxy&) = delete;
    virtual ~AProxy() = default;

    // A connected (and for a proxy, tunnelled) socket owned by the caller,
    // or null with lastError() telling why (0 when no system error was
    // involved). timeoutMs -1: no limit. cancel is never null.
    virtual CTCPSocket* connect(const std::string& targetHost, uint16_t targetPort, const std::string& proxyHost,
                                uint16_t proxyPort, int32_t timeoutMs, const std::atomic<bool>* cancel) = 0;

    int32_t lastError() const { return lastErrorCode; }

    // errno style; also the error out-parameter of the socket calls.
    int32_t lastErrorCode = 0;
    // Set by a connector whose proxy wants credentials it cannot give.
    bool authRequired = false;
    // Set by a connector whose proxy answered but could not reach the target
    // (an HTTP proxy's 5xx to CONNECT): a failure that is not the proxy's.
    bool targetUnreachable = false;
    // Set by the connect job before connect; direct and SOCKS ignore it.
    std::shared_ptr<ICredential> credential;

protected:
    // The socket layer's limit: 0 blocks without limit.
    static uint32_t socketTimeout(int32_t timeoutMs) { return timeoutMs < 0 ? 0u : static_cast<uint32_t>(timeoutMs); }
};

// Connects straight to the target; the proxy host and port are not used.
class CProxyDirect : public AProxy {
public:
    CTCPSocket* connect(const std::string& targetHost, uint16_t targetPort, const std::string& proxyHost,
                        uint16_t proxyPort, int32_t timeoutMs, const std::atomic<bool>* cancel) override;
};

// SOCKS4, or SOCKS4a when the target does not resolve to IPv4 here. Never
// sends a user id or any credential.
class CProxySOCKS : public AProxy {
public:
    static constexpr size_t kRequestBufferSize = 496;
    // Longest SOCKS4a host name that fits the request buffer.
    static constexpr size_t kMaxHostName = kRequestBufferSize - 10;

    CTCPSocket* connect(const std::string& targetHost, uint16_t targetPort, const std::string& proxyHost,
                        uint16_t proxyPort, int32_t timeoutMs, const std::atomic<bool>* cancel) override;

    // The request bytes for a target: SOCKS4 when ipv4 (network order) is
    // given, SOCKS4a with the name otherwise. Empty when the name is too long.
    static std::string buildRequest(const std::string& targetHost, uint16_t targetPort, const uint8_t* ipv4);
    // 0: granted; 1: wrong version byte; 2: rejected (code in *code).
    static int judgeReply(const uint8_t reply[8], int* code);
};

namespace net {

typedef std::function<std::unique_ptr<AProxy>()> ProxyConnectorMaker;

// Installs the connector maker of one scheme (ProxySpec numbers); null
// removes it. Direct and SOCKS4 are built in and cannot be replaced; an
// installed HTTP maker stands in for CProxyHTTPCONNECT until removed.
void setProxyConnectorMaker(int scheme, ProxyConnectorMaker maker);
// The connector of a scheme, or null when the scheme has none.
std::unique_ptr<AProxy> createProxyConnector(int scheme);

}  // namespace net
