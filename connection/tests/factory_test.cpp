// The connection factory and its candidate run against a TLS HTTP
// responder playing the appliance: detection on first use, the 24-hour
// re-detect, connection events, slow reconnects, batches and prompts.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/CINIFileConfigDB.h"
#include "connection/AProxy.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/CandidateRun.h"
#include "connection/ConnectJobs.h"
#include "connection/tests/appliance_peer.h"
#include "connection/tests/test_site.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/log_capture.h"
#include "security/SecureBuffer.h"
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

// Answers by request path; "/np" echoes the request id unless told otherwise.
struct Appliance {
    std::string nsStatus = "101 Switching Protocols";
    std::string npStatus = "200 OK";
    std::atomic<int> ns{0};
    std::atomic<int> np{0};
    std::unique_ptr<peers::ApplianceResponder> responder;

    Appliance()
    {
        responder.reset(new peers::ApplianceResponder(certs().pem("server"), certs().key("server"),
                                                      [this](const std::string& req) { return answer(req); }));
    }
    peers::Answer answer(const std::string& req)
    {
        peers::Answer a;
        if (req.rfind("HEAD /np", 0) == 0) {
            ++np;
            a.response = "HTTP/1.1 " + npStatus + "\r\nX-Request-Id: " + peers::headerOf(req, "X-Request-Id") +
                         "\r\n\r\n";
        } else {
            ++ns;
            a.response = "HTTP/1.1 " + nsStatus + "\r\n\r\n";
            a.echoAfter = nsStatus.rfind("101", 0) == 0;
        }
        return a;
    }
    std::string destination() const { return "localhost:" + std::to_string(responder->port()); }
};

class Prompt : public ProxyGUI {
public:
    bool promptForCredentials(std::shared_ptr<ICredential>& credential, int) override
    {
        ++shown;
        if (cancel)
            return false;
        char pw[] = "secret";
        given = std::make_shared<UsernamePasswordCredential>("user", SecureField(pw, sizeof pw));
        credential = given;
        return true;
    }
    int shown = 0;
    bool cancel = false;
    std::shared_ptr<ICredential> given;
};

// An HTTP proxy stand-in: without a credential it asks for one; with one it
// connects straight to the port in `realPort`.
std::atomic<uint16_t> gRealPort{0};
std::atomic<int> gAuthAsked{0};
std::shared_ptr<ICredential> gLastCredential;
class AuthProxy : public AProxy {
public:
    CTCPSocket* connect(const std::string& host, uint16_t, const std::string&, uint16_t, int32_t timeoutMs,
                        const std::atomic<bool>* cancel) override
    {
        if (!credential) {
            ++gAuthAsked;
            authRequired = true;
            return nullptr;
        }
        gLastCredential = credential;
        CProxyDirect direct;
        return direct.connect(host, gRealPort, "", 0, timeoutMs, cancel);
    }
};

class FactoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_KEYRING();
        ASSERT_TRUE(certs().ok());
        peers::installTestSite(dir_, certs().der("ca"));
        db_ = std::make_unique<CINIFileConfigDB>(dir_.file("proxy-settings.ini"));
    }
    void TearDown() override
    {
        peers::clearTestSite();
        CEnvironment::SetSiteValue("HOSTS", "");
        net::setProxyConnectorMaker(ProxySpec::kHttp, nullptr);
        setProxyDetectionHooks(ProxyDetectionHooks());
    }
    std::string events(const std::vector<std::string>& d, const std::string& key)
    {
        return db_->readValue(key, "", "Proxy\\" + CConnectionFactory::connectionEventsSection(d));
    }

    tlstest::TempDir dir_;
    std::unique_ptr<CINIFileConfigDB> db_;
    ProxyConnectSettings settings_{20};
};

}  // namespace

