// The pinned protocol thread against the test appliance on loopback: the
// logic on a main loop run by the test, the thread connecting through the
// connection factory, the login, the answer to it, the configuration and
// the keep-alive, checked from both ends.
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/ev.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/log_capture.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/PinnedClientProcessInterface.h"
#include "pinned_client/protocol/PinnedAuthKey.h"
#include "pinned_client/protocol/PinnedClientProtocolThread.h"
#include "pinned_client/protocol/PinnedClientEvents.h"
#include "pinned_client/protocol/PinnedUpgradeThread.h"
#include "pinned_client/protocol/PassiveListenThread.h"
#include "localisation/CTranslator.h"
#include "objectmodel/wire/DeployRecords.h"
#include "session/CClientConnector.h"
#include "thin/ThinFields.h"
#include "thin/WireProtocol.h"
#include "session/SupportSessionStartInfo.h"
#include "connection/ProxyConfigStore.h"
#include "security/credentials.h"
#include "objectmodel/Archive.h"
#include "security/SecureBuffer.h"
#include "security/SecureValueCodec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using pinned::PinnedClientLogic;
using pinned::PinnedClientProtocolThread;

const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);
constexpr int kWaitMs = 20000;

// One line-per-request connection to the appliance's control socket.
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
    json call(const json& request, int timeoutMs = 30000)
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

// Stored deploy-time information naming the desk.
std::string storedDeployInfo(const std::string& name)
{
    wire::PinnedClientDeployTimeInfo info;
    info.name.set(name);
    return dato::ar::toStoredBase64(wire::deployTimeInfoArchive(info));
}

class Host : public pinned::PinnedClientProcessInterface {
public:
    explicit Host(COmniraConnectionFactory& f) : factory(f) {}
    bool isPinnedClient() override { return true; }
    bool isDroneManager() override { return false; }
    bool isDrone() override { return false; }
    COmniraConnectionFactory& getConnectionFactory() override { return factory; }
    ev::Context& getEventContext() override { return context; }
    bool hasSpawnedSession() override { return spawnedSession; }
    bool spawnSession(const wire::SpawnPinnedClientSupportSessionDetails& details) override
    {
        spawns.push_back(details);
        return spawnAnswer;
    }
    void launchEndpointJob(const std::string& job) override
    {
        std::lock_guard<std::mutex> lock(jobsMutex);
        jobs.push_back(job);
    }
    std::vector<std::string> jobsSeen()
    {
        std::lock_guard<std::mutex> lock(jobsMutex);
        return jobs;
    }
    void respawn() override {}
    void unpin(const std::string& reason) override { unpins.push_back(reason); }
    void onCheckInFinished(int) override {}
    void signalDroneManager() override {}
    void prepareForAutoUpdate(const OmniraVersion&) override {}
    void terminateProcess() override {}
    void onConnectionStatusChanged(int status) override
    {
        statuses.push_back(status);
        statusTimes.push_back(clock ? clock() : 0);
    }
    void onConfigChangedHook() override { ++configHooks; }

    COmniraConnectionFactory& factory;
    ev::RunnableContext context;
    std::vector<std::string> unpins;
    std::vector<int> statuses;
    // The logic's wall clock at each status, when the test gave one.
    std::function<int64_t()> clock;
    std::vector<int64_t> statusTimes;
    int configHooks = 0;
    std::vector<wire::SpawnPinnedClientSupportSessionDetails> spawns;
    bool spawnAnswer = true;
    bool spawnedSession = false;
    std::mutex jobsMutex;
    std::vector<std::string> jobs; // launched on the protocol thread
};

class ProtocolAppliance : public ::testing::Test {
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
        control_path_ = info.at("control").get<std::string>();
        ASSERT_TRUE(control_.open(control_path_));
        logic_ = std::make_unique<PinnedClientLogic>(&host_, &settings_, &pinnedStore_);
    }
    void TearDown() override
    {
        thread_.reset();
        logic_.reset();
        if (child_)
            child_->send("{\"cmd\":\"quit\"}\n");
        child_.reset();
        for (const char* key : {"CACERT", "VERIFY_INTERNAL", "VERIFY_STRICT", "HOSTS"})
            CEnvironment::SetSiteValue(key, "");
        config::setSecureValueCodec(nullptr);
        pinned::installPinnedThreadMakers({});
        pinned::installPinnedUpgradeThreadMaker({});
        PinnedClientProtocolThread::setConnectedHookForTests({});
    }

    // A logic on the given clocks, built after the makers were installed.
    void remakeLogic(pinned::PinnedLogicClocks clocks)
    {
        thread_.reset();
        logic_.reset();
        logic_ = std::make_unique<PinnedClientLogic>(&host_, &settings_, &pinnedStore_, std::move(clocks));
    }

    void startThread() { thread_ = std::make_unique<PinnedClientProtocolThread>(logic_.get()); }

    // Runs the main loop until the condition holds (false after the bound).
    bool runUntil(const std::function<bool()>& done)
    {
        const int64_t end = clocks::monotonicMs() + kWaitMs;
        while (clocks::monotonicMs() < end) {
            host_.context.processEvents(20);
            if (done())
                return true;
        }
        return done();
    }
    bool sawStatus(int status)
    {
        return std::find(host_.statuses.begin(), host_.statuses.end(), status) != host_.statuses.end();
    }
    json call(const json& request)
    {
        json answer = control_.call(request);
        EXPECT_EQ(answer.value("ok", false), true) << request.dump() << " -> " << answer.dump();
        return answer;
    }
    // The first event of the kind matching the fields, from `since` on.
    json waitEvent(const std::string& kind, const json& match, int since = 0)
    {
        json answer = json::object();
        // The main loop keeps running while the appliance is asked.
        const json request = {{"cmd", "wait"}, {"event", kind}, {"match", match}, {"since", since}, {"timeout_ms", 50}};
        const int64_t end = clocks::monotonicMs() + kWaitMs;
        while (clocks::monotonicMs() < end) {
            answer = control_.call(request, 5000);
            if (answer.value("ok", false))
                return answer.at("match");
            host_.context.processEvents(20);
        }
        return json();
    }
    int eventCount()
    {
        const json all = control_.call({{"cmd", "events"}});
        return all.contains("events") ? static_cast<int>(all.at("events").size()) : 0;
    }
    std::vector<json> loginsSince(int since)
    {
        std::vector<json> out;
        const json all = control_.call({{"cmd", "events"}});
        if (!all.contains("events"))
            return out;
        for (size_t i = static_cast<size_t>(since); i < all.at("events").size(); ++i) {
            const json& e = all.at("events")[i];
            if (e.value("event", "") == "pinned_in" && e.value("name", "") == "thinPinnedAuthenticate")
                out.push_back(e);
        }
        return out;
    }

    tlstest::TempDir dir_;
    std::unique_ptr<tlstest::Child> child_;
    Control control_;
    std::string control_path_;
    uint16_t port_ = 0;
    CINIFileConfigDB settings_{dir_.path() + "/settings.ini"};
    CINIFileConfigDB pinnedStore_{dir_.path() + "/settings.ini", "Pinned"};
    CINIFileConfigDB proxyDb_{dir_.path() + "/proxy.ini"};
    COmniraConnectionFactory factory_{&proxyDb_, nullptr, 'n'};
    Host host_{factory_};
    std::unique_ptr<PinnedClientLogic> logic_;
    std::unique_ptr<PinnedClientProtocolThread> thread_;
};

