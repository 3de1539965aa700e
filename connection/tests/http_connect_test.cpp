// The HTTP CONNECT connector against a scripted fake proxy: exact request
// bytes, the 200 and 407 paths, keep-alive, bounds, NTLM against an
// independent implementation, Basic only to proxies the user named, cancel.
#include "connection/ProxyHTTPCONNECT.h"
#include "connection/tests/ntlm_oracle.h"
#include "connection/tests/proxy_test_util.h"
#include "misc/util/tests/log_capture.h"
#include "security/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>

using proxytest::FakeProxy;
using Reply = FakeProxy::Reply;

namespace {

// No Kerberos ticket for these tests: Negotiate always fails here.
const bool kNoTicket = [] {
    ::setenv("KRB5CCNAME", "FILE:/nonexistent/zv-no-ccache", 1);
    ::setenv("KRB5_CONFIG", "/nonexistent/zv-no-krb5.conf", 1);
    return true;
}();

std::shared_ptr<ICredential> userPassword(const std::string& user, const std::string& password)
{
    std::string bytes = password;
    bytes.push_back('\0');
    return std::make_shared<UsernamePasswordCredential>(user, SecureField(bytes.data(), bytes.size()));
}

const char* const k407Basic =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"zv\"\r\n"
    "Content-Length: 0\r\n\r\n";
const char* const k200 = "HTTP/1.1 200 Connection established\r\n\r\n";

struct Attempt {
    std::unique_ptr<CTCPSocket> socket;
    CProxyHTTPCONNECT connector;
};

void connectThrough(Attempt& r, uint16_t port, std::shared_ptr<ICredential> cred = nullptr, bool userNamed = true,
                    const std::atomic<bool>* cancel = nullptr)
{
    HttpConnectParams p;
    p.targetHost = "target.example";
    p.targetPort = 443;
    p.proxyHost = "127.0.0.1";
    p.proxyPort = port;
    p.credential = std::move(cred);
    p.userNamedProxy = userNamed;
    p.timeoutMs = 5000;
    p.cancel = cancel;
    r.socket = r.connector.connect(p);
}

std::vector<std::pair<int, int>> proxyLevels()
{
    std::vector<std::pair<int, int>> v;
    for (int l = BL_ERROR; l <= BL_DBG3; ++l)
        v.push_back({BC_SOCK_PROXY, l});
    for (int l = BL_ERROR; l <= BL_DBG3; ++l)
        v.push_back({BC_UTIL_GSSAPI, l});
    return v;
}

}  // namespace

