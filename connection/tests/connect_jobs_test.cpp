// Connect jobs against real peers: openssl s_server and a small TLS HTTP
// responder as the appliance's end (test CA as "CACERT"), reached directly
// and through dante.
#include <gtest/gtest.h>

#include "connection/AProxy.h"
#include "connection/ConnectJobs.h"
#include "connection/tests/appliance_peer.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/log_capture.h"
#include "security/credentials.h"

using net::HostPortPair;
using net::ProxySpec;

namespace {

tlstest::Certificates& certs()
{
    return tlstest::Certificates::get();
}

const ProxySpec kDirect(ProxySpec::kDirect, HostPortPair());

class ConnectJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(certs().ok());
        CEnvironment::SetSiteValue("CACERT", joinEscapedList({certs().der("ca")}, ';'));
        CEnvironment::SetSiteValue("COMPANY", "acme");
    }
    void TearDown() override
    {
        CEnvironment::SetSiteValue("CACERT", "");
        CEnvironment::SetSiteValue("COMPANY", "");
    }

    static std::unique_ptr<ApplianceConnectJob> applianceJob(uint16_t port, bool select, bool ping,
                                                             const ProxySpec& via = kDirect)
    {
        auto job = std::make_unique<ApplianceConnectJob>(new net::ProxyConnectJob(via, HostPortPair("localhost", port)));
        job->selectApplication = select;
        job->pingpongTest = ping;
        if (select)
            job->applicationName = "gateway";
        return job;
    }
};

// Answers "/ns" with the given status line, echoing afterwards on 101.
peers::ApplianceResponder::Script switchAnswer(const std::string& status)
{
    return [status](const std::string&) {
        peers::Answer a;
        a.response = "HTTP/1.1 " + status + "\r\nConnection: upgrade\r\n\r\n";
        a.echoAfter = status.rfind("101", 0) == 0;
        return a;
    };
}

}  // namespace

TEST_F(ConnectJobTest, ApplicationSwitchOutcomes)
{
    struct Case {
        const char* status;
        int32_t code;
    } cases[] = {{"101 Switching Protocols", 0}, {"200 OK", 301}, {"404 Not Found", 301},
                 {"429 Too Many Requests", 303}, {"503 Service Unavailable", 303}, {"500 Oops", 303}};
    for (const Case& c : cases) {
        peers::ApplianceResponder appliance(certs().pem("server"), certs().key("server"), switchAnswer(c.status));
        auto job = applianceJob(appliance.port(), true, false);
        EXPECT_EQ(job->Connect(10000, nullptr), c.code) << c.status;
        EXPECT_EQ(job->socket != nullptr, c.code == 0) << c.status;
        ASSERT_EQ(appliance.requests().size(), 1u);
        const std::string req = appliance.requests()[0];
        EXPECT_EQ(req.rfind("GET /ns HTTP/1.1\r\n", 0), 0u) << req;
        EXPECT_EQ(peers::headerOf(req, "X-Ns-Company"), "acme");
        EXPECT_EQ(peers::headerOf(req, "Connection"), "upgrade");
        EXPECT_EQ(peers::headerOf(req, "Upgrade"), "gateway");
        EXPECT_EQ(peers::headerOf(req, "Host"), "localhost");
        if (job->socket) {
            EXPECT_TRUE(job->socket->isVerified());
            int error = 0;
            ASSERT_EQ(job->socket->write(CTCPSocket::WaitAll, "abc", 3, error), 3);
            char back[3];
            ASSERT_EQ(job->socket->read(CTCPSocket::WaitAll, back, 3, error), 3);
            EXPECT_EQ(std::string(back, 3), "abc");
        }
    }
}