TEST_F(ProtocolAppliance, LoginSuccessStoresKeyAndTokenAndClearsDeployInfo)
{
    LogCapture log(LogCapture::everything());
    // A plain key an earlier version left, deploy-time information, and no
    // scoped system identity.
    pinnedStore_.writeValue("authKey", "OLD-SECRET-KEY");
    settings_.writeValue("deployTimeInfo", storedDeployInfo("desk-7"), "MassDeploySettings");
    startThread();
    thread_->requestConnect();
    ASSERT_TRUE(runUntil([&] { return sawStatus(pinned::kConnecting); }));

    const json login = waitEvent("pinned_in", {{"name", "thinPinnedAuthenticate"}});
    ASSERT_FALSE(login.is_null());
    const json& f = login.at("fields");
    EXPECT_EQ(f.at("auth_key"), "OLD-SECRET-KEY");
    EXPECT_EQ(f.at("platform"), "linux64-x86-headless");
    EXPECT_FALSE(f.at("private_ip").get<std::string>().empty());
    EXPECT_TRUE(login.contains("scoped_system_id_json") && login.at("scoped_system_id_json").is_null())
        << login.dump();
    EXPECT_FALSE(f.at("deploy_info").get<std::string>().empty()) << login.dump();
    // The plain key was rewritten protected.
    EXPECT_EQ(pinnedStore_.readValue("authKey").rfind("~!sv1~", 0), 0u);
    EXPECT_EQ(pinned::readAuthKey(pinnedStore_), "OLD-SECRET-KEY");

    call({{"cmd", "pinned_auth_success"}, {"key", "NEW-SECRET-KEY"}, {"token", "SECRET-TOKEN"}});
    ASSERT_TRUE(runUntil([&] { return logic_->isConnected(); }));
    EXPECT_EQ(pinned::readAuthKey(pinnedStore_), "NEW-SECRET-KEY");
    EXPECT_EQ(pinnedStore_.readValue("authKey").rfind("~!sv1~", 0), 0u);
    EXPECT_EQ(settings_.readValue("deployTimeInfo", "", "MassDeploySettings"), "");
    EXPECT_EQ(thread_->copyTextLocked(), "localhost:" + std::to_string(port_));

    // A configuration carrying only "spf" reaches the logic.
    const int hooks = host_.configHooks;
    call({{"cmd", "pinned_config"}, {"values", {{"spf", "45"}}}});
    ASSERT_TRUE(runUntil([&] { return host_.configHooks > hooks; }));

    // The next connection sends no deploy-time information.
    const int since = eventCount();
    thread_->disconnect();
    ASSERT_TRUE(runUntil([&] { return !logic_->isConnected() && host_.statuses.back() == pinned::kDisconnected; }));
    thread_->requestConnect();
    const json again = waitEvent("pinned_in", {{"name", "thinPinnedAuthenticate"}}, since);
    ASSERT_FALSE(again.is_null());
    EXPECT_EQ(again.at("fields").at("auth_key"), "NEW-SECRET-KEY");
    EXPECT_EQ(again.at("fields").at("deploy_info"), "");
    // An acceptance without a key keeps the stored one.
    call({{"cmd", "pinned_auth_success"}, {"key", ""}, {"token", "SECRET-TOKEN"}});
    ASSERT_TRUE(runUntil([&] { return logic_->isConnected(); }));
    EXPECT_EQ(pinned::readAuthKey(pinnedStore_), "NEW-SECRET-KEY");

    // Destroyed mid-session: the loop stops and the thread is joined.
    thread_.reset();
    for (const CapturedLine& line : log.lines())
        for (const char* secret : {"SECRET-KEY", "SECRET-TOKEN"})
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
}

TEST_F(ProtocolAppliance, LoginFailureUnpinsOnlyWhenAsked)
{
    settings_.writeValue("deployTimeInfo", storedDeployInfo("desk-8"), "MassDeploySettings");
    pinned::writeAuthKey(pinnedStore_, "SOME-KEY");
    startThread();
    for (const bool unpin : {false, true}) {
        SCOPED_TRACE(unpin);
        pinnedStore_.writeValue("setup:unpin_on_auth_failure", unpin ? "1" : "0");
        const int since = eventCount();
        const size_t statuses = host_.statuses.size();
        thread_->requestConnect();
        const json login = waitEvent("pinned_in", {{"name", "thinPinnedAuthenticate"}}, since);
        ASSERT_FALSE(login.is_null());
        // Not accepted before: the deploy-time information goes again.
        EXPECT_FALSE(login.at("fields").at("deploy_info").get<std::string>().empty());
        call({{"cmd", "pinned_auth_failure"}, {"reason", "unknown key"}});
        ASSERT_TRUE(runUntil([&] {
            return host_.statuses.size() >= statuses + 2 && host_.statuses.back() == pinned::kDisconnected;
        }));
        EXPECT_EQ(host_.unpins.size(), unpin ? 1u : 0u);
        EXPECT_FALSE(logic_->isConnected());
    }
}

