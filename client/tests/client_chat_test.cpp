// The client's chat path in process: only a client with a user-interface
// layer builds a chat context, anew at each join.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ASDCustClient.h"
#include "conference/CGenericConference.h"
#include "conference/JoinedConference.h"
#include "conference/chat/ChatContext.h"
#include "conference/chat/ChatMessageController.h"
#include "conference/chat/ChatMessageModel.h"
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/ev.h"
#include "misc/util/tests/temp_dir.h"
#include "router/RAddress.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"

namespace {

class TestUI : public ISDCustClientUI {};

template <class Base>
class InProcess : public Base {
public:
    using Base::Base;
    ~InProcess() override { this->destroySessionObjects(); }
    void start()
    {
        this->createSessionObjects();
        this->recreateConference();
    }
    void feed(const StringMap& values, const std::string& service = "Director")
    {
        this->dispatcher_->feedMessage(std::make_shared<const message_dispatcher::CDispatchedMessage>(
            this->dispatcher_.get(), service, values, mrs::RAddress(1, 1, 0), mrs::RAddress(1, 2, 0), true));
        for (int i = 0; i < 8; ++i)
            this->context_.processEvents(1000);
    }
    void relogin() { this->recreateConference(); }
    void join(const std::string& ckey)
    {
        feed({{"action", "GotConferenceMembership"}, {"gskey", ""}, {"ckey", ckey}, {"gstype", "sdcust"},
              {"conferenceType", "support_desk:sdcust"}, {"public_name", "Me"}});
    }
};

// A customer client with a user-interface layer.
class ClientWithUI : public InProcess<CHeadlessSDCustClient> {
public:
    using InProcess::InProcess;
    ISDCustClientUI* getUserInterface() const override { return &ui_; }

private:
    mutable TestUI ui_;
};

struct Env {
    Env() { CEnvironment::SetSiteValue("PRODUCT", "palvero"); }
    zvtest::TempDir dir;
    ev::RunnableContext context;
    CINIFileConfigDB settings{dir.file("settings-chat.ini"), "", 0};
    CINIFileConfigDB proxy{dir.file("proxy.ini"), "", 0};
    COmniraConnectionFactory factory{&proxy, nullptr, 110};
    CCmdLineArgs args{std::vector<std::string>{"zvclient"}};
};

std::string member(const std::string& number, const std::string& type, const std::string& sendChat)
{
    return mapToEscapedString({{"gsnumber", number}, {"gstype", type}, {"gsstate", "connected"},
                               {"public_name", (type == "rep" ? "Rep" : "Customer") + number},
                               {"values", mapToEscapedString({{"cap_send_chat", sendChat}, {"cap_receive_chat", "3"}})}});
}

std::string rep(const std::string& number, const std::string& sendChat) { return member(number, "rep", sendChat); }

}  // namespace

TEST(ClientChat, TheHeadlessClientBuildsNoChat)
{
    Env env;
    InProcess<CHeadlessSDCustClient> client(env.context, env.args, env.settings, env.factory);
    client.start();
    EXPECT_EQ(client.getUserInterface(), nullptr);
    client.join("CK1");
    ASSERT_NE(client.getConference()->getJoinedConference(), nullptr);
    EXPECT_EQ(client.getChatContext(), nullptr);
    EXPECT_EQ(client.getPromptModel(), nullptr);
    EXPECT_EQ(client.getPromptController(), nullptr);
}

TEST(ClientChat, EachJoinBuildsAChatContextOverTheNewConference)
{
    Env env;
    ClientWithUI client(env.context, env.args, env.settings, env.factory);
    client.start();
    // The start-up context has joined nothing: no chat yet.
    EXPECT_EQ(client.getChatContext(), nullptr);
    client.join("CK1");
    ChatContext* chat = client.getChatContext();
    ASSERT_NE(chat, nullptr);
    EXPECT_EQ(chat->getConference(), client.getConference()->getJoinedConference());
    EXPECT_EQ(chat->getMemberFilter().kind, ConferenceMemberFilter::Any);
    EXPECT_EQ(chat->getTransferText(), "session_id//");
    ASSERT_EQ(chat->getChatModel()->getCount(), 1);
    EXPECT_EQ(chat->getChatModel()->getAt(0).getBody(), "Connecting to server...");
    EXPECT_EQ(chat->getChatModel()->getAt(0).getStatusType(), 0);
    ShowPromptModel* prompts = client.getPromptModel();
    ASSERT_NE(prompts, nullptr);
    EXPECT_EQ(prompts->getConference(), client.getConference()->getJoinedConference());
    ASSERT_NE(client.getPromptController(), nullptr);
    EXPECT_EQ(client.getPromptController()->getModel(), prompts);

    SendChatActionBase& send = chat->getChatController()->sendChatAction();
    EXPECT_EQ(send.getAvailability(), AvailabilityDisabled);
    // Only a representative's right to chat opens the action.
    client.feed({{"action", "ConferenceMembersAdded"}, {"ckey", "CK1"}, {"memberCount", "1"},
                 {"member0", member("21", "sdcust", "1")}});
    EXPECT_EQ(send.getAvailability(), AvailabilityDisabled);
    client.feed({{"action", "ConferenceMembersAdded"}, {"ckey", "CK1"}, {"memberCount", "1"}, {"member0", rep("20", "3")}});
    EXPECT_EQ(send.getAvailability(), AvailabilityFull);
    client.feed({{"action", "GotPublicConferenceMemberValues"}, {"ckey", "CK1"}, {"their_gsnumber", "20"},
                 {"values", "cap_send_chat=0"}});
    EXPECT_EQ(send.getAvailability(), AvailabilityDisabled);

    // A line from the representative reaches the history once the client may receive chat.
    client.feed({{"action", "GotConferenceMemberValues"}, {"ckey", "CK1"}, {"gskey", ""},
                 {"public", mapToEscapedString({{"cap_receive_chat", "3"}})}});
    client.feed({{"action", "MessageFromConference"}, {"ckey", "CK1"}, {"from_gsnumber", "20"}, {"body", "hi www.x.y"}},
                "Chat");
    ASSERT_EQ(chat->getChatModel()->getCount(), 4);
    EXPECT_EQ(chat->getChatModel()->getAt(1).getBody(), "Customer21 has joined the conversation.");
    EXPECT_EQ(chat->getChatModel()->getAt(2).getBody(), "Rep20 has joined the conversation.");
    EXPECT_EQ(chat->getChatModel()->getAt(3).getBody(), "hi [url]http://www.x.y[/url]");

    // A new join: a new context, the old one gone without touching the old conference.
    client.join("CK2");
    ASSERT_NE(client.getChatContext(), nullptr);
    EXPECT_EQ(client.getChatContext()->getConference()->getKey().value(), "CK2");
    EXPECT_EQ(client.getChatContext()->getChatModel()->getCount(), 0);
    ASSERT_NE(client.getPromptModel(), nullptr);
    EXPECT_EQ(client.getPromptModel()->getConference()->getKey().value(), "CK2");
    EXPECT_EQ(client.getPromptController()->getModel(), client.getPromptModel());

    // A new login's start-up context has joined nothing: the chat goes too.
    client.relogin();
    EXPECT_EQ(client.getChatContext(), nullptr);
    EXPECT_EQ(client.getPromptModel(), nullptr);
    EXPECT_EQ(client.getPromptController(), nullptr);
    client.feed({{"action", "ConferenceMembersAdded"}, {"ckey", ""}, {"memberCount", "1"}, {"member0", rep("20", "3")}});
}
