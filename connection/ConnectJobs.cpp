#include "connection/ConnectJobs.h"

#include <random>

#include "connection/AProxy.h"
#include "connection/ProxyHTTPCONNECT.h"
#include "logging/blog.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/Socket/src/tls/CTCPStream.h"
#include "misc/Socket/src/tls/http_client.h"
#include "misc/util/CEnvironment.h"
#include "security/credentials.h"

namespace net {

SocketConnectJob::~SocketConnectJob() = default;

ProxyConnectJob::ProxyConnectJob(const ProxySpec& proxy, const HostPortPair& destination)
    : proxy_(proxy), destination_(destination)
{
    if (proxy_.scheme == ProxySpec::kSocks5) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "SOCKSv5 is not supported\n");
        return;
    }
    if (proxy_.scheme < ProxySpec::kDirect || proxy_.scheme > ProxySpec::kSocks4) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Invalid/unupported proxy scheme: %d\n", proxy_.scheme);
        return;
    }
    connector_ = createProxyConnector(proxy_.scheme);
    if (!connector_)
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "No connector for proxy scheme: %d\n", proxy_.scheme);
}

ProxyConnectJob::~ProxyConnectJob() = default;

void ProxyConnectJob::setCredential(std::shared_ptr<ICredential> credential)
{
    if (connector_)
        connector_->credential = std::move(credential);
}

std::shared_ptr<ICredential> ProxyConnectJob::credential() const
{
    return connector_ ? connector_->credential : nullptr;
}

void ProxyConnectJob::setUserNamedProxy(bool userNamed)
{
    userNamed_ = userNamed;
    if (auto* http = dynamic_cast<CProxyHTTPCONNECT*>(connector_.get()))
        http->basicAllowed = userNamed;
}

CTCPSocket* ProxyConnectJob::GetNewConnection(int32_t timeoutMs, const std::atomic<bool>* cancel)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG2);
    if (!connector_)
        return nullptr;
    static const std::atomic<bool> kNever{false};
    return connector_->connect(destination_.host, destination_.port, proxy_.hostPort.host, proxy_.hostPort.port,
                               timeoutMs, cancel != nullptr ? cancel : &kNever);
}

int32_t ProxyConnectJob::Connect(int32_t timeoutMs, const std::atomic<bool>* cancel)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG2);
    if (!connector_ || proxy_.scheme == ProxySpec::kInvalid)
        return kInvalidProxy;
    if (blogEnabled(BC_SOCK_PROXY, BL_DBG1))
        blogPrintf(BC_SOCK_PROXY, BL_DBG1, "Connecting to %s via %s\n", destination_.toString().c_str(),
                   proxy_.toURI().c_str());
    std::unique_ptr<CTCPSocket> tcp;
    try {
        tcp.reset(GetNewConnection(timeoutMs, cancel));
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Exception while connecting: %s\n", e.what());
    }
    socket.reset();
    const bool cancelled = cancel != nullptr && cancel->load();
    if (cancelled)
        tcp.reset();
    if (!tcp) {
        if (connector_->authRequired)
            return kProxyAuthRequired;
        if (cancelled)
            return kCancelled;
        if (connector_->lastError() != 0)
            return connector_->lastError();
        return kNoSocket;
    }
    // Verification stays on: the handshake fails unless the chain leads to
    // the site's trust and the certificate names the destination.
    std::unique_ptr<CTCPSSLClientSocket> tls(new CTCPSSLClientSocket(true, true));
    try {
        tls->adoptConnection(*tcp);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Error while performing SSL handshake: %s\n", e.what());
        return tls->getVerifyResultClass() > 0 ? kTlsPeerNotVerified : kTlsHandshakeFailed;
    }
    socket = std::move(tls);
    return kConnected;
}

}  // namespace net

// ---- appliance job ------------------------------------------------------------