TEST_F(ProtocolAppliance, RequestsWhileNothingIsServedAreIgnored)
{
    LogCapture log(LogCapture::allLevels(BC_PINNED_PROTOCOL));
    startThread();
    thread_->disconnect();
    thread_->requestUnpinToServer();
    thread_->sendStats(wire::PinnedClient(), wire::PinnedClientMask());
    std::vector<std::string> texts;
    for (const CapturedLine& line : log.lines())
        texts.push_back(line.text);
    for (const char* name : {"disconnect", "requestUnpinToServer", "uploadStats"}) {
        const std::string expected = std::string("Ignoring ") + name + " request since event loop is not running.\n";
        EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << name;
    }
}

TEST_F(ProtocolAppliance, UnreachableApplianceMovesToTheNextCandidate)
{
    // The first site host refuses; the second is the appliance.
    CEnvironment::SetSiteValue("HOSTS", "127.0.0.1:1/localhost:" + std::to_string(port_));
    startThread();
    thread_->requestConnect();
    ASSERT_TRUE(runUntil([&] { return host_.statuses.size() >= 2; }));
    EXPECT_EQ(host_.statuses[0], pinned::kConnecting);
    EXPECT_EQ(host_.statuses[1], pinned::kDisconnected);
    thread_->requestConnect();
    const json login = waitEvent("pinned_in", {{"name", "thinPinnedAuthenticate"}});
    ASSERT_FALSE(login.is_null());
    call({{"cmd", "pinned_auth_success"}, {"key", "K"}});
    ASSERT_TRUE(runUntil([&] { return logic_->isConnected(); }));

    // After a connected session the next attempt goes to the same host.
    int since = eventCount();
    thread_->disconnect();
    ASSERT_TRUE(runUntil([&] { return !logic_->isConnected() && host_.statuses.back() == pinned::kDisconnected; }));
    thread_->requestConnect();
    ASSERT_FALSE(waitEvent("pinned_in", {{"name", "thinPinnedAuthenticate"}}, since).is_null());
    call({{"cmd", "pinned_auth_failure"}, {"reason", "no"}});
    ASSERT_TRUE(runUntil([&] { return host_.statuses.back() == pinned::kDisconnected; }));

    // A changed list starts again at its first host: the appliance.
    CEnvironment::SetSiteValue("HOSTS", "localhost:" + std::to_string(port_) + "/127.0.0.1:1");
    since = eventCount();
    const size_t before = host_.statuses.size();
    thread_->requestConnect();
    ASSERT_FALSE(waitEvent("pinned_in", {{"name", "thinPinnedAuthenticate"}}, since).is_null());
    EXPECT_EQ(host_.statuses.size(), before + 1) << "no failed attempt in between";
}