TEST(ConnectionFactory, DestinationsAndEventSections)
{
    EXPECT_EQ(CConnectionFactory::connectionEventsSection({"b:443", "a:443", "a:443"}), "ConnectionEvents\\a:443;b:443");
    const auto parsed = CConnectionFactory::parseDestinations({"a:443", "noport", "b:99999", "[::1]:8443", "c:"});
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].toString(), "a:443");
    EXPECT_EQ(parsed[1].host, "::1");
    CEnvironment::SetSiteValue("HOSTS", "a:443/b:443");
    EXPECT_EQ(COmniraConnectionFactory::destinations(), (std::vector<std::string>{"a:443", "b:443"}));
    CEnvironment::SetSiteValue("HOSTS", "");
    EXPECT_TRUE(CConnectionFactory::parseDestinations(COmniraConnectionFactory::destinations()).empty());
}

TEST_F(FactoryTest, EventTimesAreReadSafely)
{
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    const std::vector<std::string> d{"a:1"};
    const std::string section = "Proxy\\ConnectionEvents\\a:1";
    EXPECT_EQ(factory.readConnectionEvent(d, "proxyDetect"), 0);
    db_->writeValue("proxyDetect", "99999999999", section, 1);
    const int64_t now = clocks::realtimeMs() / 1000;
    EXPECT_GE(factory.readConnectionEvent(d, "proxyDetect"), now);  // the future counts as now
    EXPECT_LE(factory.readConnectionEvent(d, "proxyDetect"), now + 1);
    db_->writeValue("proxyDetect", "12abc", section, 1);
    EXPECT_EQ(factory.readConnectionEvent(d, "proxyDetect"), 0);
    factory.recordConnectionEvent(d, "connectSuccess");
    EXPECT_NEAR(std::stoll(db_->readValue("connectSuccess", "", section)), now, 2);
    factory.clearConnectionEvents(d);
    EXPECT_EQ(db_->readValue("connectSuccess", "", section), "");
}

TEST_F(FactoryTest, DirectConnectWithoutDetection)
{
    Appliance appliance;
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    factory.setAutoProxyDetection(false);
    const std::vector<std::string> d{appliance.destination(), "broken"};
    auto socket = factory.connectApp(d, "gateway", settings_);
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->isVerified());
    EXPECT_EQ(appliance.np.load(), 0);
    EXPECT_EQ(appliance.ns.load(), 1);
    EXPECT_TRUE(factory.connectionSucceeded);
    EXPECT_FALSE(events(d, "connectSuccess").empty());
    EXPECT_TRUE(events(d, "proxyDetect").empty());
    EXPECT_EQ(db_->readValue("Proxy", "", "Proxy\\" + appliance.destination() + "\\LastGood"), "DIRECT");
    socket.reset();  // the responder serves one connection at a time

    auto http = factory.connectHTTP({appliance.destination()}, 20);
    ASSERT_TRUE(http);
    EXPECT_EQ(appliance.ns.load(), 1);  // no application switch for HTTP requests
}

TEST_F(FactoryTest, DetectsOnFirstUseThenConnects)
{
    Appliance appliance;
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    const std::vector<std::string> d{appliance.destination()};
    auto socket = factory.connectApp(d, "gateway", settings_);
    ASSERT_TRUE(socket);
    EXPECT_EQ(appliance.np.load(), 1);
    EXPECT_EQ(appliance.ns.load(), 1);
    EXPECT_FALSE(events(d, "proxyDetect").empty());
    socket.reset();

    // Detected once: the next call connects without probing.
    auto again = factory.connectApp(d, "gateway", settings_);
    ASSERT_TRUE(again);
    EXPECT_EQ(appliance.np.load(), 1);
    EXPECT_EQ(appliance.ns.load(), 2);
}

TEST_F(FactoryTest, FailedDetectionStopsTheCall)
{
    Appliance appliance;
    appliance.npStatus = "404 Not Found";
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    const std::vector<std::string> d{appliance.destination()};
    factory.connectionSucceeded = true;  // an earlier success does not make a detection succeed
    EXPECT_FALSE(factory.proxyDetect(d, 20, false));
    EXPECT_FALSE(events(d, "connectFailure").empty());
    factory.clearConnectionEvents(d);

    EXPECT_FALSE(factory.connectApp(d, "gateway", settings_));
    EXPECT_EQ(appliance.ns.load(), 0);
    EXPECT_FALSE(events(d, "proxyDetect").empty());  // stays: the next call connects
    appliance.npStatus = "200 OK";
    EXPECT_TRUE(factory.connectApp(d, "gateway", settings_));
    EXPECT_EQ(appliance.np.load(), 2);
}

