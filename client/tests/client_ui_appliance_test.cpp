// A customer client with a user-interface layer, in process, logged in to
// the test appliance: the chat runs both ways between the client and a
// representative of the appliance's conference, and the representative's
// prompts are shown, answered, cancelled and timed out.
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
#include "conference/chat/ShowPromptModel.h"
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/tests/test_site.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "router/CMailbox.h"
#include "router/cluster/CMessageRouterCluster.h"
#include "testing/appliance/tests/cpp/appliance_process.h"
#include "client/tests/ui_appliance_client.h"

namespace {

using uitest::UIClientOnAppliance;

// The order matters: the representative's traffic is checked first, then the client's. Line counts
// are taken just before each send, so lines already in the model do not disturb the checks.
TEST_F(UIClientOnAppliance, ChatLinesAndTypingNoticesRunBothWays)
{
    ASSERT_TRUE(login()) << appliance.output();
    ChatContext* chat = client->getChatContext();
    ASSERT_NE(chat, nullptr);
    addRepresentative("5");
    ChatMessageModel* model = chat->getChatModel();
    SendChatActionBase& send = chat->getChatController()->sendChatAction();
    // Chat can only start once the send action is fully available and the local member can receive
    // chat. The member may not exist in the first rounds, hence the null check inside the
    // predicate.
    ASSERT_TRUE(pumpUntil([&] {
        ConferenceMember* local = chat->getConference()->getLocalMember();
        return send.getAvailability() == AvailabilityFull && local != nullptr
               && local->getCapabilityFlags().receiveChat().value() == AvailabilityFull;
    })) << "availability " << send.getAvailability();

    // The representative's typing notice, then the line, which ends the typing.
    std::vector<std::pair<std::string, bool>> typing;
    // has_slots disconnects the slot when the observer goes out of scope, so the model, which
    // belongs to the client, never calls a dead object.
    struct Observer : sigslot::has_slots<Observer> {
        std::vector<std::pair<std::string, bool>>* seen;
        void onTyping(ChatMessageModel*, ConferenceMember* m, bool on)
        {
            // The sender's number is kept as text with the on/off flag, so a notice from
            // representative 5 is recorded as ("5", true).
            seen->emplace_back(std::to_string(m->getClientId().value()), on);
        }
    } observer;
    // The pointer has no initial value, so it must be set before the signal is connected.
    observer.seen = &typing;
    model->typingChanged.connect(&observer, &Observer::onTyping);
    command("\"cmd\": \"chat_send\", \"from_gsnumber\": \"5\", \"isTyping\": \"10\"");
    // front() below needs at least one entry, so a timeout here has to end the test.
    ASSERT_TRUE(pumpUntil([&] { return !typing.empty(); }));
    EXPECT_EQ(typing.front(), std::make_pair(std::string("5"), true));
    // Taken after the typing notice and before the line is sent, so a higher count can only come
    // from something added after this point.
    const int before = model->getCount();
    command("\"cmd\": \"chat_send\", \"from_gsnumber\": \"5\", \"body\": \"Hello, see www.example.com.\"");
    ASSERT_TRUE(pumpUntil([&] { return model->getCount() > before; }));
    const ChatMessageFromConference& line = model->getAt(model->getCount() - 1);
    EXPECT_EQ(line.getBody(), "Hello, see [url]http://www.example.com[/url].");
    EXPECT_EQ(line.getFromGsNumber().value(), 5);
    EXPECT_EQ(line.getFromPublicName(), "Rep 5");
    EXPECT_GT(line.getTimestamp(), 0);
    // There is no pumping here: the "typing off" entry must already be present when the line shows
    // up in the model.
    EXPECT_EQ(typing.back(), std::make_pair(std::string("5"), false));

    // The client's typing notice and line reach the representative.
    const std::string own = client->sessionNumber();
    // With an empty number, the search for the sender below would look for an empty field instead
    // of this client.
    ASSERT_FALSE(own.empty());
    send.notifyTyping();
    // The match picks the delivery by recipient and value, so the representative's own notice sent
    // earlier cannot satisfy the wait.
    const std::string notice = command("\"cmd\": \"wait\", \"event\": \"chat_delivered\", \"match\": "
                                       "{\"to\": \"5\", \"values\": {\"isTyping\": \"5\"}}");
    EXPECT_NE(notice.find("\"from_gsnumber\": \"" + own + "\""), std::string::npos) << notice;
    // This count is also the index of the next line: with 3 lines present, the echo must make 4
    // and sit at index 3.
    const int echoes = model->getCount();
    send.sendChat("Thanks, that works");
    const std::string delivered = command("\"cmd\": \"wait\", \"event\": \"chat_delivered\", \"match\": "
                                          "{\"to\": \"5\", \"values\": {\"body\": \"Thanks, that works\"}}");
    EXPECT_NE(delivered.find("\"from_publicName\": \"Customer\""), std::string::npos) << delivered;
    EXPECT_EQ(delivered.find("returnToSender"), std::string::npos) << delivered;
    // The local echo, once: the appliance does not return the line to its sender.
    ASSERT_EQ(model->getCount(), echoes + 1);
    EXPECT_EQ(model->getAt(echoes).getBody(), "Thanks, that works");
    // The view from the receiving side: the line went out with returnToSender set to 0, which is
    // why the client's own echo is its only copy.
    const std::string received = command("\"cmd\": \"events\", \"event\": \"chat_received\"");
    EXPECT_NE(received.find("\"returnToSender\": \"0\""), std::string::npos) << received;
}

// Gives two lower-case digits per byte, high half first, the form the mailbox_payload matches use:
// "ok" becomes "6f6b".
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type keeps the shifted value within 0 to 15. A signed char of 0x80 or above
    // would give a negative index into digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The three prompts stay in the model after they are settled, so they keep indexes 0, 1 and 2 and
// the count grows by one each time.
TEST_F(UIClientOnAppliance, APromptIsShownAnsweredCancelledAndTimedOut)
{
    ASSERT_TRUE(login()) << appliance.output();
    addRepresentative("5");
    ShowPromptModel* model = client->getPromptModel();
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(client->getPromptController()->getModel(), model);
    // Only changes are recorded, by prompt index. The list is compared as a whole at the end of
    // the test.
    struct Observer : sigslot::has_slots<Observer> {
        std::vector<int> changed;
        void onAdded(ShowPromptModel*, int) {}
        void onChanged(ShowPromptModel*, int index) { changed.push_back(index); }
    } observer;
    model->added.connect(&observer, &Observer::onAdded);
    model->changed.connect(&observer, &Observer::onChanged);

    // Shown, then answered: the element's response bytes reach the
    // representative's mailbox.
    const std::string shown =
        command("\"cmd\": \"prompt_show\", \"from_gsnumber\": \"5\", \"title\": \"Restart?\", \"prompt_id\": \"P1\", "
                "\"elements\": [{\"text\": \"Yes, %name\", \"response\": \"restart;ok\"}, {\"text\": \"No\"}]");
    // The appliance reports the address it put into the prompt. It is compared below with the one
    // the client read from the message.
    const std::string mailbox = appliancetest::field(shown, "responseAddress");
    ASSERT_TRUE(pumpUntil([&] { return model->getCount() == 1; }));
    // The reference points into the model and is used only before the next prompt is added.
    const ShowPrompt& prompt = model->promptAt(0);
    EXPECT_EQ(prompt.getTitle(), "Restart?");
    // %name in an element's text is replaced by the representative's public name, here "Rep 5".
    EXPECT_EQ(prompt.getElements()[0].getText(), "Yes, Rep 5");
    ASSERT_TRUE(prompt.getElements()[0].hasOnClick());
    EXPECT_EQ(prompt.getElements()[0].getOnClick()->responseAddress.toString(), mailbox);
    model->answerPrompt(0, 1, 0);
    EXPECT_TRUE(model->getAt(0).disabled);
    const std::string answered = command("\"cmd\": \"wait\", \"event\": \"mailbox_payload\", \"match\": "
                                         "{\"mailbox\": \"prompt_responses\", \"hex\": \"" + hex("restart;ok") + "\"}");
    // All of "restart;ok" must arrive: 7 letters, the semicolon and 2 more letters make 10 bytes.
    EXPECT_NE(answered.find("\"length\": 10"), std::string::npos) << answered;

    // Cancelled by its id.
    command("\"cmd\": \"prompt_show\", \"from_gsnumber\": \"5\", \"title\": \"Wait\", \"prompt_id\": \"P2\", "
            "\"elements\": [{\"text\": \"OK\", \"noDisable\": true}]");
    ASSERT_TRUE(pumpUntil([&] { return model->getCount() == 2; }));
    // The prompt must still be open here, otherwise the wait after the cancel would prove nothing.
    EXPECT_FALSE(model->getAt(1).disabled);
    command("\"cmd\": \"prompt_cancel\", \"prompt_id\": \"P2\"");
    ASSERT_TRUE(pumpUntil([&] { return model->getAt(1).disabled; }));
    // A cancelled prompt is disabled but keeps answer 0, which tells it apart from one that was
    // answered or timed out.
    EXPECT_EQ(model->getAt(1).answer, 0);

    // Timed out: the client's own delayed message answers with the timed
    // element, whose response goes out as well.
    command("\"cmd\": \"prompt_show\", \"from_gsnumber\": \"5\", \"title\": \"Soon\", \"prompt_id\": \"P3\", "
            "\"elements\": [{\"text\": \"Later\"}, {\"text\": \"Now\", \"default\": 1, \"response\": \"timed\"}]");
    // The count is tested first, because index 2 does not exist until the third prompt has
    // arrived.
    ASSERT_TRUE(pumpUntil([&] { return model->getCount() == 3 && model->getAt(2).answer != 0; }));
    EXPECT_EQ(model->getAt(2).answer, ShowPromptModel::kTimeoutAnswer);
    // Index 1 is the "Now" element, the one that carries "default" in the command above.
    EXPECT_EQ(model->getAt(2).answerIndex, 1u);
    command("\"cmd\": \"wait\", \"event\": \"mailbox_payload\", \"match\": {\"mailbox\": \"prompt_responses\", "
            "\"hex\": \"" + hex("timed") + "\"}");
    // Exactly one change per prompt, in the order answer, cancel, timeout. A second signal for the
    // same prompt would add an entry and fail here.
    EXPECT_EQ(observer.changed, (std::vector<int>{0, 1, 2}));
}

// A representative's prompt may not have this process answer itself: a
// response addressed to a mailbox of the client's own router (not router 1)
// is refused, and that mailbox receives nothing.
TEST_F(UIClientOnAppliance, APromptsResponseToThisProcesssOwnRouterIsRefused)
{
    ASSERT_TRUE(login()) << appliance.output();
    addRepresentative("5");
    ShowPromptModel* model = client->getPromptModel();
    ASSERT_NE(model, nullptr);
    // The mailbox is held until the end of the test, so its address belongs to a live mailbox when
    // the prompt is answered and the final read can show whether anything came in.
    std::shared_ptr<mrs::CMailbox> own = client->session().getMessageRouterCluster()->createMailbox();
    ASSERT_NE(own, nullptr);
    const mrs::RAddress address = own->allocateAddress();
    // On router 1 the address would not count as local, and the refusal would not be exercised.
    ASSERT_NE(address.routerID, 1u);
    command("\"cmd\": \"prompt_show\", \"from_gsnumber\": \"5\", \"title\": \"Self\", \"prompt_id\": \"P9\", "
            "\"mailbox\": \"" + address.toString() + "\", \"elements\": [{\"text\": \"Go\", \"response\": \"self\"}]");
    ASSERT_TRUE(pumpUntil([&] { return model->getCount() == 1; }));
    // The address reaches the prompt unchanged, so the refusal checked below happens when the
    // prompt is answered and not when it is received.
    ASSERT_EQ(model->promptAt(0).getElements()[0].getOnClick()->responseAddress, address);
    LogCapture log({{BC_SECURITY, BL_WARNING}});
    model->answerPrompt(0, 1, 0);
    EXPECT_TRUE(log.contains("prompt response to local address " + address.toString() + " refused")) << log.text();
    std::string got;
    EXPECT_FALSE(own->readPayload(got, 0)) << got;
}

// The counterpart of the logins above: without a user interface the login still succeeds, but
// callers must expect null from each of these four getters.
TEST_F(UIClientOnAppliance, TheHeadlessClientBuildsNoChatOnTheAppliance)
{
    ASSERT_TRUE(login(false)) << appliance.output();
    EXPECT_EQ(client->getUserInterface(), nullptr);
    EXPECT_EQ(client->getChatContext(), nullptr);
    EXPECT_EQ(client->getPromptModel(), nullptr);
    EXPECT_EQ(client->getPromptController(), nullptr);
}

}  // namespace
