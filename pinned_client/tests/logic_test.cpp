// The pinned client logic in process: an injected clock, fake protocol
// thread and passive listener, a fake host, settings in a temporary tree.
// Connection policy, passive housekeeping, the uninstall handshake (also
// between two processes), cluster node addresses and configuration changes.
#include "pinned_client/PinnedClientLogic.h"

#include "config/CINIFileConfigDB.h"
#include "config/SecureValueCodec.h"
#include "connection/COmniraConnectionFactory.h"
#include "logging/blog.h"
#include "misc/Socket/src/InterfaceEnum.h"
#include "misc/Socket/src/NetworkInterface.h"
#include "misc/Socket/src/Socket.h"
#include "misc/Socket/src/tests/netns_util.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"
#include "misc/util/md5.h"
#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "objectmodel/Archive.h"
#include "pinned_client/PinnedClientProcessInterface.h"
#include "pinned_client/PinnedClusterNodes.h"
#include "security/SecureBuffer.h"
#include "security/SecureValueCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using pinned::PinnedClientLogic;

struct Counters {
    int made = 0;
    int connects = 0;
    int disconnects = 0;
    int unpinToServer = 0;
    int stats = 0;
    bool running = true;
    std::string current;
    int listenersMade = 0;
    int listenerStarts = 0;
    bool listenerRunning = false;
    bool listenFailed = false;
};

class FakeProtocol : public pinned::ProtocolThreadApi {
public:
    explicit FakeProtocol(Counters& c) : c_(c) { ++c_.made; }
    bool isRunning() const override { return c_.running; }
    void requestConnect() override { ++c_.connects; }
    void disconnect() override { ++c_.disconnects; }
    void requestUnpinToServer() override { ++c_.unpinToServer; }
    void sendStats(const wire::PinnedClient&, const wire::PinnedClientMask&) override { ++c_.stats; }
    std::string copyTextLocked() override { return c_.current; }

private:
    Counters& c_;
};

class FakeListener : public pinned::PassiveListenerApi {
public:
    explicit FakeListener(Counters& c) : c_(c) { ++c_.listenersMade; }
    void setAcceptWait(int ms) override { EXPECT_EQ(ms, 1000); }
    void start(size_t stack) override
    {
        EXPECT_EQ(stack, 4194304u);
        ++c_.listenerStarts;
    }
    bool isRunning() const override { return c_.listenerRunning; }
    bool listenFailed() const override { return c_.listenFailed; }

private:
    Counters& c_;
};

class FakeHost : public pinned::PinnedClientProcessInterface {
public:
    explicit FakeHost(COmniraConnectionFactory& f) : factory(f) {}
    bool isPinnedClient() override { return true; }
    bool isDroneManager() override { return droneManager; }
    bool isDrone() override { return false; }
    COmniraConnectionFactory& getConnectionFactory() override { return factory; }
    ev::Context& getEventContext() override { return context; }
    bool hasSpawnedSession() override { return false; }
    bool spawnSession(const wire::SpawnPinnedClientSupportSessionDetails&) override { return ++spawns > 0; }
    void launchEndpointJob(const std::string&) override {}
    void respawn() override { ++respawns; }
    void unpin(const std::string& reason) override { unpins.push_back(reason); }
    void onCheckInFinished(int) override {}
    void signalDroneManager() override {}
    void prepareForAutoUpdate(const OmniraVersion&) override {}
    void terminateProcess() override {}
    void onConnectionStatusChanged(int status) override { statuses.push_back(status); }
    void onConfigChangedHook() override { ++configHooks; }

    COmniraConnectionFactory& factory;
    ev::RunnableContext context;
    bool droneManager = false;
    int spawns = 0;
    int respawns = 0;
    int configHooks = 0;
    std::vector<std::string> unpins;
    std::vector<int> statuses;
};

constexpr int64_t kStart = 1800000000;

class LogicTest : public ::testing::Test {
protected:
    LogicTest()
    {
        CEnvironment::setArgs(std::vector<std::string>{dir.file("zvclient")});
        CEnvironment::setDataDir(dir.path() + "/");
        pinned::installPinnedThreadMakers(
            {[this](PinnedClientLogic&) { return std::make_unique<FakeProtocol>(counters); },
             [this](PinnedClientLogic&) { return std::make_unique<FakeListener>(counters); }});
    }
    ~LogicTest() override
    {
        logic.reset();
        pinned::installPinnedThreadMakers({});
    }

    PinnedClientLogic& make()
    {
        logic.reset();
        pinned::PinnedLogicClocks clocks;
        clocks.wall = [this] { return wall; };
        clocks.monotonic = [this] { return mono; };
        clocks.sleepMs = [this](int ms) {
            slept += ms;
            if (onSleep)
                onSleep();
        };
        clocks.random = [this] { return random; };
        clocks.timezoneOffset = [] { return 3600; };
        logic = std::make_unique<PinnedClientLogic>(&host, &settings, &pinnedStore, clocks);
        return *logic;
    }
    void wipe() { pinned::PinnedClientSettings(&settings, &pinnedStore).resetPinnedSettings(); }
    // One cycle a second on both clocks.
    void tick(int seconds = 1)
    {
        wall += seconds;
        mono += seconds;
    }
    // The fake protocol thread answers a connect request with an attempt
    // that fails.
    void failPendingAttempt(int& seen)
    {
        if (counters.connects == seen)
            return;
        seen = counters.connects;
        logic->onConnectionStatusChanged(pinned::kConnecting);
        logic->onConnectionStatusChanged(pinned::kDisconnected);
    }

