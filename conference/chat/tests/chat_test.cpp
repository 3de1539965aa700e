// The chat context, model and controller over a joined conference whose
// session records what it sends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conference/chat/ChatContext.h"
#include "conference/chat/ChatMessageController.h"
#include "conference/chat/ChatMessageModel.h"
#include "conference/tests/conference_test_util.h"
#include "localisation/CTranslator.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/tests/log_capture.h"
#include "session/CRecipientRegistrar.h"

using namespace conftest;

namespace {

struct ProductGuard {
    explicit ProductGuard(const std::string& product) { CEnvironment::SetSiteValue("PRODUCT", product); }
    ~ProductGuard() { CEnvironment::SetSiteValue("PRODUCT", "palvero"); }
};

struct ClockGuard {
    void at(int64_t sec) { clocks::freezeMonotonicSec(sec * 1000); }
    ~ClockGuard() { clocks::freezeMonotonicSec(-1); }
};

// A member record with values and a state.
std::string member(const std::string& number, const std::string& type, const StringMap& values,
                   const std::string& state = "connected")
{
    return memberEntry(number, type, values, state);
}

class Chat : public ::testing::Test {
protected:
    void SetUp() override
    {
        CEnvironment::SetSiteValue("PRODUCT", "palvero");
        p.join();
        // The local member may chat both ways.
        p.conference->getLocalMember()->setValues({{"cap_send_chat", "3"}, {"cap_receive_chat", "3"}}, false);
    }
    void TearDown() override
    {
        context.reset();
        p.conference.reset();
    }

    void makeContext(const ConferenceMemberFilter::Kind kind = ConferenceMemberFilter::Any)
    {
        context = std::make_unique<ChatContext>(p.conference.get(), nullptr, "session_id/L/", false);
        ConferenceMemberFilter filter;
        filter.kind = kind;
        context->setMemberFilter(filter);
    }

    void addMembers(const std::vector<std::string>& entries, bool fromList)
    {
        StringMap m{{"action", "ConferenceMembersAdded"}, {"ckey", kKey}, {"memberCount", std::to_string(entries.size())}};
        if (fromList)
            m["requestAction"] = "Director.GetConferenceMembers";
        for (size_t i = 0; i < entries.size(); ++i)
            m["member" + std::to_string(i)] = entries[i];
        p.director(m);
    }
    void setState(const std::string& number, const std::string& state)
    {
        p.director({{"action", "ConferenceMembersStateChanged"}, {"ckey", kKey}, {"memberCount", "1"},
                    {"member0", mapToEscapedString({{"gsnumber", number}, {"gsstate", state}})}});
    }
    void remove(const std::string& number)
    {
        p.director({{"action", "ConferenceMembersRemoved"}, {"ckey", kKey}, {"memberCount", "1"}, {"member0", number}});
    }
    // A representative who may chat both ways.
    void addChattingRep(const std::string& number = "20", bool fromList = true)
    {
        addMembers({member(number, "rep", {{"cap_send_chat", "3"}, {"cap_receive_chat", "3"}})}, fromList);
    }
    void receive(const StringMap& extra)
    {
        StringMap m{{"action", "MessageFromConference"}, {"ckey", kKey}, {"timestamp", "5"}};
        for (const auto& [k, v] : extra)
            m[k] = v;
        p.feed("Chat", m);
    }
    std::vector<std::string> bodies() const
    {
        std::vector<std::string> out;
        const ChatMessageModel& model = *context->getChatModel();
        for (int i = 0; i < model.getCount(); ++i)
            out.push_back(model.getAt(i).getBody());
        return out;
    }
    std::vector<std::pair<std::string, int>> statusLines() const
    {
        std::vector<std::pair<std::string, int>> out;
        const ChatMessageModel& model = *context->getChatModel();
        for (int i = 0; i < model.getCount(); ++i)
            if (model.getAt(i).getRenderAsStatus())
                out.emplace_back(model.getAt(i).getBody(), model.getAt(i).getStatusType());
        return out;
    }
    ChatMessageController& controller() { return *context->getChatController(); }
    std::vector<std::string> chatPayloads() const
    {
        std::vector<std::string> out;
        for (const Sent& s : p.master.sent)
            if (s.service == "Chat")
                out.push_back(s.payload());
        return out;
    }

