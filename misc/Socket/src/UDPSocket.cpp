/*
 * Makes connected pairs of local stream sockets, and sends and receives UDP datagrams. Outgoing
 * datagrams all end in the sendUDP overload that takes a descriptor: the host-name overload
 * resolves the host and opens a descriptor for one send, while CUDPSocket::writeUDP resolves it
 * for the socket's own bound descriptor. Name resolution and socket creation go through two local
 * helpers that throw std::runtime_error, so their callers need no checks for an empty list or a
 * bad descriptor. A failed socket pair is only logged and leaves both ends null.
 */
#include "misc/Socket/src/UDPSocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "logging/blog.h"

// ---- CTCPSocketPair --------------------------------------------------------------

CTCPSocketPair::CTCPSocketPair()
{
    int fds[2];
    const int rc = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    if (rc != 0) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "Failed to create CTCPSocketPair! Error [%d]\n", rc);
        return;
    }
    auto a = std::make_unique<SocketPairSocket>();
    auto b = std::make_unique<SocketPairSocket>();
    // Until b takes it over, fds[1] belongs to no object, so an exception from the first donation
    // has to close it here.
    try {
        a->donateConnectedSocketHandle(fds[0], "socket[1]", 0, "socketpair", 0);
    } catch (...) {
        ::close(fds[1]);
        throw;
    }
    b->donateConnectedSocketHandle(fds[1], "socket[0]", 0, "socketpair", 0);
    // The members are filled only after both donations succeeded, so callers find either two ends
    // or none; testing first() is enough.
    first_ = std::move(a);
    second_ = std::move(b);
}

CTCPSocketPair::~CTCPSocketPair()
{
    second_.reset();
    first_.reset();
}

// ---- sendUDP -----------------------------------------------------------------------

