// The pinned host's command line, mass-deployment options, pin set-up and
// unpinning, in process: settings, home and applications folder in a
// temporary tree, the process end replaced by an exception, a stand-in
// "control" script beside the program that records how it was started.
#include "pinned_client/CHeadlessSDPinnedCustClient.h"

#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/uri.h"
#include "logging/blog.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/ev.h"
#include "misc/util/shexec.h"
#include "misc/util/xdg.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/platform_test_util.h"
#include "misc/util/tests/temp_dir.h"
#include "objectmodel/wire/DeployRecords.h"
#include "pinned_client/PinnedServiceUnit.h"
#include "pinned_client/PinnedURL.h"
#include "security/SecureBuffer.h"
#include "security/SecureValueCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/sem.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct ProcessEnded {
    int code;
};

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits until the file exists and is complete (its last line ends in
// "END"); the stand-in script writes it from a detached shell.
std::string waitForRecord(const std::string& path)
{
    for (int i = 0; i < 3000; ++i) {
        const std::string text = readAll(path);
        if (text.size() >= 4 && text.compare(text.size() - 4, 4, "END\n") == 0)
            return text;
        std::this_thread::sleep_for(20ms);
    }
    return readAll(path);
}

// Ends the main loop at its first cycle.
class StopLoop : public ev::Queue::Event {
public:
    bool run() override { throw ev::ExitException(0, "test done"); }
    bool discard() override { return true; }
};

// A host whose session start and uninstaller start are recorded.
class RecordingHost : public CHeadlessSDPinnedCustClient {
public:
    using CHeadlessSDPinnedCustClient::CHeadlessSDPinnedCustClient;
    bool spawnSession(const wire::SpawnPinnedClientSupportSessionDetails& details) override
    {
        spawned.push_back(details);
        return true;
    }
    bool hasSpawnedSession() override { return sessionAlive; }
    void startUninstaller() override { ++uninstallerStarts; }
    std::vector<wire::SpawnPinnedClientSupportSessionDetails> spawned;
    bool sessionAlive = false;
    int uninstallerStarts = 0;
};

class ServiceTest : public ::testing::Test {
protected:
    ServiceTest()
    {
        fs::create_directories(dir.file("app"));
        fs::create_directories(dir.file("data"));
        fs::create_directories(dir.file("home"));
        env.set("HOME", dir.file("home"));
        env.set("XDG_CONFIG_HOME", dir.file("home/.config"));
        env.set("XDG_DATA_HOME", dir.file("home/.local/share"));
        env.set("XDG_DATA_DIRS", dir.file("nosystem"));
        env.set("XDG_CONFIG_DIRS", dir.file("nosystem"));
        env.set("ZV_UNIT_DIR", dir.file("units"));
        env.unset("PS_FORCE_LISTENING_PORT");
        env.unset("NO_SESSION_RESUME");
        env.unset("ZV_PINNED_SERVICE");
        env.unset("INVOCATION_ID");
        CEnvironment::setArgs(std::vector<std::string>{dir.file("app/zvclient")});
        CEnvironment::setDataDir(dir.file("data") + "/");
        CEnvironment::SetSiteValue("CLIENT_CNAME", "acme");
        CEnvironment::SetSiteValue("COMPANY", company);
        CEnvironment::SetSiteValue("BRAND_CNAME", "acme");
        CEnvironment::SetSiteValue("PRODUCT", "palvero");
        CEnvironment::SetSiteValue("WWWHOST", "www.example.test");
        // The drone-to-manager signal is named by the instance alone, and one
        // made from the clock is shared by the cases that start in one second.
        settings.writeValue("instanceID", "test-" + std::to_string(::getpid()), "Pinned");
        // The stand-in control script: its arguments and environment.
        std::ofstream(dir.file("app/control"))
            << "#!/bin/sh\n{ echo \"args=$*\"; echo \"NO_SESSION_RESUME=$NO_SESSION_RESUME\"; "
               "echo \"ZV_PINNED_SERVICE=$ZV_PINNED_SERVICE\"; echo END; } > \""
            << dir.file("control.out") << "\"\n";
        fs::permissions(dir.file("app/control"), fs::perms::owner_all);
        security::registerLevelText('u', dir.file("master.key"));
        security::installSecureValueCodec();
    }
    ~ServiceTest() override { drop(); }

    void drop()
    {
        if (host) {
            host->mainLock().removeSemaphore();
            host->droneLock().removeSemaphore();
            if (host->droneManagerSignal())
                host->droneManagerSignal()->removeSemaphore();
        }
        host.reset();
    }

    RecordingHost& make()
    {
        drop();
        host = std::make_unique<RecordingHost>(context, client, settings, pinnedStore, factory);
        host->setExitFunction([](int code) { throw ProcessEnded{code}; });
        host->setWallClock([this] { return now; });
        host->setRdfPuller([](const std::string&, const std::string& locale) { return locale; });
        return *host;
    }

    // handleArgs' result, or the code the process would have ended with.
    int verbs(std::vector<std::string> args)
    {
        try {
            return host->handleArgs(args);
        } catch (const ProcessEnded& e) {
            return e.code;
        }
    }

    std::string query(const std::string& scheme)
    {
        int status = -1;
        const std::string out =
            shexec_foreground_args({"xdg-mime", "query", "default", "x-scheme-handler/" + scheme}, &status, true);
        return status == 0 ? out : std::string();
    }
    std::string scheme() const { return "pinned-" + dashed; }
    std::string poke() const { return "pinned-poke-" + dashed; }

    bool semaphoreExists(ASingletonApp& lock)
    {
        return ::semget(static_cast<key_t>(lock.key()), 0, 0) >= 0;
    }

    zvtest::TempDir dir{"pinned-service"};
    ScopedEnv env;
    std::string company = "Corp_Works_" + std::to_string(::getpid());
    std::string dashed = "Corp-Works-" + std::to_string(::getpid());
    CINIFileConfigDB settings{dir.file("settings.ini")};
    CINIFileConfigDB pinnedStore{dir.file("settings.ini"), "Pinned"};
    CINIFileConfigDB proxyDb{dir.file("proxy.ini")};
    COmniraConnectionFactory factory{&proxyDb, nullptr, 'n'};
    CCmdLineArgs args{std::vector<std::string>{"zvclient"}};
    ev::RunnableContext context;
    CHeadlessSDCustClient client{context, args, settings, factory};
    std::unique_ptr<RecordingHost> host;
    LogCapture log{{{BC_SDCUST_PINNED, BL_ERROR},
                    {BC_SDCUST_PINNED, BL_WARNING},
                    {BC_SDCUST_PINNED, BL_NOTICE},
                    {BC_SDCUST_PINNED, BL_INFO},
                    {BC_SDCUST_PINNED, BL_DBG1},
                    {BC_USER, BL_ERROR},
                    {BC_NONE, BL_INFO},
                    {BC_NONE, BL_ERROR}}};
    int64_t now = 1700000000;
};

// ---- URLs ----------------------------------------------------------------------------

TEST(PinnedURL, PartsAsParsed)
{
    struct Case {
        const char* text;
        const char* scheme;
        const char* userInfo;
        const char* host;
        int port;
        const char* path;
        const char* fragment;
    };
    const Case cases[] = {
        {"pinned-acme://KEY123", "pinned-acme", "", "KEY123", 0, "", ""},
        {"PINNED-Acme://Key", "pinned-acme", "", "Key", 0, "", ""},
        {"http://example.com/a%20b", "http", "", "example.com", 80, "/a b", ""},
        {"https://u%3Ax@h.test:8443/p#fr%41g", "https", "u:x", "h.test", 8443, "/p", "frAg"},
        {"https://h.test/", "https", "", "h.test", 443, "/", ""},
        {"mailto:someone@example.com", "mailto", "", "", 0, "someone@example.com", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const pinned::PinnedURL url = pinned::parsePinnedURL(c.text);
        EXPECT_EQ(url.scheme, c.scheme);
        EXPECT_EQ(url.userInfo, c.userInfo);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.path, c.path);
        EXPECT_EQ(url.fragment, c.fragment);
    }
}

TEST(PinnedURL, QueryPairsSortedDecodedAndFirstOfARepeatFound)
{
    const pinned::PinnedURL url =
        pinned::parsePinnedURL("pinned-acme://K?zeta=1&alpha=a%20b&zeta=2&plus=a+b&empty=");
    ASSERT_EQ(url.query.size(), 5u);
    EXPECT_EQ(url.query[0], (std::pair<std::string, std::string>{"alpha", "a b"}));
    EXPECT_EQ(url.query[1].first, "empty");
    EXPECT_EQ(url.queryValue("plus"), "a+b");
    EXPECT_EQ(url.queryValue("zeta"), "1");
    EXPECT_EQ(url.query[4], (std::pair<std::string, std::string>{"zeta", "2"}));
    EXPECT_EQ(url.queryValue("missing", "none"), "none");
}

TEST(PinnedURL, BadTextAndBadEscapesThrow)
{
    EXPECT_THROW(pinned::parsePinnedURL("not a url"), network::uri_syntax_error);
    // The parser checks the escapes itself; either error is a system_error.
    EXPECT_THROW(pinned::parsePinnedURL("pinned-acme://K%4"), std::system_error);
    EXPECT_THROW(pinned::parsePinnedURL("pinned-acme://K?a=%zz"), std::system_error);

    const std::pair<const char*, std::optional<std::string>> decodes[] = {
        {"%41", "A"}, {"%4a%4A", "JJ"}, {"a+b", "a+b"}, {"100%", std::nullopt},
        {"%4", std::nullopt}, {"%g1", std::nullopt}, {"%1g", std::nullopt}, {"%00x", std::string("\0x", 2)},
    };
    for (const auto& [in, want] : decodes) {
        SCOPED_TRACE(in);
        std::string out;
        if (want) {
            pinned::percentDecode(in, out);
            EXPECT_EQ(out, *want);
        } else {
            EXPECT_THROW(pinned::percentDecode(in, out), network::percent_decoding_error);
        }
    }
}

TEST(PinnedURL, Building)
{
    pinned::PinnedURL url;
    EXPECT_EQ(pinned::buildPinnedURL(url), "");

    url.scheme = "http";
    url.host = "example.com";
    url.port = 80;
    url.path = "/a b@c/d";
    url.addQuery("v", "x y/z?");
    url.addQuery("k&", "1");
    EXPECT_EQ(pinned::buildPinnedURL(url), "http://example.com/a%20b@c/d?k%26=1&v=x%20y/z?");

    url.port = 8080;
    url.userInfo = "me:pw@";
    url.fragment = "f g&l";
    EXPECT_EQ(pinned::buildPinnedURL(url), "http://me:pw%40@example.com:8080/a%20b@c/d?k%26=1&v=x%20y/z?#f%20g&l");

    url.scheme = "https";
    url.port = 443;
    url.userInfo.clear();
    url.fragment.clear();
    url.query.clear();
    url.host = "[::1]";
    EXPECT_EQ(pinned::buildPinnedURL(url), "https://[::1]/a%20b@c/d");

    url.addQuery("", "v");
    EXPECT_THROW(
        {
            try {
                pinned::buildQueryString(url);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "query string key was empty");
                throw;
            }
        },
        std::runtime_error);

    std::string out;
    pinned::percentEncodeChar('\xff', out, "");
    pinned::percentEncodeChar('~', out, "");
    pinned::percentEncodeChar('/', out, "/");
    pinned::percentEncodeChar('/', out, "");
    EXPECT_EQ(out, "%FF~/%2F");
}

