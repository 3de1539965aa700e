// The menu tree's items in their text form: exact texts, the nesting of
// escapes, the lenient readings, the credential prompt and round trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "localisation/CTranslator.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/log_capture.h"
#include "scripts/canned/SpecialActionInfo.h"

namespace {

using Item = std::unique_ptr<SpecialActionInfoBase>;

template <class T>
T* as(const Item& item)
{
    return dynamic_cast<T*>(item.get());
}

// The longest run of backslashes right before `needle` in text.
size_t backslashesBefore(const std::string& text, const std::string& needle)
{
    const size_t at = text.find(needle);
    if (at == std::string::npos)
        return std::string::npos;
    size_t n = 0;
    while (n < at && text[at - 1 - n] == '\\')
        ++n;
    return n;
}

}  // namespace

TEST(SpecialActionText, SeparatorTextAndTheEscapesOfEachNestingLevel)
{
    EXPECT_EQ(SpecialActionInfoBase::toString(SpecialActionInfoSeparator()), "_t=sp;id=separator");

    SpecialActionInfoCategory grandparent("G");
    auto parent = std::make_unique<SpecialActionInfoCategory>("P");
    parent->appendChild(std::make_unique<SpecialActionInfoSeparator>());
    const std::string parentText = SpecialActionInfoBase::toString(*parent);
    const std::string parentChild = escapedStringToMap(parentText).at("child");
    grandparent.appendChild(std::move(parent));
    const std::string grandText = SpecialActionInfoBase::toString(grandparent);
    const std::string grandChild = escapedStringToMap(grandText).at("child");

    // Each escaping turns n backslashes before the ";" into 2n + 1.
    const struct {
        const char* level;
        const std::string& text;
        size_t backslashes;
    } rows[] = {{"parent's child text", parentChild, 1},
                {"parent's own text", parentText, 3},
                {"grandparent's child text", grandChild, 7},
                {"grandparent's own text", grandText, 15}};
    for (const auto& row : rows)
        EXPECT_EQ(backslashesBefore(row.text, ";id=separator"), row.backslashes) << row.level << ": " << row.text;

    // And the whole tree reads back.
    Item back = SpecialActionInfoBase::fromString(grandText, true);
    auto* g = as<SpecialActionInfoCategory>(back);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->getChildren().size(), 1u);
    auto* p = dynamic_cast<SpecialActionInfoCategory*>(g->getChildren()[0].get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->getName(), "P");
    ASSERT_EQ(p->getChildren().size(), 1u);
    EXPECT_NE(dynamic_cast<SpecialActionInfoSeparator*>(p->getChildren()[0].get()), nullptr);
}

TEST(SpecialActionText, WhatEachTextReadsAs)
{
    enum Kind { None, Category, Separator, Task, Custom };
    const struct {
        const char* text;
        Kind kind;
        const char* logged;  // the type code in the error line, or null
    } rows[] = {
        {"", Category, nullptr},
        {"a=b", None, "unhandled special action info type [] from [a=b]"},
        {"_t=zz;id=x", None, "unhandled special action info type [zz] from [_t=zz;id=x]"},
        {"_t=sp", Separator, nullptr},
        {"_t=sp;id=anything;x=y", Separator, nullptr},
        {"_t=ta;id=t", Task, nullptr},
        {"_t=ct;id=t", Custom, nullptr},
        {"_t=ca", Category, nullptr},
    };
    for (const auto& row : rows) {
        LogCapture log({{BC_SA, BL_ERROR}});
        Item item = SpecialActionInfoBase::fromString(row.text, true);
        switch (row.kind) {
        case None: EXPECT_EQ(item, nullptr) << row.text; break;
        case Category: {
            auto* c = as<SpecialActionInfoCategory>(item);
            ASSERT_NE(c, nullptr) << row.text;
            EXPECT_TRUE(c->getName().empty());
            EXPECT_TRUE(c->getChildren().empty());
            break;
        }
        case Separator: EXPECT_NE(as<SpecialActionInfoSeparator>(item), nullptr) << row.text; break;
        case Task:
            ASSERT_NE(as<SpecialActionInfoTask>(item), nullptr) << row.text;
            EXPECT_EQ(as<CustomSpecialActionInfoTask>(item), nullptr) << row.text;
            break;
        case Custom: EXPECT_NE(as<CustomSpecialActionInfoTask>(item), nullptr) << row.text; break;
        }
        if (row.logged)
            EXPECT_EQ(log.count(BC_SA, BL_ERROR, row.logged), 1u) << log.text();
        else
            EXPECT_EQ(log.lines().size(), 0u) << log.text();
    }
}

