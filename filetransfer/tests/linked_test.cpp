// Two engines on two routers linked over loopback TLS: "mkdir" and "rename"
// of one against the other, so that the requesting side meets the serving
// side's replies across a link. (The test appliance routes only to its own
// mailboxes, not between two clients' routers.)
#include <gtest/gtest.h>

#include <thread>

#include "filetransfer/tests/ft_test_util.h"
#include "localisation/CTranslator.h"
#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"

using FileTransferService2::AFileTransferService;
using fttest::Tree;

namespace {

// Joins two routers by a TLS connection over loopback and puts an engine on each, so that one
// engine's requests and the other's replies cross a real link. The constructor goes through
// certificates, TCP, TLS handshake, router link and engines in that order, and sets ok at the very
// end. A failure on the way leaves ok false and the engines null, so a test must check ok before
// it touches them. The test then creates and renames a directory remotely and checks the error
// texts that come back.
struct LinkedEngines {
    LinkedEngines()
    {
        auto& certs = tlstest::Certificates::get();
        if (!certs.ok())
            return;
        CTCPListenSocket listener(true);
        // Port 0 lets the system choose a free port; listen() returns the one chosen.
        const uint16_t port = listener.listen("127.0.0.1", 0, 4);
        auto server = std::make_unique<COpenSSLSocket>(true, true, true);
        server->certificateFile = certs.pem("server");
        server->privateKeyFile = certs.key("server");
        server->setVerifyPeer(false);
        bool serverOk = false;
        // The handshake needs both ends at work at once, so the server's half runs on a thread of
        // its own while this one connects.
        std::thread t([&] {
            CTCPSocket accepted(true);
            if (listener.accept(accepted, 20000)) {
                // An exception that left the thread function would end the whole process; here it
                // just leaves serverOk false.
                try {
                    server->adoptConnection(accepted);
                    serverOk = true;
                } catch (const std::exception&) {
                }
            }
        });
        auto client = std::make_unique<COpenSSLSocket>(false, true, true);
        client->trustedCertificatesFile = certs.pem("ca");
        client->setUseSystemTrust(false);
        CTCPSocket tcp(true);
        bool clientOk = false;
        if (tcp.connect("127.0.0.1", port, 10000)) {
            try {
                client->adoptConnection(tcp);
                clientOk = true;
            } catch (const std::exception&) {
            }
        }
        // Joined before serverOk is read and before the first return after the start, as
        // destroying a joinable std::thread terminates the process.
        t.join();
        if (!serverOk || !clientOk)
            return;
        a.setNodeID(7);
        b.setNodeID(7);
        bool bOk = false;
        // connectToRouter() takes a plain pointer, so the unique_ptr gives up the socket here. The
        // two routers connect side by side, one call on a thread and one on this.
        CTCPSocket* s = server.release();
        std::thread l([&] { bOk = b.connectToRouter(s, 2, 2); });
        const bool aOk = a.connectToRouter(client.release(), 1, 2);
        l.join();
        if (!aOk || !bOk)
            return;
        requester = std::make_unique<AFileTransferService>(FileTransferService2::routerStreams(a));
        server_ = std::make_unique<AFileTransferService>(FileTransferService2::routerStreams(b));
        ok = true;
    }
    ~LinkedEngines()
    {
        // The engines go before the routers they stream over. Member order alone would destroy
        // server_ first; this way the requester goes first.
        requester.reset();
        server_.reset();
    }
    mrs::CMessageRouter a{0};
    mrs::CMessageRouter b{0};
    std::unique_ptr<AFileTransferService> requester;
    std::unique_ptr<AFileTransferService> server_;
    bool ok = false;
};

}  // namespace

TEST(FtLinkedEngines, MkdirAndRenameAcrossATlsLink)
{
    LinkedEngines e;
    ASSERT_TRUE(e.ok);
    Tree t;
    // Grants the second of the three rights, for docs alone and for 60 seconds; it covers both
    // mkdir and rename.
    const std::string up = e.server_->createSecurityToken(false, true, false, {t.file("docs")}, 60);
    const mrs::RAddress address = e.server_->getListenerAddress();
    std::string error;
    std::string newPath;
    EXPECT_TRUE(e.requester->makeRemoteDirectory(t.file("docs/made"), address, up, error)) << error;
    EXPECT_TRUE(CPath(t.file("docs/made"), 0).isDir());
    // The directory exists by now, so the same call must bring back the serving side's system
    // error text.
    EXPECT_FALSE(e.requester->makeRemoteDirectory(t.file("docs/made"), address, up, error));
    EXPECT_EQ(error, "File exists");
    EXPECT_TRUE(e.requester->renameRemote(t.file("docs/made"), "moved", address, up, error, newPath)) << error;
    EXPECT_EQ(newPath, t.file("docs/moved"));
    // A new name is a single path component; one with a separator is refused, and docs/moved stays
    // for the next call.
    EXPECT_FALSE(e.requester->renameRemote(t.file("docs/moved"), "a/b", address, up, error, newPath));
    EXPECT_EQ(error, EX_TR("New Name Make Not Contain %s", "/"));
    EXPECT_FALSE(e.requester->renameRemote(t.file("docs/moved"), "x", address, "u:2", error, newPath));
    EXPECT_EQ(error, "permission denied by administrator");
    // A valid token used outside its folder gets the same text as the unknown token above.
    EXPECT_FALSE(e.requester->makeRemoteDirectory(t.file("outside/x"), address, up, error));
    EXPECT_EQ(error, "permission denied by administrator");
}