    zvtest::TempDir dir{"pinned-logic"};
    CINIFileConfigDB settings{dir.file("settings.ini")};
    CINIFileConfigDB pinnedStore{dir.file("settings.ini"), "Pinned"};
    CINIFileConfigDB proxyDb{dir.file("proxy.ini")};
    COmniraConnectionFactory factory{&proxyDb, nullptr, 'n'};
    FakeHost host{factory};
    Counters counters;
    int64_t wall = kStart;
    int64_t mono = 1000;
    int random = 5;
    int slept = 0;
    std::function<void()> onSleep;
    std::unique_ptr<PinnedClientLogic> logic;
    LogCapture log{LogCapture::allLevels(BC_PINNED_CLIENT)};
};

// ---- connection policy ------------------------------------------------------

TEST_F(LogicTest, PolicyRows)
{
    struct Row {
        const char* name;
        std::vector<std::pair<const char*, std::string>> keys;
        int type;
        bool connects;
        bool unpins;
    };
    const std::string edge = std::to_string(kStart - 180 * 86400);
    const std::string pastEdge = std::to_string(kStart - 180 * 86400 - 1);
    const std::vector<Row> rows = {
        {"no connection_type", {}, 1, true, false},
        {"connection_type 7", {{"connection_type", "7"}}, 1, true, false},
        {"connection_type text", {{"connection_type", "passive"}}, 1, true, false},
        {"never connected never expires", {{"online_heartbeat", ""}, {"max_offline_days", "1"}}, 1, true, false},
        {"exactly at the offline edge", {{"online_heartbeat", edge}}, 1, true, false},
        {"past the offline edge", {{"online_heartbeat", pastEdge}}, 1, false, true},
        {"max_offline_days 0 is 180", {{"online_heartbeat", pastEdge}, {"max_offline_days", "0"}}, 1, false, true},
        {"max_offline_days text is 180", {{"online_heartbeat", edge}, {"max_offline_days", "x"}}, 1, true, false},
        {"max_offline_days 181", {{"online_heartbeat", pastEdge}, {"max_offline_days", "181"}}, 1, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        wipe();
        for (const auto& [k, v] : row.keys)
            pinnedStore.writeValue(k, v);
        counters = Counters();
        host.unpins.clear();
        make();
        EXPECT_EQ(logic->getConnectionType(), row.type);
        logic->housekeeping();
        EXPECT_EQ(counters.made, 1);
        EXPECT_EQ(counters.listenersMade, 0);
        EXPECT_EQ(counters.connects, row.connects ? 1 : 0);
        EXPECT_EQ(host.unpins, row.unpins ? std::vector<std::string>{""} : std::vector<std::string>{});
    }
}

TEST_F(LogicTest, ListeningPortRows)
{
    struct Row {
        const char* force;
        const char* port;
        int expected;
        bool warns;
    };
    const Row rows[] = {{"70000", nullptr, 5832, false}, {nullptr, "0", 5832, true}, {"0", "6000", 6000, false},
                        {"6001", "6000", 6001, false},  {nullptr, "65536", 5832, true}, {"-1", "x", 5832, true},
                        {nullptr, nullptr, 5832, false}};
    make();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.force ? row.force : "-") + "/" + (row.port ? row.port : "-"));
        wipe();
        if (row.force)
            pinnedStore.writeValue("force_listening_port", row.force);
        if (row.port)
            pinnedStore.writeValue("listening_port", row.port);
        const size_t before = log.count(BC_PINNED_CLIENT, BL_WARNING, "listening port is defaulting to 5832");
        EXPECT_EQ(logic->getPassiveListeningPort(), row.expected);
        EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_WARNING, "listening port is defaulting to 5832") - before,
                  row.warns ? 1u : 0u);
    }
}

TEST_F(LogicTest, ReconnectNowWaitsForTheSessionToEndAndSkipsTheOfflineLimit)
{
    make();
    logic->housekeeping();
    ASSERT_EQ(counters.connects, 1);
    logic->onConnectionStatusChanged(pinned::kConnecting);
    logic->onConnectionStatusChanged(pinned::kConnected);
    // Another process asks, through the shared store.
    CINIFileConfigDB other{dir.file("settings.ini"), "Pinned"};
    PinnedClientLogic::externalRequestConnect(other);
    tick();
    logic->housekeeping();
    EXPECT_EQ(counters.connects, 1);
    EXPECT_EQ(pinnedStore.readValue("reconnect_now"), "1");

    pinnedStore.writeValue("online_heartbeat", std::to_string(kStart - 400 * 86400));
    logic->onConnectionStatusChanged(pinned::kDisconnected);
    tick();
    logic->housekeeping();
    EXPECT_EQ(counters.connects, 2);
    EXPECT_EQ(pinnedStore.readValue("reconnect_now", "absent"), "");
    EXPECT_TRUE(host.unpins.empty());
}