TEST_F(FactoryTest, ConnectFailingRightAfterDetectionClearsTheEvents)
{
    Appliance appliance;
    appliance.nsStatus = "200 OK";
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    const std::vector<std::string> d{appliance.destination()};
    EXPECT_FALSE(factory.connectApp(d, "gateway", settings_));
    EXPECT_EQ(appliance.np.load(), 1);
    EXPECT_EQ(appliance.ns.load(), 1);
    EXPECT_TRUE(events(d, "proxyDetect").empty());
    EXPECT_FALSE(factory.connectApp(d, "gateway", settings_));
    EXPECT_EQ(appliance.np.load(), 2);  // detected again
}

TEST_F(FactoryTest, RedetectsAfterADayOfFailure)
{
    Appliance appliance;
    appliance.nsStatus = "200 OK";
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    const std::vector<std::string> d{appliance.destination()};
    const std::string section = "Proxy\\" + CConnectionFactory::connectionEventsSection(d);
    const int64_t now = clocks::realtimeMs() / 1000;
    db_->writeValue("proxyDetect", std::to_string(now - 3600), section, 1);
    EXPECT_FALSE(factory.connectApp(d, "gateway", settings_));
    EXPECT_EQ(appliance.np.load(), 0);
    EXPECT_EQ(appliance.ns.load(), 1);

    db_->writeValue("proxyDetect", std::to_string(now - CConnectionFactory::kRedetectSeconds - 10), section, 1);
    appliance.nsStatus = "101 Switching Protocols";
    appliance.ns = 0;
    // First connect fails (a proxy that is gone), detection runs, the second run connects.
    db_->writeValue("Proxy", "SOCKS 127.0.0.1:" + std::to_string(peers::freePort()),
                    "Proxy\\" + appliance.destination() + "\\Manual", 1);
    appliance.nsStatus = "200 OK";
    EXPECT_FALSE(factory.connectApp(d, "gateway", settings_));
    EXPECT_EQ(appliance.np.load(), 1);
    EXPECT_EQ(appliance.ns.load(), 2);  // one run before and one after the re-detect
}

TEST_F(FactoryTest, SlowReconnectFollowsTheLastRun)
{
    Appliance appliance;
    appliance.nsStatus = "503 Service Unavailable";
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    factory.setAutoProxyDetection(false);
    const std::vector<std::string> d{appliance.destination()};
    EXPECT_FALSE(factory.connectApp(d, "gateway", settings_));
    EXPECT_TRUE(factory.slowReconnect);
    EXPECT_FALSE(events(d, "connectFailure").empty());
    appliance.nsStatus = "101 Switching Protocols";
    EXPECT_TRUE(factory.connectApp(d, "gateway", settings_));
    EXPECT_FALSE(factory.slowReconnect);
}

TEST_F(FactoryTest, ConnectModeWorksOffEveryBatch)
{
    Appliance appliance;
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    factory.setAutoProxyDetection(false);
    const std::string dest = appliance.destination();
    const uint16_t closed = peers::freePort();
    for (int i = 1; i <= 30; ++i)
        db_->writeValue("Proxy", "SOCKS 127.0.0." + std::to_string(i) + ":" + std::to_string(closed),
                        "Proxy\\" + dest + "\\Detected\\" + std::to_string(i), 1);
    LogCapture log({{BC_SOCK_PROXY, BL_NOTICE}});
    ASSERT_TRUE(factory.connectApp({dest}, "gateway", settings_));  // the 31st, direct, came from the second batch
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_NOTICE, "Result for " + dest + " via socks4://"), 30u);
    // A refused connection reads as the refusal (111), never EINPROGRESS (115).
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_NOTICE, " was " + std::to_string(ECONNREFUSED)), 30u);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_NOTICE, "via direct:// was 0"), 1u);
}

