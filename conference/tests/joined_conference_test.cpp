// The joined conference in process: its join batch, the Director's member
// and value messages, the scoped setters, and the inert conference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conference/JoinedConference.h"
#include "conference/tests/conference_test_util.h"
#include "logging/blog.h"
#include "misc/util/tests/log_capture.h"

using conftest::kGskey;
using conftest::kKey;
using conftest::Process;

namespace {

// Every signal of the conference as one line each, in emission order.
struct SignalLog : sigslot::has_slots<SignalLog> {
    std::vector<std::string> lines;
    // Set by attach, and needed by the handlers that turn an index into a client number.
    JoinedConference* conference = nullptr;

    // Signals raised before this call are not recorded, so tests attach once the conference
    // exists. The log is declared after its Process and so is destroyed first, which drops the
    // connections while the conference still lives.
    void attach(JoinedConference& c)
    {
        conference = &c;
        c.memberAdded.connect(this, &SignalLog::onAdded);
        c.memberChanged.connect(this, &SignalLog::onChanged);
        c.membersChanged.connect(this, &SignalLog::onMembersChanged);
        c.memberAboutToBeRemoved.connect(this, &SignalLog::onAboutToBeRemoved);
        c.membersRemoved.connect(this, &SignalLog::onMembersRemoved);
        c.membershipChanged.connect(this, &SignalLog::onMembershipChanged);
        c.privateValueChanged.connect(this, &SignalLog::onPrivateValue);
        c.privateValuesChanged.connect(this, &SignalLog::onPrivateValues);
        c.localPublicValuesChanged.connect(this, &SignalLog::onLocalPublic);
    }
    // Looks the member up while the signal is being emitted, so a recorded number also proves that
    // the index was valid at that moment.
    std::string number(int index) const { return conference->getMemberAt(index)->getClientId().toString(); }
    void onAdded(JoinedConference*, int i, bool fromList)
    {
        lines.push_back("added " + std::to_string(i) + " " + number(i) + (fromList ? " list" : ""));
    }
    void onChanged(JoinedConference*, int i) { lines.push_back("changed " + std::to_string(i) + " " + number(i)); }
    void onMembersChanged(JoinedConference*) { lines.push_back("membersChanged"); }
    void onAboutToBeRemoved(JoinedConference*, int i)
    {
        // Resolving the number here works only if the removal is announced before the member
        // leaves the list.
        lines.push_back("leaving " + std::to_string(i) + " " + number(i));
    }
    void onMembersRemoved(JoinedConference*) { lines.push_back("membersRemoved"); }
    void onMembershipChanged(JoinedConference*) { lines.push_back("membership"); }
    void onPrivateValue(JoinedConference*, const std::string& k, const std::string& v)
    {
        lines.push_back("private " + k + "=" + v);
    }
    void onPrivateValues(JoinedConference*) { lines.push_back("privateValues"); }
    // Reads the value from the member instead of the signal, so the line shows whether the new
    // value was stored before the signal was raised.
    void onLocalPublic(ConferenceMember* m) { lines.push_back("localPublic " + m->getValue("note")); }
};

// Lists the client numbers in index order. A member without a number appears as an empty string.
std::vector<std::string> numbers(const JoinedConference& c)
{
    std::vector<std::string> out;
    for (int i = 0; i < c.getMemberCount(); ++i)
        out.push_back(c.getMemberAt(i)->getClientId().toString());
    return out;
}

}  // namespace

