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

}  // namespace
