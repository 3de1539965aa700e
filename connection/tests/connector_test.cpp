// The direct and SOCKS connectors against a local target, dante, "ssh -D"
// and a scripted peer that records the request and answers as told.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "connection/AProxy.h"
#include "connection/ProxyHTTPCONNECT.h"
#include "connection/ProxyConfig.h"
#include "connection/tests/peers.h"
#include "misc/Socket/src/Socket.h"
#include "misc/util/tests/log_capture.h"
#include "security/credentials.h"

namespace {

const std::atomic<bool> kNoCancel{false};

// Writes a line through the socket and expects it back from the echo target.
void expectEcho(CTCPSocket& s)
{
    int error = 0;
    const std::string line = "ping through the tunnel";
    ASSERT_EQ(s.write(CTCPSocket::WaitAll, line.data(), static_cast<int>(line.size()), error),
              static_cast<int>(line.size()));
    std::string back(line.size(), '\0');
    ASSERT_EQ(s.read(CTCPSocket::WaitAll, &back[0], static_cast<int>(back.size()), error),
              static_cast<int>(back.size()));
    EXPECT_EQ(back, line);
}

}  // namespace

TEST(ProxyDirect, ConnectsToTheTargetNotTheProxy)
{
    peers::Server target(peers::echo());
    LogCapture log({{BC_SOCK_PROXY, BL_INFO}, {BC_SOCK_PROXY, BL_ERROR}});
    CProxyDirect direct;
    std::unique_ptr<CTCPSocket> s(direct.connect("127.0.0.1", target.port(), "192.0.2.1", 9, 5000, &kNoCancel));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->getPeerPort(), target.port());
    EXPECT_EQ(s->getRemotePort(), target.port());
    expectEcho(*s);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_INFO, "DIRECT: Connected to [127.0.0.1:" + std::to_string(target.port()) + "]"), 1u);

    const uint16_t closed = peers::freePort();
    CProxyDirect refused;
    EXPECT_EQ(refused.connect("127.0.0.1", closed, "", 0, 5000, &kNoCancel), nullptr);
    // The socket layer leaves errno at what its last call set (EINPROGRESS
    // after a timed attempt), so only "some error" is certain here.
    EXPECT_NE(refused.lastError(), 0);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "DIRECT: error connecting " + std::to_string(refused.lastError())), 1u);
}

TEST(ProxySocks, RequestForms)
{
    const uint8_t ip[4] = {10, 1, 2, 3};
    EXPECT_EQ(CProxySOCKS::buildRequest("ignored", 0x1f90, ip), std::string("\x04\x01\x1f\x90\x0a\x01\x02\x03\x00", 9));
    const std::string a = CProxySOCKS::buildRequest("name.example", 443, nullptr);
    EXPECT_EQ(a, std::string("\x04\x01\x01\xbb\x00\x00\x00\x01\x00name.example\x00", 10 + 12));
    EXPECT_EQ(CProxySOCKS::buildRequest(std::string(CProxySOCKS::kMaxHostName, 'a'), 1, nullptr).size(),
              CProxySOCKS::kRequestBufferSize);
    EXPECT_TRUE(CProxySOCKS::buildRequest(std::string(CProxySOCKS::kMaxHostName + 1, 'a'), 1, nullptr).empty());
    EXPECT_TRUE(CProxySOCKS::buildRequest(std::string("a\0b", 3), 1, nullptr).empty());
}

namespace {

struct ScriptCase {
    const char* name;
    const char* target;      // what the connector is asked for
    std::string reply;       // what the peer answers
    std::string request;     // what the peer must have read
    bool granted;
    const char* errorLine;
};

}  // namespace