int sendUDP(int h, sockaddr* address, socklen_t addressLength, uint16_t port, const void* data, int length,
            int flags, bool throwOnError)
{
    // A negative length would turn into a huge size_t in the sendto call below.
    if (length < 0)
        throw std::runtime_error("sendUDP -- dataLength is negative: " + std::to_string(length));
    // Null data sends nothing, whatever the length, and leaves descriptor and address untouched.
    // Non-null data with length 0 does go out, as an empty datagram, and also returns 0.
    if (data == nullptr)
        return 0;
    const int fl = fcntl(h, F_GETFL, 0);
    if (fl >= 0)
        fcntl(h, F_SETFL, (flags & kUDPBlocking) != 0 ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
    // The port is written into the caller's address in network byte order, so callers pass a copy
    // they can spare. Port 0 keeps the port the address already holds.
    if (port != 0) {
        if (address->sa_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
        else if (address->sa_family == AF_INET6)
            reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
    }
    // The option is set on every IPv4 send, so a send without kUDPBroadcast switches off what an
    // earlier one switched on. A failure here is only logged; sendto then decides whether the
    // datagram may go. IPv6 has no broadcast.
    if (address->sa_family == AF_INET) {
        const int on = (flags & kUDPBroadcast) != 0 ? 1 : 0;
        if (setsockopt(h, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
            BLOG_PRINTF(BC_SOCK, BL_DBG3, "setsockopt call failed: %d[%s]\n", errno, std::strerror(errno));
    }
    const ssize_t n = ::sendto(h, data, static_cast<size_t>(length), (flags & kUDPMore) != 0 ? MSG_MORE : 0,
                               address, addressLength);
    if (n == length)
        return static_cast<int>(n);
    // Without kUDPBlocking a full send buffer (EAGAIN) lands here as well and is treated like any
    // other error.
    if (n < 0) {
        if (throwOnError)
            throw std::runtime_error(std::string("sendUDP -- error writing -- ") + std::strerror(errno));
        return -1;
    }
    if (throwOnError)
        throw std::runtime_error("sendUDP -- error writing");
    return static_cast<int>(n);
}

namespace {

net::AddressList resolveUDP(const char* operation, const std::string& host)
{
    net::AddressList list;
    int status = 0;
    // A lookup that succeeds with an empty list counts as a failure, which lets callers use
    // list.head() without a null check.
    if (!net::lookupHost(host, isIPv6DisabledForSite() ? 1 : 0, 0, list, &status) || list.head() == nullptr) {
        BLOG_PRINTF(BC_SOCK, BL_NOTICE, "Failed to resolve host %s - status %d\n", host.c_str(), status);
        throw std::runtime_error(std::string(operation) + " -- failed to lookup hostname in DNS -- " + host);
    }
    return list;
}

int createUDPHandle(int family)
{
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        throw std::runtime_error(std::string("createSocketHandle -- error creating socket handle -- ")
                                 + std::strerror(errno));
    return fd;
}

}  // namespace

int sendUDP(const std::string& host, uint16_t port, const void* data, int length, int flags, bool throwOnError)
{
    net::AddressList list = resolveUDP("sendUDP", host);
    const addrinfo* entry = list.head();
    sockaddr_storage address{};
    // sendUDP writes the port into the address, so it gets a copy instead of the list's own entry;
    // sockaddr_storage is large and aligned enough for either IP family. Only the first resolved
    // address is tried.
    std::memcpy(&address, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof address));
    const int fd = createUDPHandle(entry->ai_family);
    // The descriptor serves this one send and must be closed on both ways out, since sendUDP can
    // throw.
    try {
        const int n = sendUDP(fd, reinterpret_cast<sockaddr*>(&address), entry->ai_addrlen, port, data, length,
                              flags, throwOnError);
        ::close(fd);
        return n;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

// ---- CUDPSocket ------------------------------------------------------------------

CUDPSocket::CUDPSocket(uint16_t p, const std::string& bind, bool owns) : ASocket(owns)
{
    // Four zero bytes are the IPv4 any-address; they stay in place when no bind text is given.
    IPNumber address(4, 0);
    if (!bind.empty()) {
        const IPTextKind kind = parseIPNumber(bind, address);
        if (kind != kIPTextIPv4 && kind != kIPTextIPv6)
            throw std::runtime_error("CUDPSocket -- error creating listen address");
    }
    net::AddressList list;
    list.fromIPNumber(address, p, false);
    const addrinfo* entry = list.head();
    if (entry == nullptr)
        throw std::runtime_error("CUDPSocket -- error creating listen address");
    const int fd = createUDPHandle(entry->ai_family);
    family = entry->ai_family;
    if (::bind(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
        // close may overwrite errno, so the bind error is saved first. The destructor does not run
        // for a constructor that throws, hence the explicit close.
        const int e = errno;
        ::close(fd);
        throw std::runtime_error(std::string("CUDPSocket -- error binding to port -- ") + std::strerror(e));
    }
    handle.store(fd);
    bindAddress = address;
    port = p;
    shutdownState.store(-1);
}

CUDPSocket::~CUDPSocket()
{
    if (!ownsHandle)
        return;
    // An exception leaving a destructor would end the process, so a failing close is logged
    // instead.
    try {
        CUDPSocket::close();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "%s -- exception -- %s\n", "~CUDPSocket", e.what());
    }
}

void CUDPSocket::close()
{
    bindAddress.clear();
    port = 0;
    ASocket::close();
}

int CUDPSocket::readUDP(void* buffer, int size, std::string& host, uint16_t& p, bool block, bool peek)
{
    if (blocking.load() != block)
        blockSocket(block);
    // A negative size would become a huge size_t, so it is treated as an empty buffer.
    if (size < 0)
        size = 0;
    sockaddr_storage sender{};
    socklen_t length = sizeof sender;
    ssize_t n;
    do {
        n = ::recvfrom(handle.load(), buffer, static_cast<size_t>(size), peek ? MSG_PEEK : 0,
                       reinterpret_cast<sockaddr*>(&sender), &length);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        bytesReceived += static_cast<uint64_t>(n);
        const net::HostPortPair from = hostPortPairFromSocketAddress(reinterpret_cast<sockaddr*>(&sender), length);
        host = from.host;
        p = from.port;
        return static_cast<int>(n);
    }
    // host and p keep their old values when 0 is returned. errno is consulted only for a negative
    // n, because an empty datagram does not set it.
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        return 0;
    throw std::runtime_error(std::string("readUDP -- error reading from socket -- ") + std::strerror(errno));
}

int CUDPSocket::writeUDP(const std::string& host, uint16_t p, const void* data, int length, int flags)
{
    const std::string target = host.empty() ? addressBytesToString(bindAddress) : host;
    net::AddressList list = resolveUDP("writeUDP", target);
    const addrinfo* entry = list.head();
    // The bound descriptor can only send to its own family. For an IPv4 socket and a host that
    // lists an IPv6 address first, the loop moves on to the first IPv4 entry.
    while (entry != nullptr && entry->ai_family != family)
        entry = entry->ai_next;
    if (entry == nullptr)
        throw std::runtime_error("writeUDP -- DNS lookup found no addresses with our socket's address family. -- "
                                 + target);
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, std::min<size_t>(entry->ai_addrlen, sizeof address));
    const int n = sendUDP(getHandle(true), reinterpret_cast<sockaddr*>(&address), entry->ai_addrlen,
                          p != 0 ? p : port, data, length, flags, throwOnError);
    if (n > 0)
        bytesSent += static_cast<uint64_t>(n);
    return n;
}
