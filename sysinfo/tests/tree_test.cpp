// The provider tree on its own: routing of requests, the info structure,
// the content reply with its column filter, and actions.
#include <gtest/gtest.h>

#include <stdexcept>

#include "localisation/CTranslator.h"
#include "sysinfo/SITree.h"
#include "sysinfo/tests/si_test_util.h"

using namespace sysinfo;
using sitest::addCategory;
using sitest::addFake;
using sitest::RecordingSink;

namespace {

// Two listed categories (one id given twice), a snapshot category.
struct Tree {
    RecordingSink sink;
    ASIProvider provider{&sink};
    Tree()
    {
        ASICategory* a = addCategory(provider, "a");
        addFake(a, "a1");
        addFake(a, "a2");
        ASICategory* b = addCategory(provider, "b");
        addFake(b, "b1");
        ASICategory* b2 = addCategory(provider, "b");  // the later one wins the map
        addFake(b2, "b1");
        addFake(b2, "b9");
        auto snap = std::make_unique<ASICategory>(&provider, "System Snapshot", "csi_system_snapshot", false);
        addFake(snap.get(), "sys_summary");
        provider.setSnapshotCategory(std::move(snap));
    }
};

}  // namespace

TEST(SITree, ContentRequestsRouteByIdPrefixAndEmptyIds)
{
    struct Case {
        const char* catID;
        const char* subcatID;
        std::vector<std::string> expected;
    } cases[] = {
        {"", "", {"GotSubcategoryInfo:a/a1", "GotSubcategoryInfo:a/a2", "GotSubcategoryInfo:b/b1",
                  "GotSubcategoryInfo:b/b1", "GotSubcategoryInfo:b/b9"}},
        {"", "a2", {"GotSubcategoryInfo:a/a1", "GotSubcategoryInfo:a/a2", "GotSubcategoryInfo:b/b1",
                    "GotSubcategoryInfo:b/b1", "GotSubcategoryInfo:b/b9"}},
        {"a", "", {"GotSubcategoryInfo:a/a1", "GotSubcategoryInfo:a/a2"}},
        {"a", "a2", {"GotSubcategoryInfo:a/a2"}},
        {"a", "zz", {}},
        {"b", "", {"GotSubcategoryInfo:b/b1", "GotSubcategoryInfo:b/b9"}},
        {"nope", "", {}},
        {"csi_system_snapshot", "sys_summary", {"GotSubcategoryInfo:csi_system_snapshot/sys_summary"}},
        {"csi_system_snapshot_and_more", "", {"GotSubcategoryInfo:csi_system_snapshot/sys_summary"}},
        {"csi_system_snapsho", "", {}},
    };
    for (const Case& c : cases) {
        Tree t;
        t.provider.getInfo(c.catID, c.subcatID);
        EXPECT_EQ(t.sink.actions(), c.expected) << c.catID << "/" << c.subcatID;
        for (const StringMap& r : t.sink.replies)
            EXPECT_EQ(r.at("ckey"), "CKEY");
    }
}

TEST(SITree, ActionsRouteOnlyByExactIds)
{
    struct Case {
        const char* catID;
        const char* subcatID;
        size_t replies;
    } cases[] = {
        {"a", "a1", 1}, {"b", "b9", 1}, {"b", "", 0}, {"", "a1", 0}, {"csi_system_snapshot", "sys_summary", 0},
        {"a", "zz", 0},
    };
    for (const Case& c : cases) {
        Tree t;
        t.provider.performAction(c.catID, c.subcatID, "1", "x");
        EXPECT_EQ(t.sink.replies.size(), c.replies) << c.catID << "/" << c.subcatID;
    }
}

TEST(SITree, InfoStructureListsCategoriesThenFinishes)
{
    Tree t;
    t.provider.sendInfoStructure();
    ASSERT_EQ(t.sink.replies.size(), 4u);
    EXPECT_EQ(t.sink.replies[0].at("firstInfoStructure"), "1");
    for (size_t i = 1; i < 3; ++i)
        EXPECT_EQ(t.sink.replies[i].count("firstInfoStructure"), 0u);
    EXPECT_EQ(t.sink.replies[3], (StringMap{{"action", "FinishedSendingStructure"}, {"ckey", "CKEY"}}));
    // Both categories of id "b" are listed.
    EXPECT_EQ(escapedStringToMap(t.sink.replies[1].at("pack")).at("id"), "b");
    EXPECT_EQ(escapedStringToMap(t.sink.replies[2].at("pack")).at("subcategoryCount"), "2");

    RecordingSink empty;
    ASIProvider none(&empty);
    none.sendInfoStructure();
    none.sendSystemSnapshotInfoStructure();
    none.getInfo("csi_system_snapshot", "");
    EXPECT_EQ(empty.actions(), std::vector<std::string>{"FinishedSendingStructure"});
}