TEST_F(LogicTest, ConnectedReportStoresTheHeartbeatAndClearsOnlyASetUnpinMarker)
{
    for (const auto& [marker, after] : std::vector<std::pair<std::string, std::string>>{{"0", "0"}, {"2", ""}, {"1", ""}}) {
        SCOPED_TRACE(marker);
        pinnedStore.writeValue("setup:unpin_on_auth_failure", marker);
        pinnedStore.writeValue("passive_update_interval", "3600");
        make();
        logic->onConnectionStatusChanged(pinned::kConnecting);
        EXPECT_FALSE(logic->lastAttemptConnected());
        logic->onConnectionStatusChanged(pinned::kConnected);
        EXPECT_TRUE(logic->lastAttemptConnected());
        EXPECT_EQ(pinnedStore.readValue("setup:unpin_on_auth_failure"), after);
        EXPECT_EQ(pinnedStore.readValue("online_heartbeat"), std::to_string(wall));
        EXPECT_EQ(logic->getNextPassiveCheckIn(), wall + 3600);
    }
    EXPECT_EQ(host.statuses.back(), 3);
    logic->onConnectionStatusChanged(static_cast<pinned::PinnedClientConnectionStatus>(9));
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_DBG1, "Pinned client connection status -- unknown (9)"), 1u);
}

TEST_F(LogicTest, FailingAttemptsAreSpacedAndSlowedNeverATightLoop)
{
    make();
    int seen = 0;
    for (int i = 0; i < 300; ++i) {
        logic->housekeeping();
        failPendingAttempt(seen);
        tick();
    }
    // One at once, then one per window of 10000 clients / 200 per second.
    EXPECT_GE(counters.connects, 6);
    EXPECT_LE(counters.connects, 7);
    const int normal = counters.connects;
    factory.slowReconnect = true;
    for (int i = 0; i < 300; ++i) {
        logic->housekeeping();
        failPendingAttempt(seen);
        tick();
    }
    EXPECT_LT(counters.connects - normal, normal - 1);
    EXPECT_GE(counters.connects - normal, 1);
    EXPECT_NE(pinnedStore.readValue("slow_reconnect_factor", "", "ActiveReconnect"), "");
}

// The loss of an active link and the attempt after it are logged at
// NOTICE, the level the service runs at; a passive client's link ends by
// design and later attempts are as quiet as before.
TEST_F(LogicTest, ALostActiveLinkAndTheNextAttemptAreNotices)
{
    const std::string lost = "the connection to the appliance was lost";
    const std::string again = "connecting to the appliance again after the lost connection";
    for (const char* type : {"1", "2"}) {
        SCOPED_TRACE(type);
        pinnedStore.writeValue("connection_type", type);
        make();
        const size_t lostBefore = log.count(BC_PINNED_CLIENT, BL_NOTICE, lost);
        const size_t againBefore = log.count(BC_PINNED_CLIENT, BL_NOTICE, again);
        logic->onConnectionStatusChanged(pinned::kConnecting);
        logic->onConnectionStatusChanged(pinned::kConnected);
        logic->onConnectionStatusChanged(pinned::kDisconnected);
        const size_t losses = std::string(type) == "1" ? 1 : 0;
        EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_NOTICE, lost), lostBefore + losses);
        // A failed attempt is no lost link, and only the first attempt after
        // the loss is a notice.
        int seen = counters.connects;
        for (int i = 0; i < 300; ++i) {
            logic->housekeeping();
            failPendingAttempt(seen);
            tick();
        }
        EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_NOTICE, lost), lostBefore + losses);
        EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_NOTICE, again), againBefore + losses);
    }
}

TEST_F(LogicTest, StatsAreSentOnlyWhileConnected)
{
    make();
    logic->housekeeping();
    wire::PinnedClientMask mask;
    logic->onConnectionStatusChanged(pinned::kConnecting);
    logic->onRequestStats(mask);
    EXPECT_EQ(counters.stats, 0);
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_WARNING, "Not sending stats since we are not connected."), 1u);
    logic->onConnectionStatusChanged(pinned::kConnected);
    logic->onRequestStats(mask);
    EXPECT_EQ(counters.stats, 1);
}

TEST_F(LogicTest, DroneManagerOnlyStoresTheIdentity)
{
    host.droneManager = true;
    make();
    logic->housekeeping();
    logic->housekeeping();
    EXPECT_EQ(counters.made, 0);
    EXPECT_EQ(counters.connects, 0);
}

TEST_F(LogicTest, AnEndedProtocolThreadIsReplaced)
{
    make();
    logic->housekeeping();
    counters.running = false;
    logic->housekeeping();
    EXPECT_EQ(counters.made, 2);
}

TEST_F(LogicTest, WithoutMakersNothingIsMadeAndThatIsLoggedOnce)
{
    pinned::installPinnedThreadMakers({});
    pinnedStore.writeValue("connection_type", "2");
    make();
    for (int i = 0; i < 40; ++i) {
        logic->housekeeping();
        tick();
    }
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_WARNING, "No protocol thread in this program"), 1u);
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_WARNING, "No passive listener in this program"), 1u);
}

// ---- passive mode -----------------------------------------------------------