    Process p;
    std::unique_ptr<ChatContext> context;
};

}  // namespace

TEST(ChatMarkup, LinksAreTaggedAndEverythingElseKept)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"see www.example.com.", "see [url]http://www.example.com[/url]."},
        {"abc://x and a://y and abcdefgh://z", "[url]abc://x[/url] and a://y and abcdefgh://z"},
        {"go http://h/p?", "go [url]http://h/p[/url]?"},
        {"[url]x[/url] www.a.b", "[url]x[/url] www.a.b"},
        {"[openurl]x www.a.b", "[openurl]x www.a.b"},
        {"Mailto:a@b mailto:a,b@c,", "Mailto:a@b [url]mailto:a,b@c[/url],"},
        {"WWW.a.b  \t www.x\nnext", "WWW.a.b  \t [url]http://www.x[/url]\nnext"},
        {"xmailto:a", "xmailto:a"},
        // The prefix is decided before the trailing mark goes.
        {"www.", "[url]http://www[/url]."},
        {"\n\nwww.a\n\xc3\xa9 ftp://", "\n\n[url]http://www.a[/url]\n\xc3\xa9 [url]ftp://[/url]"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(markupLinks(in), out) << in;
}

TEST_F(Chat, ConstructionInAnEmptyConference)
{
    makeContext();
    EXPECT_EQ(context->getFileOfferModel(), nullptr);
    EXPECT_EQ(context->getFileOfferController(), nullptr);
    EXPECT_EQ(context->getTransferOperationModel(), nullptr);
    EXPECT_FALSE(context->hasOnlineMember.value());
    EXPECT_EQ(context->hasOnlineMember.reason(), "There are no online members present");
    EXPECT_FALSE(context->recipientCanSendChat.value());
    EXPECT_FALSE(context->recipientCanReceiveChat.value());
    EXPECT_FALSE(context->recipientCanAcceptFiles.value());
    EXPECT_EQ(context->recipientCanAcceptFiles.reason(), "The recipient cannot receive files");
    EXPECT_TRUE(context->recipientOverrideOnlineState.value());
    EXPECT_EQ(controller().sendChatAction().availability.value(), AvailabilityNone);
    EXPECT_EQ(controller().pushURLAction().availability.value(), AvailabilityNone);
    EXPECT_EQ(controller().cannedMessageAvailabilityState().value(), AvailabilityNone);
    // The local member never counts, whatever the filter.
    EXPECT_TRUE(bodies().empty());
}

TEST_F(Chat, StatesFollowTheMembers)
{
    makeContext();
    addChattingRep();
    EXPECT_TRUE(context->hasOnlineMember.value());
    EXPECT_TRUE(context->recipientCanSendChat.value());
    EXPECT_TRUE(context->recipientCanReceiveChat.value());
    EXPECT_FALSE(context->recipientCanAcceptFiles.value());
    EXPECT_EQ(controller().sendChatAction().availability.value(), AvailabilityFull);

    setState("20", "disconnected");
    EXPECT_FALSE(context->hasOnlineMember.value());
    EXPECT_EQ(controller().sendChatAction().availability.value(), AvailabilityDisabled);

    // A chosen recipient that goes offline; leaving clears the choice.
    setState("20", "connected");
    context->setRecipient(p.conference->getMemberAt(1));
    EXPECT_EQ(context->getRecipientFilter().kind, ConferenceMemberFilter::ClientIds);
    setState("20", "disconnected");
    EXPECT_FALSE(context->recipientOverrideOnlineState.value());
    EXPECT_EQ(context->recipientOverrideOnlineState.reason(), "The recipient is offline");
    remove("20");
    EXPECT_EQ(context->recipient.value(), nullptr);
    EXPECT_TRUE(context->recipientOverrideOnlineState.value());
    EXPECT_EQ(context->getRecipientFilter().kind, ConferenceMemberFilter::Any);
    // The local member is never a recipient.
    context->setRecipient(p.conference->getLocalMember());
    EXPECT_EQ(context->recipient.value(), nullptr);
}