TEST(SITree, PackOfElevenSubcategoriesInByteOrder)
{
    RecordingSink sink;
    ASIProvider provider(&sink);
    ASICategory* c = addCategory(provider, "many");
    for (int i = 0; i < 11; ++i)
        addFake(c, "s" + std::to_string(i));
    provider.sendInfoStructure();
    const std::string& pack = sink.replies.at(0).at("pack");
    std::vector<std::string> keys;
    const StringMap attributes = escapedStringToMap(pack);
    for (const auto& [k, v] : attributes)
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"autoPull", "catName", "id", "subcategory0", "subcategory1",
                                              "subcategory10", "subcategory2", "subcategory3", "subcategory4",
                                              "subcategory5", "subcategory6", "subcategory7", "subcategory8",
                                              "subcategory9", "subcategoryCount"}));
    EXPECT_EQ(attributes.at("subcategoryCount"), "11");
    EXPECT_EQ(escapedStringToMap(attributes.at("subcategory10")).at("id"), "s10");
    // The pack is the escaped map text: golden start.
    EXPECT_EQ(pack.substr(0, 36), "autoPull=0;catName=Cat many;id=many;");
}

TEST(SITree, SnapshotIsServedNonInteractiveWithoutActions)
{
    RecordingSink sink;
    ASIProvider provider(&sink);
    auto snap = std::make_unique<ASICategory>(&provider, "System Snapshot", "csi_system_snapshot", false);
    auto* s = addFake(snap.get(), "procs", [](SIGrid& g, std::vector<std::string>&) {
        g[0] = {{0, ""}, {1, "17"}, {2, "3"}, {3, "endProcess;"}};
    });
    s->formats() = {"", "itemID", "number", "actions"};
    SIAction a;
    a.label = "End";
    a.shortLabel = "E";
    a.icon = 2;
    s->addAction("endProcess", a);
    ASICategory* snapshot = snap.get();
    provider.setSnapshotCategory(std::move(snap));

    EXPECT_EQ(escapedStringToMap(mapToEscapedString(s->getStructure())).count("actions"), 1u) << "interactive at first";
    provider.sendSystemSnapshotInfoStructure();
    EXPECT_FALSE(snapshot->isInteractive());
    ASSERT_EQ(sink.replies.size(), 1u);
    EXPECT_EQ(sink.replies[0].count("firstInfoStructure"), 0u);
    const StringMap pack = escapedStringToMap(sink.replies[0].at("pack"));
    EXPECT_EQ(escapedStringToMap(pack.at("subcategory0")).count("actions"), 0u);

    provider.getInfo("csi_system_snapshot", "procs");
    const StringMap& info = sink.replies.at(1);
    EXPECT_EQ(info.at("formats"), ";number;");
    EXPECT_EQ(sitest::rowsOf(info.at("tableData")), (std::vector<std::vector<std::string>>{{"", "3"}}));
}

TEST(SITree, ActionRecordsInTheStructure)
{
    RecordingSink sink;
    ASIProvider provider(&sink);
    ASICategory* c = addCategory(provider, "c");
    auto* plain = addFake(c, "plain");
    auto* acting = addFake(c, "acting");
    SIAction bare;
    bare.label = "L";
    bare.shortLabel = "S";
    bare.icon = 2;
    SIAction full = bare;
    full.description = "D";
    full.confirmation = "Do you want to end '%1$s'?";
    acting->addAction("b", bare);
    acting->addAction("f", full);
    EXPECT_EQ(plain->getStructure().count("actions"), 0u);
    const StringMap actions = escapedStringToMap(acting->getStructure().at("actions"));
    EXPECT_EQ(actions.at("b"), "icon=2;label=L;shortLabel=S");
    EXPECT_EQ(actions.at("f"), "confirmation=Do you want to end '%1$s'?;description=D;icon=2;label=L;shortLabel=S");
}