// A host that asks for another attempt as soon as it hears one ended (in
// its handler of the "disconnected" status, on the thread that sends it) is
// heard: the request is for the next attempt, whether the one that ended
// reached no host or was served and refused.
TEST_F(ProtocolAppliance, AConnectRequestMadeAsAnAttemptEndsIsKept)
{
    struct Case {
        const char* name;
        std::string hosts;
        bool refused; // the first attempt's login is refused; else it reaches no host
    };
    const std::string appliance = "localhost:" + std::to_string(port_);
    const Case cases[] = {
        {"no host reached", "127.0.0.1:1/" + appliance, false},
        {"a login refused", appliance, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        thread_.reset();
        CEnvironment::SetSiteValue("HOSTS", c.hosts);
        call({{"cmd", "set"},
              {"pinned_answer", c.refused ? json{{"action", "failure"}, {"reason", "no"}} : json(nullptr)}});
        startThread();
        std::atomic<int> ended{0};
        const auto handler = thread_->events().connectionStatusChanged.connect_slot_object(
            [&](pinned::PinnedClientConnectionStatus status) {
                if (status == pinned::kDisconnected && ended.fetch_add(1) == 0)
                    thread_->requestConnect();
            },
            sigslot::detail::NonDelegatingConnectionType{false, 0});
        const int since = eventCount();
        thread_->requestConnect();
        // One login for the attempt that reached the appliance, two when the
        // first was refused.
        const size_t logins = c.refused ? 2 : 1;
        EXPECT_TRUE(runUntil([&] { return loginsSince(since).size() >= logins; }))
            << loginsSince(since).size() << " logins, " << ended.load() << " attempts ended";
        EXPECT_GE(ended.load(), 1);
    }
}

// The appliance drops a link quiet for 20 s; pings every 15 s keep it up.
TEST_F(ProtocolAppliance, PingsKeepAnIdleLinkUp)
{
    call({{"cmd", "set"}, {"thin_idle_drop_s", 20}, {"pinned_answer", {{"action", "success"}, {"key", "K"}}}});
    startThread();
    thread_->requestConnect();
    ASSERT_TRUE(runUntil([&] { return logic_->isConnected(); }));
    call({{"cmd", "pinned_config"}, {"values", {{"spf", "30"}}}});
    // The update's ping at once, then two from the 15 s timer.
    int since = eventCount();
    for (int i = 0; i < 3; ++i) {
        const json ping = waitEvent("thin_in", {{"name", "thinControlPing"}}, since);
        ASSERT_FALSE(ping.is_null()) << i;
        since = ping.at("seq").get<int>() + 1;
    }
    const json status = call({{"cmd", "thin_status"}});
    EXPECT_EQ(status.value("closed", true), false) << status.dump();
    EXPECT_TRUE(logic_->isConnected());
}


size_t openDescriptors()
{
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

// Reconnects driven by the logic's housekeeping on a wall clock of the
// test's own: 120 clients at 12 a second put one attempt on every 10 s
// mark (from second 5), each 503 halves the rate (marks 20 s, then 40 s
// apart) and the appliance, back, is reached at the next mark.
TEST_F(ProtocolAppliance, ReconnectsOnItsScheduleWidenedAfterRefusals)
{
    auto wall = std::make_shared<std::atomic<int64_t>>(1000000);
    pinned::PinnedLogicClocks clocks;
    clocks.wall = [wall] { return wall->load(); };
    clocks.random = [] { return 5; };
    host_.clock = clocks.wall;
    pinned::installPinnedProtocolThreadMaker();
    remakeLogic(clocks);
    logic_->getActiveReconnect().Configure(120, 1, 12, 120, 15, 1);
    call({{"cmd", "set"}, {"pinned_answer", {{"action", "success"}, {"key", "K"}}}});

    struct Attempt {
        int64_t at = 0;
        bool connected = false;
    };
    // Moves the clock a second at a time through housekeeping until the
    // schedule asks for an attempt, then waits for the attempt's end.
    auto nextAttempt = [&](Attempt& out) {
        for (int i = 0; i < 300; ++i) {
            CClientConnector& schedule = logic_->getActiveReconnect();
            const int64_t due = schedule.GetReconnectTimestamp();
            const size_t before = host_.statuses.size();
            logic_->housekeeping();
            if (schedule.GetReconnectTimestamp() == due) {
                wall->fetch_add(1);
                continue;
            }
            const bool ended = runUntil([&] {
                return host_.statuses.size() >= before + 2 && host_.statuses.back() != pinned::kConnecting;
            });
            if (!ended)
                return false;
            EXPECT_EQ(host_.statuses[before], pinned::kConnecting);
            out = {wall->load(), host_.statuses.back() == pinned::kConnected};
            return true;
        }
        return false;
    };

    Attempt first;
    ASSERT_TRUE(nextAttempt(first));
    ASSERT_TRUE(first.connected);
    ASSERT_TRUE(runUntil([&] { return logic_->isConnected(); }));

    // The appliance goes away: the link drops and attempts fail.
    call({{"cmd", "restart"}, {"down_ms", 3600000}});
    ASSERT_TRUE(runUntil([&] { return host_.statuses.back() == pinned::kDisconnected; }));
    std::vector<Attempt> failed;
    size_t descriptors = 0;
    for (int i = 0; i < 8; ++i) {
        Attempt a;
        ASSERT_TRUE(nextAttempt(a)) << i;
        EXPECT_FALSE(a.connected);
        if (i == 0)
            descriptors = openDescriptors();
        failed.push_back(a);
    }
    for (size_t i = 0; i < failed.size(); ++i) {
        EXPECT_EQ((failed[i].at - 5) % 10, 0) << i;
        if (i > 0) {
            EXPECT_EQ(failed[i].at - failed[i - 1].at, 10) << i;
        }
    }
    // Nothing stays open from a failed attempt.
    EXPECT_EQ(openDescriptors(), descriptors);

    // Back, but answering 503 twice: each halves the rate.
    call({{"cmd", "http_status"}, {"path", "/ns"}, {"status", 503}, {"count", 2}});
    call({{"cmd", "restart"}, {"down_ms", 0}});
    Attempt slow1, slow2, back;
    ASSERT_TRUE(nextAttempt(slow1));
    ASSERT_TRUE(nextAttempt(slow2));
    EXPECT_FALSE(slow1.connected);
    EXPECT_FALSE(slow2.connected);
    EXPECT_EQ(slow1.at - failed.back().at, 10);
    EXPECT_EQ((slow2.at - 5) % 20, 0);
    EXPECT_LE(slow2.at - slow1.at, 20);
    // Served again: connected at the next 40 s mark, 20 or 40 s on.
    ASSERT_TRUE(nextAttempt(back));
    EXPECT_TRUE(back.connected);
    EXPECT_EQ((back.at - 5) % 40, 0);
    EXPECT_TRUE(back.at - slow2.at == 20 || back.at - slow2.at == 40) << back.at - slow2.at;
    ASSERT_TRUE(runUntil([&] { return logic_->isConnected(); }));
}

// A stop that comes after the attempt made its connection, before it is
// served, still ends the attempt: destroying the thread does not wait on a
// live connection.
TEST_F(ProtocolAppliance, DestroyedBetweenConnectAndServiceEndsTheAttempt)
{
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    PinnedClientProtocolThread::setConnectedHookForTests([&](PinnedClientProtocolThread& t) {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        while (!t.isStopping())
            cv.wait_for(lock, std::chrono::milliseconds(10));
    });
    startThread();
    thread_->requestConnect();
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return entered; }));
    }
    auto destroyed = std::async(std::launch::async, [this] { thread_.reset(); });
    // The bound only keeps a regression from hanging the run.
    const bool ended = destroyed.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready;
    if (!ended)
        child_->send("{\"cmd\":\"quit\"}\n");
    destroyed.wait();
    EXPECT_TRUE(ended);
    host_.context.processEvents(0);
    EXPECT_FALSE(sawStatus(pinned::kConnected));
}

// The test's upgrade thread: runs until released, ignores its stop.
class FakeUpgrade : public pinned::UpgradeThreadApi {
public:
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool released = false;
        bool stale = false;
        std::vector<std::string> names;
        int stops = 0;
    };
    FakeUpgrade(Shared& shared, const std::string& name) : shared_(shared)
    {
        std::lock_guard<std::mutex> lock(shared_.m);
        shared_.names.push_back(name);
    }
    ~FakeUpgrade() override { wait(-1); }
    void start(size_t) override { started_ = true; }
    bool isRunning() const override
    {
        std::lock_guard<std::mutex> lock(shared_.m);
        return started_ && !shared_.released;
    }
    bool isStale() const override
    {
        std::lock_guard<std::mutex> lock(shared_.m);
        return shared_.stale;
    }
    void stop() override
    {
        std::lock_guard<std::mutex> lock(shared_.m);
        ++shared_.stops;
    }
    bool wait(int ms) override
    {
        std::unique_lock<std::mutex> lock(shared_.m);
        if (ms < 0)
            shared_.cv.wait(lock, [&] { return shared_.released; });
        else
            shared_.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return shared_.released; });
        return shared_.released;
    }

