// Proxy proxies in both text forms and the rule-set parser.
#include <gtest/gtest.h>

#include "connection/ManualProxyInfo.h"
#include "connection/ProxyConfig.h"
#include "misc/util/tests/log_capture.h"

using net::ProxyRuleSet;
using net::ProxySpec;

namespace {

struct ProxyCase {
    const char* text;
    bool pac;  // else URI with default HTTP
    int scheme;
    const char* host;
    int port;
    const char* errorLine;  // expected ERROR text, or null
};

}  // namespace

TEST(ProxySpec, TextFormsParse)
{
    const ProxyCase cases[] = {
        {"PROXY proxy.lan", true, ProxySpec::kHttp, "proxy.lan", 80, nullptr},
        {"SOCKS 10.0.0.1", true, ProxySpec::kSocks4, "10.0.0.1", 1080, nullptr},
        {"socks4 h:9", true, ProxySpec::kSocks4, "h", 9, nullptr},
        {" socks5\th:1081 ", true, ProxySpec::kSocks5, "h", 1081, nullptr},
        {"DIRECT", true, ProxySpec::kDirect, "", 0, nullptr},
        {"DIRECT x", true, 0, "", 0, "Unexpected trailing characters for DIRECT: x"},
        {"HTTPS h:1", true, 0, "", 0, "Unrecognized scheme: HTTPS"},
        {"", true, 0, "", 0, "Unrecognized scheme: "},
        {"PROXY ", true, 0, "", 0, "Unable to parse host and port from "},
        {"socks5://[fe80::1]:1081", false, ProxySpec::kSocks5, "fe80::1", 1081, nullptr},
        {"SOCKS://h", false, ProxySpec::kSocks4, "h", 1080, nullptr},
        {"http://h:8080", false, ProxySpec::kHttp, "h", 8080, nullptr},
        {"h:3128", false, ProxySpec::kHttp, "h", 3128, nullptr},
        {"h:65535", false, ProxySpec::kHttp, "h", 65535, nullptr},
        {"direct://", false, ProxySpec::kDirect, "", 0, nullptr},
        {"ftp://a:21", false, 0, "", 0, "Unrecognized URI scheme: ftp"},
        {"h:99999", false, 0, "", 0, "Unable to parse host and port from h:99999"},
        {"http://h:80/path", false, 0, "", 0, "Unable to parse host and port from h:80/path"},
        {"http://", false, 0, "", 0, "Unable to parse host and port from "},
        {"socks5://[fe80", false, 0, "", 0, "Unable to parse host and port from [fe80"},
        {"PROXY a]:80", true, 0, "", 0, "Unable to parse host and port from a]:80"},
        {"PROXY a\x01b", true, 0, "", 0, "Unable to parse host and port from a"},
    };
    for (const ProxyCase& c : cases) {
        LogCapture log({{BC_SOCK_PROXY, BL_ERROR}});
        const ProxySpec s = c.pac ? ProxySpec::fromPac(c.text) : ProxySpec::fromURI(c.text, ProxySpec::kHttp);
        EXPECT_EQ(s.scheme, c.scheme) << c.text;
        if (c.scheme != ProxySpec::kDirect) {
            EXPECT_EQ(s.hostPort.host, c.host) << c.text;
            EXPECT_EQ(s.hostPort.port, c.port) << c.text;
        }
        if (c.errorLine != nullptr)
            EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, c.errorLine), 1u) << c.text;
        else
            EXPECT_TRUE(log.lines().empty()) << c.text;
    }
}

