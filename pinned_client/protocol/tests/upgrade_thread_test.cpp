// The upgrade thread: its first-line reading alone, and against the test
// appliance on loopback: the reports (2, then 3 or 4), the connection under
// the request's name, refusals, silence until the watchdog, and names that
// cannot go out.
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/ev.h"
#include "misc/util/sigslot.h"
#include "misc/util/tests/log_capture.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/PinnedClientProcessInterface.h"
#include "pinned_client/protocol/PinnedClientEvents.h"
#include "pinned_client/protocol/PinnedClientProtocolThread.h"
#include "pinned_client/protocol/PinnedClientUpgradeThread.h"
#include "security/SecureBuffer.h"
#include "security/SecureValueCodec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <csignal>
#include <mutex>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using pinned::PinnedClientUpgradeThread;

const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

TEST(UpgradeFirstLine, VersionMapAndRefusals)
{
    const pinned::UpgradeFirstLine full = pinned::parseUpgradeFirstLine("7.1.2;345;2026-01-01;|a=1&b=x%20y|ignored|more");
    EXPECT_EQ(full.version.toString(), OmniraVersion::fromString("7.1.2;345;2026-01-01;").toString());
    EXPECT_EQ(full.patches, escapedStringToMap("a=1&b=x%20y"));
    const pinned::UpgradeFirstLine bare = pinned::parseUpgradeFirstLine("7.1.2;345;2026-01-01;");
    EXPECT_EQ(bare.version.toString(), full.version.toString());
    EXPECT_TRUE(bare.patches.empty());

    for (const std::string& empty : {std::string(), std::string("\0x", 2)}) {
        try {
            pinned::parseUpgradeFirstLine(empty);
            ADD_FAILURE() << "no error for an empty line";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Error Communicating with server (2pc)");
        }
    }
    try {
        pinned::parseUpgradeFirstLine("@Not now");
        ADD_FAILURE() << "no error for a refusal";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("@", 0), 0u);
        EXPECT_NE(std::string(e.what()).find("Not now"), std::string::npos) << e.what();
    }
}

TEST(UpgradeThread, StaleOnlyAfterTwoHours)
{
    int64_t now = 1000;
    PinnedClientUpgradeThread::setMonotonicClock([&now] { return now; });
    {
        PinnedClientUpgradeThread thread(nullptr, nullptr, "name");
        now += PinnedClientUpgradeThread::kStaleSeconds;
        EXPECT_FALSE(thread.isStale());
        now += 1;
        EXPECT_TRUE(thread.isStale());
    }
    PinnedClientUpgradeThread::setMonotonicClock(nullptr);
}