TEST_F(FactoryTest, DetectionTriesOnlyTheFirstBatch)
{
    Appliance appliance;
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    const std::string dest = appliance.destination();
    const uint16_t closed = peers::freePort();
    ProxyDetectionHooks hooks;
    hooks.candidates = [&](CConnectionFactory&, const std::vector<HostPortPair>& parsed, std::vector<std::string>&,
                           bool&) {
        std::vector<ProxyCandidate> list;
        for (int i = 1; i <= 30; ++i)
            list.emplace_back(ProxySpec(ProxySpec::kSocks4, HostPortPair("127.0.0." + std::to_string(i), closed)),
                              parsed[0]);
        list.emplace_back(ProxySpec(ProxySpec::kDirect, HostPortPair()), parsed[0]);
        return list;
    };
    setProxyDetectionHooks(hooks);
    EXPECT_FALSE(factory.proxyDetect({dest}, 20, false));
    EXPECT_EQ(appliance.np.load(), 0);
}

namespace {

size_t threadCount()
{
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

}  // namespace

// A SOCKS proxy that accepts and never answers beside a working direct way:
// each detection run finds direct and ends, and the proxy's job lets its
// thread go when the run cancels it, so repeated runs leave no threads.
TEST_F(FactoryTest, SilentSocksProxyLeavesNoThreadBehind)
{
    Appliance appliance;
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    const std::string dest = appliance.destination();
    uint16_t silentPort = 0;
    const int silent = peers::listenOn(false, silentPort);  // never accepts
    ASSERT_GE(silent, 0);
    bool withSilent = false;
    ProxyDetectionHooks hooks;
    hooks.candidates = [&](CConnectionFactory&, const std::vector<HostPortPair>& parsed, std::vector<std::string>&,
                           bool&) {
        std::vector<ProxyCandidate> list;
        if (withSilent)
            list.emplace_back(ProxySpec(ProxySpec::kSocks4, HostPortPair("127.0.0.1", silentPort)), parsed[0]);
        list.emplace_back(ProxySpec(ProxySpec::kDirect, HostPortPair()), parsed[0]);
        return list;
    };
    setProxyDetectionHooks(hooks);
    // A run with direct alone starts what stays for good; the count it
    // settles at is the baseline (sampled until it holds still).
    ASSERT_TRUE(factory.proxyDetect({dest}, 20, false));
    size_t baseline = threadCount();
    for (int still = 0; still < 10; ++still) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t now = threadCount();
        if (now != baseline)
            still = -1;
        baseline = now;
    }
    withSilent = true;
    for (int run = 0; run < 3; ++run) {
        ASSERT_TRUE(factory.proxyDetect({dest}, 20, false)) << run;
        // The cancelled job ends within a poll slice; a leaked one never does.
        size_t now = threadCount();
        for (int i = 0; i < 600 && now > baseline; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            now = threadCount();
        }
        ASSERT_LE(now, baseline) << run;
    }
    ::close(silent);
}

// A connect run whose manual SOCKS proxy accepts and stays silent goes on to
// direct once the proxy's job reaches its time-out, within the call's limit.
TEST_F(FactoryTest, SilentSocksProxyGivesWayToDirect)
{
    Appliance appliance;
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    factory.setAutoProxyDetection(false);
    const std::string dest = appliance.destination();
    uint16_t silentPort = 0;
    const int silent = peers::listenOn(false, silentPort);  // never accepts
    ASSERT_GE(silent, 0);
    db_->writeValue("Proxy", "SOCKS 127.0.0.1:" + std::to_string(silentPort), "Proxy\\" + dest + "\\Manual", 1);
    LogCapture log({{BC_SOCK_PROXY, BL_NOTICE}});
    const ProxyConnectSettings generous{120};
    EXPECT_TRUE(factory.connectApp({dest}, "gateway", generous));
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_NOTICE, "via socks4://127.0.0.1:" + std::to_string(silentPort) + " was " +
                                                      std::to_string(ETIMEDOUT)),
              1u);
    EXPECT_EQ(log.count(BC_SOCK_PROXY, BL_NOTICE, "via direct:// was 0"), 1u);
    ::close(silent);
}

