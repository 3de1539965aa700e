/*
 * Exercises the listening socket and the listening thread over real loopback connections. Most
 * tests listen on port 0 and use the port the kernel picked, so they do not depend on a fixed free
 * port. TestListenThread records what the thread's callbacks report; the tests poll its atomics
 * through waitFor, or stop the thread and wait for its end before they check final counts.
 */
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <thread>

#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tests/socket_test_util.h"
#include "misc/util/AThread.h"
#include "misc/util/tests/log_capture.h"

namespace {

TEST(ListenSocket, ListenAcceptAndErrors)
{
    CTCPListenSocket listener;
    CTCPSocket target;
    EXPECT_EQ(exceptionText([&] { listener.accept(target, 0); }), "accept -- this socket is not listening");
    EXPECT_EQ(exceptionText([&] { listener.listen("abc", 0, 1); }), "listen -- invalid interfaceAddress: abc");
    // Port 0 asks the kernel for a free port; listen must return the real number, which the client
    // needs below.
    const uint16_t port = listener.listen("127.0.0.1", 0, 4);
    EXPECT_NE(port, 0);
    EXPECT_EQ(listener.getPort(), port);
    EXPECT_EQ(listener.getInterface(), "127.0.0.1");
    EXPECT_EQ(exceptionText([&] { listener.listen("127.0.0.1", 0, 1); }), "listen -- already listening");
    EXPECT_EQ(exceptionText([&] { listener.setSocketOption(1, true); }),
              "setSocketOption -- this socket is already listening");
    EXPECT_FALSE(listener.accept(target, 0));  // nobody waiting, no exception

    CTCPSocket client;
    // The kernel completes the handshake from the backlog, so connect succeeds on this same thread
    // before accept is called.
    ASSERT_TRUE(client.connect("127.0.0.1", port, 5000));
    ASSERT_TRUE(listener.accept(target, 5000));
    EXPECT_EQ(target.getConnectPort(), port);
    EXPECT_EQ(target.getPeerPort(), target.getRemotePort());
    // Accepted descriptors must not leak into child processes.
    EXPECT_EQ(fcntl(target.getHandle(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // target still holds the accepted connection; accept must refuse it and not replace its
    // descriptor.
    EXPECT_EQ(exceptionText([&] { listener.accept(target, 0); }),
              "accept -- the socket parameter is connected already");

    listener.close();
    EXPECT_FALSE(listener.isListening());
    EXPECT_EQ(listener.getPort(), 0);
}

TEST(ListenSocket, AddressReuseButNoPortSharing)
{
    CTCPListenSocket first;
    first.setSocketOption(1, true);
    const uint16_t port = first.listen("127.0.0.1", 0, 4);
    int value = 0;
    socklen_t length = sizeof value;
    getsockopt(first.getHandle(), SOL_SOCKET, SO_REUSEPORT, &value, &length);
    // SO_REUSEPORT would let a second listener bind the same port and take part of the
    // connections; option 1 must set SO_REUSEADDR alone.
    EXPECT_EQ(value, 0);
    getsockopt(first.getHandle(), SOL_SOCKET, SO_REUSEADDR, &value, &length);
    EXPECT_EQ(value, 1);

    // A second listener on the same port is refused while the first listens.
    CTCPListenSocket second;
    second.setSocketOption(1, true);
    const std::string text = exceptionText([&] { second.listen("127.0.0.1", port, 4); });
    // rfind with position 0 matches only at the start, so this is a prefix test. The system's own
    // error text after the last dashes is not compared.
    EXPECT_EQ(text.rfind("listen -- error binding to port " + std::to_string(port) + " interfaceAddress: 127.0.0.1 -- ",
                         0),
              0u)
        << text;
    // A failed listen must not leave a descriptor behind.
    EXPECT_EQ(second.getHandle(false), -1);

    // With a connection left in TIME_WAIT the port can be bound again at once.
    {
        CTCPSocket client, server;
        ASSERT_TRUE(client.connect("127.0.0.1", port, 5000));
        ASSERT_TRUE(first.accept(server, 5000));
        server.close();  // the server side closes first and keeps TIME_WAIT
        first.close();
    }
    CTCPListenSocket again;
    again.setSocketOption(1, true);
    // Without SO_REUSEADDR this bind could fail with "address in use" for as long as the old
    // connection stays in TIME_WAIT.
    EXPECT_EQ(again.listen("127.0.0.1", port, 4), port);
}

TEST(ListenSocket, AnyAddressAcceptsBothFamilies)
{
    CTCPListenSocket listener;  // no site value: IPv6 any-address, dual stack
    const uint16_t port = listener.listen(0, 4);
    EXPECT_EQ(listener.getInterface(), "any");
    for (const char* host : {"127.0.0.1", "::1"}) {
        CTCPSocket client, server;
        const int family = std::string(host) == "::1" ? AF_INET6 : AF_INET;
        // Connect without the site switch (which limits connect to IPv4).
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The list is built from the parsed number, so no name lookup is involved.
        net::AddressList list;
        IPNumber number;
        parseIPNumber(host, number);
        list.fromIPNumber(number, port, false);
        ASSERT_EQ(::connect(fd, list.head()->ai_addr, list.head()->ai_addrlen), 0) << host;
        // From here client owns fd and closes it at the end of each round.
        client.donateConnectedSocketHandle(fd, host, port, "", 0);
        ASSERT_TRUE(listener.accept(server, 5000)) << host;
    }
}

// Records the callbacks of the listening thread. The counters and flags are atomic because tests
// read them while the thread runs; the two strings are plain, so a test may read them only after
// an atomic that was stored later, or after wait has succeeded.
class TestListenThread : public ATCPListenThread {
public:
    explicit TestListenThread(int port) : ATCPListenThread(port) {}
    // The thread must end here, while the members and overrides of this class still exist; in the
    // base destructor its callbacks would find them gone.
    ~TestListenThread() override { stop(); wait(-1); }

    void onListening(int port) override { listeningPort.store(port); }
    void onConnectionReceived(std::unique_ptr<CTCPSocket>& socket) override
    {
        // Counted before the greeting: a client that has read it may check the count.
        ++connections;
        int error = 0;
        socket->write(CTCPSocket::WaitAll, "hi\n", 3, error);
    }
    void onException(const std::exception& e) override
    {
        // The text is stored before the counter goes up, so whoever sees the new count can read
        // it.
        exceptionText = e.what();
        ++exceptions;
    }
    void onThreadStart() override
    {
        name = AThread::currentThreadName();
        // Keeps the thread in its start callback for as long as a test needs, so that the test can
        // act before it listens.
        while (holdInStart.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void onThreadExit() override { exited.store(true); }

    std::atomic<int> listeningPort{-1};
    std::atomic<int> connections{0};
    std::atomic<int> exceptions{0};
    std::atomic<bool> exited{false};
    std::atomic<bool> holdInStart{false};
    std::string exceptionText;
    std::string name;
};

bool waitFor(const std::function<bool()>& condition)
{
    // Up to 1000 rounds of 10 ms, so about 10 seconds before giving up. A condition that already
    // holds returns without sleeping.
    for (int i = 0; i < 1000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ListenThread, ReportsThePortServesAndStops)
{
    TestListenThread thread(0);
    thread.start();
    ASSERT_TRUE(waitFor([&] { return thread.listeningPort.load() > 0; }));
    EXPECT_EQ(thread.getBoundPort(), thread.listeningPort.load());
    // The name carries the requested port, 0, although the bound port is a different number.
    // Reading it here relies on onThreadStart having run before onListening.
    EXPECT_EQ(thread.name, "lt-0");

    CTCPSocket client;
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(thread.getBoundPort()), 5000));
    char line[16];
    int error = 0;
    // The greeting has 3 bytes; readLine drops the LF and returns 2.
    EXPECT_EQ(client.readLine(line, sizeof line, error), 2);
    EXPECT_STREQ(line, "hi");

    thread.stop();
    ASSERT_TRUE(thread.wait(10000));
    EXPECT_TRUE(thread.exited.load());
    EXPECT_EQ(thread.exceptions.load(), 0);  // a stop is not an error
    EXPECT_EQ(thread.connections.load(), 1);
}

TEST(ListenThread, StoppedBeforeStartNeverBinds)
{
    TestListenThread thread(0);
    // Without the hold, the thread could bind before stop is called and the outcome would depend
    // on timing. The hold is released only after stop.
    thread.holdInStart.store(true);
    thread.start();
    thread.stop();
    thread.holdInStart.store(false);
    ASSERT_TRUE(thread.wait(10000));
    EXPECT_TRUE(thread.exited.load());
    // The initial -1 shows that onListening was never called.
    EXPECT_EQ(thread.listeningPort.load(), -1);
}

TEST(ListenThread, ListenFailureEndsThroughOnException)
{
    CTCPListenSocket holder;
    // holder keeps the port on the any-address, so the thread's own listen on the same number has
    // to fail.
    const uint16_t port = holder.listen(0, 4);
    TestListenThread thread(port);
    thread.start();
    ASSERT_TRUE(thread.wait(10000));
    EXPECT_EQ(thread.exceptions.load(), 1);
    EXPECT_EQ(thread.exceptionText.rfind("listen -- error binding to port ", 0), 0u) << thread.exceptionText;
    EXPECT_TRUE(thread.exited.load());
}

// Accepts fail while the process is out of descriptors; the thread logs,
// keeps listening, and serves the client once descriptors are free again.
TEST(ListenThread, AFailedAcceptDoesNotEndTheThread)
{
    TestListenThread thread(0);
    thread.start();
    ASSERT_TRUE(waitFor([&] { return thread.listeningPort.load() > 0; }));

    CTCPSocket client;
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            highest = fd;
    // Make the client's descriptor first, then allow no new one.
    ASSERT_TRUE(client.connect("127.0.0.1", static_cast<uint16_t>(thread.getBoundPort()), 5000));
    highest = std::max(highest, client.getHandle());
    rlimit tight = saved;
    // The limit is one above the highest descriptor number allowed: with 12 as the highest in use
    // it becomes 13, and no number above 12 can be handed out. A gap below could still be filled,
    // in which case the accept succeeds and the wait below ends through connections.
    tight.rlim_cur = static_cast<rlim_t>(highest + 1);
    // The capture starts before the limit drops, so the first failed accept cannot be logged
    // unseen.
    LogCapture log({{BC_SOCK, BL_ERROR}});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Either the listener met the limit (and said so) or it had accepted
    // before the limit was set.
    const bool seen = waitFor([&] { return log.contains("Too many open files -- continuing") || thread.connections > 0; });
    // The old limit comes back before seen is asserted; otherwise a failure would leave the rest
    // of the process short of descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(seen) << "descriptors up to " << highest << "; logged: " << log.text();

    char line[16];
    int error = 0;
    // The connection was already complete in the backlog, so the client only has to wait for the
    // accept that succeeds and sends the greeting.
    EXPECT_EQ(client.readLine(line, sizeof line, error), 2) << "error " << error;
    // Sampled before stop, since afterwards the thread has ended in any case. The check waits
    // until the thread is down.
    const bool running = thread.isRunning();
    thread.stop();
    ASSERT_TRUE(thread.wait(10000));
    EXPECT_TRUE(running);
    EXPECT_EQ(thread.exceptions.load(), 0) << thread.exceptionText;
    EXPECT_EQ(thread.connections.load(), 1) << "logged: " << log.text();
}

}  // namespace