TEST(ProxySpec, PrintsAndReadsBack)
{
    const ProxySpec proxies[] = {
        ProxySpec(ProxySpec::kHttp, net::HostPortPair("p", 3128)),
        ProxySpec(ProxySpec::kSocks4, net::HostPortPair("10.1.2.3", 1080)),
        ProxySpec(ProxySpec::kSocks5, net::HostPortPair("fe80::1", 1081)),
        ProxySpec(ProxySpec::kDirect, net::HostPortPair()),
    };
    const char* uris[] = {"p:3128", "socks4://10.1.2.3:1080", "socks5://[fe80::1]:1081", "direct://"};
    const char* pacs[] = {"PROXY p:3128", "SOCKS 10.1.2.3:1080", "SOCKS5 [fe80::1]:1081", "DIRECT"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(proxies[i].toURI(), uris[i]);
        EXPECT_EQ(proxies[i].toPac(), pacs[i]);
        EXPECT_EQ(ProxySpec::fromURI(proxies[i].toURI(), ProxySpec::kHttp), proxies[i]);
        EXPECT_EQ(ProxySpec::fromPac(proxies[i].toPac()), proxies[i]);
    }
    LogCapture log({{BC_SOCK_PROXY, BL_ERROR}});
    EXPECT_EQ(ProxySpec().toURI(), "");
    EXPECT_EQ(ProxySpec(7, net::HostPortPair("h", 1)).toPac(), "");
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "Cannot convert invalid proxy to URI"), 1u);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_ERROR, "Cannot convert invalid proxy to PAC"), 1u);
}

// A manual proxy's URI text reads back as the same proxy, IPv6 hosts too,
// whether the host was given with or without brackets.
TEST(ManualProxy, UriReadsBack)
{
    struct Case {
        ManualProxyInfo::Kind kind;
        const char* host;
        const char* uri;
        const char* hostAfter;
    } cases[] = {
        {ManualProxyInfo::kHttp, "p.lan", "p.lan:3128", "p.lan"},
        {ManualProxyInfo::kHttp, "::1", "[::1]:3128", "::1"},
        {ManualProxyInfo::kHttp, "[::1]", "[::1]:3128", "::1"},
        {ManualProxyInfo::kSocks4, "2001:db8::1", "socks4://[2001:db8::1]:3128", "2001:db8::1"},
        {ManualProxyInfo::kSocks5, "[fe80::1%eth0]", "socks5://[fe80::1%eth0]:3128", "fe80::1%eth0"},
    };
    for (const Case& c : cases) {
        ManualProxyInfo p;
        p.kind = c.kind;
        p.host = c.host;
        p.port = 3128;
        EXPECT_EQ(p.toUri(), c.uri) << c.host;
        const ManualProxyInfo back = ManualProxyInfo::fromMap(p.toMap());
        EXPECT_EQ(back.kind, c.kind) << c.host;
        EXPECT_EQ(back.host, c.hostAfter) << c.host;
        EXPECT_EQ(back.port, 3128) << c.host;
        EXPECT_EQ(ManualProxyInfo::fromMap(back.toMap()), back) << c.host;
    }
}

TEST(ProxySpec, OrderTreatsDirectSpecsAsEqual)
{
    const ProxySpec d1(ProxySpec::kDirect, net::HostPortPair("a", 1));
    const ProxySpec d2(ProxySpec::kDirect, net::HostPortPair("b", 2));
    EXPECT_EQ(d1, d2);
    const ProxySpec a(ProxySpec::kHttp, net::HostPortPair("a", 2));
    const ProxySpec b(ProxySpec::kHttp, net::HostPortPair("a", 10));
    const ProxySpec c(ProxySpec::kHttp, net::HostPortPair("b", 1));
    EXPECT_TRUE(d1 < a);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b < c);
    EXPECT_FALSE(c < a);
}

