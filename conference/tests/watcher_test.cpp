// The membership watcher the server context owns, and the conference
// context's getters with and without a joined conference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conference/CGenericConference.h"
#include "conference/ConferenceMembershipWatcher.h"
#include "conference/tests/conference_test_util.h"
#include "logging/blog.h"
#include "misc/util/tests/log_capture.h"

using conftest::kGskey;
using conftest::kKey;
using conftest::Process;

namespace {

struct WatchLog : sigslot::has_slots<WatchLog> {
    std::vector<std::string> lines;
    ConferenceMembershipWatcher* watcher = nullptr;
    void attach(ConferenceMembershipWatcher& w)
    {
        watcher = &w;
        w.conferenceJoined.connect(this, &WatchLog::onJoined);
        w.conferenceLeaving.connect(this, &WatchLog::onLeaving);
        w.conferenceLeft.connect(this, &WatchLog::onLeft);
    }
    void onJoined(std::shared_ptr<JoinedConference> c, bool initial, const StringMap& pass)
    {
        lines.push_back("joined " + c->getKey().toString() + (initial ? " initial" : "") + " " +
                        mapToEscapedString(pass));
        c->membershipEnding.connect(this, &WatchLog::onEnding);
    }
    void onEnding(JoinedConference* c) { lines.push_back("ending " + c->getKey().toString()); }
    void onLeaving(std::shared_ptr<JoinedConference> c, const StringMap&)
    {
        lines.push_back("leaving " + c->getKey().toString() + (watcher->findConference(c->getKey()) ? " held" : ""));
    }
    void onLeft(std::shared_ptr<JoinedConference> c, const StringMap&)
    {
        lines.push_back("left " + c->getKey().toString() + (watcher->findConference(c->getKey()) ? " held" : ""));
    }
};

ConferenceMembershipWatcher& watcherOf(Process& p)
{
    // The server context's own watcher, made by the conference context.
    auto* w = dynamic_cast<ConferenceMembershipWatcher*>(p.serverContext()->getMembershipWatcher());
    EXPECT_NE(w, nullptr);
    return *w;
}

StringMap membership(const std::string& ckey, const std::string& pass, const std::string& type = "support_desk:sdcust")
{
    StringMap m{{"action", "GotConferenceMembership"}, {"gskey", kGskey}, {"conferenceType", type},
                {"passThruData", pass}, {"gstype", "sdcust"}};
    if (ckey != "<none>")
        m["ckey"] = ckey;
    return m;
}

}  // namespace

TEST(ConferenceMembershipWatcher, JoinsOncePerKey)
{
    LogCapture log({{BC_CORE, BL_WARNING}});
    Process p;
    ConferenceMembershipWatcher& w = watcherOf(p);
    WatchLog events;
    events.attach(w);
    p.director(membership(kKey, "initial=1;x=y"));
    p.director(membership(kKey, "initial=1"));
    p.director(membership("<none>", ""));
    p.director(membership("", "initial=0"));
    // Another session's join is not ours.
    StringMap other = membership("K9", "");
    other["gskey"] = "OTHER";
    p.director(other);
    EXPECT_EQ(events.lines, (std::vector<std::string>{"joined CK1 initial initial=1;x=y", "joined  initial="}));
    EXPECT_EQ(log.count(BC_CORE, BL_WARNING, "received GotConferenceMembership about the same conference more than once -- CK1"),
              1u);
    // The join without "ckey" counts as the empty key: the later "" one is its duplicate.
    EXPECT_EQ(log.count(BC_CORE, BL_WARNING, "more than once -- \n"), 1u);
    ASSERT_TRUE(w.findConference(ConferenceKey(kKey)));
    EXPECT_TRUE(w.findConference(ConferenceKey(""))->getKey() == ConferenceKey(""));
    EXPECT_FALSE(w.findConference(ConferenceKey()));
    // Each asked for its member list.
    EXPECT_EQ(p.master.withAction("GetConferenceMembers").size(), 2u);
}