TEST_F(Chat, OnlineMemberByProductFlavour)
{
    struct Case {
        const char* product;
        const char* type;
        bool online;
    };
    for (const Case c : {Case{"palvero", "sdcust", true}, Case{"palvero", "rep", true},
                         Case{"tesk", "sdcust", false}, Case{"tesk", "push_agent", false},
                         Case{"tesk", "rep", true}}) {
        ProductGuard product(c.product);
        makeContext();
        addMembers({member("30", c.type, {})}, true);
        EXPECT_EQ(context->hasOnlineMember.value(), c.online) << c.product << " " << c.type;
        remove("30");
        context.reset();
    }
}

TEST_F(Chat, StatusLinesWhenMembersComeAndGo)
{
    makeContext();
    addChattingRep("20", true);                                  // from the member list: silent
    addMembers({member("21", "sdcust", {}, "connected")}, false);  // announced later
    setState("21", "disconnected");
    setState("21", "disconnected");  // no change, no line
    setState("21", "connected");
    remove("21");
    remove("20");
    const std::vector<std::pair<std::string, int>> expected = {
        {"pub21 has joined the conversation.", 4}, {"pub21 is offline.", 4},
        {"pub21 is online.", 2},                   {"pub21 has left the session.", 4},
        {"pub20 has left the conversation.", 4},
    };
    EXPECT_EQ(statusLines(), expected);
    // Lines of the client itself carry the local member as sender.
    EXPECT_EQ(context->getChatModel()->getAt(0).getFromGsNumber(), ClientId(17));
}

TEST_F(Chat, TwoContextsAndReusedAddressesKeepTheirOwnMemberStates)
{
    makeContext();
    auto second = std::make_unique<ChatContext>(p.conference.get(), nullptr, "", false);
    EXPECT_NE(second->getStateKey(), context->getStateKey());
    addMembers({member("21", "sdcust", {})}, true);
    setState("21", "disconnected");
    EXPECT_EQ(statusLines().size(), 1u);
    EXPECT_EQ(second->getChatModel()->getCount(), 1);
    const std::string oldKey = second->getStateKey();
    const std::string oldTag = second->getChatModel()->getTag();
    second.reset();
    // A new context, possibly at the old address, starts with no memory.
    second = std::make_unique<ChatContext>(p.conference.get(), nullptr, "", false);
    EXPECT_NE(second->getStateKey(), oldKey);
    EXPECT_NE(second->getChatModel()->getTag(), oldTag);
    EXPECT_EQ(p.conference->getMemberAt(1)->LocalValues::getValue(second->getStateKey()), "");
}

TEST_F(Chat, TranslationLanguagesThatDoNotDecodeAreLoggedAndKeepTheMap)
{
    LogCapture log({{BC_CORE, BL_WARNING}});
    p.conference.reset();
    p.join({{"conferenceValues", mapToEscapedString({{"chat_translation_languages", "1:2=en%3Dx"}})}});
    makeContext();
    EXPECT_TRUE(context->getChatTranslationLanguages().empty());
    EXPECT_EQ(log.count(BC_CORE, BL_WARNING, "chat_translation_languages"), 1u);

    int emitted = 0;
    context->chatTranslationLanguagesChanged.connect(&context->chatTranslationLanguagesChanged, [&] { ++emitted; });
    const std::string good = mapToEscapedString({{"1:2", mapToEscapedString({{"sl", "en"}, {"tl", "de"}, {"en", "1"}, {"as", "0"}})}});
    p.conference->conferenceValueChanged.emit(p.conference.get(), "chat_translation_languages", good);
    EXPECT_EQ(emitted, 1);
    ASSERT_EQ(context->getChatTranslationLanguages().size(), 1u);
    p.conference->conferenceValueChanged.emit(p.conference.get(), "chat_translation_languages", "1:2=as%3D1");
    EXPECT_EQ(emitted, 1);
    EXPECT_EQ(context->getChatTranslationLanguages().size(), 1u);
    EXPECT_EQ(log.count(BC_CORE, BL_WARNING, "chat_translation_languages"), 2u);
    p.conference->conferenceValueChanged.emit(p.conference.get(), "other", "x");
    EXPECT_EQ(emitted, 1);
}

