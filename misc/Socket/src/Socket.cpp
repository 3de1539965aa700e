#include "misc/Socket/src/Socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "logging/blog.h"
#include "misc/Socket/src/MassSocketWaiter.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"

// ---- ASocket -----------------------------------------------------------------

ASocket::ASocket(bool owns) : ownsHandle(owns), creationTime(clocks::monotonicSec().value())
{
}

ASocket::~ASocket()
{
    if (!ownsHandle)
        return;
    try {
        ASocket::close();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "%s -- exception -- %s\n", "~ASocket", e.what());
    }
}

void ASocket::fail(const char* operation, const std::string& detail) const
{
    throw std::runtime_error(std::string(operation) + label + " -- " + detail);
}

int ASocket::getHandle(bool throwIfInvalid) const
{
    const int h = handle.load();
    if (throwIfInvalid && h == -1)
        fail("getHandle", "socket handle is not valid");
    return h;
}

void ASocket::close()
{
    std::lock_guard<std::recursive_mutex> lock(stateLock);
    const int h = handle.exchange(-1);
    if (h >= 0)
        ::close(h);
    shutdownState.store(2);
}

void ASocket::invalidate()
{
    std::lock_guard<std::recursive_mutex> lock(stateLock);
    handle.store(-1);
}

void ASocket::shutdown(int how)
{
    std::lock_guard<std::recursive_mutex> lock(stateLock);
    const int h = handle.load();
    if (h == -1)
        return;
    if (::shutdown(h, how) != 0)
        return;
    if (how == SHUT_WR || how == SHUT_RDWR) {
        // Drain without touching the descriptor's blocking mode: the owner
        // thread may be blocked in a read on it right now.
        char buffer[32];
        while (::recv(h, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
    }
    shutdownState.store(how);
}

bool ASocket::hasPendingData()
{
    return false;
}

void ASocket::blockSocket(bool block)
{
    blocking.store(block);
    const int h = handle.load();
    if (h < 0)
        return;
    const int flags = fcntl(h, F_GETFL, 0);
    if (flags < 0)
        return;
    const int wanted = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (wanted != flags)
        fcntl(h, F_SETFL, wanted);
}

// ---- ATCPSocket ----------------------------------------------------------------

ATCPSocket::ATCPSocket(bool owns) : ASocket(owns)
{
}

void ATCPSocket::createSocketHandle(int family)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, family == AF_UNIX ? 0 : IPPROTO_TCP);
    if (fd < 0)
        fail("createSocketHandle", std::string("error creating socket handle -- ") + std::strerror(errno));
    std::lock_guard<std::recursive_mutex> lock(stateLock);
    handle.store(fd);
    blocking.store(true);
    shutdownState.store(-1);
}

// ---- CTCPSocket ------------------------------------------------------------------

CTCPSocket::CTCPSocket(bool owns) : ATCPSocket(owns)
{
    CTCPSocket::close();
}

CTCPSocket::~CTCPSocket()
{
    if (!ownsHandle)
        return;
    try {
        CTCPSocket::close();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK, BL_NOTICE, "%s~CTCPSocket -- ignoring exception -- %s\n", label.c_str(), e.what());
    }
}

void CTCPSocket::close()
{
    std::lock_guard<std::recursive_mutex> lock(stateLock);
    if (connected)
        logSocketEvent("close");
    connectHost.clear();
    overrideHost.clear();
    localAddress.clear();
    peerAddress.clear();
    overrideAddress.clear();
    connected = false;
    connectPort = 0;
    peerPort = 0;
    overridePort = 0;
    currentAddress = nullptr;
    ASocket::close();
}

void CTCPSocket::shutdown(int how)
{
    std::lock_guard<std::recursive_mutex> lock(stateLock);
    if (handle.load() != -1)
        logSocketEvent("shutdown(" + std::to_string(how) + ")");
    ASocket::shutdown(how);
}

void CTCPSocket::logSocketEvent(const std::string& event)
{
    logSocketEvent(event, false);
}

void CTCPSocket::logSocketEvent(const std::string& event, bool isError)
{
    const int level = isError ? BL_ERROR : BL_DBG1;
    if (!blogEnabled(BC_SOCK, level))
        return;
    blogpp_ostream line(BC_SOCK, level);
    line << label << "SOCKET EVENT -- " << static_cast<const void*>(this) << " -- " << getHandle(false) << " -- "
         << getRemoteHostname();
    if (getRemotePort() != 0)
        line << ":" << getRemotePort();
    line << " -- " << event;
}