TEST(JoinedConference, JoinBatchLeavesAsOneMessageAfterTheCreatingHandler)
{
    Process p;
    size_t sentDuringHandler = 0;
    p.join({{"publicConferenceMemberValues", "note=old"}}, [&](JoinedConference& c) {
        // Each setter is a temporary and is released at the end of its statement. While the
        // conference is batching, that release only adds to the batch, where "second" replaces
        // "first".
        c.getScopedMemberValueSetter()->setValue("note", "first");
        c.getValuesWriter()->setValue("note", "second");
        sentDuringHandler = p.master.withAction("SetConferenceMemberValues").size();
    });
    EXPECT_EQ(sentDuringHandler, 0u);
    // The member list is asked for from the constructor.
    ASSERT_EQ(p.master.sent.size(), 1u);
    // The single pass of the loop in join has run the constructor, but the batch is still waiting
    // for a later pass, so the list request is the only message so far.
    EXPECT_EQ(p.master.sent[0].payload(), "Director\naction=GetConferenceMembers;ckey=CK1;gskey=GSKEY1");
    EXPECT_EQ(p.master.sent[0].timeoutMs, 10000);
    EXPECT_TRUE(p.master.sent[0].loggable);
    EXPECT_TRUE(p.conference->isBatching());

    p.settle();
    const auto batches = p.master.withAction("SetConferenceMemberValues");
    ASSERT_EQ(batches.size(), 1u);
    // Written by hand: the nested map's ";" is escaped inside the value.
    EXPECT_EQ(batches[0].payload(), "Director\naction=SetConferenceMemberValues;ckey=CK1;clearExistingPrivate=0;"
                                    "gskey=GSKEY1;public=note=second\\;ping_address=0:0:0");
    // Once the batch has gone out, the conference leaves batching for good in this test, and the
    // next setter no longer waits for the loop.
    EXPECT_FALSE(p.conference->isBatching());
    // Applied to the client's own member after the send.
    EXPECT_EQ(p.conference->getLocalMemberValue("note"), "second");
    EXPECT_EQ(p.conference->getLocalMemberValue("ping_address"), "0:0:0");

    // Steady: each setter sends when released.
    p.conference->getValuesWriter()->setValue("note", "third");
    // No settle comes before this check, because the release itself sends. The message carries
    // just the changed key, without the ping_address that went along with the batch.
    ASSERT_EQ(p.master.withAction("SetConferenceMemberValues").size(), 2u);
    EXPECT_EQ(p.master.withAction("SetConferenceMemberValues")[1].values.at("public"), "note=third");
}

TEST(JoinedConference, TeardownWhileBatchingSendsNothing)
{
    Process p;
    p.join({}, [](JoinedConference& c) { c.getScopedMemberValueSetter()->setValue("note", "x"); });
    // The batch is still queued on the main loop here. Running the loop afterwards must neither
    // send it nor touch the destroyed conference.
    p.conference.reset();
    p.settle();
    EXPECT_TRUE(p.master.withAction("SetConferenceMemberValues").empty());
}

TEST(JoinedConference, SetterOutlivingItsConferenceSendsNothing)
{
    Process p;
    p.join();
    p.settle();
    // Holding the shared pointer keeps the setter alive past its conference, with a value still
    // pending.
    auto setter = p.conference->getScopedMemberValueSetter();
    setter->setValue("note", "late");
    p.conference.reset();
    // Releasing the setter would normally send the pending value. With the conference gone it has
    // to notice that and do nothing.
    setter.reset();
    EXPECT_TRUE(p.master.withAction("SetConferenceMemberValues").size() == 1u);  // the join batch only
}

TEST(JoinedConference, ASessionThatCannotSendStillGetsItsConference)
{
    LogCapture log({{BC_CORE, BL_WARNING}});
    Process p;
    // Must be set before join, since the constructor already sends the member list request.
    p.master.failWith = "write -- the given address is uninitialized";
    p.join();
    p.settle();
    // The exception from the send ends as a log line and does not escape the constructor, so the
    // client's own member still gets created.
    ASSERT_NE(p.conference->getLocalMember(), nullptr);
    EXPECT_EQ(log.count(BC_CORE, BL_WARNING, "GetConferenceMembers not sent -- write -- the given address"), 1u);
    EXPECT_EQ(log.count(BC_CORE, BL_WARNING, "SetConferenceMemberValues not sent"), 1u);
    p.addMembers({{"20", "rep"}});
    // The own member plus number 20 make two, which shows that the message handlers were
    // registered despite both failed sends.
    EXPECT_EQ(p.conference->getMemberCount(), 2);
}

