// The environment and Firefox proxy sources, the detection candidates built
// from them (bypass lists, duplicates, where each proxy came from) and the
// PAC thread, which collects PAC and WPAD locations without evaluating them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "connection/ProxyDetection.h"
#include "connection/ProxySourcesLocal.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/util/tests/log_capture.h"

using net::HostPortPair;
using net::ProxyConfig;
using net::ProxyConfigServiceFirefox;
using net::ProxyConfigServiceLinux;
using net::ProxySpec;

namespace {

// Sets or clears environment variables for one scope.
class EnvScope {
public:
    EnvScope(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY", "HOME", "home"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
            if (std::string(name) != "HOME" && std::string(name) != "home")
                ::unsetenv(name);
        }
        for (auto [k, v] : values) {
            if (v == nullptr)
                ::unsetenv(k);
            else
                ::setenv(k, v, 1);
        }
    }
    ~EnvScope()
    {
        for (auto& [k, v] : saved_) {
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string rulesText(const ProxyConfig& c)
{
    std::string out;
    for (const ProxySpec* s : {&c.rules.single, &c.rules.forHttp, &c.rules.forHttps, &c.rules.forFtp,
                               &c.rules.socksFallback}) {
        out += s->scheme == ProxySpec::kInvalid ? "-" : s->toPac();
        out += "|";
    }
    return out;
}

class FixedSource : public net::ProxyConfigService {
public:
    FixedSource(ProxyConfig c, bool named, bool has = true) : config_(std::move(c)), named_(named), has_(has) {}
    bool GetProxyConfig(ProxyConfig& c) override
    {
        c = config_;
        return has_;
    }
    bool userNamed() const override { return named_; }

private:
    ProxyConfig config_;
    bool named_;
    bool has_;
};

ProxyConfig rules(const std::string& text, const std::string& bypass = "")
{
    ProxyConfig c;
    c.rules.parse(text);
    c.bypassList = bypass;
    return c;
}

}  // namespace

TEST(EnvironmentSource, ValuesAsUsersSetThem)
{
    struct Case {
        const char* http;
        const char* noProxy;
        bool has;
        const char* rules;
        const char* bypass;
    } cases[] = {
        {nullptr, nullptr, false, "", ""},
        {"http://proxy.lan:3128/", nullptr, true, "-|PROXY proxy.lan:3128|-|-|-|", ""},
        {"proxy.lan:8080", nullptr, true, "-|PROXY proxy.lan:8080|-|-|-|", ""},
        {"http://user:pa55@proxy.lan:3128", nullptr, true, "-|PROXY proxy.lan:3128|-|-|-|", ""},
        {"user:pa55@proxy.lan:3128", nullptr, true, "-|PROXY proxy.lan:3128|-|-|-|", ""},
        // A password holding "@" leaves no piece of itself in the host.
        {"http://us@r:p@55@proxy.lan:3128/", nullptr, true, "-|PROXY proxy.lan:3128|-|-|-|", ""},
        {"user@host://x", nullptr, false, "", ""},  // the "@" before "://"
        {"", nullptr, true, "-|-|-|-|-|", ""},      // set but empty: no proxy (never a host named "http")
        {"http://", nullptr, true, "-|-|-|-|-|", ""},
        {"http://p:1", "*", true, "-|PROXY p:1|-|-|-|", "*"},
        {"http://p:1", ".corp.test, intranet ,10.0.0.1", true, "-|PROXY p:1|-|-|-|",
         "*.corp.test;intranet;*.intranet;10.0.0.1;*.10.0.0.1"},
        {"http://p:1", "*.corp.test", true, "-|PROXY p:1|-|-|-|", "*.corp.test;corp.test"},
    };
    for (const Case& c : cases) {
        ProxyConfig config;
        const bool has = ProxyConfigServiceLinux::configFrom(c.http, c.noProxy, config);
        EXPECT_EQ(has, c.has) << (c.http ? c.http : "(unset)");
        if (has && c.has) {
            EXPECT_EQ(rulesText(config), c.rules) << c.http;
            EXPECT_EQ(config.bypassList, c.bypass) << c.http;
            EXPECT_FALSE(config.autoDetect);
            EXPECT_TRUE(config.pacUrl.empty());
        }
    }
}

// Passwords holding "/", "@" and ":" give the proxy, and no log line holds
// any piece of them.
TEST(EnvironmentSource, PasswordsWithSeparators)
{
    struct Case {
        const char* http;
        const char* secret;  // no log line may contain it
    } cases[] = {
        {"http://user:pa/ss@proxy.lan:3128", "pa/ss"},
        {"http://user:pa/ss@proxy.lan:3128/", "pa/ss"},
        {"user:pa/ss@proxy.lan:3128", "pa/ss"},
        {"http://user:a/b@c:d@proxy.lan:3128", "a/b@c:d"},
        {"http://user:x//y@proxy.lan:3128", "x//y"},
        {"http://user:p@ss/w:rd@proxy.lan:3128/", "p@ss/w:rd"},
        {"http://us/er:secret@proxy.lan:3128", "secret"},
    };
    for (const Case& c : cases) {
        LogCapture log(LogCapture::everything());
        ProxyConfig config;
        ASSERT_TRUE(ProxyConfigServiceLinux::configFrom(c.http, nullptr, config)) << c.http;
        EXPECT_EQ(rulesText(config), "-|PROXY proxy.lan:3128|-|-|-|") << c.http;
        EXPECT_FALSE(log.contains(c.secret)) << c.http << ": " << log.text();
    }
}

TEST(EnvironmentSource, WhichVariableCounts)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        bool has;
        std::string proxy;
        std::string bypass;
    } cases[] = {
        {{}, false, "", ""},
        {{{"HTTP_PROXY", "http://upper:1"}}, true, "PROXY upper:1", ""},
        {{{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:1"}}, true, "PROXY lower:1", ""},
        {{{"HTTPS_PROXY", "http://secure:1"}}, true, "PROXY secure:1", ""},
        {{{"all_proxy", "http://all:1"}, {"https_proxy", "http://secure:1"}}, true, "PROXY secure:1", ""},
        {{{"ALL_PROXY", "http://all:1"}}, true, "PROXY all:1", ""},
        {{{"http_proxy", "http://p:1"}, {"NO_PROXY", "a.test"}}, true, "PROXY p:1", "a.test;*.a.test"},
        {{{"http_proxy", "http://p:1"}, {"no_proxy", "b.test"}, {"NO_PROXY", "a.test"}}, true, "PROXY p:1",
         "b.test;*.b.test"},
    };
    for (const Case& c : cases) {
        EnvScope env({});
        for (auto [k, v] : c.env)
            ::setenv(k, v, 1);
        ProxyConfigServiceLinux source;
        ProxyConfig config;
        ASSERT_EQ(source.GetProxyConfig(config), c.has) << c.proxy;
        EXPECT_TRUE(source.userNamed());
        if (c.has) {
            EXPECT_EQ(config.rules.forHttp.toPac(), c.proxy);
            EXPECT_EQ(config.bypassList, c.bypass);
        }
    }
}

TEST(FirefoxPrefs, LinesAndValues)
{
    LogCapture log(LogCapture::allLevels(BC_SOCK_PROXY));
    const std::string longLine = "user_pref(\"network.proxy.ftp\", \"" + std::string(2000, 'x') + "\");\n";
    const std::string text = "# comment\n"
                             "/* block */\n"
                             " * inside a block\n"
                             "user_pref(\"network.proxy.type\", 1);\n"
                             "user_pref(\"network.proxy.http\", \"h.test\");   \n"
                             "user_pref(\"network.proxy.http\",\"later.test\");\n"
                             "user_pref(\"network.proxy.ssl\", \"a)b\");\n"
                             "user_pref(\"network.proxy.socks\", \"\"\");\n" +
                             longLine +
                             "user_pref(\"network.proxy.ftp_port\", 21);\n"
                             "user_pref(\"browser.startup\", \"x\");\n"
                             "user_pref(\"\", 1);\n"
                             "pref(\"network.proxy.type\", 2);\n"
                             "user_pref(\"network.proxy.socks_port\", 1080);";  // no line feed: not read
    const auto prefs = ProxyConfigServiceFirefox::parsePrefs(text);
    const std::map<std::string, std::string> expected{{"network.proxy.type", "1"},
                                                      {"network.proxy.http", "later.test"},
                                                      {"network.proxy.ssl", ""},  // cut before ")", then unquoted
                                                      {"network.proxy.socks", "\""},
                                                      {"network.proxy.ftp_port", "21"}};
    EXPECT_EQ(prefs, expected);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_WARNING, "Skipping overlong line in Firefox proxy config"), 1u);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_DBG1, "Firefox: Unparsed pref"), 2u);
}

