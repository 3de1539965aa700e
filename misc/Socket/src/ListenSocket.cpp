#include "misc/Socket/src/ListenSocket.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logging/blog.h"
#include "misc/util/clocks.h"

CTCPListenSocket::CTCPListenSocket(bool owns) : ATCPSocket(owns)
{
}

CTCPListenSocket::~CTCPListenSocket()
{
    if (!ownsHandle)
        return;
    try {
        CTCPListenSocket::close();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "%s -- exception -- %s\n", "~CTCPListenSocket", e.what());
    }
}

void CTCPListenSocket::close()
{
    listening = false;
    interfaceText.clear();
    port = 0;
    ATCPSocket::close();
}

void CTCPListenSocket::setSocketOption(int option, bool value)
{
    if (listening)
        fail("setSocketOption", "this socket is already listening");
    if (option == 1)
        reusePort = value;
}

uint16_t CTCPListenSocket::listen(uint16_t p, int backlogSize)
{
    return listen(nullptr, p, backlogSize);
}

uint16_t CTCPListenSocket::listen(const char* interfaceAddress, uint16_t p, int backlogSize)
{
    if (listening)
        fail("listen", "already listening");

    IPNumber address;
    if (interfaceAddress != nullptr) {
        const IPTextKind kind = parseIPNumber(interfaceAddress, address);
        if (kind != kIPTextIPv4 && kind != kIPTextIPv6)
            fail("listen", std::string("invalid interfaceAddress: ") + interfaceAddress);
    } else {
        address.assign(isIPv6Enabled() ? 16 : 4, 0);
    }

    net::AddressList list;
    list.fromIPNumber(address, p, false);
    const addrinfo* entry = list.head();
    if (entry == nullptr)
        fail("listen", "error creating listen address");

    createSocketHandle(entry->ai_family);
    try {
        const int h = handle.load();
        // SO_REUSEADDR, not SO_REUSEPORT: a quick rebind after a restart is
        // wanted, another process taking a share of our connections is not.
        const int reuse = reusePort ? 1 : 0;
        setsockopt(h, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        if (interfaceAddress == nullptr && entry->ai_family == AF_INET6) {
            const int off = 0;
            setsockopt(h, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        }
        if (::bind(h, entry->ai_addr, entry->ai_addrlen) != 0)
            fail("listen", "error binding to port " + std::to_string(p) + " "
                               + (interfaceAddress != nullptr ? std::string("interfaceAddress: ") + interfaceAddress
                                                              : std::string())
                               + " -- " + std::strerror(errno));
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (getsockname(h, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
            fail("listen", std::string("error getting the number port that was bound to (ipv6) -- ")
                               + std::strerror(errno));
        const int boundPort = socketAddressPort(reinterpret_cast<sockaddr*>(&bound), length);
        if (::listen(h, backlogSize) != 0)
            fail("listen", std::string("error listening on port -- ") + std::strerror(errno));
        blockSocket(false);
        interfaceText = interfaceAddress != nullptr ? interfaceAddress : "any";
        port = static_cast<uint16_t>(boundPort);
        listening = true;
        return port;
    } catch (...) {
        ATCPSocket::close();
        throw;
    }
}

bool CTCPListenSocket::accept(CTCPSocket& target, int timeoutMs)
{
    if (!listening)
        fail("accept", "this socket is not listening");
    if (target.isConnected())
        fail("accept", "the socket parameter is connected already");

    pollfd pfd{};
    pfd.fd = handle.load();
    pfd.events = POLLIN;
    if (::poll(&pfd, 1, timeoutMs) <= 0)
        return false;

    // Close-on-exec from the start, so accepted connections never leak into
    // the shells and job runners this program starts.
    const int fd = ::accept4(handle.load(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (listening && timeoutMs != 0)
            fail("accept", std::string("error accepting connection -- ") + std::strerror(errno));
        return false;
    }
    // The target takes the descriptor over in every case (it closes it itself
    // when the donation fails).
    target.donateConnectedSocketHandle(fd, std::string(), port, std::string(), 0);
    return true;
}

// ---- ATCPListenThread ------------------------------------------------------------

ATCPListenThread::ATCPListenThread(int p) : requestedPort(p), boundPort(p)
{
    listenSocket.setSocketOption(1, true);
}

ATCPListenThread::~ATCPListenThread()
{
    if (isRunning())
        stop();
    wait(-1);
}

void ATCPListenThread::stop()
{
    setStop(true);
    listenSocket.shutdown(SHUT_RDWR);
}

void ATCPListenThread::main()
{
    AThread::setCurrentThreadName("lt-" + std::to_string(requestedPort));
    onThreadStart();
    if (isStopping()) {
        listenSocket.close();
        onThreadExit();
        return;
    }
    try {
        const uint16_t bound = listenSocket.listen(nullptr, static_cast<uint16_t>(requestedPort), backlog);
        boundPort.store(bound);
        onListening(bound);
        while (!isStopping()) {
            auto socket = std::make_unique<CTCPSocket>(true);
            bool accepted = false;
            try {
                accepted = listenSocket.accept(*socket, acceptTimeoutMs);
            } catch (const std::exception& e) {
                if (isStopping())
                    break;
                // One failed accept (a client that reset, descriptors used up)
                // must not end the listener: log it, pause briefly, go on.
                BLOG_PRINTF(BC_SOCK, BL_ERROR, "lt-%d: %s -- continuing\n", requestedPort, e.what());
                clocks::sleep(clocks::Sec(0), 100);
                continue;
            }
            if (accepted)
                onConnectionReceived(socket);
            else
                onAcceptTimeout();
        }
        listenSocket.close();
        onThreadExit();
    } catch (const std::exception& e) {
        onException(e);
        onThreadExit();
    }
}
