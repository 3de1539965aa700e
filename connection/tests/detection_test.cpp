// Proxy detection end to end: in this process with sources from a fixture
// HOME and the environment (a PAC URL served by python3 -m http.server is
// collected, never fetched), and in a child process that works, crashes,
// says nothing, exits without a word or cannot be started, with the global
// manual credential handed over a pipe rather than the temporary file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/CINIFileConfigDB.h"
#include "connection/AProxy.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/ProxyConfigStore.h"
#include "connection/ProxyDetection.h"
#include "connection/tests/appliance_peer.h"
#include "connection/tests/test_site.h"
#include "misc/Socket/src/Socket.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/log_capture.h"
#include "security/SecureValueCodec.h"
#include "security/credentials.h"
#include "security/tests/test_support.h"

using net::HostPortPair;
using net::ProxySpec;

namespace {

tlstest::Certificates& certs()
{
    return tlstest::Certificates::get();
}

peers::Answer answer(const std::string& req)
{
    peers::Answer a;
    a.response = "HTTP/1.1 200 OK\r\nX-Request-Id: " + peers::headerOf(req, "X-Request-Id") + "\r\n\r\n";
    return a;
}

std::atomic<uint16_t> gRealPort{0};
std::atomic<int> gProxyCalls{0};

// An HTTP proxy stand-in that reaches the appliance whatever the target.
class ForwardingProxy : public AProxy {
public:
    CTCPSocket* connect(const std::string& host, uint16_t, const std::string&, uint16_t, int32_t timeoutMs,
                        const std::atomic<bool>* cancel) override
    {
        ++gProxyCalls;
        CProxyDirect direct;
        return direct.connect(host, gRealPort, "", 0, timeoutMs, cancel);
    }
};

// The detection's temporary files and their lock files (".pd....tmp.lock").
std::vector<std::string> pdFiles()
{
    std::vector<std::string> out;
    const std::string dir = CEnvironment::AppDir().getPath();
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if ((name.rfind("pd", 0) == 0 || name.rfind(".pd", 0) == 0) && name.find(".tmp") != std::string::npos)
                out.push_back(name);
        }
        ::closedir(d);
    }
    return out;
}

class DetectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_KEYRING();
        ASSERT_TRUE(certs().ok());
        cacert_ = peers::installTestSite(dir_, certs().der("ca"));
        db_ = std::make_unique<CINIFileConfigDB>(dir_.file("proxy-settings.ini"));
        appliance_ = std::make_unique<peers::ApplianceResponder>(certs().pem("server"), certs().key("server"), answer);
        gRealPort = appliance_->port();
        for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"})
            ::unsetenv(v);
        const char* home = std::getenv("HOME");
        savedHome_ = home ? home : "";
        ::setenv("HOME", dir_.path().c_str(), 1);
        ::setenv("ZV_CACERT", cacert_.c_str(), 1);
        proxydetect::installProxyDetection();
        // No multicast on the host's network: mDNS has its own tests.
        net::setProxySourceLister(net::ProxySourceKind::kMDNS, nullptr);
        // The program as the child path sees it: its file is started, its
        // directory holds the temporary file. A directory of this test's own
        // (a link to the program), so runs side by side never see each
        // other's temporary files.
        const std::string bin = dir_.file("bin");
        ::mkdir(bin.c_str(), 0700);
        const std::string program = bin + "/connection_detect_child";
        ASSERT_EQ(::symlink(ZV_DETECT_CHILD, program.c_str()), 0);
        CEnvironment::setArgs(std::vector<std::string>{program});
    }
    void TearDown() override
    {
        setProxyDetectionHooks(ProxyDetectionHooks());
        for (auto kind : {net::ProxySourceKind::kEnvironment, net::ProxySourceKind::kMDNS,
                          net::ProxySourceKind::kFirefox})
            net::setProxySourceLister(kind, nullptr);
        net::setProxyConnectorMaker(ProxySpec::kHttp, nullptr);
        proxydetect::setChildProgram("");
        CEnvironment::setArgs(std::vector<std::string>{});
        peers::clearTestSite();
        for (const char* v : {"http_proxy", "ZV_DETECT_CHILD_MODE", "ZV_REAL_PORT", "ZV_CACERT"})
            ::unsetenv(v);
        ::setenv("HOME", savedHome_.c_str(), 1);
    }
    std::string closedDestination() { return "localhost:" + std::to_string(peers::freePort()); }
    std::string liveDestination() { return "localhost:" + std::to_string(appliance_->port()); }
    std::vector<StoredProxy> stored(const std::string& dest, int kind)
    {
        auto section = db_->openSubDB("Proxy");
        ProxyConfigStore store(section.get(), 'n');
        HostPortPair d;
        parseHostPortPair(dest, d);
        std::vector<StoredProxy> out;
        store.Get(d, kind, out);
        return out;
    }

    tlstest::TempDir dir_;
    std::string cacert_;
    std::string savedHome_;
    std::unique_ptr<CINIFileConfigDB> db_;
    std::unique_ptr<peers::ApplianceResponder> appliance_;
};

}  // namespace

