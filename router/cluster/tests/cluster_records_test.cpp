// The cluster's records on their own: the node text as a table of cases,
// the cluster description reader with its bounds and its idle default, the
// time-zone sort, the event log and the chat translation record.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "misc/util/escaped_map.h"
#include "router/ChatTranslationLanguages.h"
#include "router/RClusterNodeInfo.h"
#include "router/cluster/Events.h"
#include "router/cluster/RClusterInfo.h"

namespace {

// Sets all six fields by position. The order here (host and port before the flags) differs from
// the brace order of Fields below, so a row can't be copied from one form to the other.
RClusterNodeInfo node(uint32_t id, const std::string& host, uint32_t port, bool enabled, bool master, int32_t tz)
{
    RClusterNodeInfo n;
    n.nodeID = id;
    n.canonicalHostname = host;
    n.port = port;
    n.isEnabled = enabled;
    n.isMaster = master;
    n.timezoneOffset = tz;
    return n;
}

// A plain copy of a node's fields, compared in full. RClusterNodeInfo's own equality looks at
// nodeID alone, so comparing two records directly would pass even with a wrong host or port.
struct Fields {
    uint32_t id;
    bool enabled;
    std::string host;
    uint32_t port;
    bool master;
    int32_t tz;
};

Fields fieldsOf(const RClusterNodeInfo& n)
{
    return {n.nodeID, n.isEnabled, n.canonicalHostname, n.port, n.isMaster, n.timezoneOffset};
}

bool operator==(const Fields& a, const Fields& b)
{
    return a.id == b.id && a.enabled == b.enabled && a.host == b.host && a.port == b.port && a.master == b.master
        && a.tz == b.tz;
}

// Lets gtest print both sides of a failed comparison as readable values.
std::ostream& operator<<(std::ostream& os, const Fields& f)
{
    return os << "{" << f.id << "," << f.enabled << "," << f.host << "," << f.port << "," << f.master << "," << f.tz
              << "}";
}

TEST(ClusterNodeRecord, TextFormsAsOneTable)
{
    // Numbers are read leniently: blanks and a plus sign are skipped, and reading stops at the
    // first other character, so " \t+12x" is 12. A negative unsigned value wraps, so -1 becomes
    // 4294967295, while one that is too large stops at the limit, so 4294967296 also becomes
    // 4294967295. A flag is true for "1" or "true" but not for "01". Of a repeated key the first
    // counts. The lowest int is written as -2147483647 - 1 because 2147483648 doesn't fit an int
    // literal.
    struct Row {
        const char* text;
        Fields want;
    } rows[] = {
        {"canonicalHostname=a;isEnabled=1;isMaster=0;nodeID=2;port=443;timezoneOffset=-5", {2, true, "a", 443, false, -5}},
        {"isEnabled=true;isMaster=1", {0, false, "", 0, true, 0}},
        {"nodeID=7", {7, false, "", 0, false, 0}},
        {"nodeID=-1;port=-2", {4294967295u, false, "", 4294967294u, false, 0}},
        {"nodeID=4294967296;port=99999999999999999999999", {4294967295u, false, "", 4294967295u, false, 0}},
        {"timezoneOffset=99999999999", {0, false, "", 0, false, 2147483647}},
        {"timezoneOffset=-99999999999", {0, false, "", 0, false, -2147483647 - 1}},
        {"nodeID= \t+12x;canonicalHostname=h\\;x", {12, false, "h;x", 0, false, 0}},
        {"nodeID=abc;isEnabled=01", {0, false, "", 0, false, 0}},
        {"nodeID=3;nodeID=4;other=1", {3, false, "", 0, false, 0}},
        {"", {0, false, "", 0, false, 0}},
    };
    for (const Row& r : rows) {
        // Every field starts away from its default, so a key absent from the text must reset its
        // field. With "nodeID=7" the host "keep" and port 1 have to disappear.
        RClusterNodeInfo n = node(9, "keep", 1, true, true, 3);
        n.deserialize(r.text);
        EXPECT_EQ(fieldsOf(n), r.want) << r.text;
        RClusterNodeInfo back;
        back.deserialize(n.serialize());
        EXPECT_EQ(fieldsOf(back), fieldsOf(n)) << "reads back what it wrote: " << r.text;
    }
    // Keys are written in alphabetical order. Semicolons and backslashes in a value are escaped,
    // while an equals sign stays as it is.
    EXPECT_EQ(node(2, "a;b=c\\d", 443, true, false, -5).serialize(),
              "canonicalHostname=a\\;b=c\\\\d;isEnabled=1;isMaster=0;nodeID=2;port=443;timezoneOffset=-5");
    EXPECT_EQ(RClusterNodeInfo().serialize(),
              "canonicalHostname=;isEnabled=0;isMaster=0;nodeID=0;port=0;timezoneOffset=0");
    // Order and equality are the ID's alone.
    EXPECT_TRUE(node(2, "a", 1, true, false, 1) == node(2, "b", 2, false, true, 3));
    EXPECT_TRUE(node(1, "z", 1, true, false, 1) < node(2, "a", 1, true, false, 1));
    // Read as signed, 4294967295 would be -1 and would sort before 1.
    EXPECT_FALSE(node(4294967295u, "", 0, false, false, 0) < node(1, "", 0, false, false, 0)) << "unsigned order";
}

// Builds the nested text that parse() takes: each node is serialized, the texts are joined into
// one list, and that list becomes the value of "nodes" in the outer map. A semicolon inside a host
// therefore passes through several rounds of escaping, which the host "c;3" below exercises.
std::string description(const StringMap& fields, const std::vector<RClusterNodeInfo>& nodes)
{
    StringMap m = fields;
    std::vector<std::string> texts;
    for (const auto& n : nodes)
        texts.push_back(n.serialize());
    m["nodes"] = joinEscaped(texts, ';');
    return mapToEscapedString(m);
}

TEST(ClusterDescription, ReadsEveryFieldAndTheNodeList)
{
    RClusterInfo info;
    // These are the values of a fresh object. The method starts at 1 here but is 0 after parsing
    // an empty text, so construction and parsing have different defaults for it.
    EXPECT_EQ(info.defaultReceiveNodeChooseMethod, 1);
    EXPECT_EQ(info.idleNodeConnectionTimeout, 60u);
    info.parse(description({{"defaultReceiveNodeChooseMethod", "5"},
                            {"defaultReceiveNodeID", "3"},
                            {"defaultReceiveNodeChooserAddress", "_x._tcp.example"},
                            {"defaultReceiveNodeChooserPort", "70000"},
                            {"masterNodeID", "1"},
                            {"idleNodeConnectionTimeout", "0"}},
                           {node(3, "old", 1, false, false, 0), node(1, "m", 443, true, true, 0),
                            node(3, "c;3", 444, true, false, -5)}));
    EXPECT_EQ(info.defaultReceiveNodeChooseMethod, 5);
    EXPECT_EQ(info.defaultReceiveNodeID, 3u);
    EXPECT_EQ(info.defaultReceiveNodeChooserAddress, "_x._tcp.example");
    // Cutting 70000 down to 16 bits would give 4464 instead.
    EXPECT_EQ(info.defaultReceiveNodeChooserPort, 65535) << "beyond 16 bits: the largest value";
    EXPECT_EQ(info.masterNodeID, 1u);
    EXPECT_EQ(info.idleNodeConnectionTimeout, 0u) << "an explicit 0 stands";
    // Three nodes went in, two of them with ID 3. The later one replaces the earlier, unlike a
    // repeated key within one node's text, and the merge doesn't count as truncation.
    ASSERT_EQ(info.nodes.size(), 2u);
    EXPECT_EQ(fieldsOf(info.nodes.at(3)), (Fields{3, true, "c;3", 444, false, -5})) << "the later one wins";
    EXPECT_FALSE(info.truncated);

    // Empty: every field from nothing, except the idle limit, which a
    // description must state to be other than 60.
    info.parse("");
    // The same object is parsed again, so nothing from the first description may survive,
    // including its nodes.
    EXPECT_EQ(info.defaultReceiveNodeChooseMethod, 0);
    EXPECT_EQ(info.defaultReceiveNodeID, 0u);
    EXPECT_EQ(info.defaultReceiveNodeChooserAddress, "");
    EXPECT_EQ(info.defaultReceiveNodeChooserPort, 0);
    // The previous parse left 0 here, so 60 shows that the default is applied anew on each parse.
    EXPECT_EQ(info.idleNodeConnectionTimeout, 60u);
    EXPECT_TRUE(info.nodes.empty());
    // An empty timeout counts as not stated. The outer map turns the escaped semicolon into a bare
    // one, which the list reader takes as a single empty element.
    info.parse("idleNodeConnectionTimeout=;nodes=\\;");
    EXPECT_EQ(info.idleNodeConnectionTimeout, 60u);
    ASSERT_EQ(info.nodes.size(), 1u) << "an empty element is a node 0 with defaults";
    EXPECT_EQ(fieldsOf(info.nodes.at(0)), (Fields{0, false, "", 0, false, 0}));
}

TEST(ClusterDescription, BoundedInCountAndLength)
{
    std::vector<RClusterNodeInfo> many;
    for (uint32_t i = 1; i <= RClusterInfo::kMaxNodes + 10; ++i)
        many.push_back(node(i, "h", 1, true, false, 0));
    // One character over the host limit, and also behind more nodes than the list may hold.
    many.push_back(node(5000, std::string(RClusterInfo::kMaxHostnameLength + 1, 'x'), 1, true, false, 0));
    RClusterInfo info;
    info.parse(description({{"defaultReceiveNodeChooserAddress", std::string(300, 'a')}}, many));
    EXPECT_TRUE(info.truncated);
    EXPECT_EQ(info.nodes.size(), RClusterInfo::kMaxNodes);
    EXPECT_EQ(info.nodes.count(5000), 0u);
    // An address that is too long is dropped whole, not shortened.
    EXPECT_EQ(info.defaultReceiveNodeChooserAddress, "");
    // Only two nodes, so the count limit plays no part and the length check stands alone: one
    // character over is refused, exactly the limit is kept.
    info.parse(description({}, {node(1, std::string(RClusterInfo::kMaxHostnameLength + 1, 'x'), 1, true, true, 0),
                                node(2, std::string(RClusterInfo::kMaxHostnameLength, 'y'), 1, true, false, 0)}));
    EXPECT_EQ(info.nodes.count(1), 0u);
    EXPECT_EQ(info.nodes.count(2), 1u);
}

TEST(ClusterNodeSort, ByTimezoneDistanceAcrossTheDateLine)
{
    // The local offset is in seconds and the zone in hours. The distance is the shorter way round
    // a day of 86400 seconds: for 36000 and -12 the plain difference is 79200, so the result is
    // 86400 - 79200 = 7200. It can't exceed 43200.
    struct Row {
        int32_t local;
        int32_t zone;
        int64_t distance;
    } rows[] = {{36000, 10, 0},     {36000, 9, 3600},   {36000, 12, 7200}, {36000, -12, 7200},
                {36000, 14, 14400}, {0, 14, 36000},     {0, 12, 43200},    {0, -12, 43200},
                {-18000, -5, 0},    {-43200, 12, 0},    {43200, -12, 0}};
    for (const Row& r : rows)
        EXPECT_EQ(clusterNodeTimezoneDistance(node(1, "", 0, true, false, r.zone), r.local), r.distance)
            << r.local << " " << r.zone;
    // From 36000 the distances are 14400, 7200, 0 and 3600, which gives the order 3, 4, 2, 1. No
    // two are equal, so the test doesn't depend on how ties are ordered.
    std::vector<RClusterNodeInfo> list{node(1, "", 0, true, false, 14), node(2, "", 0, true, false, 12),
                                       node(3, "", 0, true, false, 10), node(4, "", 0, true, false, 9)};
    sortClusterNodesByTimezone(list, 36000);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].nodeID, 3u);
    EXPECT_EQ(list[1].nodeID, 4u);
    EXPECT_EQ(list[2].nodeID, 2u);
    EXPECT_EQ(list[3].nodeID, 1u);
    std::vector<RClusterNodeInfo> none;
    sortClusterNodesByTimezone(none, 0);
    EXPECT_TRUE(none.empty());
}