// A scripted peer reads the request (up to its NUL-terminated end) and answers.
TEST(ProxySocks, ScriptedPeerReplies)
{
    const ScriptCase cases[] = {
        {"v4 granted", "127.0.0.1", std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8),
         std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), true, nullptr},
        {"v4a granted", "name.invalid", std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8),
         std::string("\x04\x01\x00\x50\x00\x00\x00\x01\x00name.invalid\x00", 22), true, nullptr},
        {"echoed version", "127.0.0.1", std::string("\x04\x5a\x00\x00\x00\x00\x00\x00", 8),
         std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), false, "SOCKS: Unknown version 4"},
        {"rejected", "127.0.0.1", std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8),
         std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), false, "SOCKS: rejected 91"},
        {"high code", "127.0.0.1", std::string("\x00\xc8\x00\x00\x00\x00\x00\x00", 8),
         std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), false, "SOCKS: rejected -56"},
        {"short reply", "127.0.0.1", std::string("\x00\x5a\x00", 3),
         std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), false, "SOCKS: error reading response"},
    };
    for (const ScriptCase& c : cases) {
        std::string seen;
        const std::string reply = c.reply;
        const size_t want = c.request.size();
        LogCapture log({{BC_SOCK_PROXY, BL_ERROR}, {BC_SOCK_PROXY, BL_INFO}});
        {
            peers::Server peer([&seen, reply, want](int fd) {
                seen = peers::readSome(fd, want);
                peers::writeAll(fd, reply);
                ::shutdown(fd, SHUT_WR);
                peers::readSome(fd, 1, 2000);  // until the connector lets go
            });
            CProxySOCKS socks;
            // A credential changes nothing on the wire.
            char pw[] = "pw";
            socks.credential = std::make_shared<UsernamePasswordCredential>("u", SecureField(pw, sizeof pw));
            std::unique_ptr<CTCPSocket> s(socks.connect(c.target, 80, "127.0.0.1", peer.port(), 5000, &kNoCancel));
            EXPECT_EQ(s != nullptr, c.granted) << c.name;
            if (s) {
                EXPECT_EQ(s->getRemoteHostname(), c.target) << c.name;
                EXPECT_EQ(s->getRemotePort(), 80) << c.name;
                EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_INFO, "SOCKS: Proxy negotiation successful"), 1u) << c.name;
            }
        }
        EXPECT_EQ(seen, c.request) << c.name;
        if (c.errorLine != nullptr) {
            EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, c.errorLine), 1u) << c.name;
        }
    }
}

TEST(ProxySocks, ProxyNotListening)
{
    LogCapture log({{BC_SOCK_PROXY, BL_ERROR}});
    CProxySOCKS socks;
    EXPECT_EQ(socks.connect("127.0.0.1", 80, "127.0.0.1", peers::freePort(), 5000, &kNoCancel), nullptr);
    EXPECT_NE(socks.lastError(), 0);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "SOCKS: error connecting to proxy"), 1u);
}

// A proxy that accepts (the kernel completes the handshake on the listening
// socket) and never answers: the reply wait ends at the job's time-out or at
// the cancel flag. Closing the listener resets the queued connection, so a
// connector that waits for ever is let go when the case has failed.
TEST(ProxySocks, SilentProxyEndsAtTheTimeOutOrTheCancelFlag)
{
    for (const bool byCancel : {false, true}) {
        uint16_t port = 0;
        int listener = peers::listenOn(false, port);
        ASSERT_GE(listener, 0);
        std::atomic<bool> cancel{false};
        CProxySOCKS socks;
        auto call = std::async(std::launch::async, [&] {
            return std::unique_ptr<CTCPSocket>(
                socks.connect("127.0.0.1", 80, "127.0.0.1", port, byCancel ? 600000 : 300, &cancel));
        });
        int accepted = -1;
        if (byCancel) {
            // Cancelled once the request is in: the wait for the reply sees it.
            pollfd p{listener, POLLIN, 0};
            ASSERT_EQ(::poll(&p, 1, 30000), 1);
            accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(accepted, 0);
            EXPECT_EQ(peers::readSome(accepted, 9).size(), 9u);
            cancel = true;
        }
        const bool ended = call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        if (accepted >= 0)
            ::close(accepted);
        ::close(listener);
        EXPECT_TRUE(ended) << (byCancel ? "cancel" : "time-out");
        EXPECT_EQ(call.get(), nullptr);
        if (ended) {
            EXPECT_EQ(socks.lastError(), byCancel ? ECANCELED : ETIMEDOUT);
        }
    }
}