TEST(ProxyHttpConnect, SchemeNamesAndRequestText)
{
    EXPECT_EQ(authSchemeName(1), "Negotiate");
    EXPECT_EQ(authSchemeName(2), "NTLM");
    EXPECT_EQ(authSchemeName(4), "Basic");
    EXPECT_EQ(authSchemeName(0), "");
    EXPECT_EQ(authSchemeName(3), "");
    EXPECT_EQ(CProxyHTTPCONNECT::buildConnectRequest("h.example", 8443, ""),
              "CONNECT h.example:8443 HTTP/1.1\r\nHost: h.example\r\nProxy-Connection: keep-alive\r\n"
              "Content-Length: 0\r\n\r\n");
    // An IPv6 literal goes in brackets (the authority form), in the request
    // line and in Host.
    EXPECT_EQ(CProxyHTTPCONNECT::buildConnectRequest("::1", 443, ""),
              "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]\r\nProxy-Connection: keep-alive\r\n"
              "Content-Length: 0\r\n\r\n");
    const std::string v6 = CProxyHTTPCONNECT::buildConnectRequest("2001:db8::7", 8443, "");
    EXPECT_EQ(v6.substr(0, v6.find("\r\n")), "CONNECT [2001:db8::7]:8443 HTTP/1.1");
    EXPECT_EQ(CProxyHTTPCONNECT::buildConnectRequest("h", 1, "Basic eA=="),
              "CONNECT h:1 HTTP/1.1\r\nHost: h\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eA==\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST(ProxyHttpConnect, ParsesChallenges)
{
    std::map<int, std::string> ch;
    int offered = 0;
    CProxyHTTPCONNECT::parseProxyAuthenticate(
        {"negotiate", "NTLM  first", "Digest realm=x", "ntlm second", "Basic realm=\"a\"", "Kerberos"}, ch, offered);
    EXPECT_EQ(offered, 7);
    EXPECT_EQ(ch[kAuthNegotiate], "");
    EXPECT_EQ(ch[kAuthNTLM], "second");
    EXPECT_EQ(ch[kAuthBasic], "realm=\"a\"");
    CProxyHTTPCONNECT::parseProxyAuthenticate({"Digest realm=x"}, ch, offered);
    EXPECT_EQ(offered, 0);
    EXPECT_TRUE(ch.empty());
}

TEST(ProxyResponseHeadReader, StatusLinesAndHeaders)
{
    struct Case {
        std::vector<std::string> lines;
        ProxyResponseHead::Result last;
        bool keepAlive;
        const char* log;
    };
    const Case cases[] = {
        {{"HTTP/1.1 200 OK", ""}, ProxyResponseHead::kDone, true, nullptr},
        {{"HTTP/1.0 407 x", ""}, ProxyResponseHead::kDone, false, nullptr},
        {{"HTTP/1.1 407 x", "Connection: close", ""}, ProxyResponseHead::kDone, false, nullptr},
        {{"HTTP/1.1 407 x", "connection: Keep-Alive", "Proxy-Connection: close", ""}, ProxyResponseHead::kDone, true,
         nullptr},
        {{"HTTP/1.1 407 x", "Proxy-Connection: close", "Connection: keep-alive", ""}, ProxyResponseHead::kDone, true,
         nullptr},
        {{"HTTP/1.1 407 x", "Proxy-Connection: close", ""}, ProxyResponseHead::kDone, false, nullptr},
        {{"HTTP/1.0 407 x", "Proxy-Connection: keep-alive", ""}, ProxyResponseHead::kDone, true, nullptr},
        {{"HTTP/1.1 403 Forbidden"}, ProxyResponseHead::kFail, true, "HTTP: Failed response code: 403\n"},
        {{"HTTP/0.9 200 OK"}, ProxyResponseHead::kFail, true, "HTTP: Unsupported response: HTTP/0.9 200 OK\n"},
        {{"HTTPS/1.1 200 OK"}, ProxyResponseHead::kFail, true, "HTTP: Invalid response: HTTPS/1.1 200 OK\n"},
        {{"HTTP/1"}, ProxyResponseHead::kFail, true, "HTTP: Invalid response: HTTP/1\n"},
        {{""}, ProxyResponseHead::kFail, true, "HTTP: Invalid response: \n"},
        {{"HTTP/1.1 407 x", "Content-Length: abc"}, ProxyResponseHead::kFail, true,
         "HTTP: Unable to read content length: Content-Length: abc\n"},
    };
    for (const Case& c : cases) {
        LogCapture log({{BC_SOCK_PROXY, BL_ERROR}});
        ProxyResponseHead head;
        ProxyResponseHead::Result r = ProxyResponseHead::kMore;
        for (const std::string& l : c.lines)
            r = head.feedLine(l.data(), l.size());
        EXPECT_EQ(r, c.last) << c.lines[0];
        if (r == ProxyResponseHead::kDone) {
            EXPECT_EQ(head.keepAlive, c.keepAlive) << c.lines[0] << " / " << c.lines[1];
        }
        if (c.log != nullptr) {
            EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, c.log), 1u) << c.log;
        }
    }
}

TEST(ProxyResponseHeadReader, BoundsOnTheHead)
{
    // Five lines of 900 characters fit the line buffer but not the head.
    ProxyResponseHead head;
    const std::string status = "HTTP/1.1 407 x";
    ASSERT_EQ(head.feedLine(status.data(), status.size()), ProxyResponseHead::kMore);
    const std::string line = "X-Filler: " + std::string(890, 'a');
    ProxyResponseHead::Result r = ProxyResponseHead::kMore;
    int n = 0;
    while (r == ProxyResponseHead::kMore && n < 10) {
        r = head.feedLine(line.data(), line.size());
        ++n;
    }
    EXPECT_EQ(r, ProxyResponseHead::kFail);
    EXPECT_EQ(n, 5);
    // Many short header lines are bounded as well.
    head.reset();
    head.feedLine(status.data(), status.size());
    r = ProxyResponseHead::kMore;
    for (n = 0; r == ProxyResponseHead::kMore && n < 1000; ++n)
        r = head.feedLine("A: b", 4);
    EXPECT_EQ(r, ProxyResponseHead::kFail);
    EXPECT_EQ(n, int(ProxyResponseHead::kMaxHeaderLines) + 1);
    head.reset();
    head.feedLine(status.data(), status.size());
    head.feedLine("Content-Length: 40000", 21);
    EXPECT_EQ(head.contentLength, 40000u);
}

