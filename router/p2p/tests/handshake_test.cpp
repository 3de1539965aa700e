// The link handshake: TLS 1.3 with the agreed pre-shared key, then the
// router handshake, between two routers over loopback and against openssl.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/AThread.h"
#include "router/tests/router_test_util.h"
#include "router/p2p/P2PConnectorInterface.h"
#include "router/p2p/P2PErrors.h"

namespace {

// Runs the connector's handshake() over loopback sockets that are already connected, and checks
// its result, the routers' link counts and what became of the sockets. TestConnector stubs out
// connect(), so the tests call handshake() directly. Where two routers meet, Pair supplies the
// sockets and both() runs the two sides at once; the other tests put a TLS 1.2 client, a stop flag
// or openssl's server in place of the second router.
class TestConnector : public mrs::P2PConnectorInterface {
public:
    using P2PConnectorInterface::P2PConnectorInterface;
    bool connect() override { return false; }
};

const std::string kIdentity = "aWRlbnRpdHlpZGVudGl0eWlkZW50aXR5";
// 64 bytes, starting with a zero byte and with two bytes above 0x7f, so a key handled as C text
// would fail. The length 4 is needed: without it the literal would end at its first byte.
const std::string kKey = std::string("\x00\x01\xfe\xff", 4) + std::string(60, 'k');

struct Pair {
    std::shared_ptr<CTCPSocket> accepting;
    std::shared_ptr<CTCPSocket> offering;
    bool open()
    {
        routertest::SocketPair p;
        if (!p.open())
            return false;
        accepting = std::move(p.server);
        offering = std::move(p.client);
        return true;
    }
};

// Runs both sides at once; returns {accepting ok, offering ok}.
std::pair<bool, bool> both(TestConnector& a, TestConnector& o, Pair& p)
{
    bool aOk = false;
    // Each side waits for the other's messages, so one of them needs a thread of its own. aOk is
    // read only after the join.
    std::thread t([&] { aOk = a.handshake(p.accepting); });
    const bool oOk = o.handshake(p.offering);
    t.join();
    return {aOk, oOk};
}

TEST(P2PHandshake, SameKeyMakesALinkBetweenTheRouters)
{
    mrs::CMessageRouter ra, ro;
    Pair p;
    ASSERT_TRUE(p.open());
    TestConnector a(&ra, nullptr, 'a', mrs::P2PConnectorInterface::kDirectLink, kIdentity, kKey);
    TestConnector o(&ro, nullptr, 'o', mrs::P2PConnectorInterface::kDirectLink, kIdentity, kKey);
    const auto [aOk, oOk] = both(a, o, p);
    EXPECT_TRUE(aOk);
    EXPECT_TRUE(oOk);
    // handshake() takes the socket out of the caller's pointer on success; from then on it is
    // reached through linkSocket().
    EXPECT_FALSE(p.accepting);
    EXPECT_FALSE(p.offering);
    EXPECT_NE(a.linkSocket(), nullptr);
    EXPECT_EQ(ra.linkCount(), 1u);
    EXPECT_EQ(ro.linkCount(), 1u);
    // A direct link reports transport 2; the ICE connector's test expects 3 for its own.
    EXPECT_EQ(ra.connectionTransport(mrs::RAddress(ro.getNodeID(), ro.getRouterID(), 0)), 2);
    auto* tls = dynamic_cast<COpenSSLSocket*>(a.linkSocket());
    ASSERT_NE(tls, nullptr);
    EXPECT_STREQ(SSL_get_version(tls->getSSL()), "TLSv1.3");
}

TEST(P2PHandshake, AWrongKeyIsRefusedAndItsDescriptorClosedOnce)
{
    mrs::CMessageRouter ra, ro;
    Pair p;
    ASSERT_TRUE(p.open());
    // The second reference keeps the plain socket object alive past the handshake, so that its end
    // can be timed below. The number is noted now, while it is still open.
    const std::shared_ptr<CTCPSocket> keepA = p.accepting;
    const int fdA = keepA->getHandle(true);
    TestConnector a(&ra, nullptr, 'a', mrs::P2PConnectorInterface::kDirectLink, kIdentity, kKey);
    // One byte more than the other side's key, 65 against 64; the identity is the same, so only
    // the key can be the reason for the refusal.
    TestConnector o(&ro, nullptr, 'o', mrs::P2PConnectorInterface::kDirectLink, kIdentity, kKey + "x");
    const auto [aOk, oOk] = both(a, o, p);
    EXPECT_FALSE(aOk);
    EXPECT_FALSE(oOk);
    EXPECT_EQ(ra.linkCount(), 0u);
    EXPECT_EQ(ro.linkCount(), 0u);
    EXPECT_EQ(fcntl(fdA, F_GETFD), -1) << "the failed set-up closes the descriptor";
    // Whatever takes the number next must survive the plain socket's end.
    int fds[2];
    // pipe() takes the lowest free numbers, so it can be given fdA again. If the plain socket
    // closed its old number a second time when it is destroyed, one of these two ends would
    // vanish, which the fcntl calls below would show.
    ASSERT_EQ(pipe(fds), 0);
    p.accepting.reset();
    const_cast<std::shared_ptr<CTCPSocket>&>(keepA).reset();
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1);
    close(fds[0]);
    close(fds[1]);
}