TEST(JoinedConference, StaysInertWithoutDefaultDelegatorOrEventLoop)
{
    {
        Process p;
        // Only the dispatcher loses its delegator. The test's own loop still runs the call that
        // join defers, so the conference does get constructed.
        p.dispatcher.setDefaultCallDelegator(nullptr, false);
        p.join();
        p.settle();
        EXPECT_TRUE(p.conference->isInert());
        EXPECT_EQ(p.conference->getMemberCount(), 0);
        EXPECT_EQ(p.conference->getLocalMember(), nullptr);
        EXPECT_TRUE(p.master.sent.empty());
    }
    {
        // The start-up context has no event loop.
        LogCapture log({{BC_CORE, BL_WARNING}});
        // The context is given no loop, while the dispatcher keeps its delegator, so the missing
        // loop alone must make the conference inert.
        Process p(false);
        p.join();
        p.settle();
        EXPECT_TRUE(p.conference->isInert());
        EXPECT_EQ(p.conference->getMemberCount(), 0);
        EXPECT_TRUE(p.master.sent.empty());
        EXPECT_EQ(log.count(BC_CORE, BL_WARNING, "no event-loop context"), 1u);
        // Its member handlers are not registered.
        p.addMembers({{"20", "rep"}});
        // An active conference would hold two members after this message. The inert one does not
        // even hold its own.
        EXPECT_EQ(p.conference->getMemberCount(), 0);
    }
}

