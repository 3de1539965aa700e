/*
 * Pins down how member filters and message filters select members, compare with each other,
 * convert from one kind to the other and travel as text in a message map. Small helpers build
 * members and filters from raw kind numbers, and most tests run them through a table of rows and
 * report the failing row. The numbering differs between the two filters: a type filter is kind 2
 * for members but 1 for messages, an id list 3 but 2. Unset ids get their own rows, because the
 * text form keeps them only between other ids.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conference/ConferenceFilters.h"

namespace {

// A default-constructed id carries no number. It equals another unset id but not id 0, as the
// isOnlyTo rows show.
ClientId unset() { return ClientId(); }

ConferenceMemberInfo member(ClientId id, ConferenceMemberType type)
{
    ConferenceMemberInfo m;
    m.id = id;
    m.type = type;
    return m;
}

// The raw kind lets rows pass numbers the filter does not handle, such as 9, which must match
// nothing. Arguments a kind does not use are ignored.
ConferenceMemberFilter memberFilter(int32_t kind, std::vector<ClientId> ids = {},
                                    ConferenceMemberType type = ConferenceMemberType::None)
{
    ConferenceMemberFilter f;
    f.kind = kind;
    f.ids = std::move(ids);
    f.type = type;
    return f;
}

// Kind 0 is no filter, 1 filters by type and 2 by ids, so a kind number must not be carried over
// from memberFilter unchanged.
ConferenceMessageFilter messageFilter(int32_t kind, std::vector<ClientId> ids = {},
                                      ConferenceMemberType type = ConferenceMemberType::None)
{
    ConferenceMessageFilter f;
    f.kind = kind;
    f.ids = std::move(ids);
    f.type = type;
    return f;
}

}  // namespace

TEST(ConferenceMemberFilter, MatchesMembers)
{
    const auto rep7 = member(7, ConferenceMemberType::Rep);
    const auto cust8 = member(8, ConferenceMemberType::SDCust);
    // Has neither id nor type, so only the match-all filters and the filter built from an unset id
    // may accept it.
    const auto nobody = member(unset(), ConferenceMemberType::None);
    struct Row {
        ConferenceMemberFilter filter;
        bool rep7, cust8, nobody;
    } rows[] = {
        {ConferenceMemberFilter(), true, true, true},
        {memberFilter(0), true, true, true},
        {memberFilter(2, {}, ConferenceMemberType::Rep), true, false, false},
        {memberFilter(3, {8, 8}), false, true, false},
        {memberFilter(3, {}), false, false, false},
        {ConferenceMemberFilter(unset()), false, false, true},
        {ConferenceMemberFilter(ClientId(7)), true, false, false},
        {memberFilter(9, {7}), false, false, false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(rows[i].filter.matches(rep7), rows[i].rep7) << i;
        EXPECT_EQ(rows[i].filter.matches(cust8), rows[i].cust8) << i;
        EXPECT_EQ(rows[i].filter.matches(nobody), rows[i].nobody) << i;
    }
}

TEST(ConferenceMemberFilter, MatchesMessageFilters)
{
    // A default member filter and kind 0 both accept every member above, but differ here: the
    // default accepts only an unfiltered message, kind 0 also the filtered ones. For id lists,
    // each id of the message must be among the filter's: {3, 3, 4} fits {3, 4}, {3, 5} does not,
    // and an empty list fits even an empty filter.
    const auto none = messageFilter(0);
    const auto sdcust = messageFilter(1, {}, ConferenceMemberType::SDCust);
    struct Row {
        ConferenceMemberFilter filter;
        ConferenceMessageFilter message;
        bool expected;
    } rows[] = {
        {ConferenceMemberFilter(), none, true},
        {ConferenceMemberFilter(), sdcust, false},
        {ConferenceMemberFilter(), messageFilter(2, {3}), false},
        {memberFilter(0), sdcust, true},
        {memberFilter(0), messageFilter(2, {99}), true},
        {memberFilter(2, {}, ConferenceMemberType::Rep), sdcust, true},  // types not compared
        {memberFilter(2, {}, ConferenceMemberType::Rep), none, false},
        {memberFilter(3, {3, 4}), messageFilter(2, {3}), true},
        {memberFilter(3, {3, 4}), messageFilter(2, {4, 3}), true},
        {memberFilter(3, {3, 4}), messageFilter(2, {3, 3, 4}), true},
        {memberFilter(3, {3, 4}), messageFilter(2, {}), true},
        {memberFilter(3, {3, 4}), messageFilter(2, {3, 5}), false},
        {memberFilter(3, {3, 4}), none, false},
        {memberFilter(3, {}), messageFilter(2, {}), true},
        {memberFilter(3, {}), messageFilter(2, {3}), false},
        {memberFilter(3, {unset(), 4}), messageFilter(2, {unset()}), true},
        {memberFilter(7), none, false},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(rows[i].filter.matchesMessageFilter(rows[i].message), rows[i].expected) << i;
}

TEST(ConferenceMessageFilter, ConvertsFromMemberFilters)
{
    // The type filter loses its id 5 in the conversion, while an id list keeps order, duplicates
    // and unset ids.
    EXPECT_EQ(ConferenceMessageFilter(memberFilter(2, {5}, ConferenceMemberType::PDCust)),
              messageFilter(1, {}, ConferenceMemberType::PDCust));
    EXPECT_EQ(ConferenceMessageFilter(memberFilter(3, {5, unset(), 5})), messageFilter(2, {5, unset(), 5}));
    // Kinds without a message counterpart become an unfiltered message, and their ids and type are
    // dropped as well.
    for (int32_t kind : {0, 1, 8})
        EXPECT_EQ(ConferenceMessageFilter(memberFilter(kind, {5}, ConferenceMemberType::Rep)), messageFilter(0)) << kind;
}

TEST(ConferenceMessageFilter, WritesItsKey)
{
    struct Row {
        std::vector<ClientId> ids;
        std::string value;
    } rows[] = {
        {{5, 7}, "5,7"}, {{-2}, "-2"}, {{5, unset(), 7}, "5,,7"}, {{unset(), 5}, "5"}, {{5, unset()}, "5,"}, {{}, ""},
    };
    for (const Row& r : rows) {
        // The stale value must be replaced, not appended to, and the unrelated key left alone. An
        // empty id list still writes its key with an empty value, which sets it apart from no
        // filter.
        StringMap m{{"filterTo_gsnumbers", "old"}, {"other", "stays"}};
        messageFilter(2, r.ids).writeTo(m);
        EXPECT_EQ(m, (StringMap{{"filterTo_gsnumbers", r.value}, {"other", "stays"}})) << r.value;
    }
    StringMap m;
    messageFilter(0).writeTo(m);
    EXPECT_TRUE(m.empty());
    messageFilter(1, {}, ConferenceMemberType::RepVproAgent).writeTo(m);
    EXPECT_EQ(m, (StringMap{{"filterTo_gstype", "rep_vpro_agent"}}));
}

TEST(ConferenceMessageFilter, ParsesItsKey)
{
    struct Row {
        std::string value;
        std::vector<ClientId> ids;
    } rows[] = {
        {"5,7", {5, 7}},   {"5,", {5}}, {",5", {unset(), 5}}, {"5,,7", {5, unset(), 7}}, {"x", {0}},
        {"12abc", {12}},   {"", {}},    {" -3", {-3}},        {"99999999999", {2147483647}},
    };
    // Reading never rejects an entry: "x" gives 0, "12abc" gives 12, and a number too large for 32
    // bits stops at 2147483647. A trailing comma adds no id, but a leading or doubled one adds an
    // unset id.
    for (const Row& r : rows)
        EXPECT_EQ(ConferenceMessageFilter::parse({{"filterTo_gsnumbers", r.value}}), messageFilter(2, r.ids)) << r.value;
    EXPECT_EQ(ConferenceMessageFilter::parse({}), messageFilter(0));
    // When both keys are present the type wins and the ids are not read.
    EXPECT_EQ(ConferenceMessageFilter::parse({{"filterTo_gstype", "pdcust"}, {"filterTo_gsnumbers", "1,2"}}),
              messageFilter(1, {}, ConferenceMemberType::PDCust));
    // Names are case-sensitive. An unknown name still gives a type filter, with type None, rather
    // than no filter.
    EXPECT_EQ(ConferenceMessageFilter::parse({{"filterTo_gstype", "REP"}}), messageFilter(1));
    EXPECT_EQ(ConferenceMessageFilter::parse({{"filterTo_gstype", ""}}), messageFilter(1));
}

TEST(ConferenceMessageFilter, ParsesALongListInOnePass)
{
    // 200,000 ids in 0.7 MB: cutting each token off the front of the rest
    // would move some 70 GB.
    std::string value;
    // Each round adds a number and an empty entry, so 100,000 rounds give 200,000 ids: even
    // positions hold numbers, odd ones are unset.
    for (int i = 0; i < 100000; ++i)
        value += std::to_string(i) + ",,";
    const ConferenceMessageFilter f = ConferenceMessageFilter::parse({{"filterTo_gsnumbers", value}});
    ASSERT_EQ(f.ids.size(), 200000u);
    EXPECT_EQ(f.ids[0], ClientId(0));
    EXPECT_TRUE(f.ids[1].isNull());
    EXPECT_EQ(f.ids[199998], ClientId(99999));
    EXPECT_TRUE(f.ids[199999].isNull());
    StringMap m;
    f.writeTo(m);
    // The last id is unset, so the written text ends in "99999," while the input ended in
    // "99999,,". The added comma makes up for that one.
    EXPECT_EQ(m.at("filterTo_gsnumbers") + ",", value);
}

TEST(ConferenceMessageFilter, RoundTripsExceptUnsetIdsAtTheEdges)
{
    const ConferenceMessageFilter kept[] = {
        messageFilter(0), messageFilter(1, {}, ConferenceMemberType::None), messageFilter(1, {}, ConferenceMemberType::Rep),
        messageFilter(1, {}, ConferenceMemberType::PushAgent), messageFilter(2, {}), messageFilter(2, {-1, 0, 2147483647}),
        messageFilter(2, {4, unset(), 5}),
    };
    for (const auto& f : kept) {
        StringMap m;
        f.writeTo(m);
        EXPECT_EQ(ConferenceMessageFilter::parse(m), f);
    }
    // A leading unset id is lost on writing, since {unset, 5} becomes "5". A trailing one is
    // written as "5," and lost on reading.
    for (const auto& [written, read] : {std::pair{messageFilter(2, {unset(), 5}), messageFilter(2, {5})},
                                        std::pair{messageFilter(2, {5, unset()}), messageFilter(2, {5})},
                                        std::pair{messageFilter(2, {unset()}), messageFilter(2, {})}}) {
        StringMap m;
        written.writeTo(m);
        EXPECT_EQ(ConferenceMessageFilter::parse(m), read);
    }
}

TEST(ConferenceMessageFilter, IsOnlyTo)
{
    EXPECT_TRUE(messageFilter(2, {7}).isOnlyTo(7));
    // The list must hold exactly one entry, so even a repeated 7 fails.
    EXPECT_FALSE(messageFilter(2, {7, 7}).isOnlyTo(7));
    EXPECT_FALSE(messageFilter(2, {8}).isOnlyTo(7));
    EXPECT_FALSE(messageFilter(2, {}).isOnlyTo(7));
    EXPECT_TRUE(messageFilter(2, {unset()}).isOnlyTo(unset()));
    EXPECT_FALSE(messageFilter(2, {0}).isOnlyTo(unset()));
    EXPECT_FALSE(messageFilter(1, {7}).isOnlyTo(7));
}

TEST(ConferenceMessageFilter, MemberTypeNames)
{
    const char* names[] = {"", "rep", "sdcust", "pdcust", "push_agent", "rep_vpro_agent"};
    // Relies on the names standing in the enum's numeric order. None has an empty name, which
    // differs from the nullopt given for values outside the range.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(memberTypeName(static_cast<ConferenceMemberType>(i)), std::optional<std::string>(names[i]));
    EXPECT_EQ(memberTypeName(static_cast<ConferenceMemberType>(6)), std::nullopt);
    EXPECT_EQ(memberTypeName(static_cast<ConferenceMemberType>(-1)), std::nullopt);
}