// An HTTP proxy stand-in that tunnels straight to the appliance.
class TunnelProxy : public AProxy {
public:
    CTCPSocket* connect(const std::string& host, uint16_t port, const std::string&, uint16_t, int32_t timeoutMs,
                        const std::atomic<bool>* cancel) override
    {
        CProxyDirect direct;
        return direct.connect(host, port, "", 0, timeoutMs, cancel);
    }
};

// The appliance refusing "/ns" through the one working detected proxy, and a
// proxy answering 502 to CONNECT, are failures behind the proxy: many runs
// later it is still remembered.
TEST_F(FactoryTest, ApplianceSideFailuresKeepTheDetectedProxy)
{
    Appliance appliance;
    appliance.nsStatus = "404 Not Found";
    const std::string dest = appliance.destination();
    const std::string detected = "Proxy\\" + dest + "\\Detected\\1";
    {
        net::setProxyConnectorMaker(ProxySpec::kHttp, [] { return std::make_unique<TunnelProxy>(); });
        COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
        factory.setAutoProxyDetection(false);
        db_->writeValue("Proxy", "PROXY tunnel.invalid:3128", detected, 1);
        for (int i = 0; i <= ProxyConfigStore::kMaxDetectedFailures; ++i)
            EXPECT_FALSE(factory.connectApp({dest}, "gateway", settings_));
        EXPECT_GT(appliance.ns.load(), ProxyConfigStore::kMaxDetectedFailures);
        EXPECT_EQ(db_->readValue("Proxy", "", detected), "PROXY tunnel.invalid:3128");
        net::setProxyConnectorMaker(ProxySpec::kHttp, nullptr);
    }
    {
        std::atomic<int> asked{0};
        peers::Server proxy([&asked](int fd) {
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                const std::string more = peers::readSome(fd, 1, 10000);
                if (more.empty())
                    break;
                request += more;
            }
            if (request.rfind("CONNECT ", 0) == 0)
                ++asked;
            peers::writeAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        });
        const std::string entry = "PROXY 127.0.0.1:" + std::to_string(proxy.port());
        db_->writeValue("Proxy", entry, detected, 1);
        COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
        factory.setAutoProxyDetection(false);
        for (int i = 0; i <= ProxyConfigStore::kMaxDetectedFailures; ++i)
            EXPECT_FALSE(factory.connectApp({dest}, "gateway", settings_));
        EXPECT_GT(asked.load(), ProxyConfigStore::kMaxDetectedFailures);
        EXPECT_EQ(db_->readValue("Proxy", "", detected), entry);
    }
}

