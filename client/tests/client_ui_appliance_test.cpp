// A customer client with a user-interface layer, in process, logged in to
// the test appliance: the chat runs both ways between the client and a
// representative of the appliance's conference.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/ASDCustClient.h"
#include "client/CSDCustGatewaySessionClient.h"
#include "conference/CGenericConference.h"
#include "conference/JoinedConference.h"
#include "conference/chat/ChatContext.h"
#include "conference/chat/ChatMessageController.h"
#include "conference/chat/ChatMessageModel.h"
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/tests/test_site.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/ev.h"
#include "misc/util/tests/temp_dir.h"
#include "testing/appliance/tests/cpp/appliance_process.h"
#include "client/tests/ui_appliance_client.h"

namespace {

using uitest::UIClientOnAppliance;

TEST_F(UIClientOnAppliance, ChatLinesAndTypingNoticesRunBothWays)
{
    ASSERT_TRUE(login()) << appliance.output();
    ChatContext* chat = client->getChatContext();
    ASSERT_NE(chat, nullptr);
    addRepresentative("5");
    ChatMessageModel* model = chat->getChatModel();
    SendChatActionBase& send = chat->getChatController()->sendChatAction();
    ASSERT_TRUE(pumpUntil([&] {
        ConferenceMember* local = chat->getConference()->getLocalMember();
        return send.getAvailability() == AvailabilityFull && local != nullptr
               && local->getCapabilityFlags().receiveChat().value() == AvailabilityFull;
    })) << "availability " << send.getAvailability();

    // The representative's typing notice, then the line, which ends the typing.
    std::vector<std::pair<std::string, bool>> typing;
    struct Observer : sigslot::has_slots<Observer> {
        std::vector<std::pair<std::string, bool>>* seen;
        void onTyping(ChatMessageModel*, ConferenceMember* m, bool on)
        {
            seen->emplace_back(std::to_string(m->getClientId().value()), on);
        }
    } observer;
    observer.seen = &typing;
    model->typingChanged.connect(&observer, &Observer::onTyping);
    command("\"cmd\": \"chat_send\", \"from_gsnumber\": \"5\", \"isTyping\": \"10\"");
    ASSERT_TRUE(pumpUntil([&] { return !typing.empty(); }));
    EXPECT_EQ(typing.front(), std::make_pair(std::string("5"), true));
    const int before = model->getCount();
    command("\"cmd\": \"chat_send\", \"from_gsnumber\": \"5\", \"body\": \"Hello, see www.example.com.\"");
    ASSERT_TRUE(pumpUntil([&] { return model->getCount() > before; }));
    const ChatMessageFromConference& line = model->getAt(model->getCount() - 1);
    EXPECT_EQ(line.getBody(), "Hello, see [url]http://www.example.com[/url].");
    EXPECT_EQ(line.getFromGsNumber().value(), 5);
    EXPECT_EQ(line.getFromPublicName(), "Rep 5");
    EXPECT_GT(line.getTimestamp(), 0);
    EXPECT_EQ(typing.back(), std::make_pair(std::string("5"), false));

    // The client's typing notice and line reach the representative.
    const std::string own = client->sessionNumber();
    ASSERT_FALSE(own.empty());
    send.notifyTyping();
    const std::string notice = command("\"cmd\": \"wait\", \"event\": \"chat_delivered\", \"match\": "
                                       "{\"to\": \"5\", \"values\": {\"isTyping\": \"5\"}}");
    EXPECT_NE(notice.find("\"from_gsnumber\": \"" + own + "\""), std::string::npos) << notice;
    const int echoes = model->getCount();
    send.sendChat("Thanks, that works");
    const std::string delivered = command("\"cmd\": \"wait\", \"event\": \"chat_delivered\", \"match\": "
                                          "{\"to\": \"5\", \"values\": {\"body\": \"Thanks, that works\"}}");
    EXPECT_NE(delivered.find("\"from_publicName\": \"Customer\""), std::string::npos) << delivered;
    EXPECT_EQ(delivered.find("returnToSender"), std::string::npos) << delivered;
    // The local echo, once: the appliance does not return the line to its sender.
    ASSERT_EQ(model->getCount(), echoes + 1);
    EXPECT_EQ(model->getAt(echoes).getBody(), "Thanks, that works");
    const std::string received = command("\"cmd\": \"events\", \"event\": \"chat_received\"");
    EXPECT_NE(received.find("\"returnToSender\": \"0\""), std::string::npos) << received;
}

TEST_F(UIClientOnAppliance, TheHeadlessClientBuildsNoChatOnTheAppliance)
{
    ASSERT_TRUE(login(false)) << appliance.output();
    EXPECT_EQ(client->getUserInterface(), nullptr);
    EXPECT_EQ(client->getChatContext(), nullptr);
}

}  // namespace