// ---- controller -------------------------------------------------------------

TEST_F(Chat, GoldenBytesOfALineATypingNoticeAndANudge)
{
    makeContext();
    addChattingRep();
    controller().sendChatAction().sendChat("hello there");
    controller().sendWeAreTyping();
    controller().sendChatAction().sendChat(" [nudge]\t");
    const std::vector<std::string> expected = {
        "Chat\naction=MessageToConference;body=hello there;ckey=CK1;gskey=GSKEY1;returnToSender=0",
        "Chat\naction=MessageToConference;ckey=CK1;gskey=GSKEY1;isTyping=5;returnToSender=0",
        "Chat\naction=MessageToConference;body=" + mapToEscapedString({{"", EX_TR("%name sent a %1$s.", "[nudge]")}}).substr(1)
            + ";ckey=CK1;filterTo_gstype=sdcust;gskey=GSKEY1;renderAsStatus=1;returnToSender=0;statusType=2",
    };
    EXPECT_EQ(chatPayloads(), expected);
    for (const Sent& s : p.master.sent) {
        EXPECT_EQ(s.timeoutMs, 10000);
        EXPECT_TRUE(s.loggable);
    }
    // Echoes: the line as the local member's own, the nudge as a status line
    // with the local name.
    EXPECT_EQ(bodies(), (std::vector<std::string>{"hello there", "Customer sent a [nudge]."}));
    EXPECT_EQ(context->getChatModel()->getAt(0).getTimestamp(), -1);
    EXPECT_EQ(context->getChatModel()->getAt(0).getFromGsNumber(), ClientId(17));
    // The nudge action itself is never run.
    EXPECT_EQ(controller().sendNudgeAction().state.value(), Idle);
    EXPECT_EQ(controller().sendNudgeAction().availability.value(), AvailabilityNone);
}

TEST_F(Chat, WhatALineBecomesOnTheWire)
{
    makeContext();
    addChattingRep();
    const std::string e = "\xc3\xa9";  // two bytes
    struct Case {
        std::string text;
        std::string sent;  // empty: nothing sent, the run failed
    };
    const std::vector<Case> cases = {
        {"[nudge] now", "[nudge] now"},
        {"a [openurl]http://x[/openurl] b", "a [url]http://x[/url] b"},
        {std::string(3000, 'a'), std::string(2048, 'a')},
        // The cut never splits a character.
        {std::string(2047, 'a') + e + "tail", std::string(2047, 'a')},
        {std::string(2046, 'a') + e + "tail", std::string(2046, 'a') + e},
        {"   ", "   "},
        {"", ""},
    };
    for (const Case& c : cases) {
        p.master.sent.clear();
        const int before = context->getChatModel()->getCount();
        controller().sendChatAction().sendChat(c.text);
        if (c.sent.empty()) {
            EXPECT_TRUE(p.master.sent.empty());
            EXPECT_FALSE(controller().sendChatAction().lastSuccess());
            EXPECT_EQ(controller().sendChatAction().lastMessage(), "failed");
            EXPECT_EQ(context->getChatModel()->getCount(), before);
            continue;
        }
        ASSERT_EQ(p.master.sent.size(), 1u) << c.text;
        EXPECT_EQ(p.master.sent[0].values.at("body"), c.sent);
        EXPECT_TRUE(controller().sendChatAction().lastSuccess());
        EXPECT_EQ(controller().sendChatAction().state.value(), Idle);
        ASSERT_EQ(context->getChatModel()->getCount(), before + 1);
        EXPECT_EQ(context->getChatModel()->getAt(before).getBody(), markupLinks(c.sent));
    }
}

TEST_F(Chat, ALineTheSessionCannotSendFailsWithoutAnEcho)
{
    makeContext();
    addChattingRep();
    p.master.refuse = true;
    for (const char* text : {"hello", "[nudge]"}) {
        controller().sendChatAction().sendChat(text);
        EXPECT_FALSE(controller().sendChatAction().lastSuccess()) << text;
        EXPECT_EQ(controller().sendChatAction().lastMessage(), "failed");
        EXPECT_EQ(context->getChatModel()->getCount(), 0) << text;
    }
    // A throwing session ends the run with its text; the action is not left busy.
    p.master.refuse = false;
    p.master.failWith = "not logged in";
    controller().sendChatAction().sendChat("hello");
    EXPECT_EQ(controller().sendChatAction().lastMessage(), "not logged in");
    EXPECT_EQ(controller().sendChatAction().state.value(), Idle);
}