TEST(JoinedConference, OwnMemberFromTheJoinMessage)
{
    struct Case {
        const char* name;
        const char* publicText;
        const char* privateText;
        StringMap expected;
    };
    // The own member's values start from the private text, and public ones override it: with
    // "a=priv;b=2" and "a=pub;c=3" the member shows a=pub, b=2 and c=3.
    const std::vector<Case> cases = {
        // An empty public text must not spoil the first private key.
        {"private only", "", "a=1;b=2", {{"a", "1"}, {"b", "2"}}},
        {"public wins", "a=pub;c=3", "a=priv;b=2", {{"a", "pub"}, {"b", "2"}, {"c", "3"}}},
        {"public only", "a=1", "", {{"a", "1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process p;
        p.join({{"publicConferenceMemberValues", c.publicText},
                {"privateConferenceMemberValues", c.privateText},
                {"userID", "42"},
                {"localeCode", "de"}});
        ConferenceMember* own = p.conference->getLocalMember();
        ASSERT_NE(own, nullptr);
        // The client itself takes index 0, so the other members in these tests start at index 1.
        EXPECT_EQ(p.conference->getMemberAt(0), own);
        EXPECT_TRUE(own->isLocal());
        EXPECT_EQ(own->getInfo().values, c.expected);
        EXPECT_EQ(own->getClientId().toString(), conftest::kOwnNumber);
        EXPECT_EQ(own->getState(), ConferenceMemberState::Connected);
        EXPECT_EQ(own->getType(), ConferenceMemberType::SDCust);
        EXPECT_EQ(own->getInfo().userId, 42);
        EXPECT_EQ(own->getInfo().localeCode, "de");
        // The merge leaves the private store alone: in the second case it still holds a=priv,
        // although the member shows a=pub.
        EXPECT_EQ(p.conference->getPrivateValues(), escapedStringToMap(c.privateText));
        // The own flags hold the conference's writer.
        EXPECT_EQ(own->getCapabilityFlags().getFlags().back()->getWriter(), p.conference->getValuesWriter());
    }
}

TEST(JoinedConference, MemberAdditionsAndTheMemberList)
{
    LogCapture log({{BC_CORE, BL_ERROR}});
    Process p;
    p.join();
    SignalLog signals;
    // The join batch is still pending here and goes out while addMembers settles. The expected
    // lines contain nothing for it, nor for the own member, which was added before attaching.
    signals.attach(*p.conference);
    // The answer to the member list names the client itself: no log, no copy.
    p.addMembers({{conftest::kOwnNumber, "sdcust"}, {"20", "rep"}, {"21", "rep"}}, true);
    EXPECT_EQ(numbers(*p.conference), (std::vector<std::string>{"17", "20", "21"}));
    // The "list" mark comes from the requestAction key of the answer. Membership is signalled once
    // for the whole message, after both additions.
    EXPECT_EQ(signals.lines, (std::vector<std::string>{"added 1 20 list", "added 2 21 list", "membership"}));
    EXPECT_EQ(log.occurrences("already know about"), 0u);

    // A known other member: one line, its values untouched.
    signals.lines.clear();
    // Without requestAction this is an ordinary notification, so naming a member that is already
    // present counts as an error by the server.
    StringMap again{{"action", "ConferenceMembersAdded"}, {"ckey", kKey}, {"memberCount", "1"},
                    {"member0", conftest::memberEntry("20", "rep", {{"note", "new"}})}};
    p.director(again);
    EXPECT_EQ(log.count(BC_CORE, BL_ERROR, "server notified us of a conference member that we already know about: 20"),
              1u);
    // The repeated record carried note=new, and an empty value shows that none of it was taken
    // over.
    EXPECT_EQ(p.conference->getMemberAt(1)->getValue("note"), "");
    EXPECT_TRUE(signals.lines.empty());

    // Another conference's or a message without count changes nothing.
    p.director({{"action", "ConferenceMembersAdded"}, {"ckey", "OTHER"}, {"memberCount", "1"},
                {"member0", conftest::memberEntry("30", "rep")}});
    p.director({{"action", "ConferenceMembersAdded"}, {"ckey", kKey}, {"member0", conftest::memberEntry("31", "rep")}});
    EXPECT_EQ(p.conference->getMemberCount(), 3);
    EXPECT_TRUE(signals.lines.empty());

    // A forged count reads no further than the message's four keys: entries
    // 1 to 3 are absent, read as empty records (one member without a
    // number, then that one again), as under any count.
    p.director({{"action", "ConferenceMembersAdded"}, {"ckey", kKey}, {"memberCount", "2147483647"},
                {"member0", conftest::memberEntry("32", "rep")}});
    EXPECT_EQ(numbers(*p.conference), (std::vector<std::string>{"17", "20", "21", "32", ""}));
}

TEST(JoinedConference, RemovalsShiftIndexesAndSignalInOrder)
{
    Process p;
    p.join();
    // With the client at 0, these become indexes 1, 2 and 3. Attaching afterwards keeps their
    // additions out of the log.
    p.addMembers({{"20", "rep"}, {"21", "sdcust"}, {"22", "rep"}});
    SignalLog signals;
    signals.attach(*p.conference);
    // Each observer sees the member still at its index while it is announced.
    p.director({{"action", "ConferenceMembersRemoved"}, {"ckey", kKey}, {"memberCount", "3"}, {"member0", "21"},
                {"member1", "99"}, {"member2", "22"}});
    // Both lines say index 2: removing 21 moves 22 down from 3 to 2 before its own turn. The
    // unknown 99 is skipped without a line, and the two closing signals come once.
    EXPECT_EQ(signals.lines,
              (std::vector<std::string>{"leaving 2 21", "leaving 2 22", "membersRemoved", "membership"}));
    EXPECT_EQ(numbers(*p.conference), (std::vector<std::string>{"17", "20"}));

    signals.lines.clear();
    p.director({{"action", "ConferenceMembersRemoved"}, {"ckey", kKey}, {"memberCount", "2"}, {"member0", "98"},
                {"member1", "99"}});
    // When no number in the message is known, the closing signals are left out too.
    EXPECT_TRUE(signals.lines.empty());
    // A removed member's own recipient is gone with it.
    p.director({{"action", "GotPublicConferenceMemberValues"}, {"ckey", kKey}, {"their_gsnumber", "21"},
                {"values", "note=x"}});
    EXPECT_TRUE(signals.lines.empty());
}

TEST(JoinedConference, StateChangesAndPublicValueChanges)
{
    LogCapture log({{BC_CORE, BL_ERROR}});
    Process p;
    p.join();
    p.addMembers({{"20", "rep"}, {"21", "sdcust"}});
    SignalLog signals;
    signals.attach(*p.conference);
    // A repeated state still counts; an unknown one is logged and disconnects.
    p.director({{"action", "ConferenceMembersStateChanged"}, {"ckey", kKey}, {"memberCount", "3"},
                {"member0", mapToEscapedString({{"gsnumber", "20"}, {"gsstate", "connected"}})},
                {"member1", mapToEscapedString({{"gsnumber", "21"}, {"gsstate", "away"}})},
                {"member2", mapToEscapedString({{"gsnumber", "77"}, {"gsstate", "connected"}})}});
    // Member 77 is unknown and leaves no trace. The two others each get their own line, and one
    // membersChanged closes the message.
    EXPECT_EQ(signals.lines, (std::vector<std::string>{"changed 1 20", "changed 2 21", "membersChanged"}));
    EXPECT_EQ(p.conference->getMemberAt(1)->getState(), ConferenceMemberState::Connected);
    EXPECT_EQ(p.conference->getMemberAt(2)->getState(), ConferenceMemberState::Disconnected);
    EXPECT_EQ(log.count(BC_CORE, BL_ERROR, "unhandled gsstate: 'away'"), 1u);

    // Another member's public values: the member's own handler, then the
    // conference's change signals.
    signals.lines.clear();
    p.director({{"action", "GotPublicConferenceMemberValues"}, {"ckey", kKey}, {"their_gsnumber", "21"},
                {"values", "cap_send_chat=3"}});
    EXPECT_EQ(signals.lines, (std::vector<std::string>{"changed 2 21", "membersChanged"}));
    // The capability flags follow the member's values, so an update of the text value alone is
    // enough to change the flag.
    EXPECT_EQ(p.conference->getMemberAt(2)->getCapabilityFlags().sendChat().value(), AvailabilityFull);

    // The client's own member is not followed that way.
    signals.lines.clear();
    p.director({{"action", "GotPublicConferenceMemberValues"}, {"ckey", kKey}, {"their_gsnumber", "17"},
                {"values", "note=self"}});
    // The value does reach the own member, as the next check shows, but this action does not even
    // raise localPublicValuesChanged. GotConferenceMemberValues does.
    EXPECT_TRUE(signals.lines.empty());
    EXPECT_EQ(p.conference->getLocalMemberValue("note"), "self");
}

TEST(JoinedConference, OwnValuesFromTheDirector)
{
    Process p;
    p.join({{"publicConferenceMemberValues", "a=1;note=n0"}, {"privateConferenceMemberValues", "p=1;q=2"}});
    p.settle();
    SignalLog signals;
    signals.attach(*p.conference);
    // Both clear flags are set, so whatever the message does not name must go: a on the public
    // side, p on the private side.
    p.director({{"action", "GotConferenceMemberValues"}, {"ckey", kKey}, {"gskey", kGskey},
                {"clearExistingPublic", "1"}, {"public", "note=n1"}, {"clearExistingPrivate", "1"},
                {"private", "q=3;r="}});
    // The public part is handled before the private one. The empty r is signalled like a change
    // although it is not stored, and the dropped p gets no line of its own.
    EXPECT_EQ(signals.lines,
              (std::vector<std::string>{"localPublic n1", "private q=3", "private r=", "privateValues"}));
    // Clearing also removes p and q, which the join had merged into the member's values. The new
    // q=3 goes to the private store and does not come back here.
    EXPECT_EQ(p.conference->getLocalMember()->getInfo().values, (StringMap{{"note", "n1"}}));
    EXPECT_EQ(p.conference->getPrivateValues(), (StringMap{{"q", "3"}}));

    // Another session's key is not ours.
    signals.lines.clear();
    p.director({{"action", "GotConferenceMemberValues"}, {"ckey", kKey}, {"gskey", "OTHER"}, {"public", "note=x"}});
    EXPECT_TRUE(signals.lines.empty());
}

TEST(JoinedConference, OwnValuesWithoutOwnMemberAreRefusedWithALine)
{
    LogCapture log({{BC_CORE, BL_WARNING}, {BC_CORE, BL_ERROR}});
    Process p;
    p.join();
    p.settle();
    // The session's number changes (a new login) under the conference.
    p.master.identify(kGskey, "99");
    p.director({{"action", "GotConferenceMemberValues"}, {"ckey", kKey}, {"gskey", kGskey}, {"public", "note=x"}});
    EXPECT_EQ(log.count(BC_CORE, BL_WARNING, "received public values for ourself, but our member object cannot be found"),
              1u);
    // The write path needs the same lookup and reports the missing member in its own words, at
    // error level.
    p.conference->getValuesWriter()->setValue("note", "y");
    EXPECT_EQ(log.count(BC_CORE, BL_ERROR, "failed to locate our ConferenceMember object"), 1u);
}

TEST(JoinedConference, ScopedSettersCompareWithTheirOwnScope)
{
    Process p;
    // The conference value of "note" differs from the member's: it must not count.
    p.join({{"publicConferenceMemberValues", "note=mine"},
            {"privateConferenceMemberValues", "secret=s1"},
            {"conferenceValues", "note=conference"}});
    // The join batch has to leave first. Until then a released setter would only add to it, and no
    // step could observe its own message.
    p.settle();
    p.master.sent.clear();

    struct Step {
        const char* name;
        const char* scope;
        std::function<void(ScopedValueSetterInterface&)> act;
        // Tells an expected empty result apart from a message, since a removal is sent as text
        // too, for instance "note=".
        const char* sent;  // the scope's map text, or null for nothing sent
    };
    // The order matters, because each step starts from what the earlier ones left. Once "note" has
    // been removed, the same removal in the next step finds nothing to change and sends nothing.
    const std::vector<Step> steps = {
        {"unchanged public value", "public", [](auto& s) { s.setValue("note", "mine"); }, nullptr},
        {"nothing pending", "public", [](auto&) {}, nullptr},
        {"public removal reaches the Director", "public", [](auto& s) { s.clearValue("note"); }, "note="},
        {"removal of what is not held", "public", [](auto& s) { s.clearValue("note"); }, nullptr},
        {"last call wins", "public",
         [](auto& s) {
             s.setValue("x", "1");
             // The empty value replaces the pending "1" and means removal. As x was never held,
             // the result equals the current state and nothing is sent.
             s.setValue("x", "");
         },
         nullptr},
        {"private removal", "private", [](auto& s) { s.clearValue("secret"); }, "secret="},
        {"private value", "private", [](auto& s) { s.setValue("secret", "s2"); }, "secret=s2"},
        {"discarded", "public",
         [](auto& s) {
             s.setValue("y", "1");
             // Drops the pending y, so the release that follows has nothing to send.
             s.discard();
         },
         nullptr},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        p.master.sent.clear();
        {
            // The inner block releases the setter before the checks, and the release is what
            // sends. The private setter is built directly because getScopedMemberValueSetter gives
            // the public scope.
            auto setter = std::string(step.scope) == "public"
                              ? p.conference->getScopedMemberValueSetter()
                              : std::make_shared<JoinedConference::ScopedConferenceMemberValueSetter>(
                                    p.conference.get(), "private");
            step.act(*setter);
        }
        if (step.sent == nullptr) {
            EXPECT_TRUE(p.master.sent.empty());
            continue;
        }
        ASSERT_EQ(p.master.sent.size(), 1u);
        EXPECT_EQ(p.master.sent[0].values.at(step.scope), step.sent);
        // Zero keeps the private values that the message does not name, so changing one key does
        // not wipe the others.
        EXPECT_EQ(p.master.sent[0].values.at("clearExistingPrivate"), "0");
    }
    // No answer from the Director was fed in, so these results come from the setters applying
    // their own changes locally.
    EXPECT_EQ(p.conference->getLocalMemberValue("note"), "");
    EXPECT_EQ(p.conference->getPrivateValues(), (StringMap{{"secret", "s2"}}));
}