TEST_F(DetectionTest, EnvironmentProxyIsTestedAndRememberedAsUserNamed)
{
    gProxyCalls = 0;
    net::setProxyConnectorMaker(ProxySpec::kHttp, [] { return std::make_unique<ForwardingProxy>(); });
    ::setenv("http_proxy", "http://user:secret@envproxy.test:3128/", 1);
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    const std::string dest = closedDestination();  // direct cannot work
    EXPECT_TRUE(factory.proxyDetect({dest}, 30, false));
    EXPECT_GE(gProxyCalls.load(), 1);
    const auto detected = stored(dest, ProxyConfigStore::Detected);
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected[0].proxy.toPac(), "PROXY envproxy.test:3128");
    EXPECT_TRUE(detected[0].userNamed);
    EXPECT_FALSE(detected[0].credential);  // the variable's user information is never taken
}

TEST_F(DetectionTest, PacUrlIsCollectedNeverFetched)
{
    tlstest::TempDir served;
    tlstest::writeFile(served.file("proxy.pac"), "function FindProxyForURL(u, h) { return \"PROXY 10.0.0.1:1\"; }\n");
    tlstest::Child server({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1"}, served.path());
    const std::string portText = server.waitFor("port ([0-9]+)");
    ASSERT_FALSE(portText.empty()) << server.output();
    const uint16_t port = static_cast<uint16_t>(std::stoi(portText));
    ASSERT_NE(port, 0);
    const std::string ff = dir_.path() + "/.mozilla/firefox";
    ASSERT_TRUE(tlstest::run("mkdir -p " + ff + "/p.default"));
    tlstest::writeFile(ff + "/profiles.ini", "[Profile0]\nName=default\nIsRelative=1\nPath=p.default\n");
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/proxy.pac";
    tlstest::writeFile(ff + "/p.default/prefs.js", "user_pref(\"network.proxy.type\", 2);\n"
                                                   "user_pref(\"network.proxy.autoconfig_url\", \"" + url + "\");\n");
    LogCapture log(LogCapture::allLevels(BC_SOCK_PROXY));
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    EXPECT_FALSE(factory.proxyDetect({closedDestination()}, 30, false));
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_DBG3, "Found PAC URL " + url), 1u);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_DBG1, "No resolver available"), 1u);
    // python's server logs every request in order: ours is the first.
    {
        CTCPSocket probe(true);
        ASSERT_TRUE(probe.connect("127.0.0.1", port, 10000));
        const std::string get = "GET /marker HTTP/1.0\r\n\r\n";
        int err = 0;
        ASSERT_EQ(probe.write(CTCPSocket::WaitAll, get.data(), int(get.size()), err), int(get.size()));
        char buf[256];
        probe.read(CTCPSocket::WaitSome, buf, sizeof buf, err);
    }
    ASSERT_FALSE(server.waitFor("(GET /marker)").empty());
    EXPECT_EQ(server.output().find("proxy.pac"), std::string::npos) << server.output();
}