class Control {
public:
    ~Control()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool open(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof a.sun_path)
            return false;
        path.copy(a.sun_path, path.size());
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    json call(const json& request, int timeoutMs = 40000)
    {
        const std::string line = request.dump() + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return json{{"ok", false}, {"error", "control socket write failed"}};
        for (;;) {
            const size_t eol = in_.find('\n');
            if (eol != std::string::npos) {
                json answer = json::parse(in_.substr(0, eol), nullptr, false);
                in_.erase(0, eol + 1);
                return answer.is_discarded() ? json{{"ok", false}, {"error", "unreadable answer"}} : answer;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return json{{"ok", false}, {"error", "no answer in time"}};
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return json{{"ok", false}, {"error", "control socket closed"}};
            in_.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string in_;
};

class Host : public pinned::PinnedClientProcessInterface {
public:
    explicit Host(COmniraConnectionFactory& f) : factory(f) {}
    bool isPinnedClient() override { return true; }
    bool isDroneManager() override { return false; }
    bool isDrone() override { return false; }
    COmniraConnectionFactory& getConnectionFactory() override { return factory; }
    ev::Context& getEventContext() override { return context; }
    bool hasSpawnedSession() override { return false; }
    bool spawnSession(const wire::SpawnPinnedClientSupportSessionDetails&) override { return false; }
    void launchEndpointJob(const std::string&) override {}
    void respawn() override {}
    void unpin(const std::string&) override {}
    void onCheckInFinished(int) override {}
    void signalDroneManager() override {}
    void prepareForAutoUpdate(const OmniraVersion&) override {}
    void terminateProcess() override { ++terminations; }
    void onConnectionStatusChanged(int status) override { statuses.push_back(status); }
    void onConfigChangedHook() override {}
    std::vector<int> statuses;
    COmniraConnectionFactory& factory;
    ev::RunnableContext context;
    std::atomic<int> terminations{0};
};

class UpgradeAppliance : public ::testing::Test {
protected:
    void SetUp() override
    {
        security::registerLevelText('u', dir_.path() + "/master.key");
        security::installSecureValueCodec();
        CEnvironment::setArgs(std::vector<std::string>{dir_.path() + "/zvclient"});
        CEnvironment::setDataDir(dir_.path() + "/");
        child_ = std::make_unique<tlstest::Child>(std::vector<std::string>{
            ZV_PYTHON, "-B", ZV_APPLIANCE, "--workdir", dir_.path(), "--ping-interval", "0", "--lifetime", "300"});
        const std::string first = child_->waitFor("(\\{\"port\"[^\\n]*\\})\\n", 60000);
        ASSERT_FALSE(first.empty()) << child_->output();
        const json info = json::parse(first, nullptr, false);
        ASSERT_FALSE(info.is_discarded()) << first;
        port_ = info.at("port").get<uint16_t>();
        const std::string der = tlstest::readFile(info.at("cacert_der").get<std::string>());
        ASSERT_FALSE(der.empty());
        CEnvironment::SetSiteValue("CACERT", joinEscapedList({der}, ';'));
        CEnvironment::SetSiteValue("VERIFY_INTERNAL", "1");
        CEnvironment::SetSiteValue("VERIFY_STRICT", "1");
        CEnvironment::SetSiteValue("HOSTS", "localhost:" + std::to_string(port_));
        ASSERT_TRUE(control_.open(info.at("control").get<std::string>()));
        logic_ = std::make_unique<pinned::PinnedClientLogic>(&host_, &settings_, &pinnedStore_);
        events_.upgradeStatusChanged.connect(&owner_, [this](pinned::PinnedClientUpgradeStatus status, std::string) {
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.push_back(status);
            changed_.notify_all();
        });
    }
    void TearDown() override
    {
        PinnedClientUpgradeThread::setTimeLimitSeconds(PinnedClientUpgradeThread::kTimeLimitSeconds);
        logic_.reset();
        if (child_)
            child_->send("{\"cmd\":\"quit\"}\n");
        child_.reset();
        for (const char* key : {"CACERT", "VERIFY_INTERNAL", "VERIFY_STRICT", "HOSTS"})
            CEnvironment::SetSiteValue(key, "");
        config::setSecureValueCodec(nullptr);
    }

    json call(const json& request)
    {
        json answer = control_.call(request);
        EXPECT_EQ(answer.value("ok", false), true) << request.dump() << " -> " << answer.dump();
        return answer;
    }
    // Runs one upgrade thread to its end; its reports.
    std::vector<int32_t> runUpgrade(const std::string& name)
    {
        {
            PinnedClientUpgradeThread thread(logic_.get(), &events_, name);
            thread.start(PinnedClientUpgradeThread::kStackSize);
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return reports_.size() >= 2; });
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    bool sawEvent(const std::string& kind)
    {
        const json all = control_.call({{"cmd", "events"}});
        if (all.contains("events"))
            for (const json& e : all.at("events"))
                if (e.value("event", "") == kind)
                    return true;
        return false;
    }

    tlstest::TempDir dir_;
    std::unique_ptr<tlstest::Child> child_;
    Control control_;
    uint16_t port_ = 0;
    CINIFileConfigDB settings_{dir_.path() + "/settings.ini"};
    CINIFileConfigDB pinnedStore_{dir_.path() + "/settings.ini", "Pinned"};
    CINIFileConfigDB proxyDb_{dir_.path() + "/proxy.ini"};
    COmniraConnectionFactory factory_{&proxyDb_, nullptr, 'n'};
    Host host_{factory_};
    std::unique_ptr<pinned::PinnedClientLogic> logic_;
    pinned::PinnedClientEvents events_;
    sigslot::detail::has_slots owner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int32_t> reports_;
    LogCapture log_{{{BC_PINNED_CLIENT, BL_INFO}, {BC_PINNED_CLIENT, BL_ERROR}, {BC_PINNED_CLIENT, BL_NOTICE}}};
};

TEST_F(UpgradeAppliance, AFirstLineLeadsToTheUpdateExchangeThroughTheSiteHosts)
{
    call({{"cmd", "upgrade_expect"}, {"name", "pinned upgrade 1"}, {"line", "9.9.9;99999;2026-12-01;|p=1|more"}});
    const std::vector<int32_t> reports = runUpgrade("pinned upgrade 1");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], 2);
    EXPECT_TRUE(reports[1] == 3 || reports[1] == 4) << reports[1];
    EXPECT_TRUE(sawEvent("upgrade_in"));
    EXPECT_TRUE(sawEvent("upgrade_answer")) << log_.text();
    EXPECT_TRUE(log_.contains("Connecting to appliance for upgrade.")) << log_.text();
}

TEST_F(UpgradeAppliance, AnOfferedInstallerReachesTheVerifiedStart)
{
    const std::string record = dir_.path() + "/installer-record.txt";
    const json offer = call({{"cmd", "offer_update"}, {"name", "setup.sh"}, {"args", "--from-upgrade"},
                             {"content", "#!/bin/sh\n{ for a in \"$@\"; do echo \"arg=$a\"; done; echo done; } > '" +
                                             record + "'\nexit 0\n"}});
    CAutoUpdaterClient::Paths paths;
    paths.downloadDir = dir_.path() + "/home/.local/share/acme-au/";
    paths.programPath = dir_.path() + "/zvclient";
    paths.toolPath = ZV_SIGNTOOL;
    paths.appDir = dir_.path() + "/";
    paths.tempDir = dir_.path() + "/tmp";
    paths.caCerts = tlstest::readFile(offer.value("codesign_ca", ""));
    ASSERT_FALSE(paths.caCerts.empty()) << offer.dump();
    std::filesystem::create_directories(paths.tempDir);
    PinnedClientUpgradeThread::setUpdaterPaths(paths);
    call({{"cmd", "upgrade_expect"}, {"name", "pinned upgrade 5"}, {"line", "9.9.9;99999;2026-12-01;|"}});
    const std::vector<int32_t> reports = runUpgrade("pinned upgrade 5");
    PinnedClientUpgradeThread::setUpdaterPaths(std::nullopt);
    // The started installer ends the process; this host's end returns, so
    // the exchange then fails as a manual update (a real process ends with
    // report 2 as its last: ServiceProcess.AnUpgradeFromTheAppliance...).
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], 2);
    EXPECT_EQ(host_.terminations.load(), 1) << log_.text();
    EXPECT_TRUE(log_.contains("codesign verification passed")) << log_.text();
    const int64_t end = clocks::monotonicMs() + 30000;
    while (tlstest::readFile(record).find("done\n") == std::string::npos && clocks::monotonicMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(tlstest::readFile(record).find("arg=--from-upgrade\n"), std::string::npos) << tlstest::readFile(record);
    EXPECT_TRUE(sawEvent("update_sent"));
}