TEST_F(ConnectJobTest, PingPongOutcomes)
{
    enum Echo { kSame, kNone, kOther };
    struct Case {
        const char* status;
        Echo echo;
        int32_t code;
        const char* errorLine;
    } cases[] = {
        {"200 OK", kSame, 0, nullptr},
        {"204 No Content", kSame, 0, nullptr},
        {"200 OK", kNone, 302, "pingpong error: Received invalid HTTP response [ != "},
        {"200 OK", kOther, 302, "pingpong error: Received invalid HTTP response [x"},
        {"404 Not Found", kSame, 302, "pingpong error: Received HTTP status [404]"},
        {"429 Too Many Requests", kSame, 303, "Slowing reconnects"},
        {"503 Service Unavailable", kSame, 303, "Handshake error: Received HTTP status [503]. Slowing reconnects"},
    };
    for (const Case& c : cases) {
        const Case cc = c;
        peers::ApplianceResponder appliance(certs().pem("server"), certs().key("server"), [cc](const std::string& req) {
            peers::Answer a;
            a.response = std::string("HTTP/1.1 ") + cc.status + "\r\n";
            if (cc.echo == kSame)
                a.response += "x-request-id: " + peers::headerOf(req, "X-Request-Id") + "\r\n";
            else if (cc.echo == kOther)
                a.response += "X-Request-Id: x" + peers::headerOf(req, "X-Request-Id") + "\r\n";
            a.response += "Connection: close\r\n\r\n";
            return a;
        });
        LogCapture log({{BC_SOCK_PROXY, BL_ERROR}});
        auto job = applianceJob(appliance.port(), false, true);
        EXPECT_EQ(job->Connect(10000, nullptr), c.code) << c.status << " " << c.echo;
        EXPECT_FALSE(job->socket);  // the probe never keeps its connection
        ASSERT_EQ(appliance.requests().size(), 1u);
        const std::string req = appliance.requests()[0];
        EXPECT_EQ(req.rfind("HEAD /np HTTP/1.1\r\n", 0), 0u) << req;
        EXPECT_EQ(peers::headerOf(req, "Connection"), "close");
        const std::string id = peers::headerOf(req, "X-Request-Id");
        EXPECT_FALSE(id.empty());
        EXPECT_LT(std::stol(id), 1000000);
        if (c.errorLine != nullptr) {
            EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, c.errorLine), 1u) << c.status;
        }
    }
}

// A failure inside the probe (here a company value that no header may
// carry) is a failed candidate; nothing leaves the job.
TEST_F(ConnectJobTest, PingPongExceptionIsAFailedProbe)
{
    peers::ApplianceResponder appliance(certs().pem("server"), certs().key("server"),
                                        [](const std::string&) { return peers::Answer{"HTTP/1.1 200 OK\r\n\r\n"}; });
    CEnvironment::SetSiteValue("COMPANY", "bad\r\nInjected: 1");
    auto job = applianceJob(appliance.port(), false, true);
    EXPECT_EQ(job->Connect(10000, nullptr), 302);
    EXPECT_FALSE(job->socket);
    // The same text in the switch request is refused the same way.
    auto sw = applianceJob(appliance.port(), true, false);
    EXPECT_EQ(sw->Connect(10000, nullptr), 301);
    for (const std::string& r : appliance.requests())
        EXPECT_EQ(r.find("Injected"), std::string::npos);
}

TEST_F(ConnectJobTest, TlsPeerMustVerify)
{
    struct Case {
        const char* cert;
        int32_t code;
    } cases[] = {{"server", 0}, {"rogue", 202}, {"wrongname", 202}, {"expired", 202}, {"selfsigned", 202}};
    for (const Case& c : cases) {
        tlstest::Child* raw = nullptr;
        const uint16_t port = tlstest::startServer(raw, {"-naccept", "1", "-cert", certs().pem(c.cert), "-key",
                                                         certs().key(c.cert)});
        std::unique_ptr<tlstest::Child> server(raw);
        ASSERT_NE(port, 0) << server->output();
        auto job = applianceJob(port, false, false);
        EXPECT_EQ(job->Connect(10000, nullptr), c.code) << c.cert;
        EXPECT_EQ(job->socket != nullptr, c.code == 0) << c.cert;
    }
}