TEST_F(FactoryTest, CredentialPromptRerunsTheProxiesThatAsked)
{
    Appliance appliance;
    gRealPort = appliance.responder->port();
    gAuthAsked = 0;
    net::setProxyConnectorMaker(ProxySpec::kHttp, [] { return std::make_unique<AuthProxy>(); });
    // Direct reaches a closed port: only the proxy can get through.
    const std::string dest = "localhost:" + std::to_string(peers::freePort());
    db_->writeValue("Proxy", "PROXY p1:3128", "Proxy\\" + dest + "\\Manual", 1);
    db_->writeValue("Proxy", "PROXY p2:3128", "Proxy\\" + dest + "\\Detected\\1", 1);

    struct Case {
        const char* name;
        bool gui;
        bool ui;
        bool cancel;
        bool connects;
        int shown;
    } cases[] = {{"no prompt interface", false, true, false, false, 0},
                 {"ui disabled", true, false, false, false, 0},
                 {"cancelled", true, true, true, false, 1},
                 {"credential given", true, true, false, true, 1}};
    for (const Case& c : cases) {
        Prompt prompt;
        prompt.cancel = c.cancel;
        COmniraConnectionFactory factory(db_.get(), c.gui ? &prompt : nullptr, 'n');
        factory.setAutoProxyDetection(false);
        factory.uiEnabled = c.ui;
        int emitted = 0;
        sigslot::has_slots<> owner;
        factory.beforeCredentialsPrompt.connect(&owner, [&emitted] { ++emitted; });
        gLastCredential.reset();
        gAuthAsked = 0;
        auto socket = factory.connectApp({dest}, "gateway", settings_);
        EXPECT_EQ(socket != nullptr, c.connects) << c.name;
        EXPECT_EQ(prompt.shown, c.shown) << c.name;
        EXPECT_EQ(emitted, c.shown) << c.name;
        EXPECT_EQ(gAuthAsked.load(), 2) << c.name;  // both proxies asked once
        if (c.connects) {
            EXPECT_EQ(gLastCredential, prompt.given) << c.name;  // the very object the prompt gave
        }
    }
    // The proxy that connected with the credential is now last good, with
    // the credential stored protected.
    EXPECT_EQ(db_->readValue("Proxy", "", "Proxy\\" + dest + "\\LastGood"), "PROXY p1:3128");
    EXPECT_EQ(tlstest::readFile(dir_.file("proxy-settings.ini")).find("secret"), std::string::npos);
    auto section = db_->openSubDB("Proxy");
    ProxyConfigStore store(section.get(), 'n');
    std::vector<StoredProxy> lastGood;
    store.Get(HostPortPair("localhost", static_cast<uint16_t>(std::stoi(dest.substr(10)))), ProxyConfigStore::LastGood,
              lastGood);
    ASSERT_EQ(lastGood.size(), 1u);
    ASSERT_TRUE(lastGood[0].credential);
    EXPECT_EQ(lastGood[0].credential->getUsername(), "user");
}

TEST_F(FactoryTest, ManualProxyConfiguration)
{
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    ManualProxyInfo info;
    info.host = "unchanged";
    EXPECT_FALSE(factory.manualProxyConfiguration(info));
    EXPECT_EQ(info.host, "unchanged");
    {
        auto section = db_->openSubDB("Proxy");
        ProxyConfigStore store(section.get(), 'n');
        store.Add(HostPortPair(), ProxyConfigStore::GlobalManual, ProxySpec(ProxySpec::kSocks4, HostPortPair("s", 1081)),
                  nullptr);
    }
    ASSERT_TRUE(factory.manualProxyConfiguration(info));
    EXPECT_EQ(info.kind, ManualProxyInfo::kSocks4);
    EXPECT_EQ(info.host, "s");
    EXPECT_EQ(info.port, 1081);
    EXPECT_TRUE(info.user.empty());
    EXPECT_TRUE(info.password.empty());
    {
        auto section = db_->openSubDB("Proxy");
        ProxyConfigStore store(section.get(), 'n');
        char pw[] = "pa55";
        store.Add(HostPortPair(), ProxyConfigStore::GlobalManual, ProxySpec(ProxySpec::kHttp, HostPortPair("h", 80)),
                  std::make_shared<UsernamePasswordCredential>("ann", SecureField(pw, sizeof pw)));
    }
    ASSERT_TRUE(factory.manualProxyConfiguration(info));
    EXPECT_EQ(info.toUri(), "h:80");
    EXPECT_EQ(info.user, "ann");
    EXPECT_EQ(info.password, "pa55");
}