TEST(ConferenceMembershipWatcher, InitialFlag)
{
    const std::vector<std::pair<const char*, bool>> cases = {
        {"initial=1", true}, {"initial=1 ", false}, {"initial=0", false}, {"initial=", false}, {"other=1", false}};
    for (const auto& [pass, initial] : cases) {
        SCOPED_TRACE(pass);
        Process p;
        WatchLog events;
        events.attach(watcherOf(p));
        p.director(membership(kKey, pass));
        ASSERT_EQ(events.lines.size(), 1u);
        EXPECT_EQ(events.lines[0].find(" initial ") != std::string::npos, initial);
        // The values handed on always hold "initial".
        EXPECT_NE(events.lines[0].find("initial="), std::string::npos);
    }
}

TEST(ConferenceMembershipWatcher, OwnershipFollowsTheCustomerType)
{
    for (const char* type : {"support_desk:sdcust", "support_desk:rep"}) {
        SCOPED_TRACE(type);
        Process p;
        p.director(membership(kKey, "", type));
        p.director({{"action", "GotOwnedConferences"}, {"conferenceCount", "1"},
                    {"conference0", mapToEscapedString({{"ckey", kKey}, {"owner", "OWNER"}})}});
        const auto c = watcherOf(p).findConference(ConferenceKey(kKey));
        ASSERT_TRUE(c);
        EXPECT_EQ(c->getOwner() == ConferenceKey("OWNER"), std::string(type) == "support_desk:sdcust");
    }
}

