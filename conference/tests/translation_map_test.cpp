#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "conference/TranslationLanguageMap.h"
#include "misc/util/escaped_map.h"

namespace {

const std::string kValue = mapToEscapedString({{"en", "1"}, {"as", "0"}});

TranslationLanguageKey key(ClientId a, ClientId b) { return {a, b}; }

}  // namespace

TEST(TranslationLanguageMap, KeyHalves)
{
    struct Row {
        std::string text;
        TranslationLanguageKey expected;
    } rows[] = {
        {"5:7", key(5, 7)},     {"5", key(5, 5)},         {":7", key(ClientId(), 7)}, {"5:", key(5, ClientId())},
        {"5:7:9", key(5, 7)},   {"a:b", key(0, 0)},       {"", key(ClientId(), ClientId())},
        {" -4:+6", key(-4, 6)}, {"99999999999:-99999999999", key(2147483647, -2147483647 - 1)},
    };
    for (const Row& r : rows) {
        const auto result = decodeTranslationLanguageMap(mapToEscapedString({{r.text, kValue}}));
        ASSERT_EQ(result.size(), 1u) << r.text;
        EXPECT_EQ(result.begin()->first, r.expected) << r.text;
    }
}

TEST(TranslationLanguageMap, ReadsTheEntriesAndSortsByIds)
{
    const std::string full = mapToEscapedString({{"sl", "de"}, {"sn", "Deutsch"}, {"tl", "en"}, {"tn", "English"},
                                                 {"en", "2"}, {"as", "-1"}});
    const auto result = decodeTranslationLanguageMap(
        mapToEscapedString({{"2:1", full}, {"10:1", kValue}, {"-3:0", kValue}, {":1", kValue}}));
    std::vector<TranslationLanguageKey> order;
    for (const auto& [k, v] : result)
        order.push_back(k);
    EXPECT_EQ(order, (std::vector<TranslationLanguageKey>{key(ClientId(), 1), key(-3, 0), key(2, 1), key(10, 1)}));
    EXPECT_EQ(result.at(key(2, 1)), (TranslationLanguageEntry{"de", "Deutsch", "en", "English", true, true}));
    EXPECT_EQ(result.at(key(10, 1)), (TranslationLanguageEntry{"", "", "", "", true, false}));
}

TEST(TranslationLanguageMap, TheLaterKeyTextWinsOnePair)
{
    const std::string early = mapToEscapedString({{"sl", "early"}, {"en", "1"}, {"as", "1"}});
    const std::string late = mapToEscapedString({{"sl", "late"}, {"en", "1"}, {"as", "1"}});
    const auto result = decodeTranslationLanguageMap(mapToEscapedString({{"05:7", early}, {"5:7", late}}));
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result.at(key(5, 7)).sl, "late");
}

TEST(TranslationLanguageMap, ABadEntryFailsTheWholeText)
{
    EXPECT_TRUE(decodeTranslationLanguageMap("").empty());
    const std::string noAs = mapToEscapedString({{"en", "1"}});
    EXPECT_THROW(decodeTranslationLanguageMap(mapToEscapedString({{"1:2", kValue}, {"3:4", noAs}})), std::invalid_argument);
    const std::string wordy = mapToEscapedString({{"en", "yes"}, {"as", "1"}});
    EXPECT_THROW(decodeTranslationLanguageMap(mapToEscapedString({{"1:2", wordy}})), std::invalid_argument);
    const std::string huge = mapToEscapedString({{"en", "1"}, {"as", "99999999999"}});
    EXPECT_THROW(decodeTranslationLanguageMap(mapToEscapedString({{"1:2", huge}})), std::out_of_range);
}