int CTCPSocket::write(WaitTypes wait, const void* data, int length, int& error)
{
    if (length < 0)
        fail("write", "length is negative: " + std::to_string(length));
    if (!connected)
        fail("write", "not connected");
    if (data == nullptr)
        return 0;
    error = 0;
    if (length == 0)
        return 0;
    const bool block = wait != WaitNone;
    if (blocking.load() != block)
        blockSocket(block);

    const int h = handle.load();
    const auto* p = static_cast<const char*>(data);
    int sent = 0;
    for (;;) {
        const ssize_t n = ::send(h, p + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n > 0) {
            bytesSent += static_cast<uint64_t>(n);
            sent += static_cast<int>(n);
        } else if (n < 0) {
            if (errno == EINTR)
                continue;
            error = errno;
            if (error == EPIPE)
                return -1;
            if (error == EAGAIN || error == EWOULDBLOCK)
                error = 0;
            return sent;
        }
        if (wait != WaitAll || sent >= length)
            return sent;
    }
}

int CTCPSocket::read(WaitTypes wait, void* buffer, int length, int& error)
{
    if (length < 0)
        fail("read", "length is negative: " + std::to_string(length));
    if (!connected)
        fail("read", "not connected");
    if (buffer == nullptr)
        return 0;
    error = 0;
    if (length == 0)
        return 0;
    const bool block = wait != WaitNone;
    if (blocking.load() != block)
        blockSocket(block);

    ssize_t n;
    do {
        n = ::recv(handle.load(), buffer, static_cast<size_t>(length), wait == WaitAll ? MSG_WAITALL : 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        bytesReceived += static_cast<uint64_t>(n);
        error = 0;
        return static_cast<int>(n);
    }
    if (n == 0) {
        error = 0;
        return -1;
    }
    error = (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : errno;
    return 0;
}

int CTCPSocket::readLine(char* buffer, int bufferSize, int& error, const std::atomic<bool>* cancel)
{
    if (!connected)
        fail("readLine", "not connected");
    error = 0;
    const int max = bufferSize - 1;
    if (max <= 0 || buffer == nullptr) {
        error = -1;
        if (buffer != nullptr && bufferSize >= 1)
            buffer[0] = '\0';
        return 0;
    }

    std::unique_ptr<CMassSocketWaiter> waiter;
    if (cancel != nullptr) {
        waiter = std::make_unique<CMassSocketWaiter>();
        waiter->waitForRead(this);
    }

    int count = 0;
    auto endLine = [&]() {
        if (count > 0 && buffer[count - 1] == '\r')
            buffer[--count] = '\0';
        else
            buffer[count] = '\0';
    };

    for (;;) {
        if (cancel != nullptr) {
            for (;;) {
                if (cancel->load()) {
                    endLine();
                    return -1;
                }
                CMassSocketWaiter::ReadySockets ready;
                if (waiter->wait(ready, 250) && ready.next()) {
                    if (cancel->load()) {
                        endLine();
                        return -1;
                    }
                    break;
                }
            }
        }
        char c = 0;
        const int rc = read(WaitAll, &c, 1, error);
        if (rc == 1) {
            if (c == '\n') {
                endLine();
                return count;
            }
            buffer[count++] = c;
            if (count == max) {
                error = -1;
                buffer[max] = '\0';
                if (c == '\r') {
                    buffer[max - 1] = '\0';
                    return max - 1;
                }
                return max;
            }
        } else if (rc < 0) {
            endLine();
            return -1;
        } else if (rc == 0) {
            endLine();
            return count;
        } else {
            fail("readLine", "unhandled return value from SSL_read (>1)");
        }
    }
}

void CTCPSocket::setSocketOption(int option, bool value)
{
    const int v = value ? 1 : 0;
    switch (option) {
    case 1:
        if (!connected)
            fail("setSocketOption", "socket must be connected to set this option");
        setsockopt(handle.load(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
        break;
    case 2:
        if (connected)
            fail("setSocketOption", "socket must not be connected to set this option");
        option2 = value;
        break;
    case 3:
        if (!connected)
            fail("setSocketOption", "socket must be connected to set this option");
        setsockopt(handle.load(), SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v);
        break;
    default:
        break;
    }
}

void CTCPSocket::donateConnectedSocketHandle(int h, const std::string& host, uint16_t port,
                                             const std::string& remoteHost, uint16_t remotePort)
{
    _donateConnectedSocketHandle(h, remoteHost, remotePort);
    connectHost = host;
    connectPort = port;
    logSocketEvent("handle donated");
}

void CTCPSocket::_donateConnectedSocketHandle(int h, const std::string& remoteHost, uint16_t remotePort)
{
    // A donated descriptor is always taken over: on failure it is closed here,
    // so callers never leak it and never close it twice.
    auto discard = [&]() {
        std::lock_guard<std::recursive_mutex> lock(stateLock);
        if (handle.load() == h)
            handle.store(-1);
        if (h >= 0)
            ::close(h);
    };
    if (connected) {
        if (h != handle.load() && h >= 0)
            ::close(h);
        fail("_donateConnectedSocketHandle", "socket already connected or connect pending");
    }

    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    if (getsockname(h, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        const std::string text = std::strerror(errno);
        discard();
        fail("_donateConnectedSocketHandle", "error calling getsockname -- " + text);
    }
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (getpeername(h, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
        const std::string text = std::strerror(errno);
        discard();
        fail("_donateConnectedSocketHandle", "error calling getpeername -- " + text);
    }
    localAddress = socketAddressToString(reinterpret_cast<sockaddr*>(&local), localLength);
    peerAddress = socketAddressToString(reinterpret_cast<sockaddr*>(&peer), peerLength);
    peerPort = static_cast<uint16_t>(socketAddressPort(reinterpret_cast<sockaddr*>(&peer), peerLength));
    if (!remoteHost.empty()) {
        setRemoteOverride(remoteHost);
        overridePort = remotePort;
    }
    const int flags = fcntl(h, F_GETFL, 0);
    std::lock_guard<std::recursive_mutex> lock(stateLock);
    handle.store(h);
    blocking.store(flags < 0 || (flags & O_NONBLOCK) == 0);
    connected = true;
    shutdownState.store(-1);
}

void CTCPSocket::adoptConnection(CTCPSocket& other)
{
    const std::string host = other.getConnectHostname();
    const uint16_t port = other.getConnectPort();
    const std::string remoteHost = other.getRemoteHostname();
    const uint16_t remotePort = other.getRemotePort();
    int h;
    int state;
    {
        std::lock_guard<std::recursive_mutex> lock(other.stateLock);
        h = other.handle.exchange(-1);
        state = other.shutdownState.exchange(2);
    }
    label = " (" + other.label + ")";
    donateConnectedSocketHandle(h, host, port, remoteHost, remotePort);
    shutdownState.store(state);
}

void CTCPSocket::setRemoteOverride(const std::string& host)
{
    if (!host.empty()) {
        overrideHost = host;
        return;
    }
    overrideHost.clear();
    overrideAddress.clear();
    overridePort = 0;
}

std::string CTCPSocket::getLocalAddress() const
{
    return connected ? localAddress : std::string();
}

std::string CTCPSocket::getPeerAddress() const
{
    return connected ? peerAddress : std::string();
}

uint16_t CTCPSocket::getPeerPort() const
{
    return connected ? peerPort : 0;
}

std::string CTCPSocket::getConnectHostname() const
{
    return connected ? connectHost : std::string();
}

uint16_t CTCPSocket::getConnectPort() const
{
    return connected ? connectPort : 0;
}

std::string CTCPSocket::getRemoteHostname() const
{
    if (!connected)
        return std::string();
    return overrideHost.empty() ? connectHost : overrideHost;
}

uint16_t CTCPSocket::getRemotePort() const
{
    if (!connected)
        return 0;
    return overridePort != 0 ? overridePort : peerPort;
}

std::string CTCPSocket::getRemoteAddress() const
{
    if (!connected)
        return std::string();
    return overridePort != 0 ? overrideAddress : peerAddress;
}

// ---- connect -------------------------------------------------------------------

bool CTCPSocket::connect(const std::string& host, uint16_t port, uint32_t timeoutMs)
{
    const std::atomic<bool> never{false};
    return connect(host, port, timeoutMs, &never);
}

bool CTCPSocket::connect(const std::string& host, uint16_t port, uint32_t timeoutMs,
                         const std::atomic<bool>* cancel)
{
    if (connected)
        fail("connect", "already connected or awaiting connection");
    logSocketEvent("performing lookup on " + host);

    net::AddressList resolved;
    int status = 0;
    if (!net::lookupHost(host, isIPv6DisabledForSite() ? 1 : 0, 0, resolved, &status)
        || resolved.head() == nullptr) {
        if (blogEnabled(BC_SOCK, BL_NOTICE))
            blogpp_ostream(BC_SOCK, BL_NOTICE) << label << "Failed to resolve host " << host << " - status "
                                               << status;
        fail("connect", "failed to lookup hostname in DNS -- " + host);
    }
    net::AddressList candidates;
    candidates.copyFrom(resolved.head(), isIPv6EnabledForSite());
    candidates.setPort(port);
    addresses = candidates;
    return connectToAddresses(host, port, timeoutMs, cancel);
}

bool CTCPSocket::connectToAddresses(const std::string& host, uint16_t port, uint32_t timeoutMs,
                                    const std::atomic<bool>* cancel)
{
    if (addresses.head() == nullptr)
        return false;
    uint32_t remaining = timeoutMs;
    int attempt = 0;
    for (const addrinfo* entry = addresses.head(); entry != nullptr; entry = entry->ai_next) {
        currentAddress = entry;
        if (blogEnabled(BC_SOCK, BL_DBG1))
            blogpp_ostream(BC_SOCK, BL_DBG1) << label << "(" << attempt << ") connecting to: " << host << ":"
                                             << port;
        ++attempt;
        createSocketHandle(entry->ai_family);
        if (timeoutMs != 0)
            blockSocket(false);
        logSocketEvent("connecting");
        const int h = handle.load();
        int rc;
        do {
            rc = ::connect(h, entry->ai_addr, entry->ai_addrlen);
        } while (rc != 0 && errno == EINTR && blocking.load());
        if (rc == 0) {
            logSocketEvent("connected");
            donateConnectedSocketHandle(h, host, port, std::string(), 0);
            if (timeoutMs != 0 && blogEnabled(BC_SOCK, BL_DBG1))
                blogpp_ostream(BC_SOCK, BL_DBG1) << label << "Socket " << static_cast<const void*>(this)
                                                 << " connected immediately after connect ran blockSocket(false) ("
                                                 << (blocking.load() ? 1 : 0) << ")";
            return connected;
        }
        const int e = errno;
        if (blocking.load() || (e != EAGAIN && e != EINPROGRESS)) {
            close();
            errno = e;
            continue;
        }
        if (timeoutMs == 4294967295u) {
            connectHost = host;
            connectPort = port;
            return false;
        }
        if (waitForConnect(remaining, cancel)) {
            logSocketEvent("connected");
            donateConnectedSocketHandle(h, host, port, std::string(), 0);
            return connected;
        }
        // The caller reads the connect's own error, not the EINPROGRESS of
        // the non-blocking start.
        const int failed = errno;
        close();
        errno = failed;
        if (remaining == 0 || (cancel != nullptr && cancel->load()))
            return false;
    }
    currentAddress = nullptr;
    return false;
}

bool CTCPSocket::waitForConnect(uint32_t& remainingMs, const std::atomic<bool>* cancel)
{
    {
        CMassSocketWaiter waiter;
        waiter.addDelOrChangeSocket(this, CMassSocketWaiter::EventRead | CMassSocketWaiter::EventWrite);
        for (;;) {
            if (cancel != nullptr && cancel->load()) {
                errno = ECANCELED;
                return false;
            }
            if (remainingMs == 0) {
                errno = ETIMEDOUT;
                return false;
            }
            const uint32_t slice = remainingMs < 250 ? remainingMs : 250;
            CMassSocketWaiter::ReadySockets ready;
            const bool reported = waiter.wait(ready, static_cast<int>(slice)) && ready.next();
            remainingMs -= slice;
            if (reported)
                break;
        }
    }
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(handle.load(), SOL_SOCKET, SO_ERROR, &value, &length) != 0) {
        const int e = errno;
        if (blogEnabled(BC_SOCK, BL_ERROR))
            blogpp_ostream(BC_SOCK, BL_ERROR) << label << "getsockopt failed -- " << e;
        errno = e;
        return false;
    }
    if (value != 0) {
        if (blogEnabled(BC_SOCK, BL_ERROR))
            blogpp_ostream(BC_SOCK, BL_ERROR) << label << "socket error: " << value;
        errno = value;
        return false;
    }
    blockSocket(true);
    return true;
}

// ---- the IPv6 switch -------------------------------------------------------------

namespace {

std::atomic<int> gIPv6ForSite{-1};

}  // namespace

bool isIPv6EnabledForSite()
{
    int v = gIPv6ForSite.load();
    if (v < 0) {
        v = CEnvironment::GetSiteValue("IPV6", "") == "1" ? 1 : 0;
        gIPv6ForSite.store(v);
    }
    return v == 1;
}

bool isIPv6DisabledForSite()
{
    return !isIPv6EnabledForSite();
}

void resetIPv6SiteSwitch()
{
    gIPv6ForSite.store(-1);
}

bool isIPv6Enabled()
{
    return CEnvironment::GetSiteValue("IPV6", "1") == "1";
}
