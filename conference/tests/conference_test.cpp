// The conference's values and owner, and the member records, badges and
// names, fed through the real dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conference/Conference.h"
#include "conference/ConferenceMember.h"
#include "conference/tests/conference_test_util.h"
#include "logging/blog.h"
#include "misc/util/tests/log_capture.h"

using conftest::kGskey;
using conftest::kKey;
using conftest::Process;

namespace {

// Single changes and the closing batch signal share one list, so their order is checked too.
struct ValueLog : sigslot::has_slots<ValueLog> {
    std::vector<std::string> lines;
    void onValue(Conference*, const std::string& k, const std::string& v) { lines.push_back(k + "=" + v); }
    void onValues(Conference*) { lines.push_back("batch"); }
};

// The private text is itself an escaped map carried as one field. The clear field is added only
// when wanted, and is otherwise absent.
StringMap valuesMessage(const std::string& privateText, bool clear)
{
    StringMap m{{"action", "GotConferenceValues"}, {"ckey", kKey}, {"gskey", kGskey}, {"private", privateText}};
    if (clear)
        m["clearExistingPrivate"] = "1";
    return m;
}

}  // namespace

TEST(Conference, ValueMergeRules)
{
    // Single signals are sent only for real changes, and the batch signal only if something
    // changed. Clearing announces no removed keys one by one, but it empties the map first, so
    // "a=1" sent with a clear counts as a change although the value was the same before.
    struct Case {
        const char* name;
        const char* privateText;
        bool clear;
        StringMap expected;
        std::vector<std::string> signals;
    };
    // Every case starts from a=1;b=2.
    const std::vector<Case> cases = {
        {"clear with nothing", "", true, {}, {"batch"}},
        {"repeat unchanged", "a=1;b=2", false, {{"a", "1"}, {"b", "2"}}, {}},
        {"removal of a stored key", "a=", false, {{"b", "2"}}, {"a=", "batch"}},
        {"removal of an absent key", "z=", false, {{"a", "1"}, {"b", "2"}}, {}},
        {"change and addition", "a=9;b=2;c=3", false, {{"a", "9"}, {"b", "2"}, {"c", "3"}}, {"a=9", "c=3", "batch"}},
        {"clear and set again", "a=1", true, {{"a", "1"}}, {"a=1", "batch"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process p;
        p.join({{"conferenceValues", "a=1;b=2"}});
        // Connected after the join, so the starting values are not in the log.
        ValueLog log;
        p.conference->conferenceValueChanged.connect(&log, &ValueLog::onValue);
        p.conference->conferenceValuesChanged.connect(&log, &ValueLog::onValues);
        p.director(valuesMessage(c.privateText, c.clear));
        EXPECT_EQ(p.conference->getValues(), c.expected);
        EXPECT_EQ(log.lines, c.signals);
    }
}

TEST(Conference, ValuesOfAnotherSessionOrConferenceAreNotOurs)
{
    Process p;
    p.join({{"conferenceValues", "a=1"}});
    StringMap other = valuesMessage("a=2", false);
    // One key is wrong at a time: first the session key, then, in a freshly built message, the
    // conference key. Either mismatch alone must be enough to ignore the values.
    other["gskey"] = "OTHER";
    p.director(other);
    other = valuesMessage("a=3", false);
    other["ckey"] = "OTHER";
    p.director(other);
    // The second argument is the default for a missing key. Getting "1" shows that neither message
    // was applied.
    EXPECT_EQ(p.conference->getConferenceValue("a", "none"), "1");
    EXPECT_EQ(p.conference->getConferenceValue("b", "none"), "none");
    EXPECT_EQ(p.conference->getChatTranslationLanguages(), "");
}

TEST(Conference, OwnerScans)
{
    // Each list entry is an escaped map that becomes one field of the outer message.
    auto entry = [](const std::string& ckey, const std::string& owner) {
        return mapToEscapedString({{"ckey", ckey}, {"owner", owner}});
    };
    struct Case {
        const char* name;
        StringMap message;
        // "START" is the owner given at construction, so expecting it means that the message
        // changed nothing.
        const char* owner;  // null: unset
    };
    // The scan covers indices below the count and stops at the first match. With a count of 1,
    // "conference1" is out of range and the owner stays. A count of 999999999 still finds the
    // match at index 0, and a count that is no number finds nothing.
    const std::vector<Case> cases = {
        {"listed twice: the first counts",
         {{"action", "GotOwnedConferences"}, {"conferenceCount", "3"}, {"conference0", entry("X", "O0")},
          {"conference1", entry(kKey, "O1")}, {"conference2", entry(kKey, "O2")}},
         "O1"},
        {"beyond the count",
         {{"action", "GotOwnedConferences"}, {"conferenceCount", "1"}, {"conference0", entry("X", "O0")},
          {"conference1", entry(kKey, "O1")}},
         "START"},
        {"forged count",
         {{"action", "GotOwnedConferences"}, {"conferenceCount", "999999999"}, {"conference0", entry(kKey, "O3")}},
         "O3"},
        {"count not a number", {{"action", "GotOwnedConferences"}, {"conferenceCount", "x"}, {"conference0", entry(kKey, "O4")}},
         "START"},
        {"unowned", {{"action", "GotUnownedConferences"}, {"conferenceCount", "1"}, {"conference0", entry(kKey, "")}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process p;
        // Built directly, without a join, so the owner can only come from the constructor or from
        // the list message. The last argument turns on the watching of ownership.
        Conference conference(p.serverContext(), ConferenceKey(kKey), ConferenceType("support_desk:sdcust"),
                              ConferenceKey("START"), {}, true);
        p.director(c.message);
        if (c.owner == nullptr) {
            // The unowned list clears the owner to unset, which is not the same as keeping
            // "START".
            EXPECT_TRUE(conference.getOwner().isNull());
        } else {
            EXPECT_EQ(conference.getOwner(), ConferenceKey(c.owner));
        }
    }
    // An unset key never matches, not even an entry without "ckey"; and a
    // conference not watching ownership ignores the lists.
    Process p;
    Conference unset(p.serverContext(), ConferenceKey(), ConferenceType(), ConferenceKey("START"), {}, true);
    Conference unwatched(p.serverContext(), ConferenceKey(kKey), ConferenceType(), ConferenceKey("START"), {}, false);
    // The entry without "ckey" is aimed at the conference with the unset key, and the one with the
    // real key at the conference that does not watch. Each would take the owner "O" if its rule
    // failed.
    p.director({{"action", "GotOwnedConferences"}, {"conferenceCount", "2"},
                {"conference0", mapToEscapedString({{"owner", "O"}})}, {"conference1", entry(kKey, "O")}});
    EXPECT_EQ(unset.getOwner(), ConferenceKey("START"));
    EXPECT_EQ(unwatched.getOwner(), ConferenceKey("START"));
}

TEST(Conference, SupportDeskCustomerType)
{
    // The match is case-sensitive, and an empty or unset type is simply not a match.
    EXPECT_TRUE(Conference::isSupportDeskCustomerConference(ConferenceType("support_desk:sdcust")));
    EXPECT_FALSE(Conference::isSupportDeskCustomerConference(ConferenceType("support_desk:SDCUST")));
    EXPECT_FALSE(Conference::isSupportDeskCustomerConference(ConferenceType("")));
    EXPECT_FALSE(Conference::isSupportDeskCustomerConference(ConferenceType()));
}

// ---- member records ------------------------------------------------------------------

TEST(ConferenceMemberInfo, RecordFields)
{
    // A missing "gsnumber" leaves the id unset, while one that is present is read as a leading
    // number: " 7x" gives "7" and "abc" gives "0". A user id that is missing or no number is 0.
    struct Case {
        StringMap record;
        ConferenceMemberType type;
        ConferenceMemberState state;
        const char* id;  // null: unset
        int userId;
        // An empty type is None without an error, but an unknown one such as "agent" or "REP" is
        // None with a log line. An unknown state counts as disconnected and is logged too.
        const char* logged;  // the REP_CORE error line, or null
    };
    const std::vector<Case> cases = {
        {{{"gstype", ""}, {"gsstate", "connected"}, {"gsnumber", "5"}, {"userID", "12"}},
         ConferenceMemberType::None, ConferenceMemberState::Connected, "5", 12, nullptr},
        {{{"gstype", "rep"}, {"gsstate", "disconnected"}, {"userID", "x"}},
         ConferenceMemberType::Rep, ConferenceMemberState::Disconnected, nullptr, 0, nullptr},
        {{{"gstype", "sdcust"}, {"gsstate", "connected"}, {"gsnumber", " 7x"}},
         ConferenceMemberType::SDCust, ConferenceMemberState::Connected, "7", 0, nullptr},
        {{{"gstype", "pdcust"}, {"gsstate", "connected"}, {"gsnumber", "abc"}},
         ConferenceMemberType::PDCust, ConferenceMemberState::Connected, "0", 0, nullptr},
        {{{"gstype", "push_agent"}, {"gsstate", "connected"}}, ConferenceMemberType::PushAgent,
         ConferenceMemberState::Connected, nullptr, 0, nullptr},
        {{{"gstype", "rep_vpro_agent"}, {"gsstate", "connected"}}, ConferenceMemberType::RepVproAgent,
         ConferenceMemberState::Connected, nullptr, 0, nullptr},
        {{{"gstype", "agent"}, {"gsstate", "connected"}}, ConferenceMemberType::None,
         ConferenceMemberState::Connected, nullptr, 0, "unhandled gstype: 'agent'"},
        {{{"gstype", "REP"}, {"gsstate", "connected"}}, ConferenceMemberType::None, ConferenceMemberState::Connected,
         nullptr, 0, "unhandled gstype: 'REP'"},
        {{{"gstype", "rep"}, {"gsstate", "online"}}, ConferenceMemberType::Rep, ConferenceMemberState::Disconnected,
         nullptr, 0, "unhandled gsstate: 'online'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(mapToEscapedString(c.record));
        // A new capture for each record, so that the line count below belongs to this record
        // alone.
        LogCapture log({{BC_REP_CORE, BL_ERROR}});
        const ConferenceMemberInfo info(c.record);
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.state, c.state);
        if (c.id == nullptr) {
            EXPECT_TRUE(info.id.isNull());
        } else {
            EXPECT_EQ(info.id.toString(), c.id);
        }
        EXPECT_EQ(info.userId, c.userId);
        EXPECT_EQ(log.lines().size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
    // The "values" field is a nested map, so the semicolon inside the value of "b" is escaped, and
    // reading it gives "x;y".
    const ConferenceMemberInfo named({{"public_name", "P"}, {"private_name", "Q"}, {"chatLocaleCode", "fr"},
                                      {"chatLocaleName", "French"}, {"localeName", "German"},
                                      {"values", "a=1;b=x\\;y"}, {"gsstate", "connected"}});
    EXPECT_EQ(named.publicName, "P");
    EXPECT_EQ(named.privateName, "Q");
    EXPECT_EQ(named.chatLocaleCode, "fr");
    EXPECT_EQ(named.chatLocaleName, "French");
    EXPECT_EQ(named.localeName, "German");
    EXPECT_EQ(named.getValue("b"), "x;y");
    EXPECT_EQ(named.getValue("absent"), "");
}

TEST(ConferenceMember, BadgesAndAuthentication)
{
    // An "sdcust" counts as authenticated when the conference does, and gains a second badge. A
    // "rep" is authenticated unless it is an invited user, which costs it that state but also adds
    // a badge. For "pdcust" the conference's value makes no difference.
    struct Case {
        const char* type;
        StringMap values;
        bool authenticatedConference;
        size_t badges;
        bool invited;
        bool authenticated;
    };
    const std::vector<Case> cases = {
        {"rep", {}, false, 1, false, true},
        {"rep", {{"invited_user", "1"}}, false, 2, true, false},
        {"sdcust", {}, false, 1, false, false},
        {"sdcust", {}, true, 2, false, true},
        {"pdcust", {}, true, 1, false, false},
        {"push_agent", {}, true, 0, false, false},
        {"", {}, true, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + (c.authenticatedConference ? " authenticated" : ""));
        Process p;
        // The conference is marked as authenticated at the join, before the member is added.
        p.join({{"conferenceValues", c.authenticatedConference ? "authenticated_customer=1" : ""}});
        p.director({{"action", "ConferenceMembersAdded"}, {"ckey", kKey}, {"memberCount", "1"},
                    {"member0", conftest::memberEntry("20", c.type, c.values)}});
        // One member was added but it sits at index 1, because index 0 is already taken after the
        // join.
        const ConferenceMember* m = p.conference->getMemberAt(1);
        ASSERT_NE(m, nullptr);
        // All badges here are the same default one, so only their number shows how many were
        // looked up.
        EXPECT_EQ(m->getBadges().size(), c.badges);
        // The server context holds only the default badge.
        for (const ClientBadge* b : m->getBadges())
            EXPECT_EQ(b, p.serverContext()->findByKey(0));
        EXPECT_EQ(m->isInvitedUser(), c.invited);
        EXPECT_EQ(m->isAuthenticated(), c.authenticated);
        EXPECT_FALSE(m->isLocal());
    }
}

// A client that is a "rep" sees the private name of others and an "sdcust" sees the public one.
// The public name itself reads the same for both.
TEST(ConferenceMember, DisplayNameFollowsTheClientsOwnType)
{
    for (const char* ownType : {"rep", "sdcust"}) {
        SCOPED_TRACE(ownType);
        Process p;
        p.join({{"gstype", ownType}});
        p.addMembers({{"20", "sdcust"}});
        const ConferenceMember* other = p.conference->getMemberAt(1);
        EXPECT_EQ(other->getDisplayName(), std::string(ownType) == "rep" ? "priv20" : "pub20");
        EXPECT_EQ(other->getPublicName(), "pub20");
    }
}

TEST(ConferenceMember, MemberWithoutNumberIsLocalOnlyWhenTheClientHasNone)
{
    for (const char* own : {"", "17"}) {
        SCOPED_TRACE(own);
        // The second argument is the client's own number, empty in the first round.
        Process p(true, own);
        p.join();
        // The record has no "gsnumber", so the member's id is unset. That matches a client without
        // a number, but not one with the number 17.
        ConferenceMember member(p.conference.get(), ConferenceMemberInfo({{"gstype", "sdcust"}, {"gsstate", "connected"}}));
        EXPECT_EQ(member.isLocal(), std::string(own).empty());
    }
}

namespace {

// The same kind of log as for the conference, here for the signals of a member's public values.
struct ReaderLog : sigslot::has_slots<ReaderLog> {
    std::vector<std::string> lines;
    void onValue(ConferenceMemberValuesReaderInterface*, const std::string& k, const std::string& v)
    {
        lines.push_back(k + "=" + v);
    }
    void onValues(ConferenceMemberValuesReaderInterface*) { lines.push_back("batch"); }
};

}  // namespace

// Unlike the conference's own values, a member's are announced without comparing them to the
// stored ones, so listeners must expect repeats.
TEST(ConferenceMember, SetValuesAnnouncesEveryEntry)
{
    Process p;
    p.join();
    // Built directly and never added by a message, with the number 30 that the Director's updates
    // at the end are addressed to.
    ConferenceMember member(p.conference.get(),
                            ConferenceMemberInfo({{"gstype", "rep"}, {"gsnumber", "30"}, {"gsstate", "connected"}, {"values", "a=1;b=2"}}));
    ReaderLog log;
    member.valueChanged.connect(&log, &ReaderLog::onValue);
    member.valuesChanged.connect(&log, &ReaderLog::onValues);
    member.setValues({{"a", "1"}, {"b", ""}}, false);  // a repeats: still announced
    // The removal of "b" is announced as an empty value, and the key is then gone from the stored
    // map.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"a=1", "b=", "batch"}));
    EXPECT_EQ(member.getInfo().values, (StringMap{{"a", "1"}}));
    log.lines.clear();
    // Clearing with no new entries names none of the removed keys. The batch signal is the only
    // sign, so a listener that caches values must reread them on it.
    member.setValues({}, true);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"batch"}));
    EXPECT_TRUE(member.getInfo().values.empty());
    EXPECT_TRUE(member.canReadState()->value());

    // The client's own notes are apart from the public values.
    LocalValues& notes = member;
    // Called through the LocalValues reference, setValue and getValue work on the notes, whereas
    // getValue on the member itself reads the public values.
    notes.setValue("seen", "yes");
    EXPECT_EQ(notes.getValue("seen"), "yes");
    EXPECT_EQ(member.getValue("seen"), "");
    // Setting an empty note removes the key instead of storing an empty text.
    notes.setValue("seen", "");
    EXPECT_TRUE(notes.getLocalValues().empty());

    // The Director's update, clearing first on request.
    p.director({{"action", "GotPublicConferenceMemberValues"}, {"ckey", kKey}, {"their_gsnumber", "30"},
                {"values", "c=3"}});
    // The first update left "c" in place. This one clears before it sets, so only "d" remains;
    // without the clear both would be there.
    p.director({{"action", "GotPublicConferenceMemberValues"}, {"ckey", kKey}, {"their_gsnumber", "30"},
                {"clearExisting", "1"}, {"values", "d=4"}});
    // The updates reached the member through its number, although the conference did not create
    // it.
    EXPECT_EQ(member.getInfo().values, (StringMap{{"d", "4"}}));
}