// With the child switched on, every detection (first use, the 24-hour
// re-detect, an explicit call) goes to the child; off, none does.
TEST_F(FactoryTest, DetectionInChildWhenSwitchedOn)
{
    Appliance appliance;
    const std::string dest = appliance.destination();
    for (const bool inChild : {false, true}) {
        int children = 0;
        ProxyDetectionHooks hooks;
        hooks.runInChild = [&children](CConnectionFactory&, const std::vector<std::string>&, int) {
            ++children;
            return true;
        };
        setProxyDetectionHooks(hooks);
        db_->deleteKey("Proxy");
        COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
        factory.setProxyDetectionInChild(inChild);
        EXPECT_TRUE(factory.connectApp({dest}, "gateway", settings_));  // first use detects
        EXPECT_TRUE(factory.proxyDetect({dest}, 20, false));
        EXPECT_EQ(children, inChild ? 2 : 0);
        EXPECT_EQ(appliance.np.load() > 0, !inChild);  // in process the ping-pong runs here
        appliance.np = 0;
    }
}

TEST(TimedGUIDelegate, LimitsOfTheWait)
{
    class Sleeper : public AThread {
    public:
        void main() override
        {
            while (!release)
                AThread::sleep(0, 10);
        }
        std::atomic<bool> release{false};
    };
    Sleeper worker;
    worker.start(1 << 20);
    const int64_t start = clocks::monotonicMs();
    EXPECT_FALSE(TimedGUIDelegate(0).waitForWorker(&worker));
    EXPECT_FALSE(TimedGUIDelegate(250).waitForWorker(&worker));
    EXPECT_GE(clocks::monotonicMs() - start, 250);
    worker.release = true;
    EXPECT_TRUE(TimedGUIDelegate(-1).waitForWorker(&worker));
}

namespace {
// A proxy that asks for credentials whatever it is given.
class AlwaysAuth : public AProxy {
public:
    CTCPSocket* connect(const std::string&, uint16_t, const std::string&, uint16_t, int32_t,
                        const std::atomic<bool>*) override
    {
        ++gAuthAsked;
        authRequired = true;
        return nullptr;
    }
};

class ThrowingPrompt : public ProxyGUI {
public:
    bool promptForCredentials(std::shared_ptr<ICredential>&, int) override
    {
        throw std::runtime_error("prompt broke");
    }
};
}  // namespace

TEST_F(FactoryTest, DetectionShowsAtMostThreePrompts)
{
    net::setProxyConnectorMaker(ProxySpec::kHttp, [] { return std::make_unique<AlwaysAuth>(); });
    ProxyDetectionHooks hooks;
    hooks.candidates = [](CConnectionFactory&, const std::vector<HostPortPair>& parsed, std::vector<std::string>&,
                          bool&) {
        return std::vector<ProxyCandidate>{ProxyCandidate(ProxySpec(ProxySpec::kHttp, HostPortPair("p", 3128)), parsed[0])};
    };
    setProxyDetectionHooks(hooks);
    Prompt prompt;
    COmniraConnectionFactory factory(db_.get(), &prompt, 'n');
    gAuthAsked = 0;
    EXPECT_FALSE(factory.proxyDetect({"localhost:1"}, 20, false));
    EXPECT_EQ(prompt.shown, 3);
    EXPECT_EQ(gAuthAsked.load(), 4);  // the first pass and one per prompt
}

TEST_F(FactoryTest, ExceptionInTheRunIsRecordedAndPassedOn)
{
    net::setProxyConnectorMaker(ProxySpec::kHttp, [] { return std::make_unique<AlwaysAuth>(); });
    const std::string dest = "localhost:" + std::to_string(peers::freePort());
    db_->writeValue("Proxy", "PROXY p:3128", "Proxy\\" + dest + "\\Manual", 1);
    ThrowingPrompt prompt;
    COmniraConnectionFactory factory(db_.get(), &prompt, 'n');
    factory.setAutoProxyDetection(false);
    EXPECT_THROW(factory.connectApp({dest}, "gateway", settings_), std::runtime_error);
    EXPECT_FALSE(events({dest}, "connectFailure").empty());
}

TEST_F(FactoryTest, NothingToTryIsAFailure)
{
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    factory.setAutoProxyDetection(false);
    EXPECT_FALSE(factory.connectApp({"noport", "h:0"}, "gateway", settings_));
    EXPECT_FALSE(events({"noport", "h:0"}, "connectFailure").empty());
    EXPECT_FALSE(factory.connectionSucceeded);
}
