// Which routers the peer-to-peer managers take "remote" requests from: the
// member the Director names must be a representative the conference lists;
// a request before the member's addition waits for an update, bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "client/P2PVouching.h"
#include "conference/tests/conference_test_util.h"
#include "logging/blog.h"
#include "misc/util/tests/log_capture.h"

namespace {

// Routers 1:100+n stand behind member n; router 1:99 behind nobody.
std::string lookup(const mrs::RAddress& router)
{
    if (router.nodeID != 1 || router.routerID <= 100)
        return "";
    return std::to_string(router.routerID - 100);
}

void waitHeld(const P2PMemberVouching& v, size_t count)
{
    while (v.heldCount() != count)
        std::this_thread::yield();
}

}  // namespace

TEST(P2PVouching, MemberRule)
{
    conftest::Process p;
    p.join();
    p.addMembers({{"20", "rep"}, {"22", "sdcust"}});
    const std::set<std::string> reps = P2PMemberVouching::representativesOf(p.conference.get());
    EXPECT_EQ(reps, (std::set<std::string>{"20"}));
    EXPECT_TRUE(P2PMemberVouching::representativesOf(nullptr).empty());

    struct Case {
        const char* name;
        mrs::RAddress router;
        bool taken;
        const char* line;
    } cases[] = {
        {"a listed representative", mrs::RAddress(1, 120, 0), true, nullptr},
        {"nobody behind the router", mrs::RAddress(1, 99, 0), false, "the Director names no member behind router [1:99:0]"},
        {"a customer member", mrs::RAddress(1, 122, 0), false, "member [22] behind router [1:122:0] is not a representative"},
        {"a member not listed", mrs::RAddress(1, 130, 0), false, "member [30] behind router [1:130:0] is not a representative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log({{BC_MRS_P2P, BL_ERROR}});
        P2PMemberVouching v(&lookup, 1);
        v.setRepresentatives(reps);
        EXPECT_EQ(v.vouchesFor(c.router), c.taken);
        if (c.line != nullptr) {
            EXPECT_EQ(log.count(BC_MRS_P2P, BL_ERROR, c.line), 1u);
        }
        EXPECT_EQ(v.heldCount(), 0u);
    }
}

TEST(P2PVouching, HeldUntilTheMemberIsListed)
{
    P2PMemberVouching v(&lookup, 600000);
    std::atomic<int> result{-1};
    std::thread asker([&] { result = v.vouchesFor(mrs::RAddress(1, 120, 0)) ? 1 : 0; });
    waitHeld(v, 1);
    // Another member's addition leaves it held.
    v.setRepresentatives({"21"});
    EXPECT_EQ(result.load(), -1);
    v.setRepresentatives({"21", "20"});
    asker.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(v.heldCount(), 0u);
}

TEST(P2PVouching, HeldRequestsAreBoundedAndLetGoOnClose)
{
    LogCapture log({{BC_MRS_P2P, BL_ERROR}});
    P2PMemberVouching v(&lookup, 600000);
    std::vector<std::thread> askers;
    std::atomic<int> taken{0};
    for (size_t i = 0; i < P2PMemberVouching::kMaxHeld; ++i)
        askers.emplace_back([&, i] { taken += v.vouchesFor(mrs::RAddress(1, 200 + static_cast<uint32_t>(i), 0)); });
    waitHeld(v, P2PMemberVouching::kMaxHeld);
    EXPECT_FALSE(v.vouchesFor(mrs::RAddress(1, 300, 0)));
    EXPECT_EQ(log.count(BC_MRS_P2P, BL_ERROR, "too many p2p requests from members not listed yet -- router [1:300:0]"),
              1u);
    v.close();
    for (std::thread& t : askers)
        t.join();
    EXPECT_EQ(taken.load(), 0);
    EXPECT_EQ(v.heldCount(), 0u);
    // Closed: a listed member is refused too.
    v.setRepresentatives({"20"});
    EXPECT_FALSE(v.vouchesFor(mrs::RAddress(1, 120, 0)));
}
