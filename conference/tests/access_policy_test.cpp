/*
 * Builds escaped policy texts from nested string maps and checks what parsing, adding, merging and
 * describing make of them. The helpers stack: one escapes a single application, the next packs
 * several into an inner map that is escaped again inside the outer one, and the last parses such a
 * text into a policy with the fixed id 9. The tests then compare identifiers in order and read
 * comments, types and ids directly. Each test builds its own policies, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conference/SupportAccessPolicy.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/log_capture.h"

namespace {

std::string app(int type, const std::string& id, const std::string& comment = "")
{
    StringMap m{{"identifier", id}, {"identifier_type", std::to_string(type)}};
    if (!comment.empty())
        m["comment"] = comment;
    return mapToEscapedString(m);
}

// A policy text; the applications' inner keys are "a0", "a1", ... in order.
std::string policyText(int id, const std::string& type, const std::vector<std::string>& apps)
{
    // The applications are escaped twice, once each and once as a map, so that their separators
    // survive inside the outer text. Keep lists to ten entries: as text "a10" sorts before "a2",
    // and several tests compare order.
    StringMap inner;
    for (size_t i = 0; i < apps.size(); ++i)
        inner["a" + std::to_string(i)] = apps[i];
    return mapToEscapedString(
        {{"support_access_policy_id", std::to_string(id)}, {"restricton_type", type}, {"applications", mapToEscapedString(inner)}});
}

std::vector<std::string> ids(const SupportAccessPolicy& p)
{
    std::vector<std::string> out;
    for (const auto& a : p.getApplications())
        out.push_back(a.identifier);
    return out;
}

// Every application gets identifier type 0 and the same comment, so after a merge the comment
// alone tells which policy an entry came from.
SupportAccessPolicy list(int type, const std::vector<std::string>& names, const std::string& comment = "")
{
    std::vector<std::string> apps;
    for (const auto& n : names)
        apps.push_back(app(0, n, comment));
    return SupportAccessPolicy::parse(policyText(9, std::to_string(type), apps));
}

}  // namespace

TEST(SupportAccessPolicy, EmptyPolicyAndEmptyTextDifferInTheirId)
{
    const SupportAccessPolicy empty;
    EXPECT_EQ(empty.getPolicyId(), -1);
    EXPECT_FALSE(empty.isRestricted());
    const SupportAccessPolicy parsed = SupportAccessPolicy::parse("");
    EXPECT_EQ(parsed.getPolicyId(), 0);
    EXPECT_EQ(parsed.getRestrictionType(), 0);
    EXPECT_TRUE(parsed.getApplications().empty());
}

TEST(SupportAccessPolicy, ParsesIdTypeAndValidApplications)
{
    // Of the five applications two are dropped, "bad-type" for its type 3 and the one with an
    // empty identifier. The second "x" folds into the first, which leaves "x" and "y".
    const auto p = SupportAccessPolicy::parse(policyText(
        42, "1", {app(0, "x", "first"), app(3, "bad-type"), app(1, ""), app(2, "y"), app(0, "x", "second")}));
    EXPECT_EQ(p.getPolicyId(), 42);
    EXPECT_EQ(p.getRestrictionType(), 1);
    EXPECT_TRUE(p.isRestricted());
    // The duplicate keeps the first one's place and the later one's comment.
    ASSERT_EQ(ids(p), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(p.getApplications()[0].comment, "second");
    EXPECT_EQ(p.getApplications()[1].identifierType, 2);
}

TEST(SupportAccessPolicy, SameIdentifierOfAnotherTypeIsAnotherApplication)
{
    // Two applications are the same only if both type and identifier match.
    const auto p = SupportAccessPolicy::parse(policyText(1, "2", {app(0, "x"), app(1, "x")}));
    EXPECT_EQ(p.getApplications().size(), 2u);
}

TEST(SupportAccessPolicy, RestrictionTypeOutsideTheKindsIsStoredAsNoneWithALogLine)
{
    // A number outside the kinds and a text that is no number both end as 0, and the application
    // list is kept all the same. The log line is checked for the two numbers only.
    for (const std::string type : {"3", "-1", "abc"}) {
        LogCapture log({{BC_CORE, BL_WARNING}});
        const auto p = SupportAccessPolicy::parse(policyText(5, type, {app(0, "x")}));
        EXPECT_EQ(p.getRestrictionType(), 0) << type;
        EXPECT_FALSE(p.isRestricted()) << type;
        EXPECT_EQ(p.getApplications().size(), 1u);
        if (type != "abc") {
            EXPECT_TRUE(log.contains("[" + type + "]")) << log.text();
        }
    }
}

TEST(SupportAccessPolicy, MergeTable)
{
    // Type 1 with 1 keeps the common names, 1 with 2 takes B's names out of A's, 2 with 1 takes
    // A's out of B's, and 2 with 2 joins both. For example {x,y,z} of type 1 merged with {y} of
    // type 2 gives {x,z} of type 1.
    struct Row {
        int aType;
        std::vector<std::string> a;
        int bType;
        std::vector<std::string> b;
        std::vector<std::string> merged;
        int mergedType;
    } rows[] = {
        {1, {"x", "y"}, 1, {"y", "z"}, {"y"}, 1},
        {1, {"w", "x", "y"}, 1, {"y", "q", "w"}, {"y", "w"}, 1},  // B's order
        {1, {"x", "y", "z"}, 2, {"y"}, {"x", "z"}, 1},
        {2, {"x"}, 1, {"x", "z"}, {"z"}, 1},
        {2, {"x", "y"}, 2, {"z", "y", "w"}, {"x", "y", "z", "w"}, 2},
        {1, {}, 1, {"x"}, {}, 1},
    };
    for (const Row& r : rows) {
        SupportAccessPolicy a = list(r.aType, r.a, "from A");
        const SupportAccessPolicy b = list(r.bType, r.b, "from B");
        EXPECT_TRUE(a.merge(b));
        EXPECT_EQ(ids(a), r.merged);
        EXPECT_EQ(a.getRestrictionType(), r.mergedType);
        EXPECT_EQ(a.getPolicyId(), 9);
        // Entries kept from A keep A's comment; those taken from B keep B's.
        for (const auto& entry : a.getApplications()) {
            // With type 1 in A the survivors are A's entries, even where B sets the order. With 2
            // and 2 only the names A already had are A's, so "y" keeps "from A" while "z" and "w"
            // say "from B".
            const bool fromA = r.aType == 1 || (r.aType == 2 && r.bType == 2 && std::count(r.a.begin(), r.a.end(), entry.identifier));
            EXPECT_EQ(entry.comment, fromA ? "from A" : "from B") << entry.identifier;
        }
    }
}

TEST(SupportAccessPolicy, MergingWithAnUnrestrictedPolicyChangesNothing)
{
    SupportAccessPolicy restricted = list(1, {"x"});
    const SupportAccessPolicy none = list(0, {"y"});
    // The merge reports false and leaves its target alone whichever side has type 0.
    EXPECT_FALSE(restricted.merge(none));
    EXPECT_EQ(ids(restricted), (std::vector<std::string>{"x"}));
    SupportAccessPolicy unrestricted = list(0, {"y"});
    EXPECT_FALSE(unrestricted.merge(restricted));
    EXPECT_EQ(unrestricted.getRestrictionType(), 0);
    EXPECT_EQ(ids(unrestricted), (std::vector<std::string>{"y"}));
}

TEST(SupportAccessPolicy, AddIgnoresInvalidAndReplacesOnlyTheComment)
{
    SupportAccessPolicy p;
    p.add({0, "x", "one"});
    p.add({2, "", "no id"});
    p.add({-1, "z", "bad type"});
    p.add({0, "x", "two"});
    ASSERT_EQ(p.getApplications().size(), 1u);
    EXPECT_EQ(p.getApplications()[0].comment, "two");
}

TEST(SupportAccessPolicy, DescribeKeepsAnIdentifierOnItsLine)
{
    // The newline becomes \x0a and the backslash is doubled, so the description stays on one line
    // and the escapes can be told from literal text.
    SupportAccessPolicy p = SupportAccessPolicy::parse(policyText(3, "2", {app(1, "a\nforged line\\"), app(0, "b")}));
    EXPECT_EQ(p.describe(), "id=3 type=deny applications=[1:a\\x0aforged line\\\\,0:b]");
}
