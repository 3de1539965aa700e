// TLS sockets against openssl s_server and s_client on loopback, with
// certificates made by the fixture: verification outcomes, SNI, versions,
// ciphers, pre-shared keys, pinned trust, time limits and read/write rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/Socket/src/tls/http_client.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/log_capture.h"

namespace {

using tlstest::Certificates;
using tlstest::Child;

// The same key in two forms: hex for the openssl command line and raw bytes for setPSK. Change
// both together.
const std::string kPskHex = "0102030405060708090a0b0c0d0e0f10";
const std::string kPsk = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10";

// The socket is kept after a failure too, because the tests read the verify result from it. An
// empty error means the handshake succeeded.
struct Outcome {
    std::unique_ptr<COpenSSLSocket> socket;
    std::string error;
};

// Connects to host:port over TCP and lets a client-role TLS socket adopt it.
Outcome connectTls(const std::string& host, uint16_t port, const std::function<void(COpenSSLSocket&)>& configure,
                   const std::string& overrideHost = std::string())
{
    Outcome out;
    // The first flag selects the role: false here for the client, true where the tests build a
    // server.
    out.socket = std::make_unique<COpenSSLSocket>(false, true, true);
    // Trust, protocols, ciphers and keys have to be in place before adoptConnection, which runs
    // the handshake.
    configure(*out.socket);
    // Local on purpose: the TLS socket takes the connection over and goes on working after this
    // object is destroyed.
    CTCPSocket tcp(true);
    if (!tcp.connect(host, port, 10000)) {
        out.error = "tcp connect failed";
        return out;
    }
    // Separates the address that is dialled from the name that the certificate is checked against.
    if (!overrideHost.empty())
        tcp.setRemoteOverride(overrideHost);
    try {
        out.socket->adoptConnection(tcp);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

class TlsTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the
    // certificates without checking again.
    void SetUp() override
    {
        if (!Certificates::get().ok())
            FAIL() << "openssl could not make the test certificates";
    }
    const Certificates& certs() { return Certificates::get(); }
    // Starts s_server and returns its port, or 0 on failure. An empty cert leaves out certificate
    // and key, as the pre-shared key test needs. The extra arguments come last.
    uint16_t serve(std::unique_ptr<Child>& child, const std::string& cert, std::vector<std::string> extra = {},
                   const std::string& dir = "")
    {
        std::vector<std::string> args;
        if (!cert.empty())
            args = {"-cert", certs().pem(cert), "-key", certs().key(cert)};
        args.insert(args.end(), extra.begin(), extra.end());
        Child* raw = nullptr;
        const uint16_t port = tlstest::startServer(raw, args, dir);
        // The child is stored before the port is judged, so a caller can still print its output
        // when the start has failed.
        child.reset(raw);
        return port;
    }
};

struct VerifyCase {
    const char* name;
    const char* cert;
    const char* host;
    // OpenSSL's own verify code, such as 20 for an issuer that cannot be found or 62 for a host
    // name that does not match. The class below groups these codes: 1 for expired, 2 for a wrong
    // name or address, 3 for an untrusted issuer, 0 for success.
    int result;
    int resultClass;
    const char* overrideHost = "";  // the name the TLS layer is told instead
};

TEST_F(TlsTest, VerificationOutcomes)
{
    const VerifyCase cases[] = {
        {"trusted by name", "server", "localhost", 0, 0},
        {"trusted by address", "server", "127.0.0.1", 0, 0},
        {"unknown issuer", "rogue", "localhost", 20, 3},
        {"self-signed", "selfsigned", "localhost", 18, 3},
        {"wrong name", "wrongname", "localhost", 62, 2},
        {"missing IP SAN", "noip", "127.0.0.1", 64, 2},
        {"expired", "expired", "localhost", 10, 1},
        // Four characters, but no address: the name check applies.
        {"four-character name", "server", "127.0.0.1", 62, 2, "abcd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Child> server;
        // The server stays the same for the strict and the lax connection, so only the client's
        // setting differs between them.
        const uint16_t port = serve(server, c.cert);
        ASSERT_NE(port, 0) << server->output();
        auto trust = [&](COpenSSLSocket& s) { s.trustedCertificatesFile = certs().pem("ca"); };

        // Verification on (the default): a bad peer fails the handshake, and
        // the reason stays readable. Only an accepted one tells what it
        // negotiated.
        LogCapture log({{BC_SOCK, BL_INFO}});
        Outcome strict = connectTls(c.host, port, trust, c.overrideHost);
        // A refused peer must leave no such line, or the log would read like a working connection.
        EXPECT_EQ(log.count(BC_SOCK, BL_INFO, "negotiated method -- "), c.result == 0 ? 1u : 0u);
        EXPECT_EQ(log.count(BC_SOCK, BL_INFO, "negotiated cipher -- "), c.result == 0 ? 1u : 0u);
        // Read after the handshake has failed and the connection is closed: the verdict must
        // outlive both.
        EXPECT_EQ(strict.socket->getVerifyResult(), c.result);
        EXPECT_EQ(strict.socket->getVerifyResultClass(), c.resultClass);
        EXPECT_EQ(strict.socket->isVerified(), c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(strict.error, "");
            EXPECT_TRUE(strict.socket->isConnected());
        } else {
            // The code has to appear in the exception text too, since that is what ends up in
            // front of a caller who only catches.
            EXPECT_NE(strict.error.find("verifyResult:" + std::to_string(c.result)), std::string::npos)
                << strict.error;
            EXPECT_FALSE(strict.socket->isConnected());  // closed on set-up failure
        }

        // Opted out: the handshake completes and the caller decides.
        strict.socket.reset();
        // The strict socket is gone by now, which frees the server for this connection; s_server
        // handles one at a time.
        Outcome lax = connectTls(c.host, port, [&](COpenSSLSocket& s) {
            trust(s);
            s.setVerifyPeer(false);
        }, c.overrideHost);
        EXPECT_EQ(lax.error, "");
        // Turning verification off lets the handshake finish but does not change the verdict: an
        // expired certificate still gives code 10, class 1 and isVerified false.
        EXPECT_EQ(lax.socket->isVerified(), c.result == 0);
        EXPECT_EQ(lax.socket->getVerifyResult(), c.result);
        EXPECT_EQ(lax.socket->getVerifyResultClass(), c.resultClass);
        lax.socket.reset();
    }
}

TEST_F(TlsTest, DataBothWaysAndSniSeenByServer)
{
    std::unique_ptr<Child> server;
    // Without SNI the server would show the wrong-name certificate.
    const uint16_t port = serve(server, "wrongname",
                                {"-servername", "localhost", "-cert2", certs().pem("server"), "-key2",
                                 certs().key("server")});
    ASSERT_NE(port, 0) << server->output();
    Outcome o = connectTls("localhost", port, [&](COpenSSLSocket& s) { s.trustedCertificatesFile = certs().pem("ca"); });
    ASSERT_EQ(o.error, "");
    EXPECT_TRUE(o.socket->isVerified());
    int err = 0;
    EXPECT_EQ(o.socket->write(CTCPSocket::WaitAll, "ping-from-client\n", 17, err), 17);
    // The server prints what it decrypts, so finding the text in its output shows that the data
    // arrived.
    EXPECT_FALSE(server->waitFor("ping-from-client").empty());
    // Goes to the input of s_server, which passes it on to the client.
    server->send("pong\n");
    char line[64];
    // The count is 4 for "pong": the line end is taken off and not counted.
    EXPECT_EQ(o.socket->readLine(line, sizeof line, err), 4);
    EXPECT_STREQ(line, "pong");
}

// In the protocols mask 0x10 stands for TLS 1.2 and 0x20 for TLS 1.3, as the cases show. A null
// cipher means that the negotiated one is not compared.
struct VersionCase {
    const char* name;
    const char* serverFlag;
    int32_t protocols;
    const char* cipherList;
    int version;  // 0: the handshake fails
    const char* cipher;
};

TEST_F(TlsTest, VersionsAndCiphers)
{
    const VersionCase cases[] = {
        {"TLS 1.2 only", "-tls1_2", 0x10, "", TLS1_2_VERSION, nullptr},
        {"TLS 1.3 only", "-tls1_3", 0x20, "", TLS1_3_VERSION, nullptr},
        {"1.3 client, 1.2 server", "-tls1_2", 0x20, "", 0, nullptr},
        {"cipher list", "-tls1_2", 0x10, "ECDHE-ECDSA-AES128-GCM-SHA256", TLS1_2_VERSION,
         "ECDHE-ECDSA-AES128-GCM-SHA256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Child> server;
        const uint16_t port = serve(server, "server", {c.serverFlag});
        ASSERT_NE(port, 0) << server->output();
        Outcome o = connectTls("localhost", port, [&](COpenSSLSocket& s) {
            s.trustedCertificatesFile = certs().pem("ca");
            s.protocols = c.protocols;
            s.cipherList = c.cipherList;
        });
        // No session exists after a failed handshake, so the version and cipher checks are
        // skipped.
        if (c.version == 0) {
            EXPECT_NE(o.error.find("error initiating SSL connection --"), std::string::npos) << o.error;
            continue;
        }
        ASSERT_EQ(o.error, "");
        EXPECT_EQ(SSL_version(o.socket->getSSL()), c.version);
        if (c.cipher != nullptr) {
            EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(o.socket->getSSL())), c.cipher);
        }
    }
    {
        // TLS 1.1 stays refused even where the library's own level would
        // allow it, and the refusal does not read like a verified peer.
        std::unique_ptr<Child> old;
        // Level 0 on both sides takes OpenSSL's security level out of the way, so that the refusal
        // has to come from the socket's own lower bound.
        const uint16_t oldPort = serve(old, "server", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
        ASSERT_NE(oldPort, 0) << old->output();
        Outcome o = connectTls("localhost", oldPort, [&](COpenSSLSocket& s) {
            s.trustedCertificatesFile = certs().pem("ca");
            s.cipherList = "DEFAULT@SECLEVEL=0";
        });
        EXPECT_NE(o.error.find("error initiating SSL connection --"), std::string::npos) << o.error;
        const std::string okEnd = "verifyResult:0::ok";
        // The length is tested first, because the subtraction would wrap around for an error
        // shorter than the suffix.
        EXPECT_FALSE(o.error.size() >= okEnd.size() && o.error.compare(o.error.size() - okEnd.size(), okEnd.size(), okEnd) == 0)
            << o.error;
    }
    std::unique_ptr<Child> server;
    const uint16_t port = serve(server, "server");
    // A cipher list that matches nothing fails while the context is being set up, so the error
    // starts with "initialize" and not with the text of a failed connection.
    Outcome o = connectTls("localhost", port, [](COpenSSLSocket& s) { s.cipherList = "NO-SUCH-CIPHER"; });
    EXPECT_EQ(o.error.rfind("initialize", 0), 0u) << o.error;
    EXPECT_NE(o.error.find(" -- error setting cipher list -- "), std::string::npos) << o.error;
}

TEST_F(TlsTest, PreSharedKeyTls13)
{
    std::unique_ptr<Child> server;
    // No certificate at all: the server can prove itself only through the shared key.
    const uint16_t port = serve(server, "", {"-nocert", "-psk", kPskHex, "-psk_identity", "peer-id", "-tls1_3"});
    ASSERT_NE(port, 0) << server->output();
    Outcome one = connectTls("127.0.0.1", port, [](COpenSSLSocket& s) {
        s.protocols = 0x20;
        s.setPSK("peer-id", kPsk);
    });
    ASSERT_EQ(one.error, "");
    EXPECT_TRUE(one.socket->isVerified());  // no certificate, but the key vouches
    EXPECT_EQ(SSL_version(one.socket->getSSL()), TLS1_3_VERSION);
    // Frees the server for the second connection.
    one.socket.reset();

    // The identity that has just worked, plus a second one. Holding two keys must make the
    // handshake fail, even though one of them matches.
    Outcome two = connectTls("127.0.0.1", port, [](COpenSSLSocket& s) {
        s.protocols = 0x20;
        s.setPSK("peer-id", kPsk);
        s.setPSK("other", kPsk);
    });
    EXPECT_NE(two.error.find("error initiating SSL connection --"), std::string::npos) << two.error;
}

TEST_F(TlsTest, PinnedTrust)
{
    std::unique_ptr<Child> server;
    const uint16_t port = serve(server, "noip");
    ASSERT_NE(port, 0) << server->output();
    // The pinned leaf is the only anchor; the name comes from the pin, not
    // from the address the connection came from.
    Outcome pinned = connectTls("127.0.0.1", port,
                                [&](COpenSSLSocket& s) { s.usePinnedTrust({certs().der("noip")}, "localhost"); });
    EXPECT_EQ(pinned.error, "");
    EXPECT_TRUE(pinned.socket->isVerified());
    // Pinning switches the system's trust off as a side effect; otherwise a certificate from a
    // public issuer could stand in for the pinned one.
    EXPECT_FALSE(pinned.socket->getUseSystemTrust());
    pinned.socket.reset();  // s_server serves one connection at a time
    // The right certificate with another expected name: the pin does not replace the name check,
    // which gives 62.
    Outcome wrongName = connectTls("127.0.0.1", port,
                                   [&](COpenSSLSocket& s) { s.usePinnedTrust({certs().der("noip")}, "other.example"); });
    EXPECT_EQ(wrongName.socket->getVerifyResult(), 62) << wrongName.error;
    wrongName.socket.reset();
    // Now the name fits and the anchor is a different certificate.
    Outcome wrongPin = connectTls("127.0.0.1", port,
                                  [&](COpenSSLSocket& s) { s.usePinnedTrust({certs().der("server")}, "localhost"); });
    EXPECT_FALSE(wrongPin.socket->isVerified());
    EXPECT_NE(wrongPin.error, "");
    wrongPin.socket.reset();

}

// The three site values are given as text: "1" turns a switch on and the empty string leaves it
// off.
struct SiteCase {
    const char* name;
    const char* caCert;
    const char* verifyStrict;
    const char* verifyInternal;
    const char* serverCert;
    int result;
    bool onlySiteTrust;  // the store holds the CACERT certificate alone
};

// "CACERT" is the trust; "VERIFY_STRICT" and "VERIFY_INTERNAL" change what
// the handshake accepts and which trust is loaded.
TEST_F(TlsTest, SiteValuesTakeEffect)
{
    // On a machine without either bundle there is nothing to add, so the store holds the one
    // certificate even when system trust is enabled.
    const bool haveBundle = std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt") ||
                            std::filesystem::exists("/etc/ssl/certs/ca-bundle.trust.crt");
    const SiteCase cases[] = {
        {"internal trust only", "ca", "", "1", "server", 0, true},
        {"system bundle joins", "ca", "", "", "server", 0, !haveBundle},
        {"strict refuses a root without key usage", "rogueca", "1", "1", "rogue", 92, true},
        {"lenient accepts it", "rogueca", "", "1", "rogue", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Child> server;
        const uint16_t port = serve(server, c.serverCert);
        ASSERT_NE(port, 0) << server->output();
        // Site values belong to the process, not to the socket. They are set before the client is
        // built, and the getters below must show them straight after construction.
        CEnvironment::SetSiteValue("CACERT", joinEscapedList({certs().der(c.caCert)}, ';'));
        CEnvironment::SetSiteValue("VERIFY_STRICT", c.verifyStrict);
        CEnvironment::SetSiteValue("VERIFY_INTERNAL", c.verifyInternal);
        // Built here and not through connectTls, because this class is the one that takes its
        // settings from the site values.
        CTCPSSLClientSocket client(true, true);
        EXPECT_TRUE(client.getVerifyPeer());
        EXPECT_EQ(client.getVerifyStrict(), std::string(c.verifyStrict) == "1");
        EXPECT_EQ(client.getUseSystemTrust(), std::string(c.verifyInternal) != "1");
        CTCPSocket tcp(true);
        ASSERT_TRUE(tcp.connect("localhost", port, 10000));
        std::string error;
        try {
            client.adoptConnection(tcp);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(client.getVerifyResult(), c.result) << error;
        EXPECT_EQ(client.isVerified(), c.result == 0);
        // The session must survive a refused handshake as well: the strict case fails with 92 and
        // its store is still inspected.
        ASSERT_NE(client.getSSL(), nullptr);
        X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(client.getSSL()));
        // Counts what was loaded: 1 means the CACERT certificate alone, more means that a system
        // bundle joined it. The store and its list are borrowed from the context and must not be
        // freed here.
        const int stored = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
        EXPECT_EQ(stored == 1, c.onlySiteTrust) << stored;
    }

    // The switches are cleared too, since they still hold the values of the last case.
    CEnvironment::SetSiteValue("CACERT", "not a certificate");
    CEnvironment::SetSiteValue("VERIFY_STRICT", "");
    CEnvironment::SetSiteValue("VERIFY_INTERNAL", "");
    std::unique_ptr<Child> server;
    const uint16_t port = serve(server, "server");
    CTCPSSLClientSocket client(true, true);
    CTCPSocket tcp(true);
    ASSERT_TRUE(tcp.connect("localhost", port, 10000));
    try {
        client.adoptConnection(tcp);
        FAIL();
    } catch (const std::runtime_error& e) {
        // The bad certificate is reported during set-up, before the handshake, rather than being
        // skipped and leaving the client with less trust.
        EXPECT_EQ(std::string(e.what()).rfind("initialize (", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("error adding trusted certificate --  "), std::string::npos);
    }
    // Cleared so that clients in later tests do not pick up the unusable value.
    CEnvironment::SetSiteValue("CACERT", "");
}

// The client role on a connection it accepted (the peer connects in and
// plays the TLS server): the pin and the expected name decide, not the
// address the peer came from.
TEST_F(TlsTest, AcceptedConnectionInClientRoleUsesThePin)
{
    // Mode 2: a shared key is configured, but the peer ignores it and shows
    // its certificate, which must pass the same checks. Mode 3: both use the
    // key, which vouches without a certificate.
    for (int mode : {0, 1, 2, 3}) {
        // Mode 1 matches none of the three: the client trusts the CA, has no pin and no key, and
        // so checks the certificate against 127.0.0.1.
        const bool pinned = mode == 0;
        const bool sharedKey = mode == 2;
        const bool keyUsed = mode == 3;
        SCOPED_TRACE(pinned ? "pinned" : sharedKey ? "shared key not used" : keyUsed ? "shared key" : "not pinned");
        CTCPListenSocket listener(true);
        const uint16_t port = listener.listen("127.0.0.1", 0, 4);
        // The handshake needs both sides at work at the same time and adoptConnection blocks, so
        // the peer gets its own thread.
        std::thread peer([&]() {
            CTCPSocket tcp(true);
            if (!tcp.connect("127.0.0.1", port, 10000))
                return;
            COpenSSLSocket server(true, true, true);
            if (keyUsed) {
                // A peer link: TLS 1.3 on the key alone.
                server.protocols = 0x20;
                server.setPSK("link", kPsk);
            } else {
                server.certificateFile = certs().pem("noip");
                server.privateKeyFile = certs().key("noip");
            }
            // The peer is not under test, so it does not judge the client.
            server.setVerifyPeer(false);
            try {
                server.adoptConnection(tcp);
                int err = 0;
                char c;
                // Keeps the connection open until the client has finished its checks.
                server.read(CTCPSocket::WaitSome, &c, 1, err);  // until the other side closes
            } catch (const std::exception&) {
            }
        });
        CTCPSocket accepted(true);
        ASSERT_TRUE(listener.accept(accepted, 10000));
        CTCPSSLClientSocket client(true, true);
        if (pinned)
            client.usePinnedTrust({certs().der("noip")}, "localhost");
        else
            client.trustedCertificates = {certs().der("ca")};
        // In mode 2 the key is set next to the CA trust. Having a key must not count as proof:
        // isVerified has to depend on what the handshake really used.
        if (sharedKey || keyUsed)
            client.setPSK("link", kPsk);
        std::string error;
        try {
            client.adoptConnection(accepted);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Modes 0 and 3 succeed through the pin and the key. In modes 1 and 2 the chain is fine,
        // and the missing address entry alone gives 64.
        if (pinned || keyUsed) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(client.isVerified());
        } else {
            // Checked against the address it came from, which the
            // certificate does not carry.
            EXPECT_EQ(client.getVerifyResult(), 64) << error;
            EXPECT_FALSE(client.isVerified());
        }
        // Must come before the join, because the peer may be waiting in its read for this side to
        // close.
        client.close();
        peer.join();
    }
}

TEST_F(TlsTest, SilentPeerHandshakeTimesOut)
{
    CTCPListenSocket listener(true);
    const uint16_t port = listener.listen("127.0.0.1", 0, 4);
    COpenSSLSocket client(false, true, true);
    // Set before adopting; the same number has to turn up in the error text.
    client.setHandshakeTimeout(300);
    CTCPSocket tcp(true);
    ASSERT_TRUE(tcp.connect("127.0.0.1", port, 10000));
    // Accepted but never used. Holding it keeps the connection open and silent, so the client
    // meets its time limit and not a closed peer.
    CTCPSocket accepted(true);
    ASSERT_TRUE(listener.accept(accepted, 10000));
    try {
        client.adoptConnection(tcp);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("timed out after 300 ms"), std::string::npos) << e.what();
    }
}

// The result depends on what the client presents: no certificate passes, a trusted one passes, and
// an untrusted one fails the handshake instead of being treated as absent.
struct ServerRoleCase {
    const char* name;
    const char* clientCert; // null: none
    bool optOut;
    bool handshakeOk;
    bool verified;
};

TEST_F(TlsTest, ServerRoleAgainstSClient)
{
    const ServerRoleCase cases[] = {
        // The protocol above authenticates such clients.
        {"client without certificate", nullptr, false, true, true},
        {"client without certificate, opted out", nullptr, true, true, true},
        {"client with trusted certificate", "server", false, true, true},
        {"client with untrusted certificate", "rogue", false, false, false},
        {"pre-shared key, no certificates", nullptr, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CTCPListenSocket listener(true);
        const uint16_t port = listener.listen("127.0.0.1", 0, 4);
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                         "-servername", "localhost", "-CAfile", certs().pem("ca")};
        // The case's name selects the key variant, so renaming that case changes what is tested.
        const bool psk = std::string(c.name).find("pre-shared") != std::string::npos;
        if (c.clientCert)
            argv.insert(argv.end(), {"-cert", certs().pem(c.clientCert), "-key", certs().key(c.clientCert)});
        if (psk)
            argv.insert(argv.end(), {"-psk", kPskHex, "-psk_identity", "peer-id", "-tls1_3"});
        // Started after the listener is up, so the client finds an open port. The accept below
        // allows 20 s for the process to start.
        Child client(argv);
        CTCPSocket accepted(true);
        ASSERT_TRUE(listener.accept(accepted, 20000));
        COpenSSLSocket server(true, true, true);
        // With a key the server gets neither certificate nor trust file, which shows that the key
        // is enough.
        if (psk) {
            server.protocols = 0x20;
            server.setPSK("peer-id", kPsk);
        } else {
            server.certificateFile = certs().pem("server");
            server.privateKeyFile = certs().key("server");
            server.trustedCertificatesFile = certs().pem("ca");
        }
        // Opting out makes no difference for a client without a certificate; the first two cases
        // expect the same result.
        if (c.optOut)
            server.setVerifyPeer(false);
        std::string error;
        try {
            server.adoptConnection(accepted);
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error.empty(), c.handshakeOk) << error;
        EXPECT_EQ(server.isVerified(), c.verified);
        if (c.handshakeOk) {
            int err = 0;
            // Sends data through the finished session, as an empty error alone would not show that
            // the client can decrypt it.
            EXPECT_EQ(server.write(CTCPSocket::WaitAll, "to-the-client\n", 14, err), 14);
            EXPECT_FALSE(client.waitFor("to-the-client").empty()) << client.output();
        }
    }
}

TEST_F(TlsTest, ServerSetupNeedsAMatchingKey)
{
    CTCPListenSocket listener(true);
    const uint16_t port = listener.listen("127.0.0.1", 0, 4);
    CTCPSocket tcp(true);
    ASSERT_TRUE(tcp.connect("127.0.0.1", port, 10000));
    CTCPSocket accepted(true);
    ASSERT_TRUE(listener.accept(accepted, 10000));
    COpenSSLSocket server(true, true, true);
    // The private key is left unset on purpose. Set-up must stop there, so the other end never
    // needs to speak TLS.
    server.certificateFile = certs().pem("server");
    try {
        server.adoptConnection(accepted);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("error mismatched public/private pair -- "), std::string::npos);
    }
    // The adopted connection must be closed after the failure and not be left open without
    // encryption.
    EXPECT_FALSE(server.isConnected());
}

// Both roles of our own over loopback, joined by a pre-shared key.
TEST_F(TlsTest, ReadWriteRulesOverOwnPskLink)
{
    CTCPListenSocket listener(true);
    const uint16_t port = listener.listen("127.0.0.1", 0, 4);
    COpenSSLSocket server(true, true, true);
    server.protocols = 0x20;
    server.setPSK("link", kPsk);
    // Written by the server thread and read only after the join, so it needs no lock.
    std::string serverError;
    std::thread serverThread([&]() {
        CTCPSocket accepted(true);
        if (!listener.accept(accepted, 20000))
            return;
        try {
            server.adoptConnection(accepted);
        } catch (const std::exception& e) {
            serverError = e.what();
        }
    });
    COpenSSLSocket client(false, true, true);
    client.protocols = 0x20;
    client.setPSK("link", kPsk);
    // Before a handshake the class is -1, which is distinct from the 0 of a good result, and the
    // socket does not count as verified.
    EXPECT_EQ(client.getVerifyResultClass(), -1);
    EXPECT_FALSE(client.isVerified());
    CTCPSocket tcp(true);
    ASSERT_TRUE(tcp.connect("127.0.0.1", port, 10000));
    client.adoptConnection(tcp);
    // Waits until the server side has finished its handshake too; from here on one thread uses
    // both sockets.
    serverThread.join();
    ASSERT_EQ(serverError, "");
    EXPECT_TRUE(client.isVerified());
    EXPECT_TRUE(server.isVerified());

    // A marker value: a null buffer returns 0 and leaves err at 77, while an empty write returns 0
    // and sets it to 0.
    int err = 77;
    EXPECT_EQ(client.write(CTCPSocket::WaitAll, nullptr, 5, err), 0);
    EXPECT_EQ(err, 77);
    EXPECT_EQ(client.write(CTCPSocket::WaitAll, "x", 0, err), 0);
    EXPECT_EQ(err, 0);
    char buffer[16];
    EXPECT_EQ(client.read(CTCPSocket::WaitNone, buffer, 0, err), 0);
    // 3 is not a known wait type. It has to throw rather than fall through to one of the real
    // modes.
    EXPECT_THROW(client.read(static_cast<CTCPSocket::WaitTypes>(3), buffer, 4, err), std::runtime_error);
    EXPECT_THROW(client.write(static_cast<CTCPSocket::WaitTypes>(3), "x", 1, err), std::runtime_error);
    // Nothing has been sent yet, so a read that does not wait gives 0 without an error.
    EXPECT_EQ(client.read(CTCPSocket::WaitNone, buffer, sizeof buffer, err), 0);
    EXPECT_EQ(err, 0);

    // One record with two lines: after the first, the second is decrypted
    // and buffered, which readiness waits must see.
    ASSERT_EQ(server.write(CTCPSocket::WaitAll, "one\ntwo\n", 8, err), 8);
    CTCPStream stream(&client);
    std::string line;
    stream.readLine(line);
    EXPECT_EQ(line, "one");
    EXPECT_TRUE(client.hasPendingData());
    // A limit of 0 must still answer true. Looking at the descriptor alone would miss "two",
    // because its bytes have already been taken off the network.
    EXPECT_TRUE(stream.dataAvailable(0));
    line.clear();
    stream.readLine(line);
    EXPECT_EQ(line, "two");

    server.close();
    // A closed peer gives -1, which sets it apart from the 0 for "nothing there yet" above.
    EXPECT_EQ(client.read(CTCPSocket::WaitSome, buffer, sizeof buffer, err), -1);
}

TEST_F(TlsTest, HttpsGetFromSServerWww)
{
    tlstest::TempDir dir;
    tlstest::writeFile(dir.file("doc.txt"), "0 Successful\nhello over tls\n");
    std::unique_ptr<Child> server;
    // With "-WWW" the server answers requests with files relative to its working directory, hence
    // the directory argument.
    const uint16_t port = serve(server, "server", {"-WWW"}, dir.path());
    ASSERT_NE(port, 0) << server->output();
    Outcome o = connectTls("localhost", port, [&](COpenSSLSocket& s) { s.trustedCertificatesFile = certs().pem("ca"); });
    ASSERT_EQ(o.error, "");
    // The HTTP classes see just a stream, so the same request and body code runs over TLS as over
    // plain TCP.
    CTCPStream stream(o.socket.get());
    CHTTPRequest request("localhost", CHTTPRequest::GET_1_0, "/doc.txt");
    CHTTPResponse response = request.beginResponse(stream);
    // If this times out the test ends here, so that beginBody below is not called without headers.
    ASSERT_TRUE(response.waitForHeaders(20000));
    EXPECT_EQ(response.getStatusCode(), 200);
    CHTTPResponseBody body = response.beginBody();
    EXPECT_TRUE(body.readCheck("0 Successful", true));
    std::string line;
    body.readString(line);
    EXPECT_EQ(line, "hello over tls");
}

}  // namespace