TEST_F(Chat, TypingNoticesAreSpacedAndCanBeOff)
{
    ClockGuard clock;
    makeContext();
    addChattingRep();
    clock.at(100);
    controller().sendWeAreTyping();
    clock.at(103);
    controller().sendChatAction().notifyTyping();
    EXPECT_EQ(chatPayloads().size(), 1u);
    clock.at(104);
    controller().sendChatAction().notifyTyping();
    EXPECT_EQ(chatPayloads().size(), 2u);
    // A chat line lets the next keystroke notify at once.
    controller().sendChatAction().sendChat("x");
    controller().sendChatAction().notifyTyping();
    EXPECT_EQ(chatPayloads().size(), 4u);

    context = std::make_unique<ChatContext>(p.conference.get(), nullptr, "", true);
    p.master.sent.clear();
    controller().sendWeAreTyping();
    controller().sendChatAction().notifyTyping();
    EXPECT_TRUE(p.master.sent.empty());
    EXPECT_FALSE(context->getChatModel()->getTypingTimer().isRunning());
}

// ---- model ------------------------------------------------------------------

TEST_F(Chat, WhichReceivedMessagesAreAccepted)
{
    makeContext(ConferenceMemberFilter::All);  // messages to everybody only
    addChattingRep("20");
    addMembers({member("21", "sdcust", {})}, true);
    struct Case {
        const char* name;
        StringMap extra;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"system line", {{"body", "sys"}}, true},
        {"other sub-chat", {{"body", "x"}, {"from_gsnumber", "20"}, {"subChatFilter", "s"}}, false},
        {"to everybody", {{"body", "x"}, {"from_gsnumber", "20"}}, true},
        {"addressed to a member type", {{"body", "x"}, {"from_gsnumber", "21"}, {"filterTo_gstype", "sdcust"}}, false},
        {"only to the local member", {{"body", "x"}, {"from_gsnumber", "21"}, {"filterTo_gsnumbers", "17"}}, true},
        {"own line returned", {{"body", "x"}, {"from_gsnumber", "17"}, {"filterTo_gstype", "sdcust"}, {"returnToSender", "1"}}, true},
        {"own line not returned", {{"body", "x"}, {"from_gsnumber", "17"}, {"filterTo_gstype", "sdcust"}}, false},
        {"another member's line returned",
         {{"body", "x"}, {"from_gsnumber", "21"}, {"filterTo_gstype", "sdcust"}, {"returnToSender", "1"}}, false},
    };
    for (const Case& c : cases) {
        const int before = context->getChatModel()->getCount();
        receive(c.extra);
        EXPECT_EQ(context->getChatModel()->getCount(), before + (c.stored ? 1 : 0)) << c.name;
    }
    // Without receive_chat nothing is taken, and that is logged.
    LogCapture log({{BC_REP_CORE, BL_DBG1}});
    p.conference->getLocalMember()->setValues({{"cap_receive_chat", "1"}}, false);
    receive({{"body", "sys"}});
    EXPECT_EQ(log.count(BC_REP_CORE, BL_DBG1, "ignoring received chat message because cap flag is 1"), 1u);
}

