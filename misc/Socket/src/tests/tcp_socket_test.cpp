#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "misc/Socket/src/Socket.h"
#include "misc/Socket/src/UDPSocket.h"
#include "misc/Socket/src/tests/socket_test_util.h"
#include "misc/util/CEnvironment.h"

namespace {

TEST(TCPSocket, ReadWriteResultsAndErrors)
{
    LoopbackConnection c;
    ASSERT_TRUE(c.open());
    int error = 55;
    EXPECT_EQ(c.client->write(CTCPSocket::WaitAll, nullptr, 4, error), 0);
    EXPECT_EQ(error, 55);  // a null pointer leaves error alone
    EXPECT_EQ(c.client->write(CTCPSocket::WaitAll, "x", 0, error), 0);
    EXPECT_EQ(error, 0);
    char buffer[16];
    EXPECT_EQ(c.server->read(CTCPSocket::WaitNone, buffer, sizeof buffer, error), 0);
    EXPECT_EQ(error, 0);  // nothing there yet, non-blocking

    EXPECT_EQ(c.client->write(CTCPSocket::WaitAll, "hello", 5, error), 5);
    EXPECT_EQ(c.server->read(CTCPSocket::WaitAll, buffer, 5, error), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    EXPECT_EQ(c.client->getBytesSent(), 5u);
    EXPECT_EQ(c.server->getBytesReceived(), 5u);

    EXPECT_EQ(exceptionText([&] { c.client->write(CTCPSocket::WaitAll, "x", -3, error); }),
              "write -- length is negative: -3");
    c.client->close();
    EXPECT_EQ(exceptionText([&] { c.client->write(CTCPSocket::WaitAll, "x", 1, error); }),
              "write -- not connected");
    EXPECT_EQ(exceptionText([&] { c.client->read(CTCPSocket::WaitAll, buffer, 1, error); }), "read -- not connected");
    EXPECT_EQ(exceptionText([&] { c.client->getHandle(true); }), "getHandle -- socket handle is not valid");

    // Peer closed: read gives -1 with error 0; a write ends in EPIPE, no SIGPIPE.
    EXPECT_EQ(c.server->read(CTCPSocket::WaitSome, buffer, 1, error), -1);
    EXPECT_EQ(error, 0);
    int rc = 0;
    for (int i = 0; i < 50 && rc >= 0; ++i)
        rc = c.server->write(CTCPSocket::WaitAll, "data", 4, error);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, EPIPE);
}

TEST(TCPSocket, ReadLineTable)
{
    const struct {
        const char* input;
        int bufferSize;
        bool closeAfter;
        int result;
        int error;
        const char* text;
    } cases[] = {
        {"abc\r\n", 64, false, 3, 0, "abc"},
        {"abc\n", 64, false, 3, 0, "abc"},
        {"\n", 64, false, 0, 0, ""},
        {"ab", 64, true, -1, 0, "ab"},
        {"ab\r", 64, true, -1, 0, "ab"},
        {"abcdef\n", 4, false, 3, -1, "abc"},
        {"ab\rdef\n", 4, false, 2, -1, "ab"},
        {"abc\n", 1, false, 0, -1, ""},
    };
    for (const auto& tc : cases) {
        CTCPSocketPair pair;
        ASSERT_NE(pair.first(), nullptr);
        int error = 0;
        pair.first()->write(CTCPSocket::WaitAll, tc.input, static_cast<int>(std::strlen(tc.input)), error);
        if (tc.closeAfter)
            pair.first()->close();
        char buffer[64];
        std::memset(buffer, 'Z', sizeof buffer);
        const int rc = pair.second()->readLine(buffer, tc.bufferSize, error);
        EXPECT_EQ(rc, tc.result) << tc.input;
        EXPECT_EQ(error, tc.error) << tc.input;
        EXPECT_STREQ(buffer, tc.text) << tc.input;
    }
}

TEST(TCPSocket, ReadLineCancelFlagEndsTheWait)
{
    CTCPSocketPair pair;
    std::atomic<bool> cancel{false};
    int error = 0;
    pair.first()->write(CTCPSocket::WaitAll, "par", 3, error);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.store(true);
    });
    char buffer[32];
    EXPECT_EQ(pair.second()->readLine(buffer, sizeof buffer, error, &cancel), -1);
    EXPECT_STREQ(buffer, "par");
    setter.join();

    // With a flag that stays clear the line is read as usual.
    CTCPSocketPair other;
    std::atomic<bool> never{false};
    other.first()->write(CTCPSocket::WaitAll, "line\r\n", 6, error);
    EXPECT_EQ(other.second()->readLine(buffer, sizeof buffer, error, &never), 4);
    EXPECT_STREQ(buffer, "line");
}