namespace {

std::string requestId()
{
    thread_local std::mt19937 generator{std::random_device{}()};
    return std::to_string(std::uniform_int_distribution<int>(0, 999999)(generator));
}

bool slowDown(int status)
{
    return status == 429 || status > 499;
}

}  // namespace

ApplianceConnectJob::ApplianceConnectJob(net::ProxyConnectJob* inner) : inner_(inner) {}

ApplianceConnectJob::~ApplianceConnectJob() = default;

int32_t ApplianceConnectJob::Connect(int32_t timeoutMs, const std::atomic<bool>* cancel)
{
    BLOG_TRACE(BC_SOCK_PROXY, BL_DBG2);
    socket.reset();
    const int32_t code = inner_->Connect(timeoutMs, cancel);
    if (code != net::kConnected)
        return code;
    std::unique_ptr<CTCPSSLClientSocket> tls = std::move(inner_->socket);
    if (!tls)
        return net::kCancelled;
    if (!tls->isVerified())
        return net::kTlsPeerNotVerified;
    if (selectApplication)
        return switchApplication(std::move(tls));
    if (pingpongTest)
        return pingPong(std::move(tls));
    socket = std::move(tls);
    return net::kConnected;
}

int32_t ApplianceConnectJob::switchApplication(std::unique_ptr<CTCPSSLClientSocket> tls)
{
    try {
        CHTTPRequest request(inner_->destination().host, CHTTPRequest::GET_1_1, "/ns");
        request.setHeader("X-Ns-Company", CEnvironment::GetSiteValue("COMPANY"));
        request.setHeader("Connection", "upgrade");
        request.setHeader("Upgrade", applicationName);
        CTCPStream stream(tls.get());
        CHTTPResponse response = request.beginResponse(stream);
        if (!response.waitForHeaders(kResponseTimeoutMs)) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Handshake error: HTTP timeout\n");
            return net::kAppSwitchFailed;
        }
        const int status = response.getStatusCode();
        if (slowDown(status)) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Handshake error: Received HTTP status [%d]. Slowing reconnects\n",
                        status);
            return net::kSlowReconnect;
        }
        if (status != 101) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Handshake error: Received HTTP status [%d]\n", status);
            return net::kAppSwitchFailed;
        }
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Error while selecting application: %s\n", e.what());
        return net::kAppSwitchFailed;
    }
    socket = std::move(tls);
    return net::kConnected;
}

// The probe keeps no connection. A failure of any kind, exceptions included,
// is a failed probe: this runs on a connector's worker thread.
int32_t ApplianceConnectJob::pingPong(std::unique_ptr<CTCPSSLClientSocket> tls)
{
    BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "pingpong test\n");
    try {
        const std::string sent = requestId();
        CHTTPRequest request(inner_->destination().host, CHTTPRequest::HEAD_1_1, "/np");
        request.setHeader("X-Ns-Company", CEnvironment::GetSiteValue("COMPANY"));
        request.setHeader("Connection", "close");
        request.setHeader("X-Request-Id", sent);
        CTCPStream stream(tls.get());
        CHTTPResponse response = request.beginResponse(stream);
        if (!response.waitForHeaders(kResponseTimeoutMs)) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "pingpong error: HTTP timeout\n");
            return net::kPingPongFailed;
        }
        const int status = response.getStatusCode();
        if (slowDown(status)) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Handshake error: Received HTTP status [%d]. Slowing reconnects\n",
                        status);
            return net::kSlowReconnect;
        }
        if (status < 300) {
            const std::string received = response.getHeader("X-Request-Id");
            if (received != sent) {
                BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "pingpong error: Received invalid HTTP response [%s != %s]\n",
                            received.c_str(), sent.c_str());
                return net::kPingPongFailed;
            }
            return net::kConnected;
        }
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "pingpong error: Received HTTP status [%d]\n", status);
        return net::kPingPongFailed;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "pingpong error: %s\n", e.what());
        return net::kPingPongFailed;
    }
}