TEST(FirefoxPrefs, ProxyTypes)
{
    using Prefs = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Prefs prefs;
        bool has;
        bool autoDetect;
        std::string pac;
        std::string rules;
    } cases[] = {
        {"absent", {}, true, false, "", "-|-|-|-|-|"},
        {"direct", {{"network.proxy.type", "0"}}, true, false, "", "-|-|-|-|-|"},
        {"system", {{"network.proxy.type", "5"}}, true, false, "", "-|-|-|-|-|"},
        {"wpad", {{"network.proxy.type", "4"}}, true, true, "", "-|-|-|-|-|"},
        {"pac", {{"network.proxy.type", "2"}, {"network.proxy.autoconfig_url", "http://pac.test/p.pac"}}, true, false,
         "http://pac.test/p.pac", "-|-|-|-|-|"},
        {"pac without url", {{"network.proxy.type", "2"}}, true, false, "", "-|-|-|-|-|"},
        {"unknown", {{"network.proxy.type", "7"}}, false, false, "", ""},
        {"manual nothing", {{"network.proxy.type", "1"}}, false, false, "", ""},
        {"manual http port 0",
         {{"network.proxy.type", "1"}, {"network.proxy.http", "h"}, {"network.proxy.http_port", "0"}}, true, false, "",
         "-|PROXY h:80|-|-|-|"},
        {"manual per scheme",
         {{"network.proxy.type", "1"},
          {"network.proxy.http", "h"},
          {"network.proxy.http_port", "8080"},
          {"network.proxy.ssl", "s"},
          {"network.proxy.ssl_port", "8443"},
          {"network.proxy.socks", "k"},
          {"network.proxy.socks_port", "1080"}},
         true, false, "", "-|PROXY h:8080|PROXY s:8443|-|SOCKS k:1080|"},
        {"manual socks only", {{"network.proxy.type", "1"}, {"network.proxy.socks", "k"}}, true, false, "",
         "-|-|-|-|SOCKS k:1080|"},
        {"manual shared",
         {{"network.proxy.type", "1"},
          {"network.proxy.http", "h"},
          {"network.proxy.http_port", "8080"},
          {"network.proxy.share_proxy_settings", "true"},
          {"network.proxy.ssl", "s"}},
         true, false, "", "PROXY h:8080|-|-|-|-|"},
    };
    for (const Case& c : cases) {
        ProxyConfig config;
        ASSERT_EQ(ProxyConfigServiceFirefox::configFromPrefs(c.prefs, config), c.has) << c.name;
        if (!c.has)
            continue;
        EXPECT_EQ(config.autoDetect, c.autoDetect) << c.name;
        EXPECT_EQ(config.pacUrl, c.pac) << c.name;
        EXPECT_EQ(rulesText(config), c.rules) << c.name;
    }
}