TEST(ProxyHttpConnect, TunnelAtOnceKeepsTheBytesAfterTheHead)
{
    FakeProxy proxy([](const std::string&, int, int) { return Reply{std::string(k200) + "hello", false}; });
    Attempt r;
    connectThrough(r, proxy.port());
    ASSERT_TRUE(r.socket);
    EXPECT_EQ(proxy.requests().at(0),
              "CONNECT target.example:443 HTTP/1.1\r\nHost: target.example\r\nProxy-Connection: keep-alive\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(r.socket->getRemoteHostname(), "target.example");
    EXPECT_EQ(r.socket->overridePort, 443);
    char buf[5];
    int err = 0;
    ASSERT_EQ(r.socket->read(CTCPSocket::WaitAll, buf, 5, err), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_FALSE(r.connector.authRequired);
}

TEST(ProxyHttpConnect, RefusesA200WithABody)
{
    LogCapture log(proxyLevels());
    FakeProxy proxy([](const std::string&, int, int) {
        return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false};
    });
    Attempt r;
    connectThrough(r, proxy.port());
    EXPECT_FALSE(r.socket);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "HTTP: More data sent after headers. Invalid proxy!\n"), 1u);
}

TEST(ProxyHttpConnect, BasicToANamedProxyAndNothingElseAfterIt)
{
    LogCapture log(proxyLevels());
    FakeProxy proxy([](const std::string&, int, int) { return Reply{k407Basic, false}; });
    Attempt r;
    connectThrough(r, proxy.port(), userPassword("alice", "s3cret:x"));
    EXPECT_FALSE(r.socket);
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(proxytest::header(requests[0], "Proxy-Authorization"), "");
    const std::string value = proxytest::header(requests[1], "Proxy-Authorization");
    EXPECT_EQ(value, "Basic " + base64Encode(std::string("alice:s3cret:x"), 0, true));
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_TRUE(r.connector.authRequired);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR,
                        "HTTP: Proxy requires authentication and no more methods or credentials are available\n"),
              1u);
    // Neither the password nor the header value reaches the log.
    EXPECT_FALSE(log.contains("s3cret"));
    EXPECT_FALSE(log.contains(value.substr(6)));
}

TEST(ProxyHttpConnect, BasicSucceeds)
{
    FakeProxy proxy([](const std::string& req, int, int) {
        return proxytest::header(req, "Proxy-Authorization").empty() ? Reply{k407Basic, false} : Reply{k200, false};
    });
    Attempt r;
    connectThrough(r, proxy.port(), userPassword("bob", "pw"));
    EXPECT_TRUE(r.socket);
    EXPECT_TRUE(r.connector.authRequired);
}

TEST(ProxyHttpConnect, NoBasicToADiscoveredProxy)
{
    LogCapture log(proxyLevels());
    FakeProxy proxy([](const std::string&, int, int) { return Reply{k407Basic, false}; });
    Attempt r;
    connectThrough(r, proxy.port(), userPassword("alice", "pw"), false);
    EXPECT_FALSE(r.socket);
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_TRUE(r.connector.authRequired);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "no more methods or credentials are available"), 1u);
}

TEST(ProxyHttpConnect, NtlmOrBasicWithoutCredential)
{
    LogCapture log(proxyLevels());
    FakeProxy proxy([](const std::string&, int, int) {
        return Reply{"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=x\r\n"
                     "Content-Length: 0\r\n\r\n",
                     false};
    });
    Attempt r;
    connectThrough(r, proxy.port());
    EXPECT_FALSE(r.socket);
    EXPECT_TRUE(r.connector.authRequired);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "HTTP: Basic auth: unsupported credentials\n"), 1u);
}

TEST(ProxyHttpConnect, NegotiateWithoutTicketMovesOnToTheNextScheme)
{
    // No stored credential is needed for Negotiate; without a ticket the
    // next request goes bare and the next 407 moves on to Basic.
    LogCapture log(proxyLevels());
    FakeProxy proxy([](const std::string& req, int, int) {
        if (!proxytest::header(req, "Proxy-Authorization").empty())
            return Reply{k200, false};
        return Reply{"HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: Basic realm=x\r\n"
                     "Content-Length: 0\r\n\r\n",
                     false};
    });
    Attempt r;
    connectThrough(r, proxy.port(), userPassword("u", "p"));
    ASSERT_TRUE(r.socket);
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(proxytest::header(requests[1], "Proxy-Authorization"), "");
    EXPECT_EQ(proxytest::header(requests[2], "Proxy-Authorization").substr(0, 6), "Basic ");
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "HTTP: Authentication failure: "), 1u);

    // With only Negotiate offered and no credential at all, Negotiate is
    // still tried, then nothing is left.
    FakeProxy only([](const std::string&, int, int) {
        return Reply{"HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n", false};
    });
    Attempt r2;
    connectThrough(r2, only.port());
    EXPECT_FALSE(r2.socket);
    EXPECT_EQ(only.requests().size(), 2u);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "HTTP: Basic auth: unsupported credentials\n"), 0u);
}