private:
    Shared& shared_;
    bool started_ = false;
};

TEST_F(ProtocolAppliance, UpgradeRequestsStartOneThreadAndSetAsideAStaleOne)
{
    LogCapture log(LogCapture::everything());
    FakeUpgrade::Shared shared;
    pinned::installPinnedUpgradeThreadMaker(
        [&shared](PinnedClientLogic&, pinned::PinnedClientEvents&, const std::string& name) {
            return std::make_unique<FakeUpgrade>(shared, name);
        });
    auto names = [&] {
        std::lock_guard<std::mutex> lock(shared.m);
        return shared.names;
    };
    auto logged = [&](const std::string& text) {
        for (const CapturedLine& line : log.lines())
            if (line.text.find(text) != std::string::npos)
                return true;
        return false;
    };
    call({{"cmd", "set"}, {"pinned_answer", {{"action", "success"}, {"key", "K"}}}});
    startThread();
    thread_->requestConnect();
    ASSERT_TRUE(runUntil([&] { return logic_->isConnected(); }));

    call({{"cmd", "pinned_begin_upgrade"}, {"name", "chooser-1"}});
    ASSERT_TRUE(runUntil([&] { return names().size() == 1; }));
    EXPECT_EQ(names()[0], "chooser-1");

    // While it runs and is young, another request is refused.
    call({{"cmd", "pinned_begin_upgrade"}, {"name", "chooser-2"}});
    ASSERT_TRUE(runUntil([&] { return logged("Request to upgrade when client was ignored"); }));
    // Endpoint jobs are dropped from the first request on.
    call({{"cmd", "pinned_endpoint_job"}, {"job", "job-1"}});
    ASSERT_TRUE(runUntil([&] { return logged("ignoring endpoint job launch request"); }));
    EXPECT_TRUE(host_.jobsSeen().empty());

    // Stale and deaf to its stop: set aside, and a new one starts.
    {
        std::lock_guard<std::mutex> lock(shared.m);
        shared.stale = true;
    }
    call({{"cmd", "pinned_begin_upgrade"}, {"name", "chooser-3"}});
    ASSERT_TRUE(runUntil([&] { return names().size() == 2; }));
    EXPECT_EQ(names()[1], "chooser-3");
    EXPECT_TRUE(logged("Stale upgrade thread did not end within"));
    {
        std::lock_guard<std::mutex> lock(shared.m);
        EXPECT_EQ(shared.stops, 1);
    }
    // The connection is still served.
    const int hooks = host_.configHooks;
    call({{"cmd", "pinned_config"}, {"values", {{"spf", "60"}}}});
    ASSERT_TRUE(runUntil([&] { return host_.configHooks > hooks; }));

    {
        std::lock_guard<std::mutex> lock(shared.m);
        shared.released = true;
    }
    shared.cv.notify_all();
    thread_.reset();
}


// The global manual proxy of the factory's store.
void storeManualProxy(CINIFileConfigDB& db, const std::string& host, uint16_t port, const std::string& user,
                      const std::string& password)
{
    auto section = db.openSubDB("Proxy");
    ProxyConfigStore store(section.get(), 'n');
    std::vector<char> pw(password.begin(), password.end());
    pw.push_back('\0');
    store.Add(net::HostPortPair(), ProxyConfigStore::GlobalManual,
              net::ProxySpec(net::ProxySpec::kHttp, net::HostPortPair(host, port)),
              std::make_shared<UsernamePasswordCredential>(user, SecureField(pw.data(), pw.size())));
}

// A start-session payload as hex: the start information is binary text.
std::string startSessionPayload(const std::string& key, int quiet, const std::string& info)
{
    WireProtocol w;
    ThinSensitiveString::write(w, key);
    ThinQuietMode::write(w, QuietMode(quiet));
    ThinString::write(w, info);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < w.length(); ++i) {
        hex += digits[w.data()[i] >> 4];
        hex += digits[w.data()[i] & 15];
    }
    return hex;
}

class CommandsAppliance : public ProtocolAppliance {
protected:
    // The logic's own thread, connected through its housekeeping.
    void connectThroughTheLogic(pinned::PinnedLogicClocks clocks = {})
    {
        call({{"cmd", "set"}, {"pinned_answer", {{"action", "success"}, {"key", "K"}, {"token", "T"}}}});
        pinned::installPinnedProtocolThreadMaker();
        remakeLogic(std::move(clocks));
        logic_->housekeeping();
        ASSERT_TRUE(runUntil([&] { return logic_->isConnected(); }));
    }
    PinnedClientProtocolThread& thread()
    {
        return *static_cast<PinnedClientProtocolThread*>(logic_->getProtocolThread());
    }
    // A configuration has reached the logic: everything the appliance sent
    // before it has been handled.
    void configure(const json& values)
    {
        const int hooks = host_.configHooks;
        call({{"cmd", "pinned_config"}, {"values", values}});
        ASSERT_TRUE(runUntil([&] { return host_.configHooks > hooks; }));
    }
};

