// The router under faults: writers waiting through the periodic cleanup and
// through an expired destination lock, a peer that never reads, hostile
// control messages, a write in the first moment of a link, and a
// peer-to-peer manager whose own thread calls back into the router.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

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

}  // namespace

// A writer waiting on an exhausted window keeps that window through the
// cleanup of windows unused for 60 s, and the reader's "RA" releases it.
TEST(RouterFaults, WaitingWriterKeepsItsWindowThroughCleanup)
{
    LinkedPair p;
    ASSERT_TRUE(p.open());
    LogCapture cap({{BC_MRS_FC, BL_DBG1}, {BC_MRS_RT, BL_DBG1}});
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
    LinkedPair p;
    ASSERT_TRUE(p.open());
    ASSERT_TRUE(p.a.destLocker().lock(p.b.getRouterID(), 0));
    LogCapture cap(LogCapture::allLevels(BC_MRS_RTSYN));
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