TEST_F(LogicTest, PassiveClientChecksInOnceTenToThirtySecondsAfterStart)
{
    pinnedStore.writeValue("connection_type", "2");
    pinnedStore.writeValue("online_heartbeat", std::to_string(kStart - 10));
    random = 26; // 26 % 21 + 10 = 15 s
    make();
    EXPECT_EQ(logic->getNextNicCheck(), mono + 15);
    for (int i = 0; i <= 15; ++i) {
        logic->housekeeping();
        tick();
    }
    EXPECT_EQ(counters.connects, 0);
    EXPECT_EQ(counters.listenersMade, 1);
    EXPECT_EQ(counters.listenerStarts, 16);
    logic->housekeeping();
    EXPECT_EQ(counters.connects, 1);
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_NOTICE, "hail-marying a single connect"), 1u);
    // The check-in succeeds: the next one is due a day later.
    logic->onConnectionStatusChanged(pinned::kConnecting);
    logic->onConnectionStatusChanged(pinned::kConnected);
    logic->onConnectionStatusChanged(pinned::kDisconnected);
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_NOTICE, "Network interfaces have changed"), 0u);
    EXPECT_EQ(pinnedStore.readValue("network_fingerprint"), logic->computeNetworkFingerprint());

    // The next check, 300 s on, finds nothing new; the passive scheduler
    // waits for the interval after the last connection.
    counters.listenerRunning = true;
    for (int i = 0; i < 400; ++i) {
        tick();
        logic->housekeeping();
    }
    EXPECT_EQ(counters.connects, 1);
    EXPECT_GE(log.count(BC_PINNED_CLIENT, BL_DBG2, "NICs are unchanged."), 1u);

    // A changed fingerprint checks in at the next check.
    pinnedStore.writeValue("network_fingerprint", "0123");
    int seen = counters.connects;
    for (int i = 0; i < 301; ++i) {
        tick();
        logic->housekeeping();
        if (counters.connects != seen) {
            seen = counters.connects;
            logic->onConnectionStatusChanged(pinned::kConnecting);
            logic->onConnectionStatusChanged(pinned::kConnected);
            logic->onConnectionStatusChanged(pinned::kDisconnected);
        }
    }
    EXPECT_EQ(counters.connects, 2);
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_NOTICE, "Network interfaces have changed"), 1u);

    // Switching to active ends the listener.
    pinnedStore.writeValue("connection_type", "1");
    logic->housekeeping();
    EXPECT_EQ(logic->getPassiveListener(), nullptr);
}

TEST_F(LogicTest, PassiveSchedulerWaitsForTheCheckInTime)
{
    pinnedStore.writeValue("connection_type", "2");
    pinnedStore.writeValue("passive_update_interval", "3600");
    pinnedStore.writeValue("online_heartbeat", std::to_string(kStart - 60));
    make();
    EXPECT_EQ(logic->getNextPassiveCheckIn(), kStart - 60 + 3600);
    counters.listenerRunning = true;
    // The first NIC check's hail-mary, which checks in at T.
    while (counters.connects == 0) {
        logic->housekeeping();
        tick();
    }
    logic->onConnectionStatusChanged(pinned::kConnecting);
    logic->onConnectionStatusChanged(pinned::kConnected);
    logic->onConnectionStatusChanged(pinned::kDisconnected);
    const int64_t checkIn = logic->getNextPassiveCheckIn();
    ASSERT_EQ(checkIn, wall + 3600);
    while (wall <= checkIn) {
        logic->housekeeping();
        tick();
    }
    EXPECT_EQ(counters.connects, 1);
    // A request from another process is not held back by the check-in time.
    logic->externalRequestConnect();
    for (int i = 0; i < 2; ++i) {
        logic->housekeeping();
        tick();
    }
    EXPECT_EQ(counters.connects, 3);
}

TEST_F(LogicTest, AFailedListenerRestartsOnlyOnSecondsDivisibleByTwenty)
{
    pinnedStore.writeValue("connection_type", "2");
    make();
    logic->housekeeping();
    counters.listenFailed = true;
    const int startsBefore = counters.listenerStarts;
    std::vector<int64_t> startedAt;
    for (int i = 0; i < 60; ++i) {
        tick();
        const int before = counters.listenerStarts;
        logic->housekeeping();
        if (counters.listenerStarts != before)
            startedAt.push_back(wall);
    }
    EXPECT_EQ(counters.listenerStarts - startsBefore, 3);
    for (int64_t t : startedAt)
        EXPECT_EQ(t % 20, 0);
}

TEST(NetworkFingerprint, SortedIndependentOfOrderSkippingInterfacesWithoutAnAddress)
{
    LogCapture log{LogCapture::allLevels(BC_PINNED_CLIENT)};
    auto nic = [](const char* name, std::vector<uint8_t> address) {
        net::NetworkInterface n;
        n.name = name;
        n.address = std::move(address);
        return n;
    };
    const std::vector<net::NetworkInterface> list = {
        nic("eth0", {10, 0, 0, 1}),
        nic("odd", {0xab, 0x01}),
        nic("none", {}),
        nic("eth1", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
    };
    std::vector<net::NetworkInterface> reversed(list.rbegin(), list.rend());
    const std::string fp = PinnedClientLogic::networkFingerprint(list);
    EXPECT_EQ(fp, PinnedClientLogic::networkFingerprint(reversed));
    EXPECT_EQ(fp, md5HexOfBuffer("10.0.0.1;ab01;fe80::1;"));
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_WARNING, "Skipping interface none since it has no IP."), 2u);
    EXPECT_EQ(PinnedClientLogic::networkFingerprint({}), md5HexOfBuffer(""));
}