TEST_F(CommandsAppliance, StatisticsOfTheConfiguredKeys)
{
    LogCapture log(LogCapture::everything());
    connectThroughTheLogic();
    // Nothing configured: a request selects nothing and nothing goes up.
    int since = eventCount();
    call({{"cmd", "pinned_request_stats"}, {"wait", false}});
    configure({{"spf", "60"}});
    EXPECT_EQ(logic_->getRequestedStats().count(), 0u);

    // A manual proxy's password travels in "mpi" but reaches no log line.
    storeManualProxy(proxyDb_, "127.0.0.1", 1, "proxyuser", "PROXY-SECRET-PW");
    configure({{"sattr", "cn;mpi;"}});
    call({{"cmd", "pinned_request_stats"}, {"wait", false}});
    const json upload = waitEvent("pinned_in", {{"name", "thinPinnedStatsUpdate"}}, since);
    ASSERT_FALSE(upload.is_null());
    const json& stats = upload.at("stats_map");
    EXPECT_EQ(stats.value("cn", ""), CEnvironment::GetLocalHostName("")) << stats.dump();
    EXPECT_NE(stats.value("mpi", "").find("PROXY-SECRET-PW"), std::string::npos) << stats.dump();
    EXPECT_EQ(loginsSince(since).size(), 0u);

    // An upload of nothing is logged and skipped.
    thread().sendStats(wire::PinnedClient(), wire::PinnedClientMask());
    ASSERT_TRUE(runUntil([&] {
        for (const CapturedLine& line : log.lines())
            if (line.text == "not sending empty stats\n")
                return true;
        return false;
    }));
    for (const CapturedLine& line : log.lines())
        EXPECT_EQ(line.text.find("PROXY-SECRET-PW"), std::string::npos) << line.text;

    // A passive connection ends after each upload.
    configure({{"ct", "2"}});
    since = eventCount();
    call({{"cmd", "pinned_request_stats"}, {"wait", false}});
    ASSERT_FALSE(waitEvent("pinned_in", {{"name", "thinPinnedStatsUpdate"}}, since).is_null());
    ASSERT_TRUE(runUntil([&] { return !logic_->isConnected(); }));
    EXPECT_EQ(host_.statuses.back(), pinned::kDisconnected);
}

