#include "connection/AProxy.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include <netinet/in.h>
#include <poll.h>

#include "connection/ProxyHTTPCONNECT.h"
#include "connection/ProxyConfig.h"
#include "logging/blog.h"
#include "misc/Socket/src/AddressList.h"
#include "misc/Socket/src/Socket.h"

CTCPSocket* CProxyDirect::connect(const std::string& targetHost, uint16_t targetPort, const std::string&, uint16_t,
                                  int32_t timeoutMs, const std::atomic<bool>* cancel)
{
    std::unique_ptr<CTCPSocket> socket(new CTCPSocket(true));
    bool ok = false;
    errno = 0;
    try {
        ok = socket->connect(targetHost, targetPort, socketTimeout(timeoutMs), cancel);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "DIRECT: exception connecting to proxy '%s'\n", e.what());
    }
    if (!ok) {
        lastErrorCode = errno;
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "DIRECT: error connecting %d\n", lastErrorCode);
        return nullptr;
    }
    BLOG_PRINTF(BC_SOCK_PROXY, BL_INFO, "DIRECT: Connected to [%s:%d]\n", targetHost.c_str(), targetPort);
    return socket.release();
}

std::string CProxySOCKS::buildRequest(const std::string& targetHost, uint16_t targetPort, const uint8_t* ipv4)
{
    if (ipv4 == nullptr && (targetHost.size() > kMaxHostName || targetHost.find('\0') != std::string::npos))
        return std::string();
    std::string request(9, '\0');
    request[0] = 4;
    request[1] = 1;
    request[2] = static_cast<char>(targetPort >> 8);
    request[3] = static_cast<char>(targetPort & 0xff);
    if (ipv4 != nullptr) {
        std::memcpy(&request[4], ipv4, 4);
        return request;
    }
    request[7] = 1;
    request += targetHost;
    request.push_back('\0');
    return request;
}

namespace {

// The proxy's reply is awaited like the body of a 407: within the job's
// time-out (30 s when it has none) and never past the cancel flag, so a proxy
// that accepts and stays silent cannot hold the candidate run or its thread.
int readReply(CTCPSocket& socket, uint8_t* buffer, int size, int32_t timeoutMs, const std::atomic<bool>* cancel,
              int32_t& error)
{
    const auto limit = std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 30000);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int got = 0;
    error = 0;
    while (got < size) {
        if (cancel != nullptr && cancel->load()) {
            error = ECANCELED;
            return got;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = ETIMEDOUT;
            return got;
        }
        pollfd p{socket.getHandle(), POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 250)));
        if (rc < 0 && errno != EINTR) {
            error = errno;
            return got;
        }
        if (rc <= 0)
            continue;
        const int n = socket.read(CTCPSocket::WaitSome, buffer + got, size - got, error);
        if (n <= 0)
            return got;
        got += n;
    }
    return got;
}

}  // namespace

int CProxySOCKS::judgeReply(const uint8_t reply[8], int* code)
{
    *code = static_cast<int8_t>(reply[1]);
    if (reply[0] != 0) {
        *code = static_cast<int8_t>(reply[0]);
        return 1;
    }
    return reply[1] == 90 ? 0 : 2;
}

CTCPSocket* CProxySOCKS::connect(const std::string& targetHost, uint16_t targetPort, const std::string& proxyHost,
                                 uint16_t proxyPort, int32_t timeoutMs, const std::atomic<bool>* cancel)
{
    std::unique_ptr<CTCPSocket> socket(new CTCPSocket(true));
    bool ok = false;
    errno = 0;
    try {
        ok = socket->connect(proxyHost, proxyPort, socketTimeout(timeoutMs), cancel);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "SOCKS: exception connecting to proxy '%s'\n", e.what());
    }
    if (!ok) {
        lastErrorCode = errno;
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "SOCKS: error connecting to proxy %d\n", lastErrorCode);
        return nullptr;
    }

    uint8_t address[4];
    bool haveIPv4 = false;
    net::AddressList list;
    if (net::lookupHost(targetHost, 1, 0, list)) {
        const addrinfo* first = list.head();
        if (first == nullptr) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "No addresses found; falling back to v4a.");
        } else if (first->ai_family != AF_INET || first->ai_addr == nullptr) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Non IPv4 address found first; falling back to v4a.");
        } else {
            std::memcpy(address, &reinterpret_cast<const sockaddr_in*>(first->ai_addr)->sin_addr, 4);
            haveIPv4 = true;
        }
    }
    const std::string request = buildRequest(targetHost, targetPort, haveIPv4 ? address : nullptr);
    if (request.empty()) {
        // Never sent cut short: the name does not fit a request.
        lastErrorCode = 0;
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "SOCKS: host name too long for a request (%zu characters)\n",
                    targetHost.size());
        return nullptr;
    }
    const int length = static_cast<int>(request.size());
    const int written = socket->write(CTCPSocket::WaitAll, request.data(), length, lastErrorCode);
    if (written != length) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "SOCKS: error writing request %d\n", lastErrorCode);
        return nullptr;
    }
    uint8_t reply[8];
    const int got = readReply(*socket, reply, 8, timeoutMs, cancel, lastErrorCode);
    if (got != 8) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "SOCKS: error reading response %d\n", lastErrorCode);
        return nullptr;
    }
    int code = 0;
    switch (judgeReply(reply, &code)) {
    case 1:
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "SOCKS: Unknown version %d\n", code);
        return nullptr;
    case 2:
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "SOCKS: rejected %d\n", code);
        return nullptr;
    default:
        break;
    }
    BLOG_PRINTF(BC_SOCK_PROXY, BL_INFO, "SOCKS: Proxy negotiation successful\n");
    socket->setRemoteOverride(targetHost);
    socket->overridePort = targetPort;
    return socket.release();
}

namespace net {
namespace {

std::mutex& makerLock()
{
    static std::mutex m;
    return m;
}

std::map<int, ProxyConnectorMaker>& makers()
{
    static std::map<int, ProxyConnectorMaker> m;
    return m;
}

}  // namespace

void setProxyConnectorMaker(int scheme, ProxyConnectorMaker maker)
{
    std::lock_guard<std::mutex> lock(makerLock());
    if (maker)
        makers()[scheme] = std::move(maker);
    else
        makers().erase(scheme);
}

std::unique_ptr<AProxy> createProxyConnector(int scheme)
{
    if (scheme == ProxySpec::kDirect)
        return std::make_unique<CProxyDirect>();
    if (scheme == ProxySpec::kSocks4)
        return std::make_unique<CProxySOCKS>();
    ProxyConnectorMaker maker;
    {
        std::lock_guard<std::mutex> lock(makerLock());
        auto it = makers().find(scheme);
        if (it != makers().end())
            maker = it->second;
    }
    if (maker)
        return maker();
    if (scheme == ProxySpec::kHttp)
        return std::make_unique<CProxyHTTPCONNECT>();
    return nullptr;
}

}  // namespace net
