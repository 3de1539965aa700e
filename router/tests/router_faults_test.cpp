// The router under faults: writers waiting through the periodic cleanup and
// through an expired destination lock, a peer that never reads, hostile
// control messages, a write in the first moment of a link, and a
// peer-to-peer manager whose own thread calls back into the router.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include "misc/util/tests/log_capture.h"
#include "router/tests/router_test_util.h"

using namespace mrs;
using routertest::eventually;

namespace {

// Moves the monotonic clock for one test and puts it back.
struct ClockSkew {
    explicit ClockSkew(int64_t ms) { clocks::setMonotonicSkewMs(clocks::monotonicSkewMs() + ms); }
    ~ClockSkew() { clocks::setMonotonicSkewMs(0); }
};

struct LinkedPair {
    CMessageRouter a{0};
    CMessageRouter b{0};
    std::shared_ptr<CMailbox> ma;
    std::shared_ptr<CMailbox> mb;
    RAddress bAddr;
    bool open()
    {
        a.setNodeID(7);
        b.setNodeID(7);
        if (!routertest::link(a, b))
            return false;
        ma = a.createMailbox();
        mb = b.createMailbox();
        bAddr = mb->allocateAddress();
        return true;
    }
};

constexpr uint32_t kHub = 5000;
constexpr uint32_t kDirect = 6000;

// Our end of one link, spoken by hand; every read is bounded.
struct Raw {
    routertest::SocketPair pair;
    std::thread side;
    std::atomic<int> result{-1};