TEST(ClusterEvents, BoundedLogAndTextForm)
{
    mrs::Events log(20);
    // One event more than the log holds, so the oldest, "event 0", has to go.
    for (int i = 0; i < 21; ++i)
        log.add(mrs::Event("event " + std::to_string(i), 100 + i));
    ASSERT_EQ(log.size(), 20u);
    const auto held = log.snapshot();
    EXPECT_EQ(held.front().getMessage(), "event 1");
    EXPECT_EQ(held.back().getMessage(), "event 20");

    // With a capacity of zero, adding must leave the log empty.
    mrs::Events none(0);
    none.add(mrs::Event("gone", 1));
    EXPECT_EQ(none.size(), 0u);

    // Equal events are both kept.
    mrs::Events twice(5);
    twice.add(mrs::Event("same", 1));
    twice.add(mrs::Event("same", 1));
    EXPECT_EQ(twice.size(), 2u);

    mrs::Event odd("a;b=c\\", -5);
    const std::string text = odd.toString();
    EXPECT_EQ(text, "event_time=-5;message=a\\;b=c\\\\");
    // The value holds an unescaped equals sign, so the reader must split each pair at the first
    // one only.
    const StringMap back = escapedStringToMap(text);
    EXPECT_EQ(back.at("message"), "a;b=c\\");
    EXPECT_EQ(back.at("event_time"), "-5");
    // The computed text goes along with a copy into the log.
    mrs::Events keep(3);
    keep.add(odd);
    EXPECT_EQ(keep.snapshot().front().toString(), text);
}