TEST(SpecialActionText, CategoryFieldsAndTheirLenientReadings)
{
    SpecialActionInfoCategory empty("Tools");
    StringMap written = escapedStringToMap(SpecialActionInfoBase::toString(empty));
    EXPECT_EQ(written, (StringMap{{"_t", "ca"}, {"name", "Tools"}, {"child", ""}, {"icon", "4294967295"}}));

    SpecialActionInfoCategory dynamic("D");
    dynamic.setId("dyn1");
    dynamic.setIcon(7);
    written = escapedStringToMap(SpecialActionInfoBase::toString(dynamic));
    EXPECT_EQ(written.at("dynamic"), "1");
    EXPECT_EQ(written.at("id"), "dyn1");
    EXPECT_EQ(written.at("icon"), "7");

    const struct {
        StringMap map;
        std::string id;
        int32_t icon;
        size_t children;
    } rows[] = {
        {{{"_t", "ca"}, {"icon", "4294967295"}}, "", 2147483647, 0},
        {{{"_t", "ca"}, {"icon", "-1"}}, "", -1, 0},
        {{{"_t", "ca"}, {"icon", "0"}}, "", 0, 0},
        {{{"_t", "ca"}}, "", 0, 0},
        {{{"_t", "ca"}, {"icon", " \t\n-12abc"}}, "", -12, 0},
        {{{"_t", "ca"}, {"icon", "x5"}}, "", 0, 0},
        {{{"_t", "ca"}, {"icon", "-99999999999"}}, "", INT32_MIN, 0},
        {{{"_t", "ca"}, {"id", "x"}}, "", 0, 0},
        {{{"_t", "ca"}, {"id", "x"}, {"dynamic", "1"}}, "x", 0, 0},
        {{{"_t", "ca"}, {"id", "x"}, {"dynamic", "11"}}, "", 0, 0},
        {{{"_t", "ca"}, {"dynamic", "1"}}, "", 0, 0},
        // An empty child text is an empty category; a bad one is dropped.
        {{{"_t", "ca"}, {"child", mapToEscapedString({{"1000", ""}, {"1001", "q=1"}, {"1002", "_t=sp"}})}}, "", 0, 2},
    };
    for (const auto& row : rows) {
        Item item = SpecialActionInfoBase::fromString(mapToEscapedString(row.map), true);
        auto* c = as<SpecialActionInfoCategory>(item);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->getId(), row.id) << mapToEscapedString(row.map);
        EXPECT_EQ(c->hasId(), !row.id.empty());
        EXPECT_EQ(c->getIcon(), row.icon) << mapToEscapedString(row.map);
        EXPECT_EQ(c->getChildren().size(), row.children) << mapToEscapedString(row.map);
    }
}

// Keys "1000" on: "10000" sorts before "1001" as text, but the children
// come back in the order they were written.
TEST(SpecialActionText, MoreThanNineThousandChildrenKeepTheirOrder)
{
    SpecialActionInfoCategory root("R");
    const size_t count = 9100;
    for (size_t i = 0; i < count; ++i) {
        auto task = std::make_unique<SpecialActionInfoTask>();
        task->id = std::to_string(i);
        root.appendChild(std::move(task));
    }
    const std::string text = SpecialActionInfoBase::toString(root);
    const StringMap children = escapedStringToMap(escapedStringToMap(text).at("child"));
    EXPECT_EQ(children.begin()->first, "1000");
    EXPECT_EQ(children.count("10099"), 1u);
    Item back = SpecialActionInfoBase::fromString(text, true);
    auto* c = as<SpecialActionInfoCategory>(back);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->getChildren().size(), count);
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(dynamic_cast<SpecialActionInfoTask&>(*c->getChildren()[i]).id, std::to_string(i)) << i;
}

TEST(SpecialActionText, TaskFieldsFlagsAndFamilies)
{
    SpecialActionInfoTask task;
    task.id = "t1";
    task.family = -1;
    task.name = "Restart";
    task.notice = "n";
    task.elevated = true;
    EXPECT_EQ(escapedStringToMap(SpecialActionInfoBase::toString(task)),
              (StringMap{{"_t", "ta"}, {"id", "t1"}, {"family", "18446744073709551615"}, {"name", "Restart"},
                         {"elevated", "1"}, {"notice", "n"}}));

    const struct {
        StringMap map;
        bool elevated;
        int32_t family;
        bool needsCredentials;
    } rows[] = {
        {{{"elevated", "1"}, {"family", "18446744073709551615"}}, true, 2147483647, false},
        {{{"elevated", "true"}, {"family", "4"}}, false, 4, false},
        {{{"elevated", "1 "}, {"family", "abc"}}, false, 0, false},
        {{{"options", "x"}}, false, 0, true},
        {{{"options", ""}, {"title", "T"}}, false, 0, false},
    };
    for (const auto& row : rows) {
        StringMap map = row.map;
        map["_t"] = "ta";
        Item item = SpecialActionInfoBase::fromString(mapToEscapedString(map), true);
        auto* t = as<SpecialActionInfoTask>(item);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->elevated, row.elevated) << mapToEscapedString(map);
        EXPECT_EQ(t->family, row.family) << mapToEscapedString(map);
        EXPECT_EQ(t->needsCredentials, row.needsCredentials) << mapToEscapedString(map);
    }
}