TEST_F(ConnectJobTest, NoTlsPeerIsAHandshakeFailure)
{
    peers::Server plain([](int fd) {
        peers::readSome(fd, 5, 5000);
        peers::writeAll(fd, "HTTP/1.0 400 Bad\r\n\r\n");
    });
    net::ProxyConnectJob job(kDirect, HostPortPair("localhost", plain.port()));
    EXPECT_EQ(job.Connect(10000, nullptr), 201);
    EXPECT_FALSE(job.socket);
}

TEST_F(ConnectJobTest, ProxyJobCodesWithoutAConnection)
{
    {
        LogCapture log({{BC_SOCK_PROXY, BL_ERROR}});
        net::ProxyConnectJob socks5(ProxySpec(ProxySpec::kSocks5, HostPortPair("s", 1080)), HostPortPair("h", 1));
        EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "SOCKSv5 is not supported"), 1u);
        EXPECT_EQ(socks5.Connect(1000, nullptr), 103);
        net::ProxyConnectJob invalid(ProxySpec(), HostPortPair("h", 1));
        EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "Invalid/unupported proxy scheme: 0"), 1u);
        EXPECT_EQ(invalid.Connect(1000, nullptr), 103);
        EXPECT_FALSE(invalid.credential());
    }
    const std::atomic<bool> cancelled{true};
    peers::Server target([](int) {});
    net::ProxyConnectJob job(kDirect, HostPortPair("127.0.0.1", target.port()));
    EXPECT_EQ(job.Connect(5000, &cancelled), 101);
    EXPECT_FALSE(job.socket);

    net::ProxyConnectJob refused(kDirect, HostPortPair("127.0.0.1", peers::freePort()));
    const int32_t code = refused.Connect(5000, nullptr);
    EXPECT_EQ(code, refused.connector()->lastError());
    EXPECT_NE(code, 0);
}

namespace {
// A connector that always reports a proxy asking for credentials.
class AuthWanted : public AProxy {
public:
    CTCPSocket* connect(const std::string&, uint16_t, const std::string&, uint16_t, int32_t,
                        const std::atomic<bool>*) override
    {
        authRequired = true;
        lastErrorCode = 13;
        return nullptr;
    }
};
}  // namespace

TEST_F(ConnectJobTest, ConnectorAskingForCredentialsGives102)
{
    net::setProxyConnectorMaker(ProxySpec::kHttp, [] { return std::make_unique<AuthWanted>(); });
    auto job = applianceJob(1, true, false, ProxySpec(ProxySpec::kHttp, HostPortPair("p", 3128)));
    EXPECT_EQ(job->Connect(1000, nullptr), 102);
    char pw[] = "pw";
    auto credential = std::make_shared<UsernamePasswordCredential>("u", SecureField(pw, sizeof pw));
    job->inner()->setCredential(credential);
    EXPECT_EQ(job->inner()->credential(), credential);
    net::setProxyConnectorMaker(ProxySpec::kHttp, nullptr);
}

TEST_F(ConnectJobTest, ThroughDante)
{
    peers::Dante dante;
    ASSERT_TRUE(dante.ok()) << dante.output();
    peers::ApplianceResponder appliance(certs().pem("server"), certs().key("server"),
                                        switchAnswer("101 Switching Protocols"));
    auto job = applianceJob(appliance.port(), true, false,
                            ProxySpec(ProxySpec::kSocks4, HostPortPair("127.0.0.1", dante.port())));
    ASSERT_EQ(job->Connect(10000, nullptr), 0) << dante.output();
    ASSERT_TRUE(job->socket);
    EXPECT_TRUE(job->socket->isVerified());
    EXPECT_EQ(job->socket->getRemoteHostname(), "localhost");
}