TEST(ClusterEvents, AddedFromSeveralThreads)
{
    mrs::Events log(20);
    std::vector<std::thread> threads;
    // The log is shared by reference, while t is captured by value because the loop changes it as
    // threads start.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) {
                log.add(mrs::Event("t" + std::to_string(t), i));
                if (log.size() > 20)
                    std::abort();
                // The copy is thrown away; taking it while other threads add is what is being
                // exercised.
                log.snapshot();
            }
        });
    // Joining comes before the final size check. Destroying a thread that is still joinable would
    // end the program.
    for (auto& t : threads)
        t.join();
    // 800 events were added in total, so the log must be exactly full.
    EXPECT_EQ(log.size(), 20u);
}

TEST(ChatTranslationRecord, SixFieldsAndTheIntegerFlags)
{
    const ChatTranslationLanguages r = parseSixFieldRecord("as=0;en=1;sl=de;sn=Deutsch;tl=en;tn=English");
    // In the record en comes before as, the reverse of the text, hence true and then false.
    EXPECT_EQ(r, (ChatTranslationLanguages{"de", "Deutsch", "en", "English", true, false}));
    // Any nonzero integer sets the flag, even a negative one.
    EXPECT_TRUE(parseSixFieldRecord("as=0;en=-3").en);
    EXPECT_TRUE(parseSixFieldRecord("as= 12abc;en=12abc").as) << "digits up to the first other character";
    // Missing text fields become empty strings, whereas the first row below shows that a missing
    // "as" throws.
    const ChatTranslationLanguages bare = parseSixFieldRecord("as=0;en=0");
    EXPECT_EQ(bare, ChatTranslationLanguages{});
    // range tells which exception is due: out_of_range for a number too big for an int,
    // invalid_argument where there are no digits to read.
    struct Bad {
        const char* text;
        bool range;
    } bad[] = {{"en=1;sl=de;sn=x;tl=y;tn=z", false}, {"as=;en=1", false}, {"as=x;en=1", false},
               {"as=0;en=99999999999", true}};
    for (const Bad& b : bad) {
        try {
            parseSixFieldRecord(b.text);
            // Reached only if the call returned without throwing.
            ADD_FAILURE() << b.text << " gave a record";
        } catch (const std::out_of_range& e) {
            EXPECT_TRUE(b.range) << b.text;
            EXPECT_STREQ(e.what(), "stoi");
        } catch (const std::invalid_argument& e) {
            EXPECT_FALSE(b.range) << b.text;
            EXPECT_STREQ(e.what(), "stoi");
        }
    }
}

}  // namespace
