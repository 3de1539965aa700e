// Route markers: a router between a scripted hub (its default route) and a
// scripted direct peer, in each role of a route creation and removal; and
// three real routers keeping order while a direct link is switched in.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/time.h>

#include "misc/util/tests/log_capture.h"
#include "router/tests/router_test_util.h"

using namespace mrs;
using routertest::eventually;

namespace {

constexpr uint32_t kHub = 5000;
constexpr uint32_t kDirect = 6000;

// Our end of one link, spoken by hand.
struct Raw {
    routertest::SocketPair pair;
    std::thread side;
    std::atomic<int> result{-1};

    bool connect(CMessageRouter& r, uint32_t ownID, int flags)
    {
        if (!pair.open())
            return false;
        timeval limit{10, 0};
        ::setsockopt(pair.client->getHandle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        CTCPSocket* s = pair.server.release();
        side = std::thread([this, &r, s, flags] { result = r.connectToRouter(s, flags, 2) ? 1 : 0; });
        send(std::string(kHelloLine) + "\n7\n" + std::to_string(ownID) + "\nsend_window_size=65536\n");
        for (int i = 0; i < 4; ++i)
            line();
        char c = 0;
        int err = 0;
        if (pair.client->read(CTCPSocket::WaitAll, &c, 1, err) != 1 || c != '1')
            return false;
        send("1");
        side.join();
        return result == 1;
    }
    void send(const std::string& bytes)
    {
        int err = 0;
        pair.client->write(CTCPSocket::WaitAll, bytes.data(), static_cast<int>(bytes.size()), err);
    }
    std::string line()
    {
        char buf[256];
        int err = 0;
        buf[0] = '\0';
        pair.client->readLine(buf, sizeof buf, err);
        return buf;
    }
    void marker(const CMessageRouter& r, uint32_t from, const std::string& text)
    {
        FrameHeader h;
        h.srcNodeID = 7;
        h.srcRouterID = from;
        h.dstNodeID = 7;
        h.dstRouterID = r.getRouterID();
        h.dstHandlerID = 1;
        h.flags = 1;
        h.ttl = 5;
        const auto f = buildFrame(h, text.data(), text.size());
        send(std::string(f.begin(), f.end()));
    }
    // The next frame's header and payload; false on EOF or after the bound.
    bool frame(FrameHeader& h, std::string& payload, std::string* raw = nullptr)
    {
        uint8_t head[36];
        int err = 0;
        if (pair.client->read(CTCPSocket::WaitAll, head, 36, err) != 36)
            return false;
        h = FrameHeader::decode(head);
        payload.assign(h.length - 36, '\0');
        if (h.length > 36 &&
            pair.client->read(CTCPSocket::WaitAll, payload.data(), static_cast<int>(payload.size()), err) !=
                static_cast<int>(payload.size()))
            return false;
        if (raw != nullptr)
            *raw = std::string(reinterpret_cast<char*>(head), 36) + payload;
        return true;
    }
    std::string nextPayload()
    {
        FrameHeader h;
        std::string p;
        return frame(h, p) ? p : std::string("<none>");
    }
    ~Raw()
    {
        pair.client->close();
        if (side.joinable())
            side.join();
    }
};

struct Fixture {
    CMessageRouter r{0};
    Raw hub;
    Raw direct;
    bool open(int directFlags)
    {
        r.setNodeID(7);
        return hub.connect(r, kHub, 1) && direct.connect(r, kDirect, directFlags);
    }
    // Where a mailbox frame for the direct peer's router goes.
    std::string routeTaken()
    {
        auto m = r.createMailbox();
        m->allocateAddress();
        if (m->write(RAddress(7, kDirect, 2048), std::string("probe"), 1000) != 5)
            return "unsent";
        const std::string viaDirect = peek(direct);
        if (viaDirect == "probe")
            return "direct";
        return peek(hub) == "probe" ? "hub" : "lost";
    }
    static std::string peek(Raw& raw)
    {
        timeval shortLimit{0, 300000};
        ::setsockopt(raw.pair.client->getHandle(), SOL_SOCKET, SO_RCVTIMEO, &shortLimit, sizeof shortLimit);
        const std::string p = raw.nextPayload();
        timeval limit{10, 0};
        ::setsockopt(raw.pair.client->getHandle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return p;
    }
};

}  // namespace

// The answering side of a creation: the link starts not for routing.
TEST(RouteMarkers, CreationAnsweringSide)
{
    Fixture f;
    ASSERT_TRUE(f.open(8));
    EXPECT_EQ(f.routeTaken(), "hub");
    LogCapture cap(LogCapture::allLevels(BC_MRS_RTSYN));
    f.direct.marker(f.r, kDirect, "RCM|1");  // on a direct link: wrong
    f.hub.marker(f.r, kDirect, "RCM|4");      // steps out of range: only the entry line
    f.hub.marker(f.r, kDirect, "RRM|0");
    f.hub.marker(f.r, kDirect, "RCM|1");
    FrameHeader h;
    std::string payload, raw;
    ASSERT_TRUE(f.hub.frame(h, payload, &raw));
    EXPECT_EQ(payload, "RCM|2");
    // Golden bytes of a marker: 41 bytes, to (7, the peer, 1), key 0, flags 1, TTL 5.
    std::string want(36, '\0');
    const uint32_t fields[9] = {41, 7, f.r.getRouterID(), 7, kDirect, 1, 0, 1, 5};
    for (int i = 0; i < 9; ++i)
        for (int b = 0; b < 4; ++b)
            want[static_cast<size_t>(i * 4 + b)] = static_cast<char>((fields[i] >> (8 * b)) & 0xFF);
    EXPECT_EQ(raw, want + "RCM|2");
    EXPECT_EQ(f.r.destLocker().lockedDirection(kDirect), 0);
    EXPECT_TRUE(cap.contains("RCM|1 received on non-default route."));
    EXPECT_TRUE(cap.contains("from 6000 creating=true, step=4"));
    EXPECT_TRUE(cap.contains("from 6000 creating=false, step=0"));

    f.direct.marker(f.r, kDirect, "RCM|3");
    ASSERT_TRUE(eventually([&] { return f.r.destLocker().lockedDirection(kDirect) == -1; }));
    EXPECT_EQ(f.routeTaken(), "direct");
    // A second "RCM|3" on the now routable link is logged and still unlocks.
    f.r.destLocker().lock(kDirect, 0);
    f.direct.marker(f.r, kDirect, "RCM|3");
    ASSERT_TRUE(eventually([&] { return f.r.destLocker().lockedDirection(kDirect) == -1; }));
    EXPECT_TRUE(cap.contains("RCM|3 received on routable connection."));
}

// The initiating side: "RCM|1" over the default route, "RCM|3" over the
// direct link once "RCM|2" is back; the lock holds writers meanwhile.
TEST(RouteMarkers, CreationInitiatingSide)
{
    Fixture f;
    ASSERT_TRUE(f.open(4));
    FrameHeader h;
    std::string payload;
    ASSERT_TRUE(f.hub.frame(h, payload));
    EXPECT_EQ(payload, "RCM|1");
    EXPECT_EQ(h.dstRouterID, kDirect);
    EXPECT_EQ(f.r.destLocker().lockedDirection(kDirect), 0);
    f.hub.marker(f.r, kDirect, "RCM|2");
    EXPECT_EQ(f.direct.nextPayload(), "RCM|3");
    ASSERT_TRUE(eventually([&] { return f.r.destLocker().lockedDirection(kDirect) == -1; }));
    EXPECT_EQ(f.routeTaken(), "direct");
}

TEST(RouteMarkers, CreationWhenTheDirectLinkDies)
{
    Fixture f;
    ASSERT_TRUE(f.open(4));
    EXPECT_EQ(f.hub.nextPayload(), "RCM|1");
    ::shutdown(f.direct.pair.client->getHandle(), SHUT_RDWR);
    ASSERT_TRUE(eventually([&] { return f.r.linkCount() == 1; }));
    LogCapture cap(LogCapture::allLevels(BC_MRS_RTSYN));
    f.hub.marker(f.r, kDirect, "RCM|2");
    ASSERT_TRUE(eventually([&] { return cap.contains("Unable to find route for RCM3"); }));
    // The link's removal released the lock: senders go over the hub again.
    EXPECT_EQ(f.r.destLocker().lockedDirection(kDirect), -1);
    EXPECT_EQ(f.routeTaken(), "hub");
}

// The answering side of a removal, and markers on the wrong links.
TEST(RouteMarkers, RemovalAnsweringSide)
{
    Fixture f;
    ASSERT_TRUE(f.open(2));
    EXPECT_EQ(f.routeTaken(), "direct");
    LogCapture cap(LogCapture::allLevels(BC_MRS_RTSYN));
    f.hub.marker(f.r, kDirect, "RRM|1");
    f.hub.marker(f.r, kDirect, "RRM|2");
    f.direct.marker(f.r, kDirect, "RRM|1");
    EXPECT_EQ(f.direct.nextPayload(), "RRM|2");
    EXPECT_TRUE(eventually([&] { return cap.contains("RRM|1 received on default route."); }));
    EXPECT_TRUE(eventually([&] { return cap.contains("RRM|2 received on default or routable route."); }));
    EXPECT_EQ(f.r.destLocker().lockedDirection(kDirect), 1);
    EXPECT_FALSE(f.r.hasConnectionTo(kDirect));
    f.hub.marker(f.r, kDirect, "RRM|3");
    ASSERT_TRUE(eventually([&] { return f.r.destLocker().lockedDirection(kDirect) == -1; }));
    EXPECT_EQ(f.direct.nextPayload(), "<none>");  // its socket was shut
    ASSERT_TRUE(eventually([&] { return f.r.linkCount() == 1; }));
    EXPECT_EQ(f.routeTaken(), "hub");
    // "RRM|3" with the direct link gone still unlocks.
    f.r.destLocker().lock(kDirect, 1);
    f.hub.marker(f.r, kDirect, "RRM|3");
    ASSERT_TRUE(eventually([&] { return f.r.destLocker().lockedDirection(kDirect) == -1; }));
}

// The starting side of a removal: "RRM|2" on its not-for-routing link shuts
// that link and sends "RRM|3" over the default route.
TEST(RouteMarkers, RemovalStartingSide)
{
    Fixture f;
    ASSERT_TRUE(f.open(8));
    f.r.destLocker().lock(kDirect, 1);
    f.direct.marker(f.r, kDirect, "RRM|2");
    EXPECT_EQ(f.hub.nextPayload(), "RRM|3");
    EXPECT_EQ(f.r.destLocker().lockedDirection(kDirect), -1);
    EXPECT_EQ(f.direct.nextPayload(), "<none>");
}

// Three real routers: a and b reach each other through the hub; a direct
// link is switched in while a writes to b, and b reads everything in order.
TEST(RouteMarkers, SwitchKeepsOrder)
{
    CMessageRouter a(0), hub(0), b(0);
    for (CMessageRouter* r : {&a, &hub, &b})
        r->setNodeID(7);
    ASSERT_TRUE(routertest::link(a, hub));
    ASSERT_TRUE(routertest::link(b, hub));
    auto ma = a.createMailbox();
    auto mb = b.createMailbox();
    ma->allocateAddress();
    const RAddress bAddr = mb->allocateAddress();
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::atomic<int> readInOrder{0};
    std::atomic<bool> disorder{false};
    std::thread writer([&] {
        for (int i = 0; !stop && i < 1000000; ++i) {
            if (ma->write(bAddr, std::to_string(i), 5000) <= 0)
                break;
            ++written;
        }
    });
    std::thread reader([&] {
        std::string got;
        while (mb->readPayload(got, 3000)) {
            if (got != std::to_string(readInOrder.load())) {
                disorder = true;
                return;
            }
            ++readInOrder;
        }
    });
    ASSERT_TRUE(eventually([&] { return written > 200; }));
    routertest::SocketPair p;
    ASSERT_TRUE(p.open());
    bool bOk = false;
    CTCPSocket* bSocket = p.server.release();
    std::thread t([&] { bOk = b.connectToRouter(bSocket, 8, 3); });
    const bool aOk = a.connectToRouter(p.client.release(), 4, 3);
    t.join();
    ASSERT_TRUE(aOk && bOk);
    ASSERT_TRUE(eventually([&] {
        return a.destLocker().lockedDirection(b.getRouterID()) == -1 &&
               b.destLocker().lockedDirection(a.getRouterID()) == -1 && b.hasConnectionTo(a.getRouterID());
    }));
    const int atSwitch = written;
    ASSERT_TRUE(eventually([&] { return written > atSwitch + 200; }));
    stop = true;
    writer.join();
    reader.join();
    EXPECT_FALSE(disorder);
    EXPECT_EQ(readInOrder.load(), written.load());
    EXPECT_EQ(a.connectionTransport(RAddress(7, b.getRouterID(), 0)), 3);
}