TEST_F(Chat, ReceivedLinesArePreparedForDisplay)
{
    makeContext();
    addChattingRep("20");
    receive({{"body", "see www.x.y."}, {"from_gsnumber", "20"}, {"from_publicName", "Ann"}});
    receive({{"body", EX_TR("%name sent a %1$s.", "[nudge]")}, {"from_gsnumber", "20"}, {"from_publicName", "Ann"},
             {"renderAsStatus", "1"}, {"statusType", "2"}});
    receive({{"body", "is away"}, {"from_gsnumber", "20"}, {"from_publicName", "Ann"}, {"renderAsStatus", "1"}});
    receive({{"body", "is here"}, {"from_gsnumber", "17"}, {"from_publicName", "Me"}, {"renderAsStatus", "1"},
             {"returnToSender", "1"}, {"filterTo_gsnumbers", "17"}});
    receive({{"body", "no name"}, {"from_gsnumber", "20"}, {"renderAsStatus", "1"}});
    EXPECT_EQ(bodies(), (std::vector<std::string>{"see [url]http://www.x.y[/url].", "Ann sent a [nudge].",
                                                  "[Ann] is away", "is here", "no name"}));
}

TEST_F(Chat, TypingStatesStartMoveAndEnd)
{
    ClockGuard clock;
    clock.at(1000);
    makeContext();
    addChattingRep("20");
    std::vector<std::string> events;
    context->getChatModel()->typingChanged.connect(&context->getChatModel()->typingChanged,
        [&](ChatMessageModel*, ConferenceMember* m, bool on) { events.push_back(m->getPublicName() + (on ? " on" : " off")); });
    ConferenceMember* rep = p.conference->getMemberAt(1);
    const std::string key = context->getChatModel()->typingKey();

    receive({{"from_gsnumber", "20"}, {"isTyping", "5"}});
    receive({{"from_gsnumber", "20"}, {"isTyping", "5"}});
    EXPECT_EQ(rep->LocalValues::getValue(key), "1005");
    EXPECT_EQ(context->getChatModel()->getCount(), 0);
    // A chat line ends the typing state before the line is stored.
    context->getChatModel()->added.connect(&context->getChatModel()->added, [&](ChatMessageModel*, int, int) { events.push_back("line"); });
    receive({{"from_gsnumber", "20"}, {"body", "hi"}});
    EXPECT_EQ(events, (std::vector<std::string>{"pub20 on", "pub20 off", "line"}));

    // The timer ends a state only after its deadline has passed.
    events.clear();
    receive({{"from_gsnumber", "20"}, {"isTyping", "5"}});
    clock.at(1005);
    context->getChatModel()->onTypingTimer(nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"pub20 on"}));
    clock.at(1006);
    context->getChatModel()->onTypingTimer(nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"pub20 on", "pub20 off"}));
    // An unreadable deadline counts as passed.
    rep->LocalValues::setValue(key, "soon");
    context->getChatModel()->onTypingTimer(nullptr);
    EXPECT_EQ(rep->LocalValues::getValue(key), "");

    const message_dispatcher::Timer& timer = context->getChatModel()->getTypingTimer();
    EXPECT_TRUE(timer.isRunning());
    EXPECT_FALSE(timer.isSingleShot());
    EXPECT_EQ(timer.getName(), "isTyping");

    // A typing notice from a stranger is a line with an empty body.
    receive({{"from_gsnumber", "99"}, {"isTyping", "5"}});
    ASSERT_EQ(context->getChatModel()->getCount(), 2);
    EXPECT_EQ(context->getChatModel()->getAt(1).getBody(), "");
}

TEST(ChatWithoutLocalMember, SendingIsUnavailableAndNothingIsReceived)
{
    CEnvironment::SetSiteValue("PRODUCT", "palvero");
    LogCapture log({{BC_CORE, BL_WARNING}});
    Process p(false);  // an inert conference: no members at all
    p.join();
    ASSERT_EQ(p.conference->getLocalMember(), nullptr);
    auto context = std::make_unique<ChatContext>(p.conference.get(), nullptr, "", false);
    ChatMessageController& controller = *context->getChatController();
    EXPECT_EQ(controller.sendChatAction().availability.value(), AvailabilityNone);
    EXPECT_EQ(log.count(BC_CORE, BL_WARNING, "no local member"), 1u);
    EXPECT_EQ(context->getChatModel()->receiveChatFlag().value(), AvailabilityNone);
    // The echo carries no sender.
    controller.sendChatAction().sendChat("hello");
    ASSERT_EQ(context->getChatModel()->getCount(), 1);
    EXPECT_TRUE(context->getChatModel()->getAt(0).getFromGsNumber().isNull());
    context.reset();
    p.conference.reset();
}