// The machine's own interfaces: veth pairs (the kernel here may lack the
// dummy type) in a private network namespace, made in one order and then in
// the other.
TEST(NetworkFingerprint, OwnInterfacesInEitherOrder)
{
    netnstest::inNetns(
        false, [] { return netnstest::sh("ip link set lo up"); },
        [](std::string& failures) {
            // Two pairs; each end is up without a link-local address, then
            // gets its address (or none).
            auto make = [](const std::vector<std::pair<std::string, std::string>>& ends) {
                bool ok = netnstest::sh("ip link add " + ends[0].first + " type veth peer name " + ends[1].first)
                       && netnstest::sh("ip link add " + ends[2].first + " type veth peer name " + ends[3].first);
                for (const auto& [name, address] : ends) {
                    ok = ok && netnstest::sh("ip link set dev " + name + " addrgenmode none")
                      && netnstest::sh("ip link set " + name + " up");
                    if (!address.empty())
                        ok = ok && netnstest::sh("ip addr add " + address + " dev " + name + " nodad");
                }
                return ok;
            };
            auto fingerprint = [] {
                net::NetworkInterfaceList list;
                EnumerateNetworkInterfaces(list);
                return PinnedClientLogic::networkFingerprint(list);
            };
            // IPv6 addresses count where the site enables IPv6.
            CEnvironment::SetSiteValue("IPV6", "1");
            resetIPv6SiteSwitch();
            const std::string expected = md5HexOfBuffer("10.1.0.1;10.2.0.1;fd00::1;");
            if (!make({{"zva", "10.2.0.1/24"}, {"zvb", "fd00::1/64"}, {"zvc", "10.1.0.1/24"}, {"zvd", ""}}))
                failures += "cannot make the interfaces; ";
            const std::string first = fingerprint();
            if (first != expected) {
                net::NetworkInterfaceList list;
                EnumerateNetworkInterfaces(list);
                failures += "first order gives:";
                for (const auto& nic : list)
                    failures += " " + nic.name + "/" + std::to_string(nic.address.size()) + "/"
                              + std::to_string(nic.address.empty() ? 0 : nic.address.back());
                failures += "; ";
            }
            netnstest::sh("ip link del zva && ip link del zvc");
            if (!make({{"zvd", "fd00::1/64"}, {"zvc", "10.1.0.1/24"}, {"zvb", ""}, {"zva", "10.2.0.1/24"}}))
                failures += "cannot make them again; ";
            if (fingerprint() != expected)
                failures += "second order differs; ";
        });
}

// ---- uninstall --------------------------------------------------------------

TEST_F(LogicTest, UninstallWhileConnectedTellsTheApplianceAndThenIgnoresHousekeeping)
{
    make();
    logic->housekeeping();
    logic->onConnectionStatusChanged(pinned::kConnected);
    pinnedStore.writeValue("external_uninstall_state", "1");
    logic->housekeeping();
    EXPECT_EQ(counters.unpinToServer, 1);
    EXPECT_EQ(pinnedStore.readValue("external_uninstall_state"), "2");
    counters.running = false;
    logic->housekeeping();
    EXPECT_EQ(counters.made, 2);
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_NOTICE, "Ignoring housekeeping since we're supposed to be uninstalling soon."),
              1u);
    EXPECT_TRUE(host.unpins.empty());
}

TEST_F(LogicTest, UninstallWhileDisconnectedWaitsThreeSecondsThenUnpinsLocally)
{
    make();
    pinnedStore.writeValue("external_uninstall_state", "1");
    logic->housekeeping();
    EXPECT_EQ(counters.connects, 1);
    EXPECT_EQ(slept, 3000);
    EXPECT_EQ(host.unpins, std::vector<std::string>{""});
    EXPECT_EQ(pinnedStore.readValue("external_uninstall_state"), "2");

    // Acknowledged in time (the protocol writes 2 after authenticating).
    pinnedStore.writeValue("external_uninstall_state", "1");
    host.unpins.clear();
    slept = 0;
    onSleep = [this] {
        if (slept == 500)
            pinnedStore.writeValue("external_uninstall_state", "2");
    };
    logic->housekeeping();
    EXPECT_EQ(slept, 500);
    EXPECT_TRUE(host.unpins.empty());
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_INFO, "Connection attempt to unpin appears successful."), 1u);
}

TEST_F(LogicTest, RequestExternalUninstallNeedsAStoredKey)
{
    make();
    EXPECT_FALSE(logic->requestExternalUninstall(5000));
    EXPECT_EQ(pinnedStore.readValue("external_uninstall_state", "absent"), "absent");
    EXPECT_EQ(slept, 0);
    pinnedStore.writeValue("authKey", "k");
    EXPECT_FALSE(logic->requestExternalUninstall(0));
    EXPECT_EQ(pinnedStore.readValue("external_uninstall_state"), "1");
}