TEST(PinnedURL, WhatIsBuiltParsesBackTheSame)
{
    pinned::PinnedURL url;
    url.scheme = "pinned-acme";
    url.host = "KEY with blank";
    url.path = "/x y";
    url.addQuery("supportSessionStartInfo", "a=b&c=d%e");
    url.fragment = "frag";
    const pinned::PinnedURL back = pinned::parsePinnedURL(pinned::buildPinnedURL(url));
    EXPECT_EQ(back.host, url.host);
    EXPECT_EQ(back.query, url.query);
    EXPECT_EQ(back.fragment, url.fragment);
}

// ---- verbs -----------------------------------------------------------------------------

TEST_F(ServiceTest, VerbsAndTheirExitCodes)
{
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> forcedPort;
        int code;
        std::string logLine;       // a line the verb logs ("" for none checked)
        std::string forcedStored;  // "force_listening_port" afterwards
    };
    const std::vector<Case> cases = {
        {{"status"}, {}, 1, "", ""},
        {{"kill"}, {}, 0, "", ""},
        {{"reconnectNow"}, {}, 0, "", ""},
        {{"elevated"}, {}, 1, "", ""},
        {{"setup", "elevated"}, {}, 1, "Error installing the pinned client service", ""},
        {{"service:remove"}, {}, 0, "", ""},
        {{"setup"}, std::string("4321"), 0, "listening port in configdb forced to 4321", "4321"},
        {{"setup"}, std::string("none"), 0, "PS_FORCE_LISTENING_PORT specifies an invalid port, ignoring...", ""},
        {{"setup"}, std::string("0"), 0, "PS_FORCE_LISTENING_PORT specifies an invalid port, ignoring...", ""},
        {{"setup"}, std::string("70000"), 0, "PS_FORCE_LISTENING_PORT specifies an invalid port, ignoring...", ""},
        {{"spawn", "http://example.com:80/x"}, {}, 1, "Spawn called with bad URL [http://example.com/x]", ""},
        {{"spawn"}, {}, 1, "Spawn called with bad URL []", ""},
        // Other words are skipped; the first terminal verb decides.
        {{"other", "reconnectNow", "status"}, {}, 0, "", ""},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& a : c.args)
            name += a + " ";
        SCOPED_TRACE(name + (c.forcedPort ? "PS_FORCE_LISTENING_PORT=" + *c.forcedPort : ""));
        pinnedStore.deleteKey(std::string());
        if (c.forcedPort)
            env.set("PS_FORCE_LISTENING_PORT", *c.forcedPort);
        else
            env.unset("PS_FORCE_LISTENING_PORT");
        make();
        const size_t before = log.occurrences(c.logLine);
        EXPECT_EQ(verbs(c.args), c.code) << log.text();
        if (!c.logLine.empty()) {
            EXPECT_EQ(log.occurrences(c.logLine), before + 1) << log.text();
        }
        EXPECT_EQ(pinnedStore.readValue("force_listening_port"), c.forcedStored);
        if (std::find(c.args.begin(), c.args.end(), "reconnectNow") != c.args.end()) {
            EXPECT_EQ(pinnedStore.readValue("reconnect_now"), "1");
        }
        // The set-up's detached start is over before the next case.
        if (c.args[0] == "setup" && c.code == 0) {
            EXPECT_NE(waitForRecord(dir.file("control.out")).find("args=start"), std::string::npos);
            fs::remove(dir.file("control.out"));
        }
        if (c.args.size() == 2 && c.args[1] == "elevated") {
            EXPECT_EQ(query(scheme()), "") << "no handlers before a failed service set-up";
        }
    }
}

