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
#include "objectmodel/Archive.h"
#include "security/SecureBuffer.h"
#include "security/SecureValueCodec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
    bool hasSpawnedSession() override { return false; }
    bool spawnSession(const wire::SpawnPinnedClientSupportSessionDetails&) override { return false; }
    void launchEndpointJob(const std::string&) override {}
    void respawn() override {}
    void unpin(const std::string& reason) override { unpins.push_back(reason); }
    void onCheckInFinished(int) override {}
    void signalDroneManager() override {}
    void prepareForAutoUpdate(const OmniraVersion&) override {}
    void terminateProcess() override {}
    void onConnectionStatusChanged(int status) override { statuses.push_back(status); }
    void onConfigChangedHook() override { ++configHooks; }

    COmniraConnectionFactory& factory;
    ev::RunnableContext context;
    std::vector<std::string> unpins;
    std::vector<int> statuses;
    int configHooks = 0;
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
        ASSERT_TRUE(control_.open(info.at("control").get<std::string>()));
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

} // namespace