TEST(TCPSocket, OptionsByConnectionState)
{
    CTCPSocket idle;
    EXPECT_EQ(exceptionText([&] { idle.setSocketOption(1, true); }),
              "setSocketOption -- socket must be connected to set this option");
    EXPECT_EQ(exceptionText([&] { idle.setSocketOption(3, true); }),
              "setSocketOption -- socket must be connected to set this option");
    idle.setSocketOption(2, true);
    EXPECT_TRUE(idle.getRecordedOption2());
    idle.setSocketOption(7, true);  // ignored

    LoopbackConnection c;
    ASSERT_TRUE(c.open());
    c.client->setSocketOption(1, true);
    c.client->setSocketOption(3, true);
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(c.client->getHandle(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
    EXPECT_EQ(value, 1);
    getsockopt(c.client->getHandle(), SOL_SOCKET, SO_KEEPALIVE, &value, &length);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(exceptionText([&] { c.client->setSocketOption(2, true); }),
              "setSocketOption -- socket must not be connected to set this option");
}

TEST(TCPSocket, ConnectionInfoAdoptAndOverride)
{
    LoopbackConnection c;
    ASSERT_TRUE(c.open());
    EXPECT_EQ(c.client->getConnectHostname(), "127.0.0.1");
    EXPECT_EQ(c.client->getConnectPort(), c.port);
    EXPECT_EQ(c.client->getRemotePort(), c.port);
    EXPECT_EQ(c.client->getPeerAddress(), "127.0.0.1");
    EXPECT_EQ(c.server->getConnectHostname(), "");
    EXPECT_EQ(c.server->getRemoteHostname(), "");
    EXPECT_EQ(c.server->getConnectPort(), c.port);
    EXPECT_EQ(c.server->getPeerPort(), c.server->getRemotePort());

    // A tunnel: the remote end is the override, the peer is still the proxy.
    c.client->setRemoteOverride("appliance.example");
    c.client->overridePort = 443;
    EXPECT_EQ(c.client->getRemoteHostname(), "appliance.example");
    EXPECT_EQ(c.client->getRemotePort(), 443);
    EXPECT_EQ(c.client->getRemoteAddress(), "");
    EXPECT_EQ(c.client->getPeerAddress(), "127.0.0.1");

    CTCPSocket adopted;
    adopted.adoptConnection(*c.client);
    EXPECT_EQ(c.client->getHandle(false), -1);
    EXPECT_EQ(adopted.getLabel(), " ()");
    EXPECT_EQ(adopted.getRemoteHostname(), "appliance.example");
    EXPECT_EQ(adopted.getRemotePort(), 443);
    int error = 0;
    EXPECT_EQ(adopted.write(CTCPSocket::WaitAll, "z", 1, error), 1);
    char ch = 0;
    EXPECT_EQ(c.server->read(CTCPSocket::WaitAll, &ch, 1, error), 1);
    EXPECT_EQ(exceptionText([&] { adopted.connect("127.0.0.1", c.port, 100); }),
              "connect () -- already connected or awaiting connection");

    // Donating to a connected socket is refused, and the descriptor is taken
    // (closed) rather than leaked.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(exceptionText([&] { adopted.donateConnectedSocketHandle(fds[0], "", 0, "", 0); }),
              "_donateConnectedSocketHandle () -- socket already connected or connect pending");
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    ::close(fds[1]);

    adopted.close();
    EXPECT_FALSE(adopted.isConnected());
    EXPECT_EQ(adopted.getRemoteHostname(), "");
    EXPECT_EQ(adopted.getRemotePort(), 0);
    EXPECT_EQ(adopted.getShutdownState(), 2);
}

TEST(TCPSocket, DonatingANonSocketFailsAndClosesIt)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    CTCPSocket socket;
    const std::string text = exceptionText([&] { socket.donateConnectedSocketHandle(fds[0], "", 0, "", 0); });
    EXPECT_EQ(text.rfind("_donateConnectedSocketHandle -- error calling getsockname -- ", 0), 0u) << text;
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    EXPECT_FALSE(socket.isConnected());
    ::close(fds[1]);
}

// A reader blocked in read(WaitAll) while another thread shuts the socket
// down: the reader wakes with "connection gone" and nothing races.
TEST(TCPSocket, ShutdownFromAnotherThreadWakesABlockedReader)
{
    LoopbackConnection c;
    ASSERT_TRUE(c.open());
    std::atomic<int> result{99};
    std::atomic<bool> started{false};
    std::thread reader([&] {
        char buffer[64];
        int error = 0;
        started.store(true);
        result.store(c.server->read(CTCPSocket::WaitAll, buffer, sizeof buffer, error));
    });
    while (!started.load())
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.server->shutdown(SHUT_RDWR);
    reader.join();
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(c.server->getShutdownState(), SHUT_RDWR);
    EXPECT_TRUE(c.server->isBlocking());  // the owner's mode is left alone
}