TEST_F(ServiceTest, StatusSeesARunningHolderOfTheMainLock)
{
    make();
    // Another holder of the installation's main lock: a pinned client running.
    CPCSingletonApp running(host.get(), ASDPinnedCustClient::mainLockName(), host->getInstanceID());
    ASSERT_TRUE(running.tryLock(0, false));
    EXPECT_EQ(verbs({"status"}), 0);
    EXPECT_TRUE(running.isLocked()) << "status asks no holder to quit";
    running.unlock(true);
    EXPECT_EQ(verbs({"status"}), 1);
}

TEST_F(ServiceTest, KillRaisesWhenTheHolderDoesNotLetGo)
{
    make();
    // A holder whose kill request changes nothing.
    class Stubborn : public ASingletonApp {
    public:
        using ASingletonApp::ASingletonApp;
        void killCurrentInstance(void*) override {}
    };
    Stubborn holder(ASDPinnedCustClient::mainLockName() + "-" + host->getInstanceID(), true, nullptr, false);
    holder.setTrustedOwner(::geteuid());
    ASSERT_TRUE(holder.tryLock(0, false));
    try {
        host->handleArgs({"kill"});
        ADD_FAILURE() << "kill returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "failed to lock main singleton");
    } catch (const ProcessEnded&) {
        ADD_FAILURE() << "kill ended the process without the lock";
    }
    holder.unlock(true);
}

TEST_F(ServiceTest, FlagsThenMain)
{
    make();
    context.post(new StopLoop());
    EXPECT_EQ(verbs({"drone", "nomulti"}), 0);
    EXPECT_TRUE(host->isDrone());
    EXPECT_TRUE(log.contains("Running in PIN:DRN")) << log.text();
}