// The requester in a child process, the running pinned client here.
TEST_F(LogicTest, UninstallHandshakeBetweenTwoProcesses)
{
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "not connected");
        wipe();
        pinnedStore.writeValue("authKey", "k");
        make();
        logic->housekeeping();
        if (connected)
            logic->onConnectionStatusChanged(pinned::kConnected);
        counters.unpinToServer = 0;
        host.unpins.clear();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            CINIFileConfigDB store{dir.file("settings.ini"), "Pinned"};
            ::_exit(PinnedClientLogic::requestExternalUninstall(store, 5000) ? 0 : 1);
        }
        // Real waits here: the child's request arrives through the file.
        onSleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
        int status = 0;
        pid_t done = 0;
        while ((done = ::waitpid(child, &status, WNOHANG)) == 0) {
            logic->housekeeping();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        onSleep = nullptr;
        ASSERT_EQ(done, child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(pinnedStore.readValue("external_uninstall_state"), "2");
        EXPECT_EQ(counters.unpinToServer, connected ? 1 : 0);
        EXPECT_EQ(host.unpins, connected ? std::vector<std::string>{} : std::vector<std::string>{""});
    }
}

TEST_F(LogicTest, PinSetUpResetsAndStoresTheKeyProtected)
{
    make();
    pinnedStore.writeValue("connection_type", "2");
    pinnedStore.writeValue("client_count", "5", "ActiveReconnect");
    // Without a way to protect it the key is not stored at all.
    EXPECT_THROW(logic->prepareForPinSetup("secret-key"), std::exception);
    EXPECT_EQ(pinnedStore.readValue("authKey", "absent"), "absent");
    EXPECT_EQ(pinnedStore.readValue("setup:unpin_on_auth_failure", "absent"), "absent");
    security::registerLevelText('u', dir.file("master.key"));
    security::installSecureValueCodec();
    pinnedStore.writeValue("connection_type", "2");
    logic->prepareForPinSetup("secret-key");
    EXPECT_EQ(pinnedStore.readValue("connection_type", "absent"), "absent");
    EXPECT_EQ(pinnedStore.readValue("client_count", "absent", "ActiveReconnect"), "absent");
    EXPECT_EQ(pinnedStore.readValue("authKey").find("secret-key"), std::string::npos);
    EXPECT_EQ(pinnedStore.readSecureValue("authKey", 'u', "").view(), "secret-key");
    EXPECT_EQ(pinnedStore.readValue("setup:unpin_on_auth_failure"), "1");
    logic->prepareForPinSetup("");
    EXPECT_EQ(pinnedStore.readValue("authKey", "absent"), "absent");
    config::setSecureValueCodec(nullptr);
}

TEST_F(LogicTest, LastConnectedNodeAndUninstallRestrictions)
{
    make();
    EXPECT_FALSE(logic->getLastConnectedNode());
    logic->setLastConnectedNode("n1:443");
    EXPECT_EQ(logic->getLastConnectedNode(), std::optional<std::string>("n1:443"));
    EXPECT_TRUE(logic->isUninstallAllowed());
    pinnedStore.writeValue("restrict_quav_uninstall", "1");
    EXPECT_FALSE(logic->isUninstallAllowed());
    EXPECT_FALSE(logic->isUninstallAllowedForProduct());
}

// ---- cluster nodes ----------------------------------------------------------

RClusterNodeInfo node(uint32_t id, bool enabled, const std::string& host, uint32_t port, int32_t zone = 0)
{
    RClusterNodeInfo n;
    n.nodeID = id;
    n.isEnabled = enabled;
    n.canonicalHostname = host;
    n.port = port;
    n.timezoneOffset = zone;
    return n;
}

class ClusterTest : public LogicTest {
protected:
    void store(const ClusterNodeList& nodes, const std::string& method, const StringMap& options,
               const OptionalClusterNode& preferred = std::nullopt)
    {
        pinned::writeClusterNodes(pinnedStore, nodes);
        pinnedStore.writeValue("cluster_nodes_choose_method", method);
        pinnedStore.writeValue("cluster_nodes_options", mapToEscapedString(options));
        pinned::writePreferredNode(pinnedStore, preferred);
    }
    const ClusterNodeList three{node(1, true, "n1", 443), node(2, false, "n2", 443), node(3, true, "n3", 8443)};
};