TEST(ProxyRuleSet, ParsesModesAndSlots)
{
    ProxyRuleSet r;
    r.parse("host:3128");
    EXPECT_EQ(r.mode, ProxyRuleSet::kSingle);
    EXPECT_EQ(r.single, ProxySpec(ProxySpec::kHttp, net::HostPortPair("host", 3128)));

    r.parse("http=a:80;https=b:81;socks=c");
    EXPECT_EQ(r.mode, ProxyRuleSet::kPerScheme);
    EXPECT_EQ(r.forHttp, ProxySpec(ProxySpec::kHttp, net::HostPortPair("a", 80)));
    EXPECT_EQ(r.forHttps, ProxySpec(ProxySpec::kHttp, net::HostPortPair("b", 81)));
    EXPECT_EQ(r.socksFallback, ProxySpec(ProxySpec::kSocks4, net::HostPortPair("c", 1080)));
    EXPECT_EQ(r.forFtp.scheme, 0);
    EXPECT_EQ(r.single.scheme, 0);  // reset by the new parse

    r.parse("a:1;http=b:2");
    EXPECT_EQ(r.mode, ProxyRuleSet::kSingle);
    EXPECT_EQ(r.single, ProxySpec(ProxySpec::kHttp, net::HostPortPair("a", 1)));
    EXPECT_EQ(r.forHttp.scheme, 0);

    r.parse(" FTP =f:21=http=h;lonely");  // pairs in one text; a lone word after mode 2 is ignored
    EXPECT_EQ(r.mode, ProxyRuleSet::kPerScheme);
    EXPECT_EQ(r.forFtp, ProxySpec(ProxySpec::kHttp, net::HostPortPair("f", 21)));
    EXPECT_EQ(r.forHttp, ProxySpec(ProxySpec::kHttp, net::HostPortPair("h", 80)));

    for (const char* empty : {"", ";;;", "=;="}) {
        r.parse(empty);
        EXPECT_EQ(r.mode, ProxyRuleSet::kNoRules) << empty;
    }
    // A scheme with nothing after "=" names no proxy (never a host "http").
    for (const char* bare : {"http=", "https=;", " http = ", "=x"}) {
        r.parse(bare);
        EXPECT_EQ(r.mode, ProxyRuleSet::kNoRules) << bare;
        EXPECT_EQ(r.single.scheme, 0) << bare;
    }
    r.parse("http=;https=b:81");
    EXPECT_EQ(r.mode, ProxyRuleSet::kPerScheme);
    EXPECT_EQ(r.forHttp.scheme, 0);
    EXPECT_EQ(r.forHttps, ProxySpec(ProxySpec::kHttp, net::HostPortPair("b", 81)));
    r.parse("gopher=x");
    EXPECT_EQ(r.mode, ProxyRuleSet::kPerScheme);
    EXPECT_EQ(r.forHttp.scheme + r.forHttps.scheme + r.forFtp.scheme + r.socksFallback.scheme, 0);
    EXPECT_EQ(r.specForScheme("HTTPS"), &r.forHttps);
    EXPECT_EQ(r.specForScheme("gopher"), nullptr);
}

namespace {
class FixedSource : public net::ProxyConfigService {
public:
    explicit FixedSource(std::string url) : url_(std::move(url)) {}
    bool GetProxyConfig(net::ProxyConfig& c) override
    {
        c.pacUrl = url_;
        return true;
    }
    std::string url_;
};
}  // namespace

TEST(ProxySources, ListsInKindOrder)
{
    EXPECT_TRUE(net::createProxyConfigServices().empty());
    auto one = [](const char* u) {
        return [u] { return net::ProxyConfigServiceList{std::make_shared<FixedSource>(u)}; };
    };
    net::setProxySourceLister(net::ProxySourceKind::kFirefox, one("ff"));
    net::setProxySourceLister(net::ProxySourceKind::kMDNS, one("mdns"));
    net::setProxySourceLister(net::ProxySourceKind::kEnvironment, one("env"));
    std::vector<std::string> got;
    for (auto& s : net::createProxyConfigServices()) {
        net::ProxyConfig c;
        EXPECT_TRUE(s->GetProxyConfig(c));
        got.push_back(c.pacUrl);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"env", "mdns", "ff"}));
    EXPECT_EQ(net::createMDNSProxyConfigServices().size(), 1u);
    for (auto k : {net::ProxySourceKind::kEnvironment, net::ProxySourceKind::kMDNS, net::ProxySourceKind::kFirefox})
        net::setProxySourceLister(k, nullptr);
}
