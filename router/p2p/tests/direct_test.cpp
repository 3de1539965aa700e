// The direct connectors between two routers over loopback, and the
// offerer's address checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <set>
#include <string>
#include <thread>

#include "misc/util/AThread.h"
#include "misc/util/clocks.h"
#include "router/tests/router_test_util.h"
#include "router/p2p/P2PConnectorDirect.h"
#include "router/p2p/tests/p2p_test_util.h"

namespace {

const std::string kIdentity = "aWRlbnRpdHlpZGVudGl0eWlkZW50aXR5";
const std::string kKey(64, '\x5a');

std::string v4(const char* text)
{
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return std::string(reinterpret_cast<const char*>(&a), 4);
}

std::string v6(const char* text)
{
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    return std::string(reinterpret_cast<const char*>(&a), 16);
}

TEST(P2PDirect, OffererReachesTheListenerAndTheRoutersLink)
{
    // The routers reach each other over a hub until the link is made; traffic
    // both ways keeps flowing, in order, across the switch.
    p2ptest::Hub h;
    ASSERT_TRUE(h.open());
    mrs::CMessageRouter &ra = h.a, &ro = h.b;
    p2ptest::BothWays traffic(h);
    mrs::P2PConnectorDirectListener listener(&ra, nullptr, kIdentity, kKey, 10000);
    ASSERT_NE(listener.port(), 0);
    bool listened = false;
    std::thread t([&] { listened = listener.connect(); });
    // Both addresses reach the listener: one link, one handshake at a time.
    mrs::P2PConnectorDirectOfferer offerer(&ro, kIdentity, kKey, {v4("127.0.0.1"), v4("127.0.0.2")}, listener.port(),
                                           10000, true);
    EXPECT_TRUE(offerer.connect());
    t.join();
    EXPECT_TRUE(listened);
    EXPECT_EQ(ra.linkCount(), 2u);
    EXPECT_EQ(ro.linkCount(), 2u);
    EXPECT_TRUE(ro.hasConnectionTo(ra.getRouterID()));
    EXPECT_TRUE(traffic.done());
}

// Two of the offerer's addresses reach the listener, and the offerer
// handshakes on the socket the listener accepted second: the listener takes
// the socket whose peer speaks, not the first one in its queue. (Handshaking
// in accept order left both waiting on different sockets until the offerer
// gave up; under load the test above met that now and then.)
TEST(P2PDirect, ListenerHandshakesTheSocketWhosePeerSpeaks)
{
    mrs::CMessageRouter ra, ro;
    mrs::P2PConnectorDirectListener listener(&ra, nullptr, kIdentity, kKey, 10000);
    CTCPSocket silent(true);
    ASSERT_TRUE(silent.connect("127.0.0.1", listener.port(), 5000));
    bool listened = false;
    std::thread t([&] { listened = listener.connect(); });
    mrs::P2PConnectorDirectOfferer offerer(&ro, kIdentity, kKey, {v4("127.0.0.1")}, listener.port(), 10000, true);
    const int64_t start = clocks::monotonicMs();
    EXPECT_TRUE(offerer.connect());
    t.join();
    EXPECT_TRUE(listened);
    EXPECT_LT(clocks::monotonicMs() - start, 9000) << "the offerer waited for its time limit";
    EXPECT_EQ(ra.linkCount(), 1u);
}

TEST(P2PDirect, WithoutADefaultRouteTheLinkIsRoutableAtOnce)
{
    mrs::CMessageRouter ra, ro;
    mrs::P2PConnectorDirectListener listener(&ra, nullptr, kIdentity, kKey, 10000);
    bool listened = false;
    std::thread t([&] { listened = listener.connect(); });
    mrs::P2PConnectorDirectOfferer offerer(&ro, kIdentity, kKey, {v4("127.0.0.1")}, listener.port(), 10000, true);
    EXPECT_TRUE(offerer.connect());
    t.join();
    EXPECT_TRUE(listened);
    EXPECT_TRUE(p2ptest::delivers(ro, ra));
    EXPECT_TRUE(p2ptest::delivers(ra, ro));
}

TEST(P2PDirect, ListenerKeepsAcceptingAfterAFailedHandshake)
{
    mrs::CMessageRouter ra, ro;
    mrs::P2PConnectorDirectListener listener(&ra, nullptr, kIdentity, kKey, 10000);
    bool listened = false;
    std::thread t([&] { listened = listener.connect(); });
    mrs::P2PConnectorDirectOfferer wrong(&ro, kIdentity, kKey + "!", {v4("127.0.0.1")}, listener.port(), 1500, true);
    EXPECT_FALSE(wrong.connect());
    EXPECT_EQ(ro.linkCount(), 0u);
    mrs::P2PConnectorDirectOfferer right(&ro, kIdentity, kKey, {v4("127.0.0.1")}, listener.port(), 10000, true);
    EXPECT_TRUE(right.connect());
    t.join();
    EXPECT_TRUE(listened);
}

TEST(P2PDirect, ListenerEndsOnItsLimitAndOnTheStopFlag)
{
    mrs::CMessageRouter ra;
    {
        mrs::P2PConnectorDirectListener listener(&ra, nullptr, kIdentity, kKey, 200);
        const int64_t start = clocks::monotonicMs();
        EXPECT_FALSE(listener.connect());
        EXPECT_GE(clocks::monotonicMs() - start, 200);
    }
    struct Runner : AThread {
        mrs::P2PConnectorDirectListener* listener;
        bool result = true;
        void main() override
        {
            setStop(true);
            result = listener->connect();
        }
    } runner;
    mrs::P2PConnectorDirectListener listener(&ra, nullptr, kIdentity, kKey, 60000);
    runner.listener = &listener;
    runner.start();
    ASSERT_TRUE(runner.wait(10000));
    EXPECT_FALSE(runner.result);
}

TEST(P2PDirect, OffererNeverConnectsToLocalAddressesOutsideTests)
{
    struct Case {
        std::string bytes;
        bool allowed;
        bool allowedInTests;
    } cases[] = {
        {v4("192.0.2.7"), true, true},        {v4("127.0.0.1"), false, true},  {v4("127.8.9.1"), false, true},
        {v4("0.0.0.0"), false, false},        {v4("169.254.3.4"), false, false}, {v6("2001:db8::1"), true, true},
        {v6("::1"), false, true},             {v6("::"), false, false},        {v6("fe80::1"), false, false},
        {v6("febf::1"), false, false},        {v6("::ffff:127.0.0.1"), false, true},
        {v6("::ffff:169.254.1.1"), false, false}, {std::string("\x12\x34", 2), false, false}, {"", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mrs::P2PConnectorDirectOfferer::addressAllowed(c.bytes, false), c.allowed);
        EXPECT_EQ(mrs::P2PConnectorDirectOfferer::addressAllowed(c.bytes, true), c.allowedInTests);
    }

    std::set<std::string> many;
    for (int i = 1; i <= 40; ++i)
        many.insert(v4(("192.0.2." + std::to_string(i)).c_str()));
    many.insert(v4("127.0.0.1"));
    mrs::CMessageRouter ro;
    mrs::P2PConnectorDirectOfferer bounded(&ro, kIdentity, kKey, many, 9, 100);
    const auto tried = bounded.addressesToTry();
    EXPECT_EQ(tried.size(), mrs::P2PConnectorDirectOfferer::kMaxAddresses);
    for (const std::string& b : tried)
        EXPECT_NE(b, v4("127.0.0.1"));
}

TEST(P2PDirect, OffererRefusesLoopbackAndTimesOut)
{
    mrs::CMessageRouter ra, ro;
    mrs::P2PConnectorDirectListener listener(&ra, nullptr, kIdentity, kKey, 1500);
    bool listened = true;
    std::thread t([&] { listened = listener.connect(); });
    mrs::P2PConnectorDirectOfferer offerer(&ro, kIdentity, kKey, {v4("127.0.0.1")}, listener.port(), 300);
    EXPECT_FALSE(offerer.connect());
    t.join();
    EXPECT_FALSE(listened);
    EXPECT_EQ(ra.linkCount(), 0u);
}

}  // namespace
