// The client handler on a real loop over a loopback pair, without a login
// in front of it: the keep-alive table, configuration updates that
// accumulate, and the passive connection type.
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/temp_dir.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/PinnedClientProcessInterface.h"
#include "pinned_client/protocol/PinnedClientEvents.h"
#include "pinned_client/protocol/ThinPinnedClientHandler.h"
#include "misc/Socket/src/tests/netns_util.h"
#include "thin/laspio/tests/loop_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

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
    void terminateProcess() override {}
    void onConnectionStatusChanged(int) override {}
    void onConfigChangedHook() override {}

    COmniraConnectionFactory& factory;
    ev::RunnableContext context;
};

struct Receiver : sigslot::has_slots<Receiver> {};

class ClientHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CEnvironment::setArgs(std::vector<std::string>{dir_.file("zvclient")});
        CEnvironment::setDataDir(dir_.path() + "/");
        pinned::PinnedLogicClocks clocks;
        clocks.wall = [this] { return wall_.load(); };
        logic_ = std::make_unique<pinned::PinnedClientLogic>(&host_, &settings_, &pinnedStore_, clocks);
        ASSERT_TRUE(peer_.open());
        events_.configChanged.connect(
            &receiver_,
            [this](const wire::PinnedClientConfig& c) {
                std::lock_guard<std::mutex> lock(mutex_);
                published_.push_back(c);
            },
            sigslot::detail::NonDelegatingConnectionType{false, 0});
        auto session = std::make_shared<pinned::ThinPinnedClientSession>();
        handler_ = new pinned::ThinPinnedClientHandler(session, logic_.get(), &events_);
        auto* connection = new laspio::Connection(new laspio::TCPStream(peer_.loopSide.release()));
        connection->pushProtocolHandler(handler_);
        ASSERT_TRUE(loop_.onLoop([&] { loop_.loop.addConnection(connection); }));
        ASSERT_TRUE(loop_.sync());
    }
    void TearDown() override { loop_.halt(); }

    // Ping period and read timeout after the update, on the loop thread.
    std::pair<int, int64_t> apply(const StringMap& update)
    {
        std::pair<int, int64_t> out;
        EXPECT_TRUE(loop_.onLoop([&] {
            handler_->onConfigUpdate(mapToEscapedString(update));
            out = {handler_->pingPeriodMs(), handler_->readTimeout()};
        }));
        return out;
    }

    std::atomic<int64_t> wall_{1700000000};
    zvtest::TempDir dir_{"pinned-client-handler"};
    CINIFileConfigDB settings_{dir_.file("settings.ini")};
    CINIFileConfigDB pinnedStore_{dir_.file("settings.ini"), "Pinned"};
    CINIFileConfigDB proxyDb_{dir_.file("proxy.ini")};
    COmniraConnectionFactory factory_{&proxyDb_, nullptr, 'n'};
    Host host_{factory_};
    std::unique_ptr<pinned::PinnedClientLogic> logic_;
    pinned::PinnedClientEvents events_;
    Receiver receiver_;
    std::mutex mutex_;
    std::vector<wire::PinnedClientConfig> published_;
    looptest::Peer peer_;
    pinned::ThinPinnedClientHandler* handler_ = nullptr;
    looptest::LoopThread loop_;
};

TEST_F(ClientHandlerTest, KeepAliveTable)
{
    std::pair<int, int64_t> start;
    ASSERT_TRUE(loop_.onLoop([&] { start = {handler_->pingPeriodMs(), handler_->readTimeout()}; }));
    EXPECT_EQ(start, (std::pair<int, int64_t>{30000, 60000}));
    struct Row {
        const char* spf;
        int periodMs;
        int64_t readTimeoutMs;
    };
    // Under 30 s (and without a value) the interval is 30 s: the read
    // timeout never falls below it, so answered pings keep the link.
    const std::vector<Row> rows = {
        {"60", 30000, 60000}, {"45", 23000, 45000}, {"10", 15000, 30000}, {"0", 15000, 30000}, {"59", 30000, 59000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.spf);
        EXPECT_EQ(apply({{"spf", r.spf}}), (std::pair<int, int64_t>{r.periodMs, r.readTimeoutMs}));
    }
}

TEST_F(ClientHandlerTest, UpdatesAccumulateAndPassiveTypeShortensTheReadTimeout)
{
    apply({{"spf", "45"}, {"aui", "600"}});
    apply({{"spf", "90"}});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ASSERT_EQ(published_.size(), 2u);
        const wire::PinnedClientConfig& last = published_.back();
        EXPECT_EQ(last.serverPingFrequency.get(), 90u);
        ASSERT_TRUE(last.activeStatsUpdateInterval.isSet());
        EXPECT_EQ(static_cast<int>(last.connectionType.get()), 1);
    }
    const auto passive = apply({{"ct", "2"}});
    EXPECT_EQ(passive.second, 10000);
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(published_.size(), 3u);
    EXPECT_EQ(static_cast<int>(published_.back().connectionType.get()), 2);
    EXPECT_EQ(published_.back().serverPingFrequency.get(), 90u);
}