TEST(ProxyHttpConnect, KeepAliveDecidesWhetherToReconnect)
{
    struct Case {
        const char* reply407;
        int connections;
    };
    const Case cases[] = {
        {"HTTP/1.0 407 x\r\nProxy-Authenticate: Basic realm=x\r\n\r\n", 2},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=x\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc",
         2},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=x\r\nConnection: keep-alive\r\n"
         "Proxy-Connection: close\r\nContent-Length: 3\r\n\r\nabc",
         1},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=x\r\nContent-Length: 10\r\n\r\n0123456789", 1},
    };
    for (const Case& c : cases) {
        const std::string reply = c.reply407;
        const bool closes = c.connections == 2;
        FakeProxy proxy([&](const std::string& req, int, int) {
            if (proxytest::header(req, "Proxy-Authorization").empty())
                return Reply{reply, closes};
            return Reply{k200, false};
        });
        Attempt r;
        connectThrough(r, proxy.port(), userPassword("u", "p"));
        EXPECT_TRUE(r.socket) << c.reply407;
        EXPECT_EQ(proxy.connections(), c.connections) << c.reply407;
    }
}

TEST(ProxyHttpConnect, LargeBodiesAndHeadsFail)
{
    struct Case {
        std::string reply;
        const char* log;
    };
    const Case cases[] = {
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=x\r\nContent-Length: 40000\r\n\r\n" +
             std::string(40000, 'b'),
         "HTTP: Response content more than 32768. Aborting (40000)"},
        {"HTTP/1.1 407 x\r\n" + std::string(5, 'x') + ": " + std::string(1100, 'y') + "\r\n\r\n",
         "HTTP: Error reading response: -1\n"},
        {"HTTP/1.1 407 x\r\n" + [] {
             std::string s;
             for (int i = 0; i < 5; ++i)
                 s += "X-F" + std::to_string(i) + ": " + std::string(900, 'z') + "\r\n";
             return s;
         }() + "\r\n",
         "HTTP: Header length exceeded. Aborting\n"},
        {"HTTP/1.1 407 x\r\nProxy-Authenticate: Digest realm=x\r\n\r\n",
         "HTTP: Proxy requires authentication and no more methods or credentials are available\n"},
        {"HTTP/1.1 407 x\r\nContent-Length: 0\r\n\r\n",
         "HTTP: Proxy requested authentication without specifying supported methods\n"},
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "HTTP: Failed response code: 502\n"},
    };
    for (const Case& c : cases) {
        LogCapture log(proxyLevels());
        FakeProxy proxy([&](const std::string&, int, int) { return Reply{c.reply, false}; });
        Attempt r;
        connectThrough(r, proxy.port(), userPassword("u", "p"));
        EXPECT_FALSE(r.socket) << c.log;
        EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, c.log), 1u) << c.log;
        if (std::string(c.log).find("no more methods") != std::string::npos) {
            EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_DBG3, "HTTP: Proxy no longer supports 1\n"), 1u);
            EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_DBG3, "HTTP: Trying 0\n"), 1u);
        }
    }
}

TEST(ProxyHttpConnect, ProxyThatClosesAKeptConnectionEndsTheConnect)
{
    FakeProxy proxy([](const std::string&, int, int) { return Reply{k407Basic, true}; });
    Attempt r;
    connectThrough(r, proxy.port(), userPassword("u", "p"));
    EXPECT_FALSE(r.socket);
    EXPECT_EQ(proxy.connections(), 1);
    EXPECT_TRUE(r.connector.authRequired);
}

TEST(ProxyHttpConnect, CancelWhileWaitingForTheAnswer)
{
    std::atomic<bool> cancel{false};
    FakeProxy proxy([&](const std::string&, int, int) {
        cancel = true;
        return Reply{"", false, true};
    });
    Attempt r;
    connectThrough(r, proxy.port(), nullptr, true, &cancel);
    EXPECT_FALSE(r.socket);
    EXPECT_EQ(r.connector.lastError(), 0);
}