TEST_F(ClusterTest, MethodsOrderTheAddresses)
{
    make();
    std::set<std::vector<std::string>> randomOrders;
    for (int i = 0; i < 40; ++i) {
        store(three, "random", {});
        const auto list = logic->buildClusterNodesAddressesToConnect();
        ASSERT_EQ(list.size(), 3u);
        EXPECT_EQ(list[2], "n2:443");
        randomOrders.insert(list);
    }
    EXPECT_EQ(randomOrders.size(), 2u);

    store(three, "random", {}, node(3, true, "n3", 8443));
    auto list = logic->buildClusterNodesAddressesToConnect();
    EXPECT_EQ(list, (std::vector<std::string>{"n3:8443", "n1:443", "n2:443"}));
    store(three, "random", {}, node(2, false, "n2", 443));
    list = logic->buildClusterNodesAddressesToConnect();
    EXPECT_EQ(list.back(), "n2:443");
    EXPECT_EQ(list.size(), 3u);

    store(three, "a_record", {{"hostname", "h"}, {"port", "99"}});
    list = logic->buildClusterNodesAddressesToConnect();
    EXPECT_EQ(list.front(), "h:99");
    store(three, "anycast", {{"hostname", "n2"}, {"port", "443"}});
    list = logic->buildClusterNodesAddressesToConnect();
    EXPECT_EQ(list.size(), 3u); // the disabled node's address once, at the end
    EXPECT_EQ(list.back(), "n2:443");
    store(three, "a_record", {{"hostname", "h"}});
    EXPECT_EQ(logic->buildClusterNodesAddressesToConnect().front(), "h");

    // Local offset +1 h: zone 1 first, then 3, then -8.
    store({node(1, true, "a", 1, -8), node(2, true, "b", 2, 1), node(3, true, "c", 3, 3)}, "timezone_offset", {});
    EXPECT_EQ(logic->buildClusterNodesAddressesToConnect(), (std::vector<std::string>{"b:2", "c:3", "a:1"}));

    store(three, "srv_record", {{"hostname", "not a service"}});
    list = logic->buildClusterNodesAddressesToConnect();
    EXPECT_EQ(list.size(), 3u);
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_ERROR, "exception in SRV record handling -- "), 1u);
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_ERROR, "-- falling back to random"), 1u);

    store({}, "a_record", {{"hostname", "h"}});
    EXPECT_TRUE(logic->buildClusterNodesAddressesToConnect().empty());
}

TEST_F(ClusterTest, StoredFormsReadBackAndADamagedListLeavesTheSiteHosts)
{
    store(three, "random", {});
    const std::string archive = pinnedStore.readValue("cluster_nodes");
    pinnedStore.writeValue("cluster_nodes", dato::ar::toStoredBase64(archive));
    ClusterNodeList read = pinned::readClusterNodes(pinnedStore);
    ASSERT_EQ(read.size(), 3u);
    EXPECT_TRUE(pinned::sameClusterNode(read[2], three[2]));

    pinnedStore.writeValue("cluster_nodes", "garbage|[3|");
    EXPECT_THROW(pinned::readClusterNodes(pinnedStore), dato::ar::UnarchiveError);
    CEnvironment::SetSiteValue("HOSTS", "a.example/b.example/c\\/d");
    make();
    EXPECT_TRUE(logic->copyListLocked().empty());
    EXPECT_EQ(logic->siteHostList(), (std::vector<std::string>{"a.example", "b.example", "c/d"}));
    CEnvironment::SetSiteValue("HOSTS", "");
    EXPECT_TRUE(logic->siteHostList().empty());
}

TEST_F(ClusterTest, ChangesIncludeHostNamesAndPorts)
{
    store(three, "random", {{"k", "v"}});
    make();
    EXPECT_FALSE(logic->clusterNodesChanged(three, "random", {{"k", "v"}}));
    EXPECT_TRUE(logic->clusterNodesChanged(three, "a_record", {{"k", "v"}}));
    EXPECT_TRUE(logic->clusterNodesChanged(three, "random", {{"k", "w"}}));
    auto renamed = three;
    renamed[1].canonicalHostname = "n2b";
    EXPECT_TRUE(logic->clusterNodesChanged(renamed, "random", {{"k", "v"}}));
    auto moved = three;
    moved[0].port = 444;
    EXPECT_TRUE(logic->clusterNodesChanged(moved, "random", {{"k", "v"}}));
    auto toggled = three;
    toggled[0].isEnabled = false;
    EXPECT_TRUE(logic->clusterNodesChanged(toggled, "random", {{"k", "v"}}));
    EXPECT_TRUE(logic->clusterNodesChanged({three[0]}, "random", {{"k", "v"}}));
    pinnedStore.writeValue("cluster_nodes", "garbage");
    EXPECT_TRUE(logic->clusterNodesChanged(three, "random", {{"k", "v"}}));
}

// ---- configuration ----------------------------------------------------------

wire::PinnedClientConfig clustered(const ClusterNodeList& nodes, const std::string& method)
{
    wire::PinnedClientConfig c;
    c.isClusteringSupported.set(true);
    c.clusterNodes.set(nodes);
    c.clusterNodesChooseMethod.set(method);
    c.clusterNodesOptions.set(StringMap());
    return c;
}

