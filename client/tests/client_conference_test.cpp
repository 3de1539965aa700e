// The customer client's own conference recipients in process: the join
// rebuilds its context, and a held service request is answered once the
// conference has listed its sender (the client's handler runs after the
// conference's).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ASDCustClient.h"
#include "conference/CGenericConference.h"
#include "conference/JoinedConference.h"
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "router/RAddress.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"

namespace {

class InProcessClient : public CHeadlessSDCustClient {
public:
    using CHeadlessSDCustClient::CHeadlessSDCustClient;
    ~InProcessClient() override { destroySessionObjects(); }
    void start()
    {
        createSessionObjects();
        recreateConference();
    }
    void feed(const StringMap& values, const std::string& service = "Director")
    {
        dispatcher_->feedMessage(std::make_shared<const message_dispatcher::CDispatchedMessage>(
            dispatcher_.get(), service, values, mrs::RAddress(1, 1, 0), mrs::RAddress(1, 2, 0), true));
        for (int i = 0; i < 8; ++i)
            context_.processEvents(1000);
    }
    size_t held() const { return grants_.heldCount(); }
};

TEST(ClientConference, JoinRebuildsTheContextAndHeldRequestsFollowTheMemberList)
{
    zvtest::TempDir dir;
    ev::RunnableContext context;
    CINIFileConfigDB settings(dir.file("settings-cc.ini"), "", 0);
    CINIFileConfigDB proxy(dir.file("proxy.ini"), "", 0);
    COmniraConnectionFactory factory(&proxy, nullptr, 110);
    CCmdLineArgs args(std::vector<std::string>{"zvclient"});
    InProcessClient client(context, args, settings, factory);
    std::vector<std::string> asked;
    client.getGrantProviders().registerProvider("test_service", [&](const GrantRequest& r) {
        asked.push_back(r.requester.toString());
        GrantAnswer a;
        a.granted = true;
        a.grantInfo = "authToken=T";
        return a;
    });
    client.start();
    ASSERT_NE(client.getConference(), nullptr);
    EXPECT_EQ(client.getConference()->getJoinedConference(), nullptr);
    // Not logged in: the session's key and number are still empty.
    client.feed({{"action", "GotConferenceMembership"}, {"gskey", ""}, {"ckey", "CK1"}, {"gstype", "sdcust"},
                 {"conferenceType", "support_desk:sdcust"}});
    JoinedConference* joined = client.getConference()->getJoinedConference();
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(client.getConference()->getConferenceKey(), "CK1");
    EXPECT_EQ(client.getConference()->getConfigDB(), &settings);

    client.feed({{"action", "AllowServiceAccess"}, {"ckey", "CK1"}, {"gskey", ""}, {"service", "test_service"},
                 {"from_gsnumber", "20"}},
                "SupportDesk");
    EXPECT_EQ(client.held(), 1u);
    EXPECT_TRUE(asked.empty());
    client.feed({{"action", "ConferenceMembersAdded"}, {"ckey", "CK1"}, {"memberCount", "1"},
                 {"member0", mapToEscapedString({{"gsnumber", "20"}, {"gstype", "rep"}, {"gsstate", "connected"}})}});
    EXPECT_EQ(client.held(), 0u);
    EXPECT_EQ(asked, (std::vector<std::string>{"20"}));

    // A later join replaces the conference.
    client.feed({{"action", "GotConferenceMembership"}, {"gskey", ""}, {"ckey", "CK2"}, {"gstype", "sdcust"}});
    EXPECT_EQ(client.getConference()->getConferenceKey(), "CK2");
}

// One policy text: the given kind over applications named by identifier (type 0).
std::string restrictions(int kind, const std::vector<std::string>& names)
{
    StringMap apps;
    for (size_t i = 0; i < names.size(); ++i)
        apps["app" + std::to_string(i)] = mapToEscapedString({{"identifier", names[i]}, {"identifier_type", "0"}});
    return mapToEscapedString({{"support_access_policy_id", std::to_string(40 + kind)},
                               {"restricton_type", std::to_string(kind)},
                               {"applications", mapToEscapedString(apps)}});
}

std::string memberRecord(const std::string& number, const std::string& policy)
{
    return mapToEscapedString({{"gsnumber", number}, {"gstype", "rep"}, {"gsstate", "connected"},
                               {"values", mapToEscapedString({{"application_restrictions", policy}})}});
}

std::vector<std::string> identifiers(const SupportAccessPolicy& policy)
{
    std::vector<std::string> out;
    for (const auto& a : policy.getApplications())
        out.push_back(a.identifier);
    return out;
}

TEST(ClientConference, TheEffectiveAccessPolicyFollowsTheMembers)
{
    zvtest::TempDir dir;
    ev::RunnableContext context;
    CINIFileConfigDB settings(dir.file("settings-cc.ini"), "", 0);
    CINIFileConfigDB proxy(dir.file("proxy.ini"), "", 0);
    COmniraConnectionFactory factory(&proxy, nullptr, 110);
    CCmdLineArgs args(std::vector<std::string>{"zvclient"});
    InProcessClient client(context, args, settings, factory);
    LogCapture log({{BC_NONE, BL_NOTICE}});
    client.start();
    client.feed({{"action", "GotConferenceMembership"}, {"gskey", ""}, {"ckey", "CK1"}, {"gstype", "sdcust"}});
    EXPECT_FALSE(client.getAccessPolicies().effective().isRestricted());

    // An unrestricted member first: merging into it would change nothing.
    client.feed({{"action", "ConferenceMembersAdded"}, {"ckey", "CK1"}, {"memberCount", "3"},
                 {"member0", memberRecord("5", restrictions(0, {"ignored"}))},
                 {"member1", memberRecord("6", restrictions(1, {"x", "y", "z"}))},
                 {"member2", memberRecord("7", restrictions(2, {"y"}))}});
    const MemberAccessPolicies& policies = client.getAccessPolicies();
    // The client's own member is listed too, unrestricted.
    EXPECT_EQ(policies.perMember().size(), 4u);
    for (int id : {5, 6, 7})
        EXPECT_EQ(policies.perMember().count(id), 1u) << id;
    EXPECT_EQ(policies.effective().getRestrictionType(), SupportAccessPolicy::kAllowList);
    EXPECT_EQ(identifiers(policies.effective()), (std::vector<std::string>{"x", "z"}));
    EXPECT_EQ(policies.effective().getPolicyId(), 41);
    EXPECT_TRUE(log.contains("effective support access policy: id=41 type=allow applications=[0:x,0:z] from members [6,7]"))
        << log.text();

    // The allow list leaves: the deny list alone remains.
    client.feed({{"action", "ConferenceMembersRemoved"}, {"ckey", "CK1"}, {"memberCount", "1"}, {"member0", "6"}});
    EXPECT_EQ(policies.perMember().count(6), 0u);
    EXPECT_EQ(policies.effective().getRestrictionType(), SupportAccessPolicy::kDenyList);
    EXPECT_EQ(identifiers(policies.effective()), (std::vector<std::string>{"y"}));
    EXPECT_TRUE(log.contains("effective support access policy: id=42 type=deny applications=[0:y] from members [7]"))
        << log.text();

    // A member's new value counts too; the last restriction lifted is logged.
    client.feed({{"action", "GotPublicConferenceMemberValues"}, {"ckey", "CK1"}, {"their_gsnumber", "7"},
                 {"values", mapToEscapedString({{"application_restrictions", ""}})}});
    EXPECT_FALSE(policies.effective().isRestricted());
    EXPECT_TRUE(log.contains("effective support access policy: none")) << log.text();
    EXPECT_EQ(log.count(BC_NONE, BL_NOTICE, "effective support access policy"), 3u) << log.text();
}

}  // namespace
