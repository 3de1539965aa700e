#include <gtest/gtest.h>

#include "misc/Socket/src/UDPSocket.h"
#include "misc/Socket/src/tests/socket_test_util.h"

namespace {

TEST(SocketPair, EndsTalkBothWaysAndNameEachOther)
{
    CTCPSocketPair pair;
    ASSERT_NE(pair.first(), nullptr);
    ASSERT_NE(pair.second(), nullptr);
    int error = 0;
    char c = 0;
    ASSERT_EQ(pair.first()->write(CTCPSocket::WaitAll, "a", 1, error), 1);
    ASSERT_EQ(pair.second()->read(CTCPSocket::WaitAll, &c, 1, error), 1);
    EXPECT_EQ(c, 'a');
    ASSERT_EQ(pair.second()->write(CTCPSocket::WaitAll, "b", 1, error), 1);
    ASSERT_EQ(pair.first()->read(CTCPSocket::WaitAll, &c, 1, error), 1);
    EXPECT_EQ(c, 'b');

    EXPECT_EQ(pair.first()->getRemoteHostname(), "socketpair");
    EXPECT_EQ(pair.first()->getConnectHostname(), "socket[1]");
    EXPECT_EQ(pair.second()->getConnectHostname(), "socket[0]");
    EXPECT_EQ(pair.first()->getRemotePort(), 65535);  // a local socket has no port

    pair.first()->close();
    EXPECT_EQ(pair.second()->read(CTCPSocket::WaitAll, &c, 1, error), -1);
}

TEST(UDPSocket, SendReceivePeekAndDefaults)
{
    CUDPSocket receiver(0, "127.0.0.1");
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(receiver.getHandle(), reinterpret_cast<sockaddr*>(&bound), &length);
    const uint16_t port = ntohs(bound.sin_port);

    char buffer[64];
    std::string host = "unset";
    uint16_t fromPort = 1;
    EXPECT_EQ(receiver.readUDP(buffer, sizeof buffer, host, fromPort, false, false), 0);
    EXPECT_EQ(host, "unset");

    CUDPSocket sender(0, "");
    EXPECT_EQ(sender.getFamily(), AF_INET);
    EXPECT_EQ(sender.writeUDP("127.0.0.1", port, "ping", 4, kUDPBlocking), 4);
    EXPECT_EQ(sender.getBytesSent(), 4u);
    EXPECT_EQ(receiver.readUDP(buffer, sizeof buffer, host, fromPort, true, true), 4);
    EXPECT_EQ(receiver.readUDP(buffer, sizeof buffer, host, fromPort, true, false), 4);  // peeked: still there
    EXPECT_EQ(std::string(buffer, 4), "ping");
    EXPECT_EQ(host, "127.0.0.1");
    sockaddr_in senderAddress{};
    length = sizeof senderAddress;
    getsockname(sender.getHandle(), reinterpret_cast<sockaddr*>(&senderAddress), &length);
    EXPECT_EQ(fromPort, ntohs(senderAddress.sin_port));

    EXPECT_EQ(sender.writeUDP("127.0.0.1", port, nullptr, 4, 0), 0);
    EXPECT_EQ(exceptionText([&] { sender.writeUDP("127.0.0.1", port, "x", -2, 0); }),
              "sendUDP -- dataLength is negative: -2");
    EXPECT_EQ(exceptionText([&] { sender.writeUDP("no-such-host.invalid", port, "x", 1, 0); }),
              "writeUDP -- failed to lookup hostname in DNS -- no-such-host.invalid");

    EXPECT_EQ(sendUDP("127.0.0.1", port, "free", 4, kUDPBlocking, true), 4);
    EXPECT_EQ(receiver.readUDP(buffer, sizeof buffer, host, fromPort, true, false), 4);
    EXPECT_EQ(std::string(buffer, 4), "free");

    EXPECT_EQ(exceptionText([] { CUDPSocket bad(0, "not-an-ip"); }), "CUDPSocket -- error creating listen address");
    const std::string text = exceptionText([&] { CUDPSocket clash(port, "127.0.0.1"); });
    EXPECT_EQ(text.rfind("CUDPSocket -- error binding to port -- ", 0), 0u) << text;
}

TEST(UDPSocket, DestinationMustMatchTheSocketFamily)
{
    CUDPSocket v6(0, "::1");
    EXPECT_EQ(v6.getFamily(), AF_INET6);
    EXPECT_EQ(exceptionText([&] { v6.writeUDP("127.0.0.1", 9, "x", 1, 0); }),
              "writeUDP -- DNS lookup found no addresses with our socket's address family. -- 127.0.0.1");
}

TEST(UDPSocket, BoundToThePortGivenAndReceivesOnIt)
{
    CUDPSocket probe(0, "127.0.0.1");
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(probe.getHandle(), reinterpret_cast<sockaddr*>(&bound), &length);
    const uint16_t port = ntohs(bound.sin_port);
    probe.close();
    EXPECT_EQ(probe.getPort(), 0);

    CUDPSocket socket(port, "127.0.0.1");
    EXPECT_EQ(socket.getPort(), port);
    EXPECT_EQ(socket.writeUDP("", 0, "loop", 4, kUDPBlocking), 4);  // to itself
    char buffer[8];
    std::string host;
    uint16_t from = 0;
    EXPECT_EQ(socket.readUDP(buffer, sizeof buffer, host, from, true, false), 4);
    EXPECT_EQ(from, port);
}

}  // namespace