TEST(SITree, GridRowsAndTheColumnFilter)
{
    const std::vector<std::string> formats{"", "itemID", "number", "actions"};
    struct Case {
        SIGrid grid;
        const std::vector<std::string>* formats;
        std::string tableData;
    } cases[] = {
        {{}, nullptr, ""},
        {{{0, {{0, "a"}, {1, "b"}}}}, nullptr, "a\\;b\\;;"},  // one row of two cells
        {{{0, {{0, "x"}}}, {2, {{0, "y"}}}}, nullptr, "x\\;;;y\\;;"},
        {{{0, {{0, "x"}, {2, "z"}}}}, nullptr, "x\\;\\;z\\;;"},
        {{{0, {{0, "a"}, {1, "17"}, {2, "3"}, {3, "endProcess;"}}}}, &formats, "a\\;3\\;;"},
        {{{0, {{0, "a"}, {1, "17"}, {2, "3"}, {3, "e"}, {4, "beyond"}}}}, &formats, "a\\;3\\;beyond\\;;"},
        {{{0, {{0, "semi;colon"}, {1, "back\\slash"}}}}, nullptr, "semi\\\\\\;colon\\;back\\\\\\\\slash\\;;"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gridToTableData(c.grid, c.formats), c.tableData);
}

TEST(SITree, FormatsFollowTheCategorysInteractivity)
{
    RecordingSink sink;
    ASIProvider provider(&sink);
    ASICategory* c = addCategory(provider, "c");
    auto* s = addFake(c, "s", [](SIGrid& g, std::vector<std::string>& popup) {
        g[0] = {{0, "a"}, {1, "17"}, {2, "3"}, {3, "endProcess;"}};
        popup = {"p1"};
    });
    auto* none = addFake(c, "none", [](SIGrid& g, std::vector<std::string>&) { g[0] = {{0, "a"}, {1, "b"}}; });
    s->formats() = {"", "itemID", "number", "actions"};
    provider.getInfo("c", "");
    ASSERT_EQ(sink.replies.size(), 2u);
    EXPECT_EQ(sink.replies[0].at("formats"), ";itemID;number;actions;");
    EXPECT_EQ(sitest::rowsOf(sink.replies[0].at("tableData")).at(0).size(), 4u);
    EXPECT_EQ(sink.replies[0].at("popupData"), "p1;");
    EXPECT_EQ(sink.replies[1].at("formats"), "");
    EXPECT_EQ(sink.replies[1].count("popupData"), 0u);
    c->clearInteractive();
    none->formats().clear();
    provider.getInfo("c", "none");
    EXPECT_EQ(sitest::rowsOf(sink.replies.at(2).at("tableData")).at(0), (std::vector<std::string>{"a", "b"}))
        << "no formats: never filtered";
}

TEST(SITree, ActionOutcomes)
{
    RecordingSink sink;
    ASIProvider provider(&sink);
    ASICategory* c = addCategory(provider, "c");
    auto* s = addFake(c, "s");
    SIAction ok;
    ok.handler = [](const std::string&, const std::string& item, SIActionResult& r) {
        r.itemData = {{"a", "b;", "c"}, {item, "", ""}};
        return true;
    };
    SIAction bare;
    bare.handler = [](const std::string&, const std::string&, SIActionResult&) { return true; };
    SIAction failing;
    failing.handler = [](const std::string&, const std::string&, SIActionResult& r) {
        r.message = EX_TR("Failed to end process. %1$s", "SIGTERM 3");
        return false;
    };
    SIAction throwing;
    throwing.handler = [](const std::string&, const std::string&, SIActionResult&) -> bool {
        throw std::runtime_error("handler broke");
    };
    s->addAction("ok", ok);
    s->addAction("bare", bare);
    s->addAction("fail", failing);
    s->addAction("nohandler", SIAction());
    s->addAction("throw", throwing);

    provider.performAction("c", "s", "42", "ok");
    provider.performAction("c", "s", "42", "bare");
    provider.performAction("c", "s", "42", "fail");
    provider.performAction("c", "s", "42", "nohandler");
    provider.performAction("c", "s", "42", "unknown");
    EXPECT_THROW(provider.performAction("c", "s", "42", "throw"), std::runtime_error);
    ASSERT_EQ(sink.replies.size(), 5u);
    const StringMap base{{"action", "PerformActionResult"}, {"ckey", "CKEY"}, {"catID", "c"}, {"subcatID", "s"}};
    auto with = [&](StringMap extra) {
        StringMap m = base;
        m.insert(extra.begin(), extra.end());
        return m;
    };
    EXPECT_EQ(sink.replies[0], with({{"actionID", "ok"}, {"status", "success"}, {"itemID", "42"},
                                     {"itemData", "a\\;b\\\\\\;\\;c\\;;42\\;\\;\\;;"}}));
    EXPECT_EQ(sink.replies[1], with({{"actionID", "bare"}, {"status", "success"}, {"itemID", "42"}, {"itemData", ""}}));
    EXPECT_EQ(sink.replies[2].at("status"), "failure");
    EXPECT_EQ(sink.replies[2].count("itemID"), 0u);
    EXPECT_EQ(unpack_ex_tr(nullptr, sink.replies[2].at("reason")), "Failed to end process. SIGTERM 3");
    EXPECT_EQ(sink.replies[3], with({{"actionID", "nohandler"}, {"status", "failure"},
                                     {"reason", "Action has no handler."}}));
    EXPECT_EQ(sink.replies[4], with({{"actionID", "unknown"}, {"status", "failure"},
                                     {"reason", "Unrecognized action."}}));
}