TEST_F(UpgradeAppliance, AStoredNodeIsUsedFirst)
{
    pinnedStore_.writeValue("last_connected_node", "localhost:" + std::to_string(port_));
    call({{"cmd", "upgrade_expect"}, {"name", "pinned upgrade 2"}, {"line", "9.9.9;99999;2026-12-01;"}});
    const std::vector<int32_t> reports = runUpgrade("pinned upgrade 2");
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], 2);
    EXPECT_TRUE(log_.contains("Connecting to localhost:" + std::to_string(port_) + " for upgrade.")) << log_.text();
    EXPECT_TRUE(sawEvent("upgrade_answer"));
}

TEST_F(UpgradeAppliance, ARefusalIsTranslatedAndReportedAsAFailure)
{
    call({{"cmd", "upgrade_expect"}, {"name", "pinned upgrade 3"}, {"refuse", "Upgrades are closed"}});
    EXPECT_EQ(runUpgrade("pinned upgrade 3"), (std::vector<int32_t>{2, 4}));
    EXPECT_TRUE(log_.contains("caught exception trying to upgrade [@")) << log_.text();
    EXPECT_TRUE(log_.contains("Upgrades are closed")) << log_.text();
}

TEST_F(UpgradeAppliance, SilenceEndsWithTheWatchdog)
{
    PinnedClientUpgradeThread::setTimeLimitSeconds(2);
    call({{"cmd", "upgrade_expect"}, {"name", "pinned upgrade 4"}, {"silence_ms", 120000}});
    EXPECT_EQ(runUpgrade("pinned upgrade 4"), (std::vector<int32_t>{2, 4}));
    EXPECT_TRUE(log_.contains("Error Communicating with server (2pc)")) << log_.text();
    EXPECT_EQ(control_.call({{"cmd", "wait"}, {"event", "upgrade_silence_end"}, {"timeout_ms", 30000}})
                  .value("ok", false),
              true);
}