// A HOME with several profiles: relative, absolute, one without a name,
// one whose directory is missing, one without prefs.js and one locked by a
// running browser (still read: it is only read).
TEST(FirefoxSource, ProfilesOfAFixtureHome)
{
    tlstest::TempDir home;
    const std::string ff = home.path() + "/.mozilla/firefox";
    ASSERT_TRUE(tlstest::run("mkdir -p " + ff + "/a.default " + ff + "/b.work " + ff + "/c.noprefs " + home.path() +
                             "/abs.profile"));
    tlstest::writeFile(ff + "/a.default/prefs.js",
                       "user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.http\", \"manual.test\");\n"
                       "user_pref(\"network.proxy.http_port\", 3128);\n");
    tlstest::writeFile(ff + "/b.work/prefs.js", "user_pref(\"network.proxy.type\", 2);\n"
                                                "user_pref(\"network.proxy.autoconfig_url\", \"http://pac.test/x.pac\");\n");
    ASSERT_EQ(::symlink("127.0.0.1:+4242", (ff + "/b.work/lock").c_str()), 0);
    tlstest::writeFile(home.path() + "/abs.profile/prefs.js", "user_pref(\"network.proxy.type\", 4);\n");
    tlstest::writeFile(ff + "/profiles.ini", "[General]\nStartWithLastProfile=1\n\n"
                                             "[Profile0]\nName=default\nIsRelative=1\nPath=a.default\n\n"
                                             "[Profile1]\nIsRelative=1\nPath=b.work\n\n"
                                             "[Profile2]\nName=work\nIsRelative=1\nPath=b.work\n\n"
                                             "[Profile3]\nName=noprefs\nIsRelative=1\nPath=c.noprefs\n\n"
                                             "[Profile4]\nName=gone\nIsRelative=1\nPath=missing\n\n"
                                             "[profile5]\nName=abs\nIsRelative=0\nPath=" +
                                                 home.path() + "/abs.profile\n");
    {
        EnvScope env({{"HOME", home.path().c_str()}});
        ASSERT_TRUE(ProxyConfigServiceFirefox::Available());
        const auto profiles = ProxyConfigServiceFirefox::Profiles();
        ASSERT_EQ(profiles.size(), 3u);
        EXPECT_EQ(profiles[0].name, "default");
        EXPECT_EQ(profiles[1].name, "work");
        EXPECT_EQ(profiles[2].path, home.path() + "/abs.profile");

        ProxyConfig manual, pac, wpad;
        EXPECT_TRUE(ProxyConfigServiceFirefox(profiles[0]).GetProxyConfig(manual));
        EXPECT_EQ(manual.rules.forHttp.toPac(), "PROXY manual.test:3128");
        EXPECT_TRUE(ProxyConfigServiceFirefox(profiles[1]).GetProxyConfig(pac));
        EXPECT_EQ(pac.pacUrl, "http://pac.test/x.pac");
        EXPECT_TRUE(ProxyConfigServiceFirefox(profiles[2]).GetProxyConfig(wpad));
        EXPECT_TRUE(wpad.autoDetect);

        // prefs.js gone since the list was made: no configuration.
        ASSERT_EQ(::unlink((ff + "/a.default/prefs.js").c_str()), 0);
        ProxyConfig none;
        EXPECT_FALSE(ProxyConfigServiceFirefox(profiles[0]).GetProxyConfig(none));
    }
    {
        // HOME unset: home is used.
        EnvScope env({{"HOME", nullptr}, {"home", home.path().c_str()}});
        EXPECT_EQ(ProxyConfigServiceFirefox::profilesIniPath(), home.path() + "/.mozilla/firefox//profiles.ini");
        EXPECT_EQ(ProxyConfigServiceFirefox::Profiles().size(), 2u);
    }
    {
        EnvScope env({{"HOME", (home.path() + "/nowhere").c_str()}});
        EXPECT_FALSE(ProxyConfigServiceFirefox::Available());
        EXPECT_TRUE(ProxyConfigServiceFirefox::Profiles().empty());
    }
}