TEST(ProxyHttpConnect, RepeatedLegsAreBounded)
{
    LogCapture log(proxyLevels());
    FakeProxy proxy([](const std::string&, int, int) {
        return Reply{"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n", false};
    });
    Attempt r;
    connectThrough(r, proxy.port(), userPassword("u", "p"));
    EXPECT_FALSE(r.socket);
    EXPECT_EQ(proxy.requests().size(), size_t(CProxyHTTPCONNECT::kMaxLegs));
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "HTTP: Too many authentication legs. Aborting\n"), 1u);
}

namespace {

// A challenge with a fixed server challenge and the target name "ZVDOM".
std::string ntlmChallenge()
{
    std::string m("NTLMSSP\0", 8);
    m += std::string("\x02\x00\x00\x00", 4);
    m += std::string("\x05\x00\x05\x00\x30\x00\x00\x00", 8);
    m += std::string("\x07\x82\x08\x00", 4);
    m += "\x01\x23\x45\x67\x89\xab\xcd\xef";
    m += std::string(16, '\0');
    return m + "ZVDOM";
}

uint32_t le16(const std::string& m, size_t at) { return uint8_t(m[at]) | uint32_t(uint8_t(m[at + 1])) << 8; }
uint32_t le32(const std::string& m, size_t at) { return le16(m, at) | le16(m, at + 2) << 16; }
std::string field(const std::string& m, size_t at) { return m.substr(le32(m, at + 4), le16(m, at)); }

}  // namespace

TEST(ProxyHttpConnect, NtlmExchangeIsCorrect)
{
    ntlmoracle::Legacy oracle;
    if (!oracle.ok())
        GTEST_SKIP() << "OpenSSL legacy provider not available";
    struct Case {
        std::string user, wantDomain, wantUser;
    };
    const Case cases[] = {{"CORP\\carol", "CORP", "carol"}, {"carol", "ZVDOM", "carol"}, {"A\\b\\c", "A", "b\\c"}};
    for (const Case& c : cases) {
        std::string type3;
        const std::string challenge = ntlmChallenge();
        FakeProxy proxy([&](const std::string& req, int, int) {
            const std::string auth = proxytest::header(req, "Proxy-Authorization");
            if (auth.empty())
                return Reply{"HTTP/1.1 407 x\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"
                             "Content-Length: 0\r\n\r\n",
                             false};
            const std::string msg = base64Decode(auth.substr(5));
            if (msg.size() >= 12 && msg[8] == 1)
                return Reply{"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " + base64Encode(challenge, 0, true) +
                                 "\r\nContent-Length: 0\r\n\r\n",
                             false};
            type3 = msg;
            const std::string want =
                oracle.response("pa55word", reinterpret_cast<const unsigned char*>(challenge.data()) + 24);
            const bool good = msg.size() >= 64 && field(msg, 20) == want && field(msg, 12) == want;
            return Reply{good ? std::string(k200) : std::string(k407Basic), false};
        });
        Attempt r;
        connectThrough(r, proxy.port(), userPassword(c.user, "pa55word"));
        EXPECT_TRUE(r.socket) << c.user;
        const auto requests = proxy.requests();
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(base64Decode(proxytest::header(requests[2], "Proxy-Authorization").substr(5)),
                  buildNTLMType1Message());
        ASSERT_GE(type3.size(), 64u);
        EXPECT_EQ(field(type3, 28), c.wantDomain) << c.user;
        EXPECT_EQ(field(type3, 36), c.wantUser) << c.user;
        EXPECT_EQ(field(type3, 44), "UNKNOWN");
        EXPECT_EQ(le32(type3, 60), 0x8206u);
    }
}

TEST(ProxyHttpConnect, BrokenNtlmChallengeGivesNtlmUp)
{
    LogCapture log(proxyLevels());
    FakeProxy proxy([](const std::string& req, int, int) {
        const std::string auth = proxytest::header(req, "Proxy-Authorization");
        if (auth.substr(0, 6) == "Basic ")
            return Reply{k200, false};
        if (auth.empty())
            return Reply{"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic realm=x\r\n"
                         "Content-Length: 0\r\n\r\n",
                         false};
        return Reply{"HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " + base64Encode(std::string("short"), 0, true) +
                         "\r\nProxy-Authenticate: Basic realm=x\r\nContent-Length: 0\r\n\r\n",
                     false};
    });
    Attempt r;
    connectThrough(r, proxy.port(), userPassword("u", "p"));
    EXPECT_TRUE(r.socket);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "HTTP: Invalid NTLM challenge\n"), 1u);
}
