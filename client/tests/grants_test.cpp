// Representatives' service requests in process: a provider's grant, the
// request held until its sender is listed, and every refusal.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client/ServiceGrants.h"
#include "conference/tests/conference_test_util.h"
#include "logging/blog.h"
#include "misc/util/tests/log_capture.h"

using conftest::Process;

namespace {

constexpr const char* kToken = "TOKEN-5d41402abc4b2a76";

StringMap request(const std::string& service, const std::string& from)
{
    return {{"action", "AllowServiceAccess"}, {"ckey", conftest::kKey},   {"gskey", conftest::kGskey},
            {"service", service},             {"from_gsnumber", from},   {"request_id", "r1"}};
}

struct GrantFixture {
    Process p;
    ServiceGrantTable table;
    ServiceAccessGrants grants{table};
    std::vector<std::string> asked;

    GrantFixture()
    {
        table.registerProvider("test_service", [this](const GrantRequest& r) {
            asked.push_back(r.service + " for " + r.requester.toString() + " (" + r.member->getPublicName() + ")");
            GrantAnswer a;
            a.granted = true;
            a.grantInfo = mapToEscapedString({{"authToken", kToken}, {"server_address", "1:2:3"}});
            return a;
        });
        table.registerProvider("refusing", [](const GrantRequest&) {
            GrantAnswer a;
            a.reason = "busy";
            return a;
        });
        table.registerProvider("throwing", [](const GrantRequest&) -> GrantAnswer {
            throw std::runtime_error("no token");
        });
        p.join();
        p.settle();
        p.master.sent.clear();
    }
    std::vector<conftest::Sent> replies() const { return p.master.withAction("ServiceAccessReply"); }
};

}  // namespace

TEST(ServiceGrants, RequestBeforeTheMemberIsHeldThenGrantedQuietly)
{
    LogCapture log(LogCapture::everything());
    GrantFixture f;
    f.grants.onRequest(f.p.conference.get(), &f.p.master, request("test_service", "20"), 1000);
    EXPECT_EQ(f.grants.heldCount(), 1u);
    EXPECT_TRUE(f.replies().empty());
    // Another member's addition leaves it held.
    f.p.addMembers({{"21", "rep"}});
    f.grants.retryHeld(f.p.conference.get(), &f.p.master, 2000);
    EXPECT_EQ(f.grants.heldCount(), 1u);
    f.p.addMembers({{"20", "rep"}});
    f.grants.retryHeld(f.p.conference.get(), &f.p.master, 3000);
    EXPECT_EQ(f.grants.heldCount(), 0u);
    EXPECT_EQ(f.asked, (std::vector<std::string>{"test_service for 20 (pub20)"}));

    const auto replies = f.replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].loggable);
    EXPECT_EQ(replies[0].service, "SupportDesk");
    EXPECT_EQ(replies[0].values,
              (StringMap{{"action", "ServiceAccessReply"},
                         {"ckey", conftest::kKey},
                         {"gskey", conftest::kGskey},
                         {"service", "test_service"},
                         {"to_gsnumber", "20"},
                         {"request_id", "r1"},
                         {"granted", "1"},
                         {"grant_info", mapToEscapedString({{"authToken", kToken}, {"server_address", "1:2:3"}})}}));
    EXPECT_FALSE(log.contains(kToken));
    EXPECT_TRUE(log.contains("granting service [test_service] to member [20]"));
}

TEST(ServiceGrants, Refusals)
{
    struct Case {
        const char* name;
        const char* service;
        const char* from;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"no provider", "remote_shell", "20", "no provider for the service"},
        {"not a representative", "test_service", "22", "the member is not a representative"},
        {"refused by the provider", "refusing", "20", "busy"},
        {"the provider fails", "throwing", "20", "the service failed -- no token"},
        {"the client itself", "test_service", conftest::kOwnNumber, "the member is not a representative"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log({{BC_NONE, BL_WARNING}});
        GrantFixture f;
        f.p.addMembers({{"20", "rep"}, {"22", "sdcust"}});
        f.grants.onRequest(f.p.conference.get(), &f.p.master, request(c.service, c.from), 0);
        EXPECT_EQ(f.grants.heldCount(), 0u);
        const auto replies = f.replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].values.at("granted"), "0");
        EXPECT_EQ(replies[0].values.at("reason"), c.reason);
        EXPECT_EQ(replies[0].values.count("grant_info"), 0u);
        EXPECT_EQ(replies[0].values.at("to_gsnumber"), c.from);
        EXPECT_EQ(log.count(BC_NONE, BL_WARNING, std::string("-- ") + c.reason), 1u);
        EXPECT_TRUE(f.asked.empty());
    }
}

TEST(ServiceGrants, HeldRequestsAreBoundedInTimeAndNumber)
{
    LogCapture log({{BC_NONE, BL_WARNING}});
    GrantFixture f;
    for (size_t i = 0; i < ServiceAccessGrants::kMaxHeld + 1; ++i)
        f.grants.onRequest(f.p.conference.get(), &f.p.master, request("test_service", std::to_string(30 + i)),
                           static_cast<int64_t>(i));
    EXPECT_EQ(f.grants.heldCount(), ServiceAccessGrants::kMaxHeld);
    ASSERT_EQ(f.replies().size(), 1u);
    EXPECT_EQ(f.replies()[0].values.at("reason"), "too many requests from members not listed yet");

    // Each held request has its own time.
    f.grants.expire(&f.p.master, ServiceAccessGrants::kHoldMs);
    EXPECT_EQ(f.grants.heldCount(), ServiceAccessGrants::kMaxHeld - 1);
    f.grants.expire(&f.p.master, ServiceAccessGrants::kHoldMs + 100);
    EXPECT_EQ(f.grants.heldCount(), 0u);
    EXPECT_EQ(f.replies().size(), ServiceAccessGrants::kMaxHeld + 1);
    EXPECT_EQ(log.count(BC_NONE, BL_WARNING, "the member is not listed in the conference"), ServiceAccessGrants::kMaxHeld);

    // A request without a sender names nobody; dropped with the conference.
    f.grants.onRequest(f.p.conference.get(), &f.p.master, request("test_service", ""), 0);
    EXPECT_EQ(f.grants.heldCount(), 1u);
    f.grants.clear();
    EXPECT_EQ(f.grants.heldCount(), 0u);
    EXPECT_TRUE(f.asked.empty());
}