TEST(TCPConnect, RefusedFailsCleanlyAndTheSocketCanBeReused)
{
    uint16_t freePort;
    {
        CTCPListenSocket l;
        freePort = l.listen("127.0.0.1", 0, 1);
    }  // closed again: nothing listens there now
    CTCPSocket socket;
    EXPECT_FALSE(socket.connect("127.0.0.1", freePort, 2000));
    EXPECT_FALSE(socket.isConnected());
    EXPECT_EQ(socket.getHandle(false), -1);

    LoopbackConnection c;
    ASSERT_TRUE(c.open());
    EXPECT_TRUE(socket.connect("127.0.0.1", c.port, 0));  // blocking attempt
    EXPECT_TRUE(socket.isBlocking());
    EXPECT_EQ(fcntl(socket.getHandle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(TCPConnect, StartWithoutWaitingLeavesTheAttemptRunning)
{
    LoopbackConnection c;
    ASSERT_TRUE(c.open());
    CTCPSocket socket;
    const bool done = socket.connect("127.0.0.1", c.port, 4294967295u);
    EXPECT_EQ(done, socket.isConnected());
    EXPECT_NE(socket.getHandle(false), -1);  // the descriptor carries the attempt
    if (!done) {
        EXPECT_FALSE(socket.isBlocking());
    }
}

TEST(TCPConnect, NameErrors)
{
    CTCPSocket socket;
    EXPECT_EQ(exceptionText([&] { socket.connect("no-such-host.invalid", 80, 1000); }),
              "connect -- failed to lookup hostname in DNS -- no-such-host.invalid");
    EXPECT_EQ(exceptionText([&] { socket.connect("", 80, 1000); }), "connect -- failed to lookup hostname in DNS -- ");
}

// A listener whose accept queue is full never answers the next SYN, which
// gives a loopback address that "does not answer".
struct SilentListener {
    int fd = -1;
    uint16_t port = 0;
    std::vector<int> fillers;
    bool open()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 0) != 0)
            return false;
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        for (int i = 0; i < 3; ++i) {
            const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers.push_back(f);
        }
        // The first filler's handshake completing fills the queue.
        pollfd p{fillers[0], POLLOUT, 0};
        return ::poll(&p, 1, 30000) == 1;
    }
    ~SilentListener()
    {
        for (int f : fillers)
            ::close(f);
        ::close(fd);
    }
};

TEST(TCPConnect, TimeBudgetAndCancel)
{
    SilentListener silent;
    ASSERT_TRUE(silent.open());

    CTCPSocket socket;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.connect("127.0.0.1", silent.port, 600));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    EXPECT_EQ(socket.getHandle(false), -1);

    std::atomic<bool> cancel{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel.store(true);
    });
    const auto start2 = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.connect("127.0.0.1", silent.port, 60000, &cancel));
    setter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start2, std::chrono::seconds(30));
    EXPECT_FALSE(socket.isConnected());
}

// The site switch is computed once per process, so each setting runs in a
// child process of its own.
int inChild(const std::function<bool()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        resetIPv6SiteSwitch();
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(IPv6Switch, SiteValueDecides)
{
    EXPECT_EQ(inChild([] {
                  CEnvironment::ClearSiteValues();
                  return !isIPv6EnabledForSite() && isIPv6DisabledForSite() && isIPv6Enabled();
              }),
              0);
    EXPECT_EQ(inChild([] {
                  CEnvironment::SetSiteValue("IPV6", "0");
                  return !isIPv6EnabledForSite() && !isIPv6Enabled();
              }),
              0);
    // With IPv6 off for the site an IPv6 literal cannot be connected to.
    EXPECT_EQ(inChild([] {
                  CEnvironment::SetSiteValue("IPV6", "0");
                  CTCPSocket s;
                  try {
                      s.connect("::1", 1, 100);
                  } catch (const std::exception& e) {
                      return std::string(e.what()) == "connect -- failed to lookup hostname in DNS -- ::1";
                  }
                  return false;
              }),
              0);
    EXPECT_EQ(inChild([] {
                  CEnvironment::SetSiteValue("IPV6", "1");
                  if (!isIPv6EnabledForSite())
                      return false;
                  CEnvironment::SetSiteValue("IPV6", "0");
                  if (!isIPv6EnabledForSite() || isIPv6Enabled())  // cached / read anew
                      return false;
                  CTCPListenSocket l;
                  const uint16_t port = l.listen("::1", 0, 4);
                  CTCPSocket s;
                  return s.connect("::1", port, 2000) && s.getPeerAddress() == "::1";
              }),
              0);
}

}  // namespace
