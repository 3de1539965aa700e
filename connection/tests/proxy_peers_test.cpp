// The HTTP CONNECT connector through real proxies on loopback: squid with
// Basic (htpasswd), NTLM (ntlm_fake_auth) and Negotiate (a temporary MIT
// Kerberos realm and a keytab), and tinyproxy with BasicAuth. Each tunnel is
// checked by echoing bytes through it; the proxy's access log tells which
// user it authenticated.
#include "connection/GSSObjects.h"
#include "connection/ProxyHTTPCONNECT.h"
#include "connection/tests/peers.h"
#include "connection/tests/proxy_peers.h"
#include "misc/Socket/src/Socket.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/tests/log_capture.h"

#include <gtest/gtest.h>

using namespace proxytest;

namespace {

std::shared_ptr<ICredential> userPassword(const std::string& user, const std::string& password)
{
    std::string bytes = password;
    bytes.push_back('\0');
    return std::make_shared<UsernamePasswordCredential>(user, SecureField(bytes.data(), bytes.size()));
}

KerberosRealm& realm()
{
    static KerberosRealm r;
    return r;
}

struct Tunnel {
    std::unique_ptr<CTCPSocket> socket;
    CProxyHTTPCONNECT connector;
};

void open(Tunnel& t, uint16_t proxyPort, uint16_t targetPort, std::shared_ptr<ICredential> cred,
          const std::string& proxyHost = "127.0.0.1")
{
    HttpConnectParams p;
    p.targetHost = "127.0.0.1";
    p.targetPort = targetPort;
    p.proxyHost = proxyHost;
    p.proxyPort = proxyPort;
    p.credential = std::move(cred);
    p.userNamedProxy = true;
    p.timeoutMs = 10000;
    t.socket = t.connector.connect(p);
}

bool echoes(CTCPSocket& s)
{
    const std::string text = "through the tunnel";
    int err = 0;
    if (s.write(CTCPSocket::WaitAll, text.data(), int(text.size()), err) != int(text.size()))
        return false;
    char buf[64];
    const int n = s.read(CTCPSocket::WaitAll, buf, int(text.size()), err);
    if (n != int(text.size()) || std::string(buf, text.size()) != text) {
        ADD_FAILURE() << "echo: " << n << " err " << err << " [" << std::string(buf, n > 0 ? size_t(n) : 0) << "]";
        return false;
    }
    return true;
}

}  // namespace

TEST(ProxyPeers, SquidBasic)
{
    Squid squid(false, false, true);
    if (squid.port() == 0)
        GTEST_SKIP() << "squid not available";
    EchoServer target;
    {
        Tunnel t;
        open(t, squid.port(), target.port(), userPassword("alice", "wonder"));
        ASSERT_TRUE(t.socket);
        EXPECT_TRUE(echoes(*t.socket));
        EXPECT_TRUE(t.connector.authRequired);
        EXPECT_EQ(t.socket->getRemoteHostname(), "127.0.0.1");
        EXPECT_EQ(t.socket->overridePort, target.port());
    }
    LogCapture log({{BC_SOCK_PROXY, BL_ERROR}});
    Tunnel bad;
    open(bad, squid.port(), target.port(), userPassword("alice", "wrong"));
    EXPECT_FALSE(bad.socket);
    EXPECT_TRUE(bad.connector.authRequired);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "no more methods or credentials are available"), 1u);
    EXPECT_TRUE(squid.accessLogHas(" alice "));
}

// squid on ::1 and a target on ::1: the CONNECT names the IPv6 literal in
// its authority form, which squid parses.
TEST(ProxyPeers, SquidOnIpv6Loopback)
{
    Squid squid(false, false, true, nullptr, true);
    if (squid.port() == 0)
        GTEST_SKIP() << "squid not available";
    peers::Server target(peers::echo(), true);
    ASSERT_NE(target.port(), 0);
    // IPv6 is the site's switch.
    CEnvironment::SetSiteValue("IPV6", "1");
    resetIPv6SiteSwitch();
    struct Restore {
        ~Restore()
        {
            CEnvironment::SetSiteValue("IPV6", "");
            resetIPv6SiteSwitch();
        }
    } restore;
    Tunnel t;
    LogCapture log(LogCapture::allLevels(BC_SOCK_PROXY));
    HttpConnectParams p;
    p.targetHost = "::1";
    p.targetPort = target.port();
    p.proxyHost = "::1";
    p.proxyPort = squid.port();
    p.credential = userPassword("alice", "wonder");
    p.userNamedProxy = true;
    p.timeoutMs = 10000;
    t.socket = t.connector.connect(p);
    ASSERT_TRUE(t.socket) << log.text() << squid.accessLog();
    EXPECT_TRUE(echoes(*t.socket));
    t.socket.reset();
    EXPECT_TRUE(squid.accessLogHas("[::1]:" + std::to_string(target.port())) ||
                squid.accessLogHas("::1:" + std::to_string(target.port())))
        << squid.accessLog();
}

TEST(ProxyPeers, SquidNtlmBeforeBasic)
{
    Squid squid(false, true, true);
    if (squid.port() == 0)
        GTEST_SKIP() << "squid not available";
    EchoServer target;
    Tunnel t;
    open(t, squid.port(), target.port(), userPassword("ZVDOM\\carol", "anything"));
    ASSERT_TRUE(t.socket);
    EXPECT_TRUE(echoes(*t.socket));
    t.socket.reset();
    // ntlm_fake_auth reports the domain and user of the type-3 message.
    EXPECT_TRUE(squid.accessLogHas("carol"));
}