TEST(P2PHandshake, ATls12PeerIsRefused)
{
    mrs::CMessageRouter ra;
    Pair p;
    ASSERT_TRUE(p.open());
    TestConnector a(&ra, nullptr, 'a', mrs::P2PConnectorInterface::kDirectLink, kIdentity, kKey);
    // Starts as true, so that the false expected below has to come from handshake().
    bool aOk = true;
    std::thread t([&] { aOk = a.handshake(p.accepting); });
    COpenSSLSocket old(false, true, true);
    old.setPSK(kIdentity, kKey);
    // Identity and key are right and PSK ciphers are allowed, which leaves the protocol version as
    // the cause of the refusal.
    old.protocols = ATCPSSLSocket::kTLSv1_2;
    old.cipherList = "PSK";
    // Read the number before invalidate(), then let the TLS socket take it over.
    const int h = p.offering->getHandle(true);
    p.offering->invalidate();
    EXPECT_THROW(old.donateConnectedSocketHandle(h, "p2p-link", 0, "", 0), std::exception);
    t.join();
    EXPECT_FALSE(aOk);
    EXPECT_EQ(ra.linkCount(), 0u);
}

TEST(P2PHandshake, StopFlagBeforeTheCallCancels)
{
    mrs::CMessageRouter ra;
    Pair p;
    ASSERT_TRUE(p.open());
    TestConnector a(&ra, nullptr, 'a', mrs::P2PConnectorInterface::kDirectLink, kIdentity, kKey);
    // The thread sets the stop flag on itself before it calls handshake(), so the order is fixed.
    // It catches the exception and keeps the text, because an exception that left main() could not
    // reach the test.
    struct Runner : AThread {
        TestConnector* c;
        std::shared_ptr<CTCPSocket>* s;
        std::string caught;
        void main() override
        {
            setStop(true);
            try {
                c->handshake(*s);
            } catch (const mrs::p2p_cancelled& e) {
                caught = e.what();
            }
        }
    } runner;
    runner.c = &a;
    runner.s = &p.accepting;
    runner.start();
    ASSERT_TRUE(runner.wait(10000));
    EXPECT_EQ(runner.caught, "job cancelled before SSL handshake");
    EXPECT_TRUE(p.accepting);  // nothing was taken
}

// The offering side against openssl's own TLS 1.3 PSK server: the TLS part
// completes (the router's greeting reaches the server), the router
// handshake then fails, and no link is left.
TEST(P2PHandshake, OfferingSideSpeaksTls13PskWithOpenssl)
{
    std::string hexKey;
    char b[3];
    // s_server wants the key in hex, two digits a byte: 0xfe gives "fe", and the 64 bytes give 128
    // digits. The char is unsigned because a negative one would be widened and print as fffffffe.
    for (unsigned char c : kKey) {
        std::snprintf(b, sizeof b, "%02x", c);
        hexKey += b;
    }
    // mkdtemp() writes the name into the array, so this cannot be a pointer to a literal.
    char dir[] = "/tmp/p2p_psk_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out";
    // Its standard input is our pipe: it quits when we close it.
    const std::string cmd = "exec openssl s_server -accept 127.0.0.1:0 -naccept 1 -nocert -tls1_3 -psk " + hexKey +
                            " -psk_identity " + kIdentity + " > " + out + " 2>&1";
    // Opened for writing, the stream is the server's standard input; its output goes to the file
    // that readOut() polls. Because of the exec, pclose() waits for openssl itself and not for a
    // shell.
    FILE* server = popen(cmd.c_str(), "w");
    ASSERT_NE(server, nullptr);
    uint16_t port = 0;
    auto readOut = [&] {
        std::string text;
        if (FILE* o = std::fopen(out.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, o)) > 0)
                text.append(buf, n);
            std::fclose(o);
        }
        return text;
    };
    ASSERT_TRUE(routertest::eventually([&] {
        const std::string text = readOut();
        const size_t at = text.find("ACCEPT 127.0.0.1:");
        if (at == std::string::npos)
            return false;
        port = static_cast<uint16_t>(std::stoi(text.substr(at + 17)));
        return true;
    })) << readOut();
    mrs::CMessageRouter ro;
    auto sock = std::make_shared<CTCPSocket>(true);
    ASSERT_TRUE(sock->connect("127.0.0.1", port, 5000));
    TestConnector o(&ro, nullptr, 'o', mrs::P2PConnectorInterface::kDirectLink, kIdentity, kKey);
    std::shared_ptr<CTCPSocket> s = sock;
    // Leaves s as the only owner when the handshake takes the socket.
    sock.reset();
    bool ok = true;
    std::thread t([&] { ok = o.handshake(s); });
    // The server prints the application data it has decrypted, so finding the greeting there
    // proves that the TLS part is complete.
    EXPECT_TRUE(routertest::eventually([&] { return readOut().find("hello Mrs. Router") != std::string::npos; }))
        << readOut();
    // The router handshake ends when the server goes.
    pclose(server);
    t.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(ro.linkCount(), 0u);
    std::remove(out.c_str());
    rmdir(dir);
}

}  // namespace