// The address text is an escaped list: an escaped ';' stays inside its
// piece (which is then no address, an empty entry), a trailing ';' adds
// nothing.
TEST_F(ClientHandlerTest, WakeupAddressesAreAnEscapedList)
{
    std::vector<std::vector<uint8_t>> seen;
    std::string password;
    pinned::ThinPinnedClientHandler::setWakeupSender(
        [&](const std::vector<std::vector<uint8_t>>& list, const std::string& pw) {
            seen = list;
            password = pw;
            return 0;
        });
    ASSERT_TRUE(loop_.onLoop([&] { handler_->onBroadcastWakeup("00:11:22:33:44:55;aa\\;bb;0a:0b:0c:0d:0e:0f;", "pw"); }));
    pinned::ThinPinnedClientHandler::setWakeupSender({});
    const std::vector<std::vector<uint8_t>> expected = {
        {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {}, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(password, "pw");
}

// The packets themselves, caught on a broadcast interface of a private
// network namespace.
TEST(PinnedWakeup, PacketsReachTheBroadcastAddress)
{
    if (std::getenv("ZV_PINNED_WOL_NETNS") == nullptr) {
        netnstest::rerunUnderUnshare(geteuid() == 0 ? "-n" : "-rn", "ZV_PINNED_WOL_NETNS",
                                     "PinnedWakeup.PacketsReachTheBroadcastAddress", "timeout 120 ");
        return;
    }
    // A handler of its own, stepped without a connection.
    zvtest::TempDir dir{"pinned-wakeup"};
    CEnvironment::setArgs(std::vector<std::string>{dir.file("zvclient")});
    CEnvironment::setDataDir(dir.path() + "/");
    CINIFileConfigDB settings{dir.file("settings.ini")};
    CINIFileConfigDB pinnedStore{dir.file("settings.ini"), "Pinned"};
    CINIFileConfigDB proxyDb{dir.file("proxy.ini")};
    COmniraConnectionFactory factory{&proxyDb, nullptr, 'n'};
    Host host{factory};
    pinned::PinnedClientLogic logic(&host, &settings, &pinnedStore);
    pinned::PinnedClientEvents events;
    pinned::ThinPinnedClientHandler handler(std::make_shared<pinned::ThinPinnedClientSession>(), &logic, &events);
    ASSERT_TRUE(netnstest::sh("ip link add zvwol0 type veth peer name zvwol1 && ip addr add 10.77.0.1/24 broadcast "
                              "10.77.0.255 dev zvwol0 && ip link set zvwol0 up && ip link set zvwol1 up"));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(7);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    handler.onBroadcastWakeup("00:11:22:33:44:55;", "");
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no magic packet";
    uint8_t packet[256];
    const ssize_t n = ::recv(fd, packet, sizeof packet, 0);
    ::close(fd);
    ASSERT_EQ(n, 102);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(packet[i], 0xff) << i;
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    for (int r = 0; r < 16; ++r)
        EXPECT_EQ(std::memcmp(packet + 6 + 6 * r, mac, 6), 0) << r;
}

// The upgrade status reset waits one second past the updater's delay; a
// running upgrade leaves the pending reset alone; a delay beyond the
// timer's range waits the longest interval instead of wrapping.
TEST_F(ClientHandlerTest, UpgradeStatusResetFollowsTheDelay)
{
    auto resetAfter = [&](const std::function<void()>& step) {
        int ms = -1;
        EXPECT_TRUE(loop_.onLoop([&] {
            step();
            ms = handler_->upgradeResetMs();
        }));
        return ms;
    };
    auto delayIn = [&](int64_t seconds) {
        pinnedStore_.writeValue("autoupdate_delay_timestamp", std::to_string(wall_.load() + seconds));
    };
    EXPECT_EQ(resetAfter([&] { handler_->notifyUpgradeStatus(); }), 0) << "no delay";
    delayIn(10);
    EXPECT_EQ(resetAfter([&] { handler_->notifyUpgradeStatus(); }), 11000);
    EXPECT_EQ(resetAfter([&] { handler_->onUpgradeStatusChanged(pinned::kUpgradeRunning, ""); }), 11000);
    wall_ += 11;
    EXPECT_EQ(resetAfter([&] { handler_->onUpgradeStatusChanged(pinned::kUpgradeFinished, ""); }), 0);
    delayIn(3000000);
    EXPECT_EQ(resetAfter([&] { handler_->notifyUpgradeStatus(); }), pinned::ThinPinnedClientHandler::kMaxResetMs);
    // The alarm after that longest wait checks again: still ahead, armed again.
    wall_ += 2147483;
    EXPECT_EQ(resetAfter([&] { handler_->onUpgradeDelayAlarm(); }), (3000000 - 2147483) * 1000 + 1000);
}

} // namespace