TEST(ProxyPeers, TinyproxyBasicReconnectsAfterItsClose)
{
    Tinyproxy tp;
    if (tp.port() == 0)
        GTEST_SKIP() << "tinyproxy not available";
    EchoServer target;
    Tunnel t;
    open(t, tp.port(), target.port(), userPassword("alice", "wonder"));
    ASSERT_TRUE(t.socket);
    EXPECT_TRUE(echoes(*t.socket));
    Tunnel bad;
    open(bad, tp.port(), target.port(), userPassword("alice", "nope"));
    EXPECT_FALSE(bad.socket);
    EXPECT_TRUE(bad.connector.authRequired);
}

TEST(ProxyPeers, GssContextAgainstAnAcceptorInProcess)
{
    KerberosRealm& r = realm();
    if (!r.ok())
        GTEST_SKIP() << "no Kerberos realm";
    ::setenv("KRB5_KTNAME", r.keytab().c_str(), 1);
    GSS::NativeGSSManager gss;
    ASSERT_TRUE(gss.isAvailable());
    const auto mechs = gss.getMechs();
    EXPECT_NE(std::find(mechs.begin(), mechs.end(), GSS::spnegoOID()), mechs.end());

    auto initiator = gss.createCredential(GSS::kInitiateOnly);
    EXPECT_EQ(initiator->getName()->toString(), "alice@ZV.TEST");
    EXPECT_EQ(initiator->getUsage(), GSS::kInitiateOnly);
    auto target = gss.createName("HTTP", "localhost", "", 0);
    EXPECT_EQ(target->toString(), "HTTP@localhost");
    auto client = gss.createContext(target, GSS::spnegoOID(), initiator, 0);
    auto acceptorName = gss.createName("HTTP@localhost", GSS::hostBasedServiceOID());
    auto server = gss.createContext(gss.createCredential(acceptorName, 0, std::vector<GSS::OID>(), GSS::kAcceptOnly));
    EXPECT_FALSE(client->isEstablished());

    std::string token = client->initSecContext("");
    int legs = 0;
    while (!token.empty() && legs++ < 6) {
        const std::string reply = server->acceptSecContext(token);
        token = reply.empty() ? std::string() : client->initSecContext(reply);
    }
    EXPECT_TRUE(client->isEstablished());
    EXPECT_TRUE(server->isEstablished());
    auto* native = dynamic_cast<GSS::NativeGSSContext*>(client.get());
    ASSERT_NE(native, nullptr);
    EXPECT_TRUE(native->isLocallyInitiated());
    EXPECT_EQ(native->getSourceName()->toString(), "alice@ZV.TEST");

    GSS::MessageProperties props;
    props.privacy = true;
    const std::string wrapped = client->wrap("secret message", props);
    EXPECT_TRUE(props.privacy);
    GSS::MessageProperties in;
    EXPECT_EQ(server->unwrap(wrapped, in), "secret message");
    EXPECT_TRUE(in.privacy);
    EXPECT_GT(client->getWrapSizeLimit(0, true, uint64_t(1) << 33), 0u);
}

TEST(ProxyPeers, GssFailuresCarryTheirTexts)
{
    GSS::NativeGSSManager gss;
    if (!gss.isAvailable())
        GTEST_SKIP() << "no GSS-API library";
    try {
        gss.createName("HTTP", "localhost", "inst", 0);
        ADD_FAILURE();
    } catch (const GSS::GSSException& e) {
        EXPECT_EQ(e.major(), GSS::GSS_S_BAD_NAME);
        EXPECT_EQ(e.message().substr(0, 31), "unable to handle instance names");
    }
    auto ctx = gss.createContext(gss.createName("HTTP@localhost", GSS::hostBasedServiceOID()), GSS::spnegoOID(),
                                 nullptr, 0);
    EXPECT_FALSE(ctx->isEstablished());
    try {
        ctx->initSecContext("");
        ADD_FAILURE();
    } catch (const GSS::GSSException& e) {
        EXPECT_EQ(e.major(), GSS::GSS_S_DEFECTIVE_CREDENTIAL);
        EXPECT_EQ(e.message().substr(0, 12), "invalid cred");
    }
}

TEST(ProxyPeers, SquidNegotiateWithATicketAndWithout)
{
    KerberosRealm& r = realm();
    if (!r.ok())
        GTEST_SKIP() << "no Kerberos realm";
    Squid squid(true, true, true, &r);
    if (squid.port() == 0)
        GTEST_SKIP() << "squid not available";
    EchoServer target;
    ASSERT_TRUE(r.kinit());
    {
        // squid answers a good token with a bare 200: a working tunnel. No
        // stored credential is needed.
        Tunnel t;
        open(t, squid.port(), target.port(), nullptr, "localhost");
        ASSERT_TRUE(t.socket);
        EXPECT_TRUE(echoes(*t.socket));
        t.socket.reset();
        EXPECT_TRUE(squid.accessLogHas("alice@ZV.TEST"));
    }
    // Without a ticket Negotiate gives way to NTLM.
    ASSERT_TRUE(r.kdestroy());
    LogCapture log({{BC_SOCK_PROXY, BL_ERROR}});
    Tunnel t;
    open(t, squid.port(), target.port(), userPassword("ZVDOM\\dave", "pw"), "localhost");
    ASSERT_TRUE(t.socket);
    EXPECT_TRUE(echoes(*t.socket));
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "HTTP: Authentication failure: "), 1u);
    t.socket.reset();
    EXPECT_TRUE(squid.accessLogHas("dave"));
    r.kinit();
}