TEST_F(CommandsAppliance, StartSessionGetsTheManualProxyWhereTheStartInformationHasNone)
{
    connectThroughTheLogic();
    storeManualProxy(proxyDb_, "proxy.test", 8888, "pu", "ppw");
    SupportSessionStartInfo bare;
    bare.sessionKey = "SK";
    SupportSessionStartInfo named = bare;
    named.proxy.kind = ManualProxyInfo::kHttp;
    named.proxy.host = "other.test";
    named.proxy.port = 3128;
    struct Case {
        const char* what;
        std::string key;
        int quiet;
        std::string info;
        std::string proxyHost; // empty: the information is passed on as sent
    };
    const Case cases[] = {
        {"no information", "KEY-1", 1, "", ""},
        {"blanks only", "KEY-2", 0, "  \t ", ""},
        {"without a proxy", "KEY-3", 2, bare.serialize(), "proxy.test"},
        {"naming a proxy", "KEY-4", 0, named.serialize(), "other.test"},
        {"unreadable", "KEY-5", 0, "not start information", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = host_.spawns.size();
        call({{"cmd", "thin_send"}, {"type", "thinPinnedStartSession"},
              {"payload", startSessionPayload(c.key, c.quiet, c.info)}});
        ASSERT_TRUE(runUntil([&] { return host_.spawns.size() > before; }));
        const wire::SpawnPinnedClientSupportSessionDetails& d = host_.spawns.back();
        EXPECT_EQ(d.supportSessionKey.get(), c.key);
        EXPECT_EQ(d.quietUi.get().value(), c.quiet);
        EXPECT_FALSE(d.pinnedAdHoc.isSet());
        ASSERT_EQ(d.supportSessionStartInfo.isSet(), !c.info.empty());
        const std::string info = d.supportSessionStartInfo.get();
        if (c.proxyHost.empty()) {
            EXPECT_EQ(info, c.info);
        } else {
            SupportSessionStartInfo read;
            ASSERT_TRUE(read.deserialize(info));
            EXPECT_EQ(read.sessionKey, "SK");
            EXPECT_EQ(read.proxy.host, c.proxyHost);
            if (c.proxyHost == "proxy.test") {
                EXPECT_EQ(read.proxy.port, 8888);
                EXPECT_EQ(read.proxy.user, "pu");
                EXPECT_EQ(read.proxy.password, "ppw");
            }
        }
    }
}

TEST_F(CommandsAppliance, RefusalsEndpointJobsAndUpgradeStatus)
{
    // The wall clock follows the real one until the test holds it: a delay
    // a second ahead of a clock that moves on its own can pass before the
    // status is looked at, on a busy machine.
    struct HeldWall {
        std::atomic<bool> held{false};
        std::atomic<int64_t> at{0};
    };
    auto wall = std::make_shared<HeldWall>();
    pinned::PinnedLogicClocks logicClocks;
    logicClocks.wall = [wall] {
        return wall->held ? wall->at.load() : static_cast<int64_t>(clocks::realtimeSec().value());
    };
    connectThroughTheLogic(logicClocks);
    // The report at the start: no upgrade, no delay.
    ASSERT_FALSE(waitEvent("thin_environment", {{"values", {{"306", "2"}}}}).is_null());

    call({{"cmd", "thin_translations"},
          {"map",
           {{"Platform does not support account discovery.", "D-refused"},
            {"Platform does not support account rotation.", "R-refused"},
            {"Platform does not support ephemeral certificate creation.", "C-refused"}}}});
    json answer = call({{"cmd", "pinned_account_discovery"}, {"reference", "ref-1"}});
    EXPECT_EQ(answer.at("fields"), json({{"reference", "ref-1"}, {"number", 0}, {"message", "D-refused"}}));
    answer = call({{"cmd", "pinned_account_rotate"}, {"reference", "ref-2"}, {"second", "ignored"}});
    EXPECT_EQ(answer.at("fields"), json({{"reference", "ref-2"}, {"message", "R-refused"}, {"third", ""}}));
    answer = call({{"cmd", "pinned_certificate_get"}, {"reference", "ref-3"}});
    EXPECT_EQ(answer.at("fields"), json({{"reference", "ref-3"}, {"certificate", ""}, {"message", "C-refused"}}));

    call({{"cmd", "pinned_endpoint_job"}, {"text", "JOB-TEXT-1"}});
    ASSERT_TRUE(runUntil([&] { return !host_.jobsSeen().empty(); }));
    EXPECT_EQ(host_.jobsSeen(), std::vector<std::string>{"JOB-TEXT-1"});

    // A running upgrade reports 1; its end with the updater's delay ahead
    // reports 0, and 2 once the delay has passed.
    int since = eventCount();
    thread().events().upgradeStatusChanged(pinned::kUpgradeRunning, "");
    ASSERT_FALSE(waitEvent("thin_environment", {{"values", {{"306", "1"}}}}, since).is_null());
    wall->at = static_cast<int64_t>(clocks::realtimeSec().value());
    wall->held = true;
    pinnedStore_.writeValue("autoupdate_delay_timestamp", std::to_string(wall->at.load() + 1));
    since = eventCount();
    thread().events().upgradeStatusChanged(pinned::kUpgradeFailed, "failed to connect to appliance");
    ASSERT_FALSE(waitEvent("thin_environment", {{"values", {{"306", "0"}}}}, since).is_null());
    // The delay's alarm looks again; by then the delay is behind.
    wall->at += 2;
    ASSERT_FALSE(waitEvent("thin_environment", {{"values", {{"306", "2"}}}}, since).is_null());
}


// A port nobody listens on just now.
uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The passive listener against the appliance, which connects to it as the
// TLS server with the certificate it pushed (or another one); the logic and
// its host on the test's main loop.
class PassiveAppliance : public CommandsAppliance {
protected:
    void SetUp() override
    {
        CommandsAppliance::SetUp();
        port_ = freePort();
        pinnedStore_.writeValue("listening_port", std::to_string(port_));
    }
    void TearDown() override
    {
        listener_.reset();
        CommandsAppliance::TearDown();
    }
    // Connected once, the certificate pushed and stored, then the listener.
    void prepare(bool pushCertificate = true)
    {
        connectThroughTheLogic();
        json values = {{"spf", "60"}};
        const int hooks = host_.configHooks;
        call({{"cmd", "pinned_config"}, {"values", values}, {"push_certificate", pushCertificate}});
        ASSERT_TRUE(runUntil([&] { return host_.configHooks > hooks; }));
        startListener();
    }
    void startListener()
    {
        listener_ = std::make_unique<pinned::PassiveListenThread>(*logic_);
        listener_->setAcceptWait(200);
        listener_->setPauseAfterSpawnSeconds(0);
        listener_->start(4u * 1024u * 1024u);
        ASSERT_TRUE(runUntil([&] { return listener_->isListening(); }));
    }
    // One exchange; the main loop runs meanwhile (the listener's calls go there).
    json passive(json request)
    {
        request["cmd"] = "passive_connect";
        request["port"] = port_;
        if (!request.contains("certificate"))
            request["certificate"] = "own";
        auto answer = callAsync(request);
        const bool done = runUntil([&] {
            return answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        });
        EXPECT_TRUE(done);
        json result = answer.get();
        EXPECT_EQ(result.value("ok", false), true) << result.dump();
        return result;
    }
    // A control command on a thread of its own, so that the caller can run the main loop.
    std::future<json> callAsync(const json& request) const
    {
        return std::async(std::launch::async, [request, path = control_path_] {
            Control c;
            if (!c.open(path))
                return json{{"ok", false}, {"error", "no control socket"}};
            return c.call(request, 60000);
        });
    }
    std::string archiveOf(const std::string& key)
    {
        wire::SpawnPinnedClientSupportSessionDetails d;
        d.supportSessionKey.set(key);
        return wire::recordArchive(d);
    }

    uint16_t port_ = 0;
    std::unique_ptr<pinned::PassiveListenThread> listener_;
};

TEST_F(PassiveAppliance, RequestTable)
{
    prepare();
    const std::string archive = archiveOf("PASSIVE-KEY");
    struct Case {
        const char* what;
        json request;
        bool spawnAnswer;
        bool alreadySpawned;
        json reply; // null: no reply
        int spawns; // spawn calls it makes
    };
    const std::vector<Case> cases = {
        {"archive", {{"action", "SpawnSession"}, {"details", archive}}, true, false, {{"success", "1"}}, 1},
        {"6 and Base64", {{"action", "SpawnSession"}, {"details", dato::ar::toStoredBase64(archive)}}, true, false,
         {{"success", "1"}}, 1},
        {"Base64 of a wrong length", {{"action", "SpawnSession"}, {"details", "6abcde"}}, true, false, nullptr, 0},
        {"no details", {{"action", "SpawnSession"}}, true, false, nullptr, 0},
        {"already spawned", {{"action", "SpawnSession"}, {"details", archive}}, true, true,
         {{"success", "0"}, {"failureReason", EX_TR("A session is already spawned.")}}, 0},
        {"failed spawn", {{"action", "SpawnSession"}, {"details", archive}}, false, false,
         {{"success", "0"}, {"failureReason", "Failed to spawn session."}}, 1},
        {"no action", json::object(), true, false, {{"success", "0"}, {"failureReason", "unhandled action -- "}}, 0},
        {"another action", {{"action", "Dance"}}, true, false,
         {{"success", "0"}, {"failureReason", "unhandled action -- Dance"}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host_.spawnAnswer = c.spawnAnswer;
        host_.spawnedSession = c.alreadySpawned;
        const size_t spawns = host_.spawns.size();
        const json result = passive(c.request);
        ASSERT_EQ(result.value("handshake", ""), "ok") << result.dump();
        EXPECT_EQ(result.at("received"), json::array({"pinned:1"}));
        const json& info = result.at("info");
        EXPECT_EQ(info.value("authKey", ""), "K");
        EXPECT_EQ(info.value("disabled", ""), "0");
        EXPECT_EQ(info.value("platform", ""), "linux64-x86-headless");
        if (c.reply.is_null()) {
            EXPECT_FALSE(result.contains("reply")) << result.dump();
        } else {
            EXPECT_EQ(result.value("reply", json()), c.reply) << result.dump();
        }
        EXPECT_EQ(host_.spawns.size(), spawns + static_cast<size_t>(c.spawns));
        if (c.spawns > 0) {
            EXPECT_EQ(host_.spawns.back().supportSessionKey.get(), "PASSIVE-KEY");
        }
    }
    // The listener goes on after every case.
    EXPECT_TRUE(listener_->isRunning());
}

// A main thread too busy to take a session start in time: the appliance
// hears no success, and the start is cancelled rather than run late.
TEST_F(PassiveAppliance, AStartTheMainThreadDidNotTakeInTimeNeverRuns)
{
    LogCapture log(LogCapture::everything());
    prepare();
    listener_->setMainThreadLimitMs(200);
    const size_t spawns = host_.spawns.size();
    json request = {{"cmd", "passive_connect"}, {"port", port_}, {"certificate", "own"},
                    {"action", "SpawnSession"}, {"details", archiveOf("LATE-KEY")}};
    auto answer = callAsync(request);
    // The main loop does not run until the listener has given up and the
    // exchange is over.
    ASSERT_EQ(answer.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
    const json result = answer.get();
    EXPECT_TRUE(log.contains("the main thread did not take the passive request within 200 ms")) << log.text();
    EXPECT_FALSE(result.contains("reply")) << result.dump();
    EXPECT_TRUE(runUntil([&] { return log.contains("passive request given up earlier, not run"); })) << log.text();
    EXPECT_EQ(host_.spawns.size(), spawns);
    EXPECT_TRUE(listener_->isRunning());
}

TEST_F(PassiveAppliance, ConnectNowStartsALogin)
{
    prepare();
    thread().disconnect();
    ASSERT_TRUE(runUntil([&] { return !logic_->isConnected() && host_.statuses.back() == pinned::kDisconnected; }));
    const int since = eventCount();
    const json result = passive({{"action", "ConnectNow"}});
    EXPECT_EQ(result.value("reply", json()), json({{"success", "1"}})) << result.dump();
    ASSERT_FALSE(waitEvent("pinned_in", {{"name", "thinPinnedAuthenticate"}}, since).is_null());
    ASSERT_TRUE(runUntil([&] { return logic_->isConnected(); }));
}

TEST_F(PassiveAppliance, OnlyThePushedCertificateIsTrusted)
{
    LogCapture log(LogCapture::everything());
    prepare();
    // Another CA's certificate for the same names: nothing is sent.
    json result = passive({{"action", "ConnectNow"}, {"certificate", "other"}});
    EXPECT_TRUE(result.at("received").empty()) << result.dump();
    EXPECT_FALSE(result.contains("reply"));
    // None stored: nothing verifies.
    pinnedStore_.writeValue("passive_certificate", "");
    result = passive({{"action", "ConnectNow"}});
    EXPECT_TRUE(result.at("received").empty()) << result.dump();
    EXPECT_FALSE(result.contains("info"));
    // The listener logs a refusal on its own thread, possibly after the peer
    // has seen its connection end.
    auto refusals = [&] {
        size_t refused = 0;
        for (const CapturedLine& line : log.lines())
            if (line.text.find("Failed to perform SSL handshake with incoming socket [") == 0)
                ++refused;
        return refused;
    };
    const int64_t until = clocks::monotonicMs() + 20000;
    while (refusals() < 2 && clocks::monotonicMs() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(refusals(), 2u);
    // The clear key never reached a log line.
    for (const CapturedLine& line : log.lines())
        EXPECT_EQ(line.text.find("authKey=K"), std::string::npos) << line.text;
}

TEST_F(PassiveAppliance, RequestSizeLimitAndAStallingPeer)
{
    prepare();
    // The map "action=Dance;x=...", padded to the size wanted.
    auto padded = [](size_t total) {
        const std::string head = "action=Dance;x=";
        return head + std::string(total - head.size(), 'p');
    };
    json result = passive({{"payload", padded(8191)}});
    EXPECT_EQ(result.value("reply", json()).value("failureReason", ""), "unhandled action -- Dance") << result.dump();
    result = passive({{"payload", padded(8192)}});
    EXPECT_FALSE(result.contains("reply")) << result.dump();

    // A peer that says nothing is cut by the alarm.
    listener_->setAlarmSeconds(1);
    result = passive({{"action", "ConnectNow"}, {"stall_ms", 30000}});
    EXPECT_EQ(result.value("closed_while_stalled", false), true) << result.dump();
}

// The test's listener whose connection handling throws.
class ThrowingListener : public pinned::PassiveListenThread {
public:
    using pinned::PassiveListenThread::PassiveListenThread;
    ~ThrowingListener() override
    {
        stop();
        wait(-1);
    }
    void onConnectionReceived(std::unique_ptr<CTCPSocket>&) override { throw std::runtime_error("handler broke"); }
};

TEST_F(PassiveAppliance, PortTakenThenFreedAndAHandlerException)
{
    connectThroughTheLogic();
    // Taken: the thread ends with the failed flag set.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port_);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    listener_ = std::make_unique<pinned::PassiveListenThread>(*logic_);
    listener_->setAcceptWait(200);
    listener_->start(4u * 1024u * 1024u);
    ASSERT_TRUE(runUntil([&] { return !listener_->isRunning(); }));
    EXPECT_TRUE(listener_->hasFailed());
    // Freed: it listens again, and the first quiet accept clears the flag.
    ::close(taken);
    listener_->start(4u * 1024u * 1024u);
    ASSERT_TRUE(runUntil([&] { return listener_->isListening() && !listener_->hasFailed(); }));
    listener_.reset();

    // A handler's exception ends the thread; a restart listens on the same port.
    ThrowingListener throwing(*logic_);
    throwing.setAcceptWait(200);
    throwing.start(4u * 1024u * 1024u);
    ASSERT_TRUE(runUntil([&] { return throwing.isListening(); }));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    ASSERT_TRUE(runUntil([&] { return !throwing.isRunning(); }));
    ::close(fd);
    EXPECT_TRUE(throwing.hasFailed());
    throwing.start(4u * 1024u * 1024u);
    ASSERT_TRUE(runUntil([&] { return throwing.isListening() && !throwing.hasFailed(); }));
}

} // namespace
