// Two processes exchange mailbox messages over a real link, plain and TLS.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "router/tests/router_test_util.h"

using namespace mrs;

namespace {

// Starts the peer process, links to it as the connecting side and has 40 messages echoed. A failed
// ASSERT returns from this helper only, not from the calling test.
void exchange(bool useTls)
{
    auto& certs = tlstest::Certificates::get();
    ASSERT_TRUE(certs.ok());
    std::vector<std::string> argv = {ROUTER_PEER_BIN};
    // The peer takes the TLS path only when it gets all three arguments; with none it accepts
    // plain TCP.
    if (useTls)
        argv.insert(argv.end(), {"tls", certs.pem("server"), certs.key("server")});
    tlstest::Child peer(argv);
    ASSERT_TRUE(peer.started());
    // The peer listens on port 0, so the real port is known only from its output.
    const std::string port = peer.waitFor("PORT ([0-9]+)");
    const std::string peerRouter = peer.waitFor("ROUTER ([0-9]+)");
    ASSERT_FALSE(port.empty()) << peer.output();

    CMessageRouter router(0);
    router.setNodeID(7);
    auto tcp = std::make_unique<CTCPSocket>(true);
    ASSERT_TRUE(tcp->connect("127.0.0.1", static_cast<uint16_t>(std::stoi(port)), 10000));
    CTCPSocket* link = tcp.release();
    if (useTls) {
        auto client = std::make_unique<COpenSSLSocket>(false, true, true);
        client->trustedCertificatesFile = certs.pem("ca");
        client->setUseSystemTrust(false);
        client->adoptConnection(*link);
        // The TLS socket has taken over the connection, leaving only the emptied wrapper to
        // delete.
        delete link;
        EXPECT_TRUE(client->isVerified());
        link = client.release();
    }
    // Flag 1 makes this link the default route; the peer passes 2 for its end.
    ASSERT_TRUE(router.connectToRouter(link, 1, 2));
    ASSERT_FALSE(peer.waitFor("(LINKED)").empty()) << peer.output();
    EXPECT_TRUE(router.hasConnectionTo(static_cast<uint32_t>(std::stoul(peerRouter))));

    auto mb = router.createMailbox();
    const RAddress self = mb->allocateAddress();
    const RAddress remote(7, static_cast<uint32_t>(std::stoul(peerRouter)), 3000);
    const std::string big(16000, 'b');
    // Every fourth message is large: i = 4 sends "4" plus 16000 bytes, i = 5 just "5".
    for (int i = 0; i < 40; ++i) {
        const std::string text = std::to_string(i) + (i % 4 == 0 ? big : std::string());
        ASSERT_GT(mb->write(remote, "to|" + self.toString() + "|" + text, 10000), 0) << i;
        RMailboxMessage m;
        ASSERT_TRUE(mb->read(m, 10000)) << i;
        EXPECT_EQ(m.payload, "echo:" + text);
        // The origin names the sending node and router; its handler is 0, not the peer's 3000.
        EXPECT_EQ(m.origin, RAddress(7, remote.routerID, 0));
    }
    ASSERT_EQ(mb->write(remote, "quit", 4, 10000), 4);
    EXPECT_FALSE(peer.waitFor("(DONE)").empty()) << peer.output();
}

}  // namespace

TEST(RouterProcesses, ExchangeOverTcp)
{
    exchange(false);
}

TEST(RouterProcesses, ExchangeOverTls)
{
    exchange(true);
}