TEST(ConferenceMembershipWatcher, RemovalOfThisClient)
{
    struct Case {
        const char* name;
        StringMap message;
        bool dropped;
    };
    const std::vector<Case> cases = {
        {"own number at index 2",
         {{"memberCount", "3"}, {"member0", "5"}, {"member1", "6"}, {"member2", conftest::kOwnNumber}},
         true},
        {"own number beyond the count",
         {{"memberCount", "3"}, {"member0", "5"}, {"member1", "6"}, {"member2", "7"}, {"member3", conftest::kOwnNumber}},
         false},
        {"exact text only", {{"memberCount", "1"}, {"member0", " 17"}}, false},
        {"forged count", {{"memberCount", "2147483647"}, {"member0", conftest::kOwnNumber}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process p;
        ConferenceMembershipWatcher& w = watcherOf(p);
        p.director(membership(kKey, ""));
        WatchLog events;
        events.attach(w);
        w.findConference(ConferenceKey(kKey))->membershipEnding.connect(&events, &WatchLog::onEnding);
        StringMap m = c.message;
        m["action"] = "ConferenceMembersRemoved";
        m["ckey"] = kKey;
        p.director(m);
        if (c.dropped) {
            EXPECT_EQ(events.lines, (std::vector<std::string>{"leaving CK1 held", "ending CK1", "left CK1"}));
        } else {
            EXPECT_TRUE(events.lines.empty());
        }
        EXPECT_EQ(static_cast<bool>(w.findConference(ConferenceKey(kKey))), !c.dropped);
    }
    // A removal for a conference it does not hold answers false.
    Process p;
    const message_dispatcher::CDispatchedMessage unknown(&p.dispatcher, "Director",
                                                         StringMap{{"action", "ConferenceMembersRemoved"},
                                                                   {"ckey", "NOPE"}, {"memberCount", "1"},
                                                                   {"member0", conftest::kOwnNumber}},
                                                         mrs::RAddress(), mrs::RAddress(), true);
    EXPECT_FALSE(watcherOf(p).onConferenceMembersRemoved(unknown));
}

TEST(ConferenceMembershipWatcher, GoesQuietlyWithItsConferences)
{
    auto p = std::make_unique<Process>();
    WatchLog events;
    events.attach(watcherOf(*p));
    p->director(membership(kKey, ""));
    events.lines.clear();
    p.reset();
    EXPECT_TRUE(events.lines.empty());
}

TEST(GenericConference, GettersWithAndWithoutAJoinedConference)
{
    Process p;
    struct Row {
        const char* what;
        std::function<std::string(const CGenericConference&)> get;
        const char* empty;   // on the start-up context
        const char* joined;  // with the conference below
    };
    const std::vector<Row> rows = {
        {"member count", [](auto& c) { return std::to_string(c.getMemberCount()); }, "0", "3"},
        {"id at 1", [](auto& c) { return std::to_string(c.getMemberIdAt(1)); }, "-1", "20"},
        {"id at 2 (no number)", [](auto& c) { return std::to_string(c.getMemberIdAt(2)); }, "-1", "0"},
        {"id past the end", [](auto& c) { return std::to_string(c.getMemberIdAt(3)); }, "-1", "-1"},
        {"id at -1", [](auto& c) { return std::to_string(c.getMemberIdAt(-1)); }, "-1", "-1"},
        {"member value", [](auto& c) { return c.getMemberValue(20, "note"); }, "", "n20"},
        {"value of an unknown member", [](auto& c) { return c.getMemberValue(99, "note"); }, "", ""},
        {"conference value", [](auto& c) { return c.getConferenceValue("lsid"); }, "", "L1"},
        {"local member value", [](auto& c) { return c.getLocalMemberValue("own"); }, "", "yes"},
        {"key", [](auto& c) { return c.getConferenceKey(); }, "", "CK1"},
        {"gstype at 1", [](auto& c) { return c.getMemberAttributeAt(1, "gstype"); }, "", "rep"},
        {"gsstate at 1", [](auto& c) { return c.getMemberAttributeAt(1, "gsstate"); }, "", "disconnected"},
        {"gsnumber at 2", [](auto& c) { return c.getMemberAttributeAt(2, "gsnumber"); }, "", ""},
        {"public_name at 0", [](auto& c) { return c.getMemberAttributeAt(0, "public_name"); }, "", "Customer"},
        {"other attribute", [](auto& c) { return c.getMemberAttributeAt(0, "private_name"); }, "", ""},
        {"attribute past the end", [](auto& c) { return c.getMemberAttributeAt(7, "gstype"); }, "", ""},
        {"gsnumber of 20", [](auto& c) { return c.getMemberAttribute(20, "gsnumber"); }, "", "20"},
        {"attribute of an unknown member", [](auto& c) { return c.getMemberAttribute(99, "gstype"); }, "", ""},
    };
    CGenericConference startup(&p.mainLoop, &p.master, nullptr);
    EXPECT_EQ(startup.getJoinedConference(), nullptr);
    for (const Row& r : rows)
        EXPECT_EQ(r.get(startup), r.empty) << r.what;
    startup.setLocalMemberValue("x", "1");
    EXPECT_TRUE(p.master.sent.empty());

    CGenericConference joined(&p.mainLoop,
                              p.joinMessage({{"conferenceValues", "lsid=L1"}, {"publicConferenceMemberValues", "own=yes"}}),
                              &p.master, nullptr);
    joined.initialize(&p.mainLoop, &p.db);
    EXPECT_EQ(joined.getConfigDB(), &p.db);
    ASSERT_NE(joined.getJoinedConference(), nullptr);
    p.director({{"action", "ConferenceMembersAdded"}, {"ckey", kKey}, {"memberCount", "2"},
                {"member0", conftest::memberEntry("20", "rep", {{"note", "n20"}}, "disconnected")},
                {"member1", conftest::memberEntry("", "rep")}});
    for (const Row& r : rows)
        EXPECT_EQ(r.get(joined), r.joined) << r.what;

    // A join message without an event loop builds no conference.
    CGenericConference noLoop(nullptr, p.joinMessage(), &p.master, nullptr);
    EXPECT_EQ(noLoop.getJoinedConference(), nullptr);
}