// A refused timed connect reports the refusal, not the EINPROGRESS of its
// non-blocking start, for each connector kind.
TEST(ProxyConnectors, RefusedConnectReportsItsOwnError)
{
    const uint16_t closed = peers::freePort();
    CProxyDirect direct;
    EXPECT_EQ(direct.connect("127.0.0.1", closed, "", 0, 5000, &kNoCancel), nullptr);
    EXPECT_EQ(direct.lastError(), ECONNREFUSED);
    CProxySOCKS socks;
    EXPECT_EQ(socks.connect("127.0.0.1", 80, "127.0.0.1", closed, 5000, &kNoCancel), nullptr);
    EXPECT_EQ(socks.lastError(), ECONNREFUSED);
    CProxyHTTPCONNECT http;
    EXPECT_EQ(http.connect("127.0.0.1", 80, "127.0.0.1", closed, 5000, &kNoCancel), nullptr);
    EXPECT_EQ(http.lastError(), ECONNREFUSED);
}

class SocksPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dante = new peers::Dante();
        ssh = new peers::SshSocks();
    }
    static void TearDownTestSuite()
    {
        delete ssh;
        delete dante;
    }
    static peers::Dante* dante;
    static peers::SshSocks* ssh;
};
peers::Dante* SocksPeers::dante = nullptr;
peers::SshSocks* SocksPeers::ssh = nullptr;

TEST_F(SocksPeers, DanteGrantsSocks4AndRefuses4a)
{
    ASSERT_TRUE(dante->ok()) << dante->output();
    peers::Server target(peers::echo());
    CProxySOCKS socks;
    std::unique_ptr<CTCPSocket> s(socks.connect("127.0.0.1", target.port(), "127.0.0.1", dante->port(), 10000, &kNoCancel));
    ASSERT_TRUE(s) << dante->output();
    EXPECT_EQ(s->getRemotePort(), target.port());
    EXPECT_EQ(s->getPeerPort(), dante->port());
    expectEcho(*s);

    // "::1" does not resolve for IPv4 here, so it goes out as SOCKS4a.
    peers::Server target6(peers::echo(), true);
    LogCapture log({{BC_SOCK_PROXY, BL_ERROR}});
    CProxySOCKS socks4a;
    EXPECT_EQ(socks4a.connect("::1", target6.port(), "127.0.0.1", dante->port(), 10000, &kNoCancel), nullptr);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "SOCKS: rejected 91"), 1u);
}

TEST_F(SocksPeers, SshGrantsSocks4And4a)
{
    ASSERT_TRUE(ssh->ok()) << ssh->output();
    peers::Server target(peers::echo());
    CProxySOCKS socks;
    std::unique_ptr<CTCPSocket> s(socks.connect("127.0.0.1", target.port(), "127.0.0.1", ssh->port(), 10000, &kNoCancel));
    ASSERT_TRUE(s) << ssh->output();
    expectEcho(*s);

    peers::Server target6(peers::echo(), true);
    CProxySOCKS socks4a;
    std::unique_ptr<CTCPSocket> s6(socks4a.connect("::1", target6.port(), "127.0.0.1", ssh->port(), 10000, &kNoCancel));
    ASSERT_TRUE(s6) << ssh->output();
    EXPECT_EQ(s6->getRemoteHostname(), "::1");
    expectEcho(*s6);
}

TEST(ProxyConnectorFactory, SchemesAndMakers)
{
    EXPECT_TRUE(dynamic_cast<CProxyDirect*>(net::createProxyConnector(net::ProxySpec::kDirect).get()));
    EXPECT_TRUE(dynamic_cast<CProxySOCKS*>(net::createProxyConnector(net::ProxySpec::kSocks4).get()));
    EXPECT_TRUE(dynamic_cast<CProxyHTTPCONNECT*>(net::createProxyConnector(net::ProxySpec::kHttp).get()));
    EXPECT_FALSE(net::createProxyConnector(net::ProxySpec::kSocks5));
    EXPECT_FALSE(net::createProxyConnector(0));
    net::setProxyConnectorMaker(net::ProxySpec::kHttp, [] { return std::make_unique<CProxyDirect>(); });
    EXPECT_TRUE(dynamic_cast<CProxyDirect*>(net::createProxyConnector(net::ProxySpec::kHttp).get()));
    net::setProxyConnectorMaker(net::ProxySpec::kHttp, nullptr);
    EXPECT_TRUE(dynamic_cast<CProxyHTTPCONNECT*>(net::createProxyConnector(net::ProxySpec::kHttp).get()));
}