TEST_F(ClusterTest, ConfigurationChanges)
{
    make();
    logic->housekeeping();
    wire::PinnedClientConfig onlyType;
    onlyType.connectionType.set(kConnectionTypePassive);
    store(three, "random", {});
    logic->onConfigChanged(onlyType);
    EXPECT_EQ(pinnedStore.readValue("connection_type"), "2");
    EXPECT_TRUE(pinned::readClusterNodes(pinnedStore).empty());
    EXPECT_EQ(pinnedStore.readValue("cluster_nodes_choose_method", "absent"), "");
    EXPECT_TRUE(logic->copyListLocked().empty());
    EXPECT_EQ(counters.disconnects, 0);
    EXPECT_EQ(host.configHooks, 1);

    // New nodes: rebuilt; the current connection is not in the list.
    counters.current = "old:1";
    logic->onConfigChanged(clustered(three, "timezone_offset"));
    EXPECT_EQ(logic->copyListLocked().size(), 3u);
    EXPECT_EQ(counters.disconnects, 1);
    EXPECT_EQ(counters.connects, 2);

    // The same again: nothing rebuilt, no reconnect.
    logic->onConfigChanged(clustered(three, "timezone_offset"));
    EXPECT_EQ(counters.disconnects, 1);

    // A renamed node rebuilds the list.
    auto renamed = three;
    renamed[0].canonicalHostname = "n1b";
    counters.current = "n3:8443";
    logic->onConfigChanged(clustered(renamed, "random"));
    const auto list = logic->copyListLocked();
    EXPECT_NE(std::find(list.begin(), list.end(), "n1b:443"), list.end());
    // Random keeps a connection that is still listed.
    EXPECT_EQ(counters.disconnects, 1);

    // Threshold 10 < count 11: reconnect although nothing changed.
    auto over = clustered(renamed, "random");
    over.serverConnectionThreshold.set(10);
    over.serverConnectionCount.set(11);
    logic->onConfigChanged(over);
    EXPECT_TRUE(logic->isServerConnectionThresholdExceeded());
    EXPECT_EQ(counters.disconnects, 2);
    over.serverConnectionCount.set(10);
    logic->onConfigChanged(over);
    EXPECT_FALSE(logic->isServerConnectionThresholdExceeded());
    EXPECT_EQ(counters.disconnects, 2);

    // Changed nodes while over the threshold: rebuilt, and a reconnect
    // although the current address stays listed.
    auto moved = renamed;
    moved[1].port = 9443;
    auto changedOver = clustered(moved, "random");
    changedOver.serverConnectionThreshold.set(10);
    changedOver.serverConnectionCount.set(12);
    logic->onConfigChanged(changedOver);
    const auto rebuilt = logic->copyListLocked();
    EXPECT_NE(std::find(rebuilt.begin(), rebuilt.end(), "n2:9443"), rebuilt.end());
    EXPECT_NE(std::find(rebuilt.begin(), rebuilt.end(), counters.current), rebuilt.end());
    EXPECT_EQ(counters.disconnects, 3);
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_INFO, "Cluster nodes updated make reconnect"), 1u);
}

TEST_F(LogicTest, ConfigurationValuesAndSchedulers)
{
    make();
    wire::PinnedClientConfig c;
    c.passiveServerCertificate.set(std::string(100, 'x'));
    c.maximumOfflineDays.set(30);
    c.restrictUserUninstall.set(true);
    c.passiveListeningPort.set(6000);
    c.isAdHocSpawningEnabled.set(false);
    c.minimumReconnectDelay.set(5);
    c.serverConnectionsPerSecond.set(7);
    c.droneRespawnInterval.set(200);
    c.activePinnedClientCount.set(77);
    logic->onConfigChanged(c);
    EXPECT_EQ(pinnedStore.readValue("passive_certificate"), base64Encode(std::string(100, 'x')));
    EXPECT_EQ(pinnedStore.readValue("passive_certificate").find('\n'), std::string::npos);
    EXPECT_EQ(pinnedStore.readValue("max_offline_days"), "30");
    EXPECT_EQ(pinnedStore.readValue("restrict_quav_uninstall"), "1");
    EXPECT_EQ(pinnedStore.readValue("listening_port"), "6000");
    EXPECT_EQ(pinnedStore.readValue("allow_portals_to_start_session"), "0");
    // Three of the four scheduler values: no scheduler touched.
    EXPECT_EQ(pinnedStore.readValue("client_count", "absent", "ActiveReconnect"), "absent");
    c.proxyDetectInterval.set(20);
    logic->onConfigChanged(c);
    EXPECT_EQ(pinnedStore.readValue("client_count", "absent", "ActiveReconnect"), "77");
    EXPECT_EQ(pinnedStore.readValue("client_count", "absent", "PassiveReconnect"), "absent");
}

// What the protocol thread reads while the main thread replaces it.
TEST_F(ClusterTest, TheProtocolThreadReadsWhileConfigurationsReplaceTheList)
{
    make();
    logic->housekeeping();
    std::atomic<bool> stop{false};
    std::atomic<size_t> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const auto list = logic->copyListLocked();
            const auto hosts = logic->siteHostList();
            if (logic->lastAttemptConnected() || logic->isServerConnectionThresholdExceeded() || !list.empty()
                || hosts.empty())
                ++reads;
        }
    });
    for (int i = 0; i < 20; ++i) {
        auto nodes = three;
        nodes[0].port = 1000 + static_cast<uint32_t>(i);
        auto config = clustered(nodes, "random");
        config.serverConnectionThreshold.set(10);
        config.serverConnectionCount.set(static_cast<unsigned long>(i % 2 == 0 ? 11 : 9));
        logic->onConfigChanged(config);
        logic->onConnectionStatusChanged(i % 2 == 0 ? pinned::kConnecting : pinned::kConnected);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(logic->copyListLocked().size(), 3u);
}

}  // namespace