TEST(FirefoxSource, OversizedFilesAreNotRead)
{
    tlstest::TempDir dir;
    tlstest::writeFile(dir.file("prefs.js"), "user_pref(\"network.proxy.type\", 4);\n" +
                                                 std::string(ProxyConfigServiceFirefox::kMaxPrefsJs, '\n'));
    net::FirefoxProfile p{"big", dir.path()};
    ASSERT_TRUE(p.isUsable());
    ProxyConfig config;
    EXPECT_FALSE(ProxyConfigServiceFirefox::readPrefs(p, config));
    EXPECT_FALSE(config.autoDetect);
}

TEST(DetectionCandidates, SourcesBypassListsAndOrigins)
{
    LogCapture log(LogCapture::allLevels(BC_SOCK_PROXY));
    const std::vector<HostPortPair> dests{HostPortPair("a.example.test", 443), HostPortPair("INTRANET", 443),
                                          HostPortPair("intranet.example.org", 443)};
    ProxyConfig pac;
    pac.pacUrl = "http://pac.test/p.pac";
    ProxyConfig wpad;
    wpad.autoDetect = true;
    net::ProxyConfigServiceList sources{
        std::make_shared<FixedSource>(rules("http=p1:3128"), true),
        std::make_shared<FixedSource>(rules("http=p1:3128;https=p2:3128", "*.example.test;intranet"), false),
        std::make_shared<FixedSource>(rules("http=ignored:1"), true, false),
        std::make_shared<FixedSource>(pac, true),
        std::make_shared<FixedSource>(pac, true),
        std::make_shared<FixedSource>(wpad, false),
    };
    const ProxyCandidate manual(ProxySpec(ProxySpec::kHttp, HostPortPair("m", 8080)), dests[0], nullptr, true);
    std::vector<ProxyCandidate> out{manual};
    std::vector<std::string> pacUrls;
    bool autoDetect = false;
    proxydetect::getProxyConfig(dests, sources, out, pacUrls, autoDetect);
    EXPECT_EQ(pacUrls, std::vector<std::string>{"http://pac.test/p.pac"});
    EXPECT_TRUE(autoDetect);

    std::vector<std::string> got;
    for (const ProxyCandidate& c : out)
        got.push_back(c.destination.host + " " + (c.proxy.isDirect() ? "direct" : c.proxy.toPac()) +
                      (c.userNamed ? " named" : ""));
    const std::vector<std::string> expected{
        "a.example.test PROXY m:8080 named", "a.example.test direct",
        "INTRANET direct",
        "intranet.example.org PROXY p1:3128 named", "intranet.example.org PROXY p2:3128",
        "intranet.example.org direct"};
    EXPECT_EQ(got, expected);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_DBG2, "Bypassing proxy server"), 6u);  // p1 is named twice
    EXPECT_TRUE(proxydetect::bypasses("*", "anything"));
    EXPECT_FALSE(proxydetect::bypasses("", "anything"));
}