TEST_F(UpgradeAppliance, NamesThatCannotGoOutSendNothing)
{
    for (const std::string& name : {std::string("bad\r\nX-Injected: 1"), std::string(), std::string("nul\0x", 5)}) {
        SCOPED_TRACE(name);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.clear();
        }
        EXPECT_EQ(runUpgrade(name), (std::vector<int32_t>{2, 4}));
    }
    EXPECT_FALSE(sawEvent("http_request"));
    EXPECT_FALSE(sawEvent("tls_failed"));
}

// The appliance's request on the pinned connection: one upgrade connection
// at a time, a stale one replaced.
TEST_F(UpgradeAppliance, TheAppliancesRequestStartsOneUpgradeConnectionAtATime)
{
    int64_t now = 5000;
    PinnedClientUpgradeThread::setMonotonicClock([&now] { return now; });
    PinnedClientUpgradeThread::setTimeLimitSeconds(120);
    call({{"cmd", "set"}, {"pinned_answer", {{"action", "success"}, {"key", "K"}, {"token", "T"}}}});
    call({{"cmd", "upgrade_expect"}, {"name", "pinned upgrade e2e"}, {"silence_ms", 120000}});
    // The program's maker: each request gets a real upgrade connection.
    pinned::installPinnedUpgradeThreadMaker(pinned::pinnedClientUpgradeThreadMaker());
    auto thread = std::make_unique<pinned::PinnedClientProtocolThread>(logic_.get());
    pinned::installPinnedUpgradeThreadMaker({});
    thread->requestConnect();
    const int64_t end = clocks::monotonicMs() + 30000;
    while (!logic_->isConnected() && clocks::monotonicMs() < end)
        host_.context.processEvents(20);
    ASSERT_TRUE(logic_->isConnected()) << log_.text();

    auto upgradeConnections = [this] {
        int n = 0;
        const json all = control_.call({{"cmd", "events"}});
        if (all.contains("events"))
            for (const json& e : all.at("events"))
                n += e.value("event", "") == "upgrade_in" ? 1 : 0;
        return n;
    };
    call({{"cmd", "pinned_begin_upgrade"}, {"name", "pinned upgrade e2e"}});
    call({{"cmd", "wait"}, {"event", "upgrade_in"}, {"timeout_ms", 30000}});
    // While it runs (the appliance is silent) a second request is ignored...
    call({{"cmd", "pinned_begin_upgrade"}, {"name", "pinned upgrade e2e"}});
    const int64_t end2 = clocks::monotonicMs() + 30000;
    while (!log_.contains("Request to upgrade when client was ignored") && clocks::monotonicMs() < end2)
        host_.context.processEvents(20);
    EXPECT_TRUE(log_.contains("Request to upgrade when client was ignored")) << log_.text();
    EXPECT_EQ(upgradeConnections(), 1);
    // ...and once it is stale, it is replaced.
    now += PinnedClientUpgradeThread::kStaleSeconds + 1;
    call({{"cmd", "pinned_begin_upgrade"}, {"name", "pinned upgrade e2e"}});
    const int64_t end3 = clocks::monotonicMs() + 30000;
    while (upgradeConnections() < 2 && clocks::monotonicMs() < end3)
        host_.context.processEvents(20);
    EXPECT_EQ(upgradeConnections(), 2);
    thread.reset();
    PinnedClientUpgradeThread::setMonotonicClock(nullptr);
}

} // namespace