    void limitReads(int seconds)
    {
        timeval limit{seconds, 0};
        ::setsockopt(pair.client->getHandle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // The handshake; wait=false leaves the router's side running (join it
    // with finish()).
    bool connect(CMessageRouter& r, uint32_t ownID, int flags, bool wait = true, int routerSendBuffer = 0)
    {
        if (!pair.open())
            return false;
        limitReads(10);
        if (routerSendBuffer > 0) {
            ::setsockopt(pair.server->getHandle(), SOL_SOCKET, SO_SNDBUF, &routerSendBuffer, sizeof routerSendBuffer);
            ::setsockopt(pair.client->getHandle(), SOL_SOCKET, SO_RCVBUF, &routerSendBuffer, sizeof routerSendBuffer);
        }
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
        if (wait)
            finish();
        return !wait || result == 1;
    }
    void finish()
    {
        if (side.joinable())
            side.join();
    }
    bool send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(pair.client->getHandle(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    std::string line()
    {
        char buf[256];
        int err = 0;
        buf[0] = '\0';
        pair.client->readLine(buf, sizeof buf, err);
        return buf;
    }
    static std::string control(const CMessageRouter& r, uint32_t from, const std::string& text)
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
        return std::string(f.begin(), f.end());
    }
    bool frame(FrameHeader& h, std::string& payload)
    {
        uint8_t head[36];
        int err = 0;
        if (pair.client->read(CTCPSocket::WaitAll, head, 36, err) != 36)
            return false;
        h = FrameHeader::decode(head);
        payload.assign(h.length - 36, '\0');
        return h.length == 36 ||
               pair.client->read(CTCPSocket::WaitAll, payload.data(), static_cast<int>(payload.size()), err) ==
                   static_cast<int>(payload.size());
    }
    // The payloads up to the answer of a PING sent now: everything the
    // router made of what came before.
    std::vector<std::string> untilPong(const CMessageRouter& r, uint32_t from)
    {
        std::vector<std::string> got;
        send(control(r, from, "PING"));
        FrameHeader h;
        std::string p;
        while (frame(h, p) && p != "PONG")
            got.push_back(p);
        return got;
    }
    ~Raw()
    {
        pair.client->close();
        finish();
    }
};

}  // namespace

// A writer waiting on an exhausted window keeps that window through the
// cleanup of windows unused for 60 s, and the reader's "RA" releases it.
TEST(RouterFaults, WaitingWriterKeepsItsWindowThroughCleanup)
{
    LogCapture cap({{BC_MRS_FC, BL_DBG1}, {BC_MRS_RT, BL_DBG1}});  // outlives the routers' threads
    LinkedPair p;
    ASSERT_TRUE(p.open());
    const std::string payload(1000, 'w');
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(p.ma->write(p.bAddr, payload, 0), 1000) << i;
    // An idle window beside it shows when the cleanup has run.
    const RAddress idle(7, p.b.getRouterID(), 9999);
    {
        CMutexLocker l;
        p.a.findOrCreateSendFlowControl(idle, l);
    }
    std::atomic<int> result{-2};
    std::thread writer([&] { result = p.ma->write(p.bAddr, payload, -1); });
    struct Joiner {
        LinkedPair& p;
        std::thread& t;
        ~Joiner()
        {
            p.a.shutdown();  // ends a writer still stuck
            t.join();
        }
    } joiner{p, writer};
    ASSERT_TRUE(eventually([&] { return cap.contains("send window is exhausted.. having to wait"); }));
    {
        ClockSkew skew(61000);
        p.a.requestCleanup();
        ASSERT_TRUE(eventually([&] {
            return cap.contains("expired send flow control structure for address: " + idle.toString());
        }));
    }
    std::string got;
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(p.mb->readPayload(got, 5000)) << i;
    EXPECT_TRUE(eventually([&] { return result.load() != -2; }, 20000));
    EXPECT_EQ(result.load(), 1000);
}

// A writer without a time limit, held by a destination lock that expires,
// tries the route again and sends.
TEST(RouterFaults, ExpiredDestinationLockSendsAgain)
{
    LogCapture cap(LogCapture::allLevels(BC_MRS_RTSYN));
    LinkedPair p;
    ASSERT_TRUE(p.open());
    ASSERT_TRUE(p.a.destLocker().lock(p.b.getRouterID(), 0));
    std::atomic<int> result{-2};
    std::thread writer([&] { result = p.ma->write(p.bAddr, "held", 4, -1); });
    {
        ClockSkew skew(0);
        const bool waiting = eventually([&] { return cap.contains("waiting for the lock of dest"); });
        if (waiting) {
            clocks::setMonotonicSkewMs(CDestLocker::kExpiryMs + 1000);
            p.a.requestCleanup();
        } else {
            p.a.destLocker().clean(true);
        }
        writer.join();
        ASSERT_TRUE(waiting);
        EXPECT_TRUE(cap.contains("cleaning up expired lock for"));
    }
    EXPECT_EQ(result.load(), 4);
    std::string got;
    ASSERT_TRUE(p.mb->readPayload(got, 5000));
    EXPECT_EQ(got, "held");
}

// A peer that sends PINGs and never reads loses its link once the PONGs
// queued for it pass the bound, with one WARNING.
TEST(RouterFaults, PeerThatNeverReadsLosesItsLink)
{
    LogCapture cap(LogCapture::allLevels(BC_MRS_RC));
    CMessageRouter r(0);
    r.setNodeID(7);
    Raw peer;
    ASSERT_TRUE(peer.connect(r, kHub, 2, true, 4096));
    std::string batch;
    for (int i = 0; i < 1000; ++i)
        batch += Raw::control(r, kHub, "PING");
    // 40 bytes of PONG per PING: 2,000,000 PINGs ask for 80 MB.
    for (int i = 0; i < 2000 && peer.send(batch) && r.linkCount() == 1; ++i) {
    }
    EXPECT_TRUE(eventually([&] { return r.linkCount() == 0; }, 30000));
    EXPECT_EQ(cap.count(BC_MRS_RC, BL_WARNING, "past its bound"), 1u);
    // The warning names what passed the bound: the queue and the refused write.
    std::smatch m;
    const std::string text = cap.text();
    ASSERT_TRUE(std::regex_search(text, m, std::regex("holds (\\d+) bytes; with a write of (\\d+) bytes that is (\\d+), "
                                                      "past its bound of (\\d+);")))
        << text;
    const auto number = [&](int i) { return std::stoull(m[i].str()); };
    EXPECT_EQ(number(1) + number(2), number(3));
    EXPECT_GT(number(3), number(4));
    EXPECT_EQ(CMessageRouter::linkQueueLimit(65536), 1048576u);
    EXPECT_EQ(CMessageRouter::linkQueueLimit(kMaxSendWindow), size_t{256} << 20);
}

// "RA" byte counts: unsigned decimals up to the window's size; the window
// never grows past its size.
TEST(RouterFaults, ReceivedAckCountsStayInTheWindow)
{
    CMessageRouter r(0);
    r.setNodeID(7);
    Raw peer;
    ASSERT_TRUE(peer.connect(r, kHub, 2));
    const RAddress remote(7, kHub, 2048);
    uint32_t key = 0;
    {
        CMutexLocker l;
        key = r.findOrCreateSendFlowControl(remote, l)->flowControlKey;
    }
    struct Case {
        int32_t before;
        std::string count;
        int32_t after;
    };
    const Case cases[] = {
        {0, "100", 100},
        {0, "0", 0},
        {0, "65536", 65536},
        {0, "65537", 0},
        {0, "-1", 0},
        {0, "+5", 0},
        {0, "4294967396", 0},  // 2^32 + 100
        {0, "99999999999999999999", 0},
        {0, "12abc", 0},
        {0, "", 0},
        {-500, "400", -100},
        {65000, "1000", 65536},
        {2147483000, "65536", 2147483000},  // past the size already: no overflow, no growth
    };
    for (const Case& c : cases) {
        {
            CMutexLocker l;
            r.findOrCreateSendFlowControl(remote, l)->sendWindow = c.before;
        }
        peer.send(Raw::control(r, kHub, "RA|" + c.count + "|" + std::to_string(key)));
        peer.untilPong(r, kHub);
        CMutexLocker l;
        EXPECT_EQ(r.findOrCreateSendFlowControl(remote, l)->sendWindow, c.after) << "RA|" << c.count;
    }
}

// "RCM|1" locks writes only to a router this router has a direct link to.
TEST(RouterFaults, CreationMarkerOnlyForADirectLink)
{
    LogCapture cap(LogCapture::allLevels(BC_MRS_RTSYN));
    CMessageRouter r(0);
    r.setNodeID(7);
    Raw hub;
    ASSERT_TRUE(hub.connect(r, kHub, 1));
    hub.send(Raw::control(r, kDirect, "RCM|1"));
    EXPECT_EQ(hub.untilPong(r, kHub), std::vector<std::string>{});
    EXPECT_EQ(r.destLocker().lockedDirection(kDirect), -1);
    EXPECT_TRUE(cap.contains("RCM|1 received for a router without a direct link"));
    // The hub itself has no direct link besides the default route.
    hub.send(Raw::control(r, kHub, "RCM|1"));
    EXPECT_EQ(hub.untilPong(r, kHub), std::vector<std::string>{});
    EXPECT_EQ(r.destLocker().lockedDirection(kHub), -1);

    Raw direct;
    ASSERT_TRUE(direct.connect(r, kDirect, 8));
    hub.send(Raw::control(r, kDirect, "RCM|1"));
    EXPECT_EQ(hub.untilPong(r, kHub), std::vector<std::string>{"RCM|2"});
    EXPECT_EQ(r.destLocker().lockedDirection(kDirect), 0);
}

// A large write in the first moment of a link, while its creator is still
// busy, is drained: the link's read registration is queued before anyone can
// find the link.
TEST(RouterFaults, FirstWriteOfALinkIsDrained)
{
    CMessageRouter r(0);
    r.setNodeID(7);
    Raw hub;
    ASSERT_TRUE(hub.connect(r, kHub, 1));
    Raw direct;
    std::string want(kMaxFramePayload, 'x');
    {
        // Holding the default route keeps the creator of the direct link
        // (flags 4: it sends "RCM|1" over that route) from finishing.
        CMutexLocker hubHold;
        ASSERT_NE(r.findRouteToRouter(kHub, hubHold), nullptr);
        ASSERT_TRUE(direct.connect(r, kDirect, 4, false, 4096));
        std::shared_ptr<COtherRouterConnection> link;
        ASSERT_TRUE(eventually([&] {
            CMutexLocker l;
            return r.findDirectRoute(kDirect, l) != nullptr;
        }));
        {
            CMutexLocker l;
            link = r.findDirectRoute(kDirect, l);
            ASSERT_NE(link, nullptr);
            FrameHeader h;
            h.length = static_cast<uint32_t>(kFrameHeaderSize + want.size());
            h.srcNodeID = 7;
            h.srcRouterID = r.getRouterID();
            h.dstNodeID = 7;
            h.dstRouterID = kDirect;
            h.dstHandlerID = 2048;
            h.ttl = 5;
            ASSERT_TRUE(r.writeToOtherRouterSocket(*link, h, want.data()));
            ASSERT_GT(link->q.getAmountQueued(), 0);  // the socket took only part of it
        }
        FrameHeader h;
        std::string got;
        EXPECT_TRUE(direct.frame(h, got));
        EXPECT_TRUE(got == want) << got.size();
    }
    direct.finish();
    EXPECT_EQ(direct.result.load(), 1);
}

namespace {

// A manager whose own thread calls back into the router, as the real one's
// housekeeping does, while shutdown() waits for that thread.
class CallingBackManager : public P2PManager {
public:
    explicit CallingBackManager(CMessageRouter& r) : router_(r) {}
    void setSTUNServer(const std::string&, int) override {}
    int attemptDirectConnection(const RAddress&, int) override { return 0; }
    int removeDirectConnection(const RAddress&) override { return 0; }
    void shutdown() override
    {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        std::thread housekeeping([this, done] {
            router_.removeDirectConnection(RAddress(7, kDirect, 0));
            done->set_value();
        });
        joinedInTime = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        if (joinedInTime) {
            housekeeping.join();
        } else {
            // Left to finish once the router lets go of its lock.
            housekeeping.detach();
            straggler = std::move(future);
        }
    }
    static inline std::atomic<bool> joinedInTime{false};
    static inline std::future<void> straggler;

private:
    CMessageRouter& router_;
};

}  // namespace

// The router's shutdown joins the manager's thread without holding the lock
// that thread's calls into the router take.
TEST(RouterFaults, ShutdownJoinsTheManagerOutsideItsLock)
{
    {
        CMessageRouter r(0);
        r.setNodeID(7);
        r.setP2PManagerFactory([](CMessageRouter& router, int) { return std::make_unique<CallingBackManager>(router); });
        ASSERT_NE(r.createP2PManager(0, "stun.invalid", 3478), nullptr);
        r.shutdown();
        EXPECT_TRUE(CallingBackManager::joinedInTime.load());
        if (CallingBackManager::straggler.valid())
            CallingBackManager::straggler.wait();
    }
}