TEST(SpecialActionText, TheCredentialPromptAndItsReadBack)
{
    CustomSpecialActionInfoTask task;
    task.id = "c";
    task.name = "Clean up";
    task.description = "own description";
    task.needsCredentials = true;
    const StringMap written = escapedStringToMap(SpecialActionInfoBase::toString(task));
    EXPECT_EQ(written.at("title"), "Enter Credentials");
    const std::string description = unpack_ex_tr(nullptr, written.at("description"));
    EXPECT_EQ(description, "Please select credentials for starting \"Clean up\".");
    const StringMap options = escapedStringToMap(written.at("options"));
    ASSERT_EQ(options.size(), 2u);
    const StringMap system = escapedStringToMap(options.at("SYSTEM"));
    const StringMap user = escapedStringToMap(options.at("AsUser"));
    EXPECT_EQ(unpack_ex_tr(nullptr, system.at("label")), "Start \"Clean up\" as root.");
    EXPECT_EQ(system.at("name"), "root");
    EXPECT_EQ(system.size(), 2u);
    EXPECT_EQ(user.at("credentials"), "1");
    EXPECT_EQ(unpack_ex_tr(nullptr, user.at("label")), "Start \"Clean up\" as user specified:");
    EXPECT_EQ(user.at("name"), "Specific User");

    Item back = SpecialActionInfoBase::fromString(SpecialActionInfoBase::toString(task), true);
    auto* t = as<CustomSpecialActionInfoTask>(back);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->needsCredentials);
    // The prompt's description replaced the task's own.
    EXPECT_EQ(t->description, written.at("description"));
    // Read without raw, packed texts arrive translated.
    Item translated = SpecialActionInfoBase::fromString(SpecialActionInfoBase::toString(task), false);
    EXPECT_EQ(as<SpecialActionInfoTask>(translated)->description, description);
}

TEST(SpecialActionText, CustomTaskRoundTripsAndOnlyTasksTranslate)
{
    CustomSpecialActionInfoTask task;
    task.id = "id;=\\x";
    task.family = 12;
    task.name = EX_TR("Run %1$s", "cleanup");
    task.description = "d\nline";
    task.elevated = true;
    task.textPrompt = "tp";
    task.prompt = "p";
    task.notice = "n";
    task.cmd = "echo \"a;b\"";
    task.arg = "";
    Item back = SpecialActionInfoBase::fromString(SpecialActionInfoBase::toString(task), true);
    auto* t = as<CustomSpecialActionInfoTask>(back);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->id, task.id);
    EXPECT_EQ(t->family, task.family);
    EXPECT_EQ(t->name, task.name);
    EXPECT_EQ(t->description, task.description);
    EXPECT_EQ(t->elevated, task.elevated);
    EXPECT_EQ(t->needsCredentials, task.needsCredentials);
    EXPECT_EQ(t->textPrompt, task.textPrompt);
    EXPECT_EQ(t->prompt, task.prompt);
    EXPECT_EQ(t->notice, task.notice);
    EXPECT_EQ(t->cmd, task.cmd);
    EXPECT_EQ(t->arg, task.arg);
    EXPECT_EQ(escapedStringToMap(SpecialActionInfoBase::toString(task)).count("arg"), 1u) << "written even when empty";

    // Not raw: the task's name is translated, a category's name never.
    SpecialActionInfoCategory category(EX_TR("Group %1$s", "A"));
    category.appendChild(std::make_unique<CustomSpecialActionInfoTask>(task));
    Item read = SpecialActionInfoBase::fromString(SpecialActionInfoBase::toString(category), false);
    auto* c = as<SpecialActionInfoCategory>(read);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getName(), category.getName());
    EXPECT_EQ(dynamic_cast<CustomSpecialActionInfoTask&>(*c->getChildren()[0]).name, "Run cleanup");
}

TEST(SpecialActionTree, ChildrenAndTheDepthFirstSearch)
{
    SpecialActionInfoCategory root;
    auto sub = std::make_unique<SpecialActionInfoCategory>("S");
    auto inner = std::make_unique<CustomSpecialActionInfoTask>();
    inner->id = "x";
    inner->name = "inner";
    sub->appendChild(std::move(inner));
    root.appendChild(std::move(sub));
    auto later = std::make_unique<SpecialActionInfoTask>();
    later->id = "x";
    later->name = "later";
    root.appendChild(std::move(later));
    root.insertChild(0, std::make_unique<SpecialActionInfoSeparator>());
    root.insertChild(99, nullptr);
    ASSERT_EQ(root.getChildren().size(), 3u);
    EXPECT_TRUE(root.hasSeparator());
    // A category is searched before the next child.
    ASSERT_NE(root.findTaskById("x"), nullptr);
    EXPECT_EQ(root.findTaskById("x")->name, "inner");
    EXPECT_EQ(root.findTaskById("X"), nullptr);
    root.removeChild(7);
    root.removeChild(0);
    EXPECT_FALSE(root.hasSeparator());
    root.setIcon(3);
    root.setId("keep");
    root.clear();
    EXPECT_TRUE(root.getChildren().empty());
    EXPECT_EQ(root.getIcon(), -1);
    EXPECT_EQ(root.getId(), "keep");
}