TEST_F(DetectionTest, ChildFindsAndTheParentMerges)
{
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    const std::string dest = liveDestination();
    EXPECT_TRUE(factory.proxyDetect({dest}, 30, true));
    const auto lastGood = stored(dest, ProxyConfigStore::LastGood);
    ASSERT_EQ(lastGood.size(), 1u);
    EXPECT_TRUE(lastGood[0].proxy.isDirect());
    EXPECT_FALSE(db_->readValue("connectSuccess", "",
                                "Proxy\\" + CConnectionFactory::connectionEventsSection({dest}))
                     .empty());
    EXPECT_TRUE(pdFiles().empty());
}

TEST_F(DetectionTest, GlobalManualCredentialTravelsOverThePipe)
{
    {
        auto section = db_->openSubDB("Proxy");
        ProxyConfigStore store(section.get(), 'n');
        char pw[] = "wonder";
        store.Add(HostPortPair(), ProxyConfigStore::GlobalManual, ProxySpec(ProxySpec::kHttp, HostPortPair("m", 3128)),
                  std::make_shared<UsernamePasswordCredential>("alice", SecureField(pw, sizeof pw)));
    }
    ::setenv("ZV_DETECT_CHILD_MODE", "credentials", 1);
    ::setenv("ZV_REAL_PORT", std::to_string(appliance_->port()).c_str(), 1);
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    const std::string dest = closedDestination();
    EXPECT_TRUE(factory.proxyDetect({dest}, 30, true));
    const auto lastGood = stored(dest, ProxyConfigStore::LastGood);
    ASSERT_EQ(lastGood.size(), 1u);
    EXPECT_EQ(lastGood[0].proxy.toPac(), "PROXY m:3128");
    EXPECT_FALSE(lastGood[0].credential);  // the child stores none
    EXPECT_TRUE(pdFiles().empty());
}

TEST_F(DetectionTest, AChildThatFailsIsAFailedDetection)
{
    struct Case {
        const char* mode;
        const char* program;
        int timeout;
        const char* logged;
    } cases[] = {
        {"crash", "", 30, "ended by signal"},
        {"exit", "", 30, "exited (3) without results"},
        {"silent", "", 1, "timeout while waiting on console user process"},
        {"", "/nonexistent/zv-detect-child", 30, "Failed to spawn proxy detect process"},
    };
    for (const Case& c : cases) {
        LogCapture log(LogCapture::allLevels(BC_SOCK_PROXY));
        ::setenv("ZV_DETECT_CHILD_MODE", c.mode, 1);
        proxydetect::setChildProgram(c.program);
        COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
        const int64_t start = clocks::monotonicMs();
        EXPECT_FALSE(factory.proxyDetect({liveDestination()}, c.timeout, true)) << c.mode;
        EXPECT_TRUE(log.contains(c.logged)) << c.mode;
        // A child that ends early is noticed at once, not at the limit.
        if (c.timeout == 30) {
            EXPECT_LT(clocks::monotonicMs() - start, 20000) << c.mode;
        }
        EXPECT_TRUE(pdFiles().empty()) << c.mode;
    }
}

TEST_F(DetectionTest, ChildPathRefusals)
{
    LogCapture log(LogCapture::allLevels(BC_SOCK_PROXY));
    COmniraConnectionFactory factory(db_.get(), nullptr, 'u');
    EXPECT_FALSE(factory.proxyDetect({liveDestination()}, 30, true));
    EXPECT_TRUE(log.contains("protection level is such that we will not be able to read the results -- [117]"));
    EXPECT_TRUE(pdFiles().empty());

    EXPECT_EQ(proxydetect::runChild(CCmdLineArgs({"prog", "--other"}), nullptr), -1);
    EXPECT_EQ(proxydetect::runChild(CCmdLineArgs({"prog", proxydetect::kChildSwitch, "a", "b", "c", "d", "e"}),
                                    nullptr),
              1);
}