TEST_F(ServiceTest, SpawnTakesThePinnedSchemeOnly)
{
    const std::string key(40, 'K');
    struct Case {
        std::string url;
        int code;
        bool spawned;
    };
    const std::vector<Case> cases = {
        {scheme() + "://" + key, 0, true},
        {"\"" + scheme() + "://" + key + "\"", 0, true},
        {"PINNED-" + dashed + "://" + key, 0, true},
        {scheme() + "://" + key + "?supportSessionStartInfo=pl%3Dhttp%3A%2F%2Fevil", 0, true},
        {"pinned-other://" + key, 1, false},
        {"\"pinned-other:x\"", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        make();
        EXPECT_EQ(verbs({"spawn", c.url}), c.code);
        ASSERT_EQ(host->spawned.size(), c.spawned ? 1u : 0u);
        if (!c.spawned)
            continue;
        const auto& d = host->spawned[0];
        EXPECT_EQ(d.supportSessionKey.get(), key);
        EXPECT_TRUE(d.pinnedAdHoc.get());
        EXPECT_EQ(d.quietUi.get().value(), 0);
        // A link cannot bring its own start information (its proxy).
        EXPECT_EQ(d.supportSessionStartInfo.get(), "");
    }
    make();
    EXPECT_THROW(verbs({"spawn", scheme() + "://K%4"}), std::system_error);
}

TEST_F(ServiceTest, ARespawnUnderTheServiceManagerJustEnds)
{
    make();
    env.set("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    try {
        host->respawn();
        ADD_FAILURE() << "respawn returned";
    } catch (const ProcessEnded& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_TRUE(log.contains("Committing suicide")) << log.text();
    EXPECT_FALSE(log.contains("Spawning new process"));
}

// ---- mass deployment ----------------------------------------------------------------------

TEST_F(ServiceTest, MassDeploymentOptions)
{
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string field;  // name=value of one attribute, "" for nothing stored
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {{"--qc-name", "My Box 1"}, true, "name=My Box 1", "Got qc-name: My Box 1"},
        {{"--qc-location", "G1"}, true, "quav=G1", "Got qc-quav-group: G1"},
        {{"--qc-quav-group", "G2"}, true, "quav=G2", "Got qc-quav-group: G2"},
        {{"--qc-group", "T"}, true, "tag=T", "Got qc-tag: T"},
        {{"--qc-max-offline-minutes", "15"}, true, "offline=900", "Got qc-max-offline-minutes 15"},
        {{"--qc-max-offline-minutes", "soon"}, true, "offline=0", ""},
        {{"--qc-ephemeral", "--qc-max-offline-minutes", "2"}, true, "offline=120", "Got qc-ephemeral"},
        {{"--qc-max-offline-minutes", "2", "--qc-ephemeral"}, true, "offline=300", ""},
        {{"--qc-name", "a", "--qc-name", "b"}, true, "name=b", ""},
        {{"--qc-session-policy-present", "P"}, true, "attended=P", "Got qc-session-policy-present P"},
        {{"--qc-session-policy", "P"}, false, "", "Unrecognized argument: --qc-session-policy"},
        {{"--qc-nonsense", "v"}, false, "", "Unrecognized argument: --qc-nonsense"},
        {{"--qc-nonsense"}, false, "", "Missing argument following: --qc-nonsense"},
        {{"--qc-name"}, false, "", "Missing argument following: --qc-name"},
        {{"--qc-", "-qc-name", "x", "--qc"}, true, "", ""},
        {{"--qc-key-info", "KEY"}, true, "", "Got qc-key-info <hidden, 3 characters>"},
        {{"--qc-key-info", "@/keys/file"}, true, "", "Got qc-key-info @/keys/file"},
        {{"--qc-key-info", "-"}, true, "", "Got qc-key-info -\n"},
        // What the login could not read back later, refused now.
        {{"--qc-max-offline-minutes", "-1"}, false, "", "Error processing argument."},
        {{"--qc-max-offline-minutes", "99999999999"}, false, "", "Value out of range"},
        {{"--qc-tag", std::string(65, 't')}, false, "", "Error processing argument."},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        settings.deleteKey("MassDeploySettings");
        make();
        std::vector<std::string> all{"zvclient"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        int status = 0;
        const size_t before = log.occurrences(c.logLine);
        EXPECT_EQ(host->handleMassDeployArgs(CCmdLineArgs(all), status), c.ok);
        EXPECT_EQ(status, c.ok ? 0 : 70);
        if (!c.logLine.empty()) {
            EXPECT_EQ(log.occurrences(c.logLine), before + 1) << log.text();
        }
        const std::string stored = settings.readValue("deployTimeInfo", std::string(), "MassDeploySettings");
        if (c.field.empty()) {
            EXPECT_EQ(stored, "");
            continue;
        }
        const wire::PinnedClientDeployTimeInfo info = wire::deployTimeInfoFromStored(stored);
        const std::string field = c.field.substr(0, c.field.find('='));
        const std::string value = c.field.substr(c.field.find('=') + 1);
        if (field == "name") {
            EXPECT_EQ(info.name.get(), value);
        } else if (field == "quav") {
            EXPECT_EQ(info.quavGroupTypeAndCodeName.get(), value);
        } else if (field == "tag") {
            EXPECT_EQ(info.tag.get(), value);
        } else if (field == "offline") {
            EXPECT_EQ(std::to_string(info.maxOfflineSecs.get()), value);
        } else if (field == "attended") {
            EXPECT_EQ(info.attendedSupportAccessPolicyCodeName.get(), value);
        }
    }
    // The privileged-access flavour takes the other policy option.
    CEnvironment::SetSiteValue("PRODUCT", "tesk");
    settings.deleteKey("MassDeploySettings");
    int status = 0;
    EXPECT_TRUE(host->handleMassDeployArgs(CCmdLineArgs(std::vector<std::string>{"zvclient", "--qc-session-policy", "U"}), status));
    EXPECT_EQ(wire::deployTimeInfoFromStored(settings.readValue("deployTimeInfo", "", "MassDeploySettings"))
                  .unattendedSupportAccessPolicyCodeName.get(),
              "U");
    EXPECT_FALSE(host->handleMassDeployArgs(CCmdLineArgs(std::vector<std::string>{"zvclient", "--qc-session-policy-present", "U"}), status));
    EXPECT_EQ(status, 70);
}

// ---- pin set-up -------------------------------------------------------------------------

TEST_F(ServiceTest, SetupRegistersTheHandlersAndStartsControl)
{
    make();
    pinnedStore.writeValue("online_heartbeat", "0");
    EXPECT_EQ(verbs({"setup"}), 0) << log.text();
    const std::string record = waitForRecord(dir.file("control.out"));
    EXPECT_NE(record.find("args=start\n"), std::string::npos) << record;
    EXPECT_NE(record.find("NO_SESSION_RESUME=1\n"), std::string::npos) << record;
    const std::string service = host->getServiceName();
    EXPECT_NE(record.find("ZV_PINNED_SERVICE=" + service + "\n"), std::string::npos) << record;
    EXPECT_EQ(service.rfind("acme-ps-" + host->getInstanceID() + "-", 0), 0u) << service;
    EXPECT_EQ(service.substr(service.rfind('-') + 1), pinnedStore.readValue("serviceInstanceID"));
    EXPECT_EQ(pinnedStore.readValue("online_heartbeat"), std::to_string(now));

    EXPECT_EQ(query(scheme()), xdgDesktopFileName(scheme()));
    EXPECT_EQ(query(poke()), xdgDesktopFileName(poke()));
    const std::string entry = readAll(dir.file("home/.local/share/applications/") + xdgDesktopFileName(scheme()));
    EXPECT_NE(entry.find("Exec=" + dir.file("app/zvclient") + " -pinned spawn %u"), std::string::npos) << entry;
    const std::string pokeEntry = readAll(dir.file("home/.local/share/applications/") + xdgDesktopFileName(poke()));
    EXPECT_NE(pokeEntry.find(" -pinned reconnectNow %u"), std::string::npos) << pokeEntry;

    // A second set-up keeps the heartbeat it found.
    now += 500;
    fs::remove(dir.file("control.out"));
    EXPECT_TRUE(host->pinSetup(false));
    waitForRecord(dir.file("control.out"));
    EXPECT_EQ(pinnedStore.readValue("online_heartbeat"), std::to_string(now - 500));
}

TEST_F(ServiceTest, ServiceNameDefaultsToInstanceOne)
{
    make();
    pinnedStore.writeValue("serviceInstanceID", "");
    EXPECT_EQ(host->getServiceName(), "acme-ps-" + host->getInstanceID() + "-1");
    EXPECT_EQ(pinnedStore.readValue("serviceInstanceID"), "1");
}

TEST_F(ServiceTest, PrepareForPinSetupWipesAndStoresOnlyAKey)
{
    make();
    pinnedStore.writeValue("reconnect_now", "1");
    host->prepareForPinSetup("");
    EXPECT_EQ(pinnedStore.readValue("reconnect_now"), "");
    EXPECT_EQ(pinnedStore.readValue("authKey"), "");
    EXPECT_EQ(pinnedStore.readValue("setup:unpin_on_auth_failure"), "");
    host->prepareForPinSetup("THE-KEY");
    EXPECT_EQ(host->getAuthKey(), "THE-KEY");
    EXPECT_EQ(pinnedStore.readValue("setup:unpin_on_auth_failure"), "1");
}

// ---- unpinning and clean-up ----------------------------------------------------------------

TEST_F(ServiceTest, UnpinWithASessionAliveCleansUpAndEnds)
{
    make();
    host->prepareForPinSetup("THE-KEY");
    host->setupURLAssociations(false);
    ASSERT_EQ(query(scheme()), xdgDesktopFileName(scheme()));
    ASSERT_TRUE(host->mainLock().tryLock(0, false));
    fs::create_directories(dir.file("units"));
    std::ofstream(dir.file("units/") + host->getServiceName() + ".service") << "[Service]\n";

    host->sessionAlive = true;
    try {
        host->unpin("");
        ADD_FAILURE() << "unpin returned";
    } catch (const ProcessEnded& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_TRUE(host->isTerminating());
    EXPECT_EQ(host->uninstallerStarts, 0);
    EXPECT_EQ(pinnedStore.readValue("authKey"), "");
    EXPECT_EQ(query(scheme()), "");
    EXPECT_EQ(query(poke()), "");
    EXPECT_FALSE(semaphoreExists(host->mainLock()));
    EXPECT_FALSE(fs::exists(dir.file("units/") + host->getServiceName() + ".service"));
    // An empty reason shows nothing.
    EXPECT_FALSE(log.contains("Received message box request")) << log.text();
    EXPECT_TRUE(log.contains("unpinning -- \n")) << log.text();
}

TEST_F(ServiceTest, UnpinWithoutASessionStartsTheUninstallerAndShowsTheReason)
{
    make();
    host->prepareForPinSetup("THE-KEY");
    try {
        host->unpin("Removed by the administrator");
    } catch (const ProcessEnded&) {
    }
    EXPECT_EQ(host->uninstallerStarts, 1);
    // The uninstaller cleans up; this process leaves the state alone.
    EXPECT_EQ(host->getAuthKey(), "THE-KEY");
    EXPECT_TRUE(log.contains("with title [")) << log.text();
    EXPECT_TRUE(log.contains("and body [Removed by the administrator]")) << log.text();
}

TEST_F(ServiceTest, ADroneLeavesTheUnpinToItsManager)
{
    for (const bool alive : {false, true}) {
        SCOPED_TRACE(alive);
        make().setDrone(true);
        host->prepareForPinSetup("THE-KEY");
        host->sessionAlive = alive;
        try {
            host->triggerUnpinAndTerminate(!alive);
        } catch (const ProcessEnded&) {
        }
        EXPECT_EQ(pinnedStore.readValue("dms_command"), "1");
        EXPECT_EQ(pinnedStore.readValue("dms_uninstall"), alive ? "0" : "1");
        EXPECT_EQ(host->uninstallerStarts, 0);
        EXPECT_EQ(host->getAuthKey(), "THE-KEY");
    }
}

TEST_F(ServiceTest, CleanupWithoutAKeyLeavesTheHandlersAndALaterProcessLocksAfresh)
{
    make();
    host->setupURLAssociations(false);
    ASSERT_EQ(query(scheme()), xdgDesktopFileName(scheme()));
    ASSERT_TRUE(host->mainLock().tryLock(0, false));
    const int before = host->mainLock().semaphoreId();
    host->pinCleanup(false, true);
    EXPECT_EQ(query(scheme()), xdgDesktopFileName(scheme())) << "no key: not pinned by us";
    EXPECT_FALSE(semaphoreExists(host->mainLock()));
    EXPECT_FALSE(semaphoreExists(host->droneLock()));

    // The next pinned process of the installation makes a fresh set.
    make();
    ASSERT_TRUE(host->mainLock().tryLock(0, false));
    EXPECT_TRUE(semaphoreExists(host->mainLock()));
    EXPECT_NE(host->mainLock().semaphoreId(), -1);
    (void)before;
}

TEST_F(ServiceTest, CustomerUninstallCleansUpWithReset)
{
    make();
    host->prepareForPinSetup("THE-KEY");
    host->setupURLAssociations(false);
    PinnedHost& asCustomerSees = *host;
    asCustomerSees.pinCleanup(false, true);
    EXPECT_EQ(pinnedStore.readValue("authKey"), "");
    EXPECT_EQ(query(scheme()), "");
}

// ---- upgrade -------------------------------------------------------------------------------

// An installed client in "old/" (its program a stand-in that records its
// arguments), a new version unpacked in "new/" whose program records how it
// was restarted, and an installer file.
class UpgradeTest : public ServiceTest {
protected:
    UpgradeTest()
    {
        for (const char* d : {"old", "new/lib/sub", "new/tmp", "new/logs"})
            fs::create_directories(dir.file(d));
        CEnvironment::setArgs(std::vector<std::string>{newDir + "zvclient"});
        script(oldDir + "zvclient", "echo \"old $*\" >> " + dir.file("old.rec"));
        script(newDir + "zvclient", "{ echo \"new $*\"; echo END; } >> " + dir.file("new.rec"));
        put(oldDir + "settings.ini", "saved_orig_installer=" + oldDir + "kept-installer" +
                                         "\n[Pinned]\nAppPath=" + oldDir + "zvclient\nshared=old\noldonly=1\n");
        put(oldDir + "settings-cc.ini", "spawnedSessionUPID=123:456\nmine=kept\n");
        put(oldDir + "install_after_unpack", "");
        put(oldDir + "kept-installer", "OLD INSTALLER");
        put(dir.file("installer.bin"), "NEW INSTALLER");
        put(newDir + "settings-init.ini", "[Pinned]\nshared=new\nnewonly=1\n");
        put(newDir + "lib/sub/file.txt", "payload");
        put(newDir + "tmp/scratch", "x");
        put(newDir + "logs/a.txt", "x");
        put(newDir + "client.log", "x");
        put(newDir + "settings.ini", "[Pinned]\nAppPath=/elsewhere\n");
        put(newDir + "settings-cc.ini", "mine=theirs\n");
        put(newDir + "proxy-settings-cc.ini", "x=1\n");
        put(newDir + ".settings.ini.lock", "FROM THE UNPACK FOLDER");
    }
    void script(const std::string& path, const std::string& body)
    {
        put(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, fs::perms::owner_all);
    }
    static void put(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    int upgrade(std::vector<std::string> more)
    {
        make();
        std::vector<std::string> args{"upgrade"};
        args.insert(args.end(), more.begin(), more.end());
        return verbs(args);
    }
    std::string oldDir = dir.file("old/");
    std::string newDir = dir.file("new/");
};

TEST_F(UpgradeTest, CopiesTheNewFilesMergesTheSettingsAndRestartsFromTheOldFolder)
{
    put(oldDir + "settings.ini", readAll(oldDir + "settings.ini") + "is_service=1\n");
    EXPECT_EQ(upgrade({oldDir, dir.file("installer.bin")}), 0) << log.text();
    EXPECT_EQ(readAll(dir.file("old.rec")), "old -uninstall silent preserve_files\n");
    EXPECT_EQ(waitForRecord(dir.file("new.rec")), "new -pinned setup elevated\nEND\n");

    EXPECT_EQ(readAll(oldDir + "lib/sub/file.txt"), "payload");
    for (const char* kept : {"tmp", "logs", "client.log", "proxy-settings-cc.ini", "install_after_unpack",
                             "settings-init.ini"})
        EXPECT_FALSE(fs::exists(oldDir + kept)) << kept;
    // The installation's own lock file (the stores make one) is not replaced.
    EXPECT_NE(readAll(oldDir + ".settings.ini.lock"), "FROM THE UNPACK FOLDER");
    EXPECT_EQ(readAll(oldDir + "zvclient"), readAll(newDir + "zvclient"));
    EXPECT_EQ(readAll(oldDir + "kept-installer"), "NEW INSTALLER");

    CINIFileConfigDB merged(oldDir + "settings.ini");
    EXPECT_EQ(merged.readValue("shared", "", "Pinned"), "new") << "the new version's settings win";
    EXPECT_EQ(merged.readValue("oldonly", "", "Pinned"), "1");
    EXPECT_EQ(merged.readValue("newonly", "", "Pinned"), "1");
    EXPECT_EQ(merged.readValue("AppPath", "", "Pinned"), oldDir + "zvclient");
    EXPECT_EQ(merged.readValue("cleanup_unpack_folder", "", "Pinned"), newDir);
    EXPECT_EQ(merged.readValue("cleanup_installer", "", "Pinned"), dir.file("installer.bin"));
    CINIFileConfigDB client(oldDir + "settings-cc.ini");
    EXPECT_EQ(client.readValue("spawnedSessionUPID", "absent"), "");
    EXPECT_EQ(client.readValue("mine"), "kept");
}

// The installer is kept only as a file of the installation, wherever the
// old settings say it goes.
TEST_F(UpgradeTest, TheInstallerIsKeptOnlyInsideTheInstallation)
{
    fs::create_directories(dir.file("elsewhere"));
    fs::create_directory_symlink(dir.file("elsewhere"), oldDir + "link");
    put(dir.file("elsewhere/victim"), "VICTIM");
    struct Case {
        const char* name;
        std::string kept;
        std::string written; // "" when nothing may be written
    };
    const Case cases[] = {
        {"inside", oldDir + "kept-installer", oldDir + "kept-installer"},
        {"new inside by way of ..", oldDir + "lib/../kept-2", oldDir + "kept-2"},
        {"out by way of ..", oldDir + "../elsewhere/victim", ""},
        {"a trailing ..", oldDir + "lib/..", ""},
        {"a link out", oldDir + "link/victim", ""},
        {"absolute elsewhere", dir.file("elsewhere/victim"), ""},
    };
    const std::string settings = readAll(oldDir + "settings.ini");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(oldDir + "lib");
        put(oldDir + "settings.ini", "saved_orig_installer=" + c.kept + "\n" + settings.substr(settings.find('\n') + 1));
        EXPECT_EQ(upgrade({oldDir, dir.file("installer.bin")}), 0) << log.text();
        if (!c.written.empty()) {
            EXPECT_EQ(readAll(c.written), "NEW INSTALLER");
        }
        EXPECT_EQ(readAll(dir.file("elsewhere/victim")), "VICTIM");
        EXPECT_TRUE(fs::is_directory(oldDir + "lib"));
        waitForRecord(dir.file("new.rec"));
        fs::remove(dir.file("new.rec"));
    }
}

TEST_F(UpgradeTest, AKeyFromTheSessionKeyIsStoredProtected)
{
    {
        CINIFileConfigDB old(oldDir + "settings.ini", "Pinned");
        old.writeSecureValue("sessionKey", "SESSION-KEY", 'u');
    }
    EXPECT_EQ(upgrade({oldDir, ""}), 0) << log.text();
    EXPECT_EQ(waitForRecord(dir.file("new.rec")), "new -pinned setup \nEND\n");
    CINIFileConfigDB merged(oldDir + "settings.ini", "Pinned");
    EXPECT_EQ(merged.readValue("authKey").rfind("~!sv1~", 0), 0u) << merged.readValue("authKey");
    EXPECT_EQ(std::string(merged.readSecureValue("authKey", 'u').view()), "SESSION-KEY");
    EXPECT_EQ(readAll(oldDir + "settings.ini").find("SESSION-KEY"), std::string::npos);
    // No installer: nothing is copied over the kept one.
    EXPECT_EQ(merged.readValue("cleanup_installer", "absent"), "");
    EXPECT_EQ(readAll(oldDir + "kept-installer"), "OLD INSTALLER");
}

TEST_F(UpgradeTest, BeforeTheUninstallationAFailureChangesNothing)
{
    const std::string settingsBefore = readAll(oldDir + "settings.ini");
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string appPath;  // "" keeps the old program
        std::string why;
        uid_t owner = ::geteuid();
        fs::perms mode = fs::perms::owner_all;
    };
    fs::create_directories(dir.file("elsewhere"));
    script(dir.file("elsewhere/zvclient"), "echo \"stranger $*\" >> " + dir.file("old.rec"));
    const std::string program = oldDir + "zvclient";
    const std::string given = "not running the old program '" + program + "': ";
    std::vector<Case> cases = {
        {"one argument", {oldDir}, "", "no old dir and/or installer was given"},
        {"none", {}, "", "no old dir and/or installer was given"},
        {"program outside the folder", {oldDir, dir.file("installer.bin")}, dir.file("elsewhere/zvclient"),
         "it is outside "},
        {"program missing", {oldDir, dir.file("installer.bin")}, oldDir + "gone", "it does not exist"},
        {"no installation", {dir.file("new/lib"), dir.file("installer.bin")}, "", "no settings of an installation"},
        {"program not executable", {oldDir, dir.file("installer.bin")}, "", given + "it is not an executable file",
         ::geteuid(), fs::perms::owner_read | fs::perms::owner_write},
    };
    // Only root can give a file away.
    if (::geteuid() == 0)
        cases.push_back({"program of another user", {oldDir, dir.file("installer.bin")}, "",
                         given + "it belongs to another user", 65534});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.appPath.empty())
            put(oldDir + "settings.ini", "[Pinned]\nAppPath=" + c.appPath + "\n");
        ASSERT_EQ(::chown(program.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        fs::permissions(program, c.mode);
        EXPECT_EQ(upgrade(c.args), 1) << log.text();
        EXPECT_TRUE(log.contains(c.why)) << log.text();
        EXPECT_FALSE(fs::exists(dir.file("old.rec")));
        EXPECT_FALSE(fs::exists(oldDir + "lib"));
        put(oldDir + "settings.ini", settingsBefore);
        ASSERT_EQ(::chown(program.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
        fs::permissions(program, fs::perms::owner_all);
    }
}

// The old uninstallation removes the service unit; when the new version
// cannot be started, the unit comes back as it was.
TEST_F(UpgradeTest, ANewVersionThatCannotStartGetsTheOldUnitBack)
{
    put(oldDir + "settings-cc.ini", "[Pinned]\ninstanceID=0A0B0C0D\n");
    put(oldDir + "settings.ini", readAll(oldDir + "settings.ini") + "serviceInstanceID=3\n");
    fs::create_directories(dir.file("units"));
    const std::string unit = dir.file("units/acme-ps-0A0B0C0D-3.service");
    put(unit, "[Service]\nExecStart=the old unit\n");
    script(oldDir + "zvclient", "echo \"old $*\" >> " + dir.file("old.rec") + "; rm -f '" + unit + "'");
    for (const bool starts : {true, false}) {
        SCOPED_TRACE(starts);
        // A new program that cannot run (here: not executable) is copied
        // over the old one, whose restart then fails.
        fs::permissions(newDir + "zvclient", starts ? fs::perms::owner_all : fs::perms::owner_read);
        EXPECT_EQ(upgrade({oldDir, dir.file("installer.bin")}), starts ? 0 : 1) << log.text();
        EXPECT_EQ(readAll(dir.file("old.rec")), "old -uninstall silent preserve_files\n");
        if (starts) {
            EXPECT_EQ(waitForRecord(dir.file("new.rec")), "new -pinned setup \nEND\n");
            EXPECT_FALSE(fs::exists(unit)) << "the new version's set-up writes its own";
        } else {
            EXPECT_EQ(readAll(unit), "[Service]\nExecStart=the old unit\n");
            EXPECT_TRUE(log.contains("service unit " + unit + " restored")) << log.text();
        }
        fs::remove(dir.file("old.rec"));
        fs::remove(dir.file("new.rec"));
        put(unit, "[Service]\nExecStart=the old unit\n");
        script(oldDir + "zvclient", "echo \"old $*\" >> " + dir.file("old.rec") + "; rm -f '" + unit + "'");
    }
}

TEST_F(UpgradeTest, AFailedMergeKeepsTheOldSettingsAndStillRestarts)
{
    fs::remove(newDir + "settings-init.ini");
    fs::create_directories(oldDir + "settings-init.ini");
    const std::string before = readAll(oldDir + "settings.ini");
    EXPECT_EQ(upgrade({oldDir, dir.file("installer.bin")}), 1) << log.text();
    EXPECT_EQ(readAll(dir.file("old.rec")), "old -uninstall silent preserve_files\n");
    EXPECT_EQ(waitForRecord(dir.file("new.rec")), "new -pinned setup \nEND\n");
    EXPECT_EQ(readAll(oldDir + "settings.ini"), before);
    EXPECT_TRUE(log.contains("the settings were not carried over")) << log.text();
}

// ---- the service unit ----------------------------------------------------------------------

TEST(PinnedServiceUnit, RemovalDeletesOnlyThatUnit)
{
    zvtest::TempDir dir{"pinned-unit"};
    ScopedEnv env;
    env.set("ZV_UNIT_DIR", dir.path());
    std::ofstream(dir.file("acme-ps-1-2.service")) << "[Service]\n";
    std::ofstream(dir.file("acme-ps-1-3.service")) << "[Service]\n";
    std::vector<std::vector<std::string>> calls;
    const auto record = [&calls](const std::vector<std::string>& args) { calls.push_back(args); };
    EXPECT_TRUE(pinned::removeServiceUnit("acme-ps-1-2", record));
    EXPECT_FALSE(fs::exists(dir.file("acme-ps-1-2.service")));
    EXPECT_TRUE(fs::exists(dir.file("acme-ps-1-3.service")));
    EXPECT_FALSE(pinned::removeServiceUnit("acme-ps-1-2", record));
    EXPECT_FALSE(pinned::removeServiceUnit("../acme-ps-1-3", record));
    EXPECT_FALSE(pinned::removeServiceUnit("", record));
    EXPECT_TRUE(fs::exists(dir.file("acme-ps-1-3.service")));
    if (pinned::systemdIsRunning()) {
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().back(), "acme-ps-1-2.service");
    } else {
        EXPECT_TRUE(calls.empty());
    }
}

TEST(PinnedServiceUnit, TerminationSignalsReachTheCallbackAndGoBack)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> seen;
    {
        pinned::TerminationSignals signals([&](int signal) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(signal);
            changed.notify_all();
        });
        // Two pending signals are delivered lowest number first: the second
        // goes only once the first has been seen.
        ::kill(::getpid(), SIGTERM);
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return seen.size() == 1; });
        lock.unlock();
        ::kill(::getpid(), SIGINT);
        lock.lock();
        changed.wait(lock, [&] { return seen.size() == 2; });
    }
    EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT}));
    struct sigaction now {};
    ::sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

} // namespace