// A source whose rules name direct does not put direct before the proxies
// of later sources.
TEST(DetectionCandidates, DirectNamedByASourceStillComesLast)
{
    const std::vector<HostPortPair> dests{HostPortPair("a.example.test", 443)};
    net::ProxyConfigServiceList sources{
        std::make_shared<FixedSource>(rules("direct://"), false),
        std::make_shared<FixedSource>(rules("http=p1:3128"), false),
    };
    std::vector<ProxyCandidate> out;
    std::vector<std::string> pacUrls;
    bool autoDetect = false;
    proxydetect::getProxyConfig(dests, sources, out, pacUrls, autoDetect);
    std::vector<std::string> got;
    for (const ProxyCandidate& c : out)
        got.push_back(c.proxy.isDirect() ? "direct" : c.proxy.toPac());
    EXPECT_EQ(got, (std::vector<std::string>{"PROXY p1:3128", "direct"}));
}

TEST(PacThread, CollectsLocationsAndEvaluatesNothing)
{
    EXPECT_EQ(proxydetect::pacLocations({}, true), std::vector<std::string>{proxydetect::kWpadUrl});
    EXPECT_EQ(proxydetect::pacLocations({"http://a/p.pac", "http://a/p.pac"}, true),
              std::vector<std::string>{"http://a/p.pac"});
    EXPECT_TRUE(proxydetect::pacLocations({}, false).empty());

    LogCapture log(LogCapture::allLevels(BC_SOCK_PROXY));
    proxydetect::ProxyDetectThread thread({HostPortPair("a", 443)}, {}, {}, true);
    thread.start();
    ASSERT_TRUE(thread.wait(30000));
    EXPECT_FALSE(thread.running);
    EXPECT_TRUE(thread.results.empty());
    EXPECT_EQ(thread.locations, std::vector<std::string>{proxydetect::kWpadUrl});
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_DBG1, "No resolver available"), 1u);
}
