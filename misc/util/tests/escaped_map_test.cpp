/*
 * Checks the escaped text form of string maps, string lists and number lists, first through the
 * public functions and then straight on the kernels that do the escaping. The round-trip tables
 * are used in both directions, while the read and split tables hold texts that are parsed and
 * never written. Output arguments start with stale content, so a function that adds to its target
 * instead of replacing it fails. The two kernel tests feed generated items to the kernels the CPU
 * can run and compare the bytes written, the place where reading stops and the item read back.
 */
#include "misc/util/escaped_map.h"

#include <gtest/gtest.h>

#include <random>

#include "misc/util/escape_kernels.h"

using namespace std::string_literals;

namespace {

// In the text, NUL, line feed and DEL become a backslash with 0, n or d, and other escaped bytes
// follow a backslash as themselves. A value made of the plain characters \0 is written \\0, so it
// can't be taken for a NUL. Rows with a raw NUL need the s suffix, because a plain literal would
// end there.
struct MapCase {
    const char* name;
    StringMap map;
    std::string text;
};

// Each row holds both ways: the map writes exactly this text, and the text
// reads back as exactly this map.
const MapCase kRoundTrips[] = {
    {"empty map", {}, ""},
    {"one entry", {{"a", "1"}}, "a=1"},
    {"entries in byte order, no trailing separator", {{"b", "1"}, {"A", "2"}, {"a", "3"}, {"\xff", "4"}},
     "A=2;a=3;b=1;\xff=4"},
    {"empty value", {{"k", ""}, {"m", "x"}}, "k=;m=x"},
    {"empty key", {{"", "v"}}, "=v"},
    {"empty key and value", {{"", ""}}, "="},
    {"NUL", {{"k\0"s, "a\0b"s}}, "k\\0=a\\0b"},
    {"line feed", {{"k\n", "a\nb"}}, "k\\n=a\\nb"},
    {"DEL", {{"k\x7f", "a\x7f"}}, "k\\d=a\\d"},
    {"backslash", {{"a\\", "\\"}}, "a\\\\=\\\\"},
    {"= escaped in keys only", {{"a=b", "c=d"}}, "a\\=b=c=d"},
    {"; escaped in values only", {{"a;b", "c;d"}}, "a;b=c\\;d"},
    {"escape letters stay plain", {{"0nd", "\\0\\n\\d"}}, "0nd=\\\\0\\\\n\\\\d"},
};

struct ReadCase {
    const char* name;
    std::string text;
    // Byte offset where reading begins. With 2, the xx of "xxa=1;b=2" is never seen; an offset at
    // or past the end, such as 10 in a text of three bytes, gives an empty map and no error.
    size_t start;
    StringMap expected;
};

// Malformed text never fails outright: the reader keeps the entries completed so far. In
// "a=1;;b=2" the second key starts right after the first separator and runs to the next =, so it
// is ";b". In "a=1;junk;;" no = is left after the first entry, so only a=1 remains.
const ReadCase kReads[] = {
    {"first occurrence of a key wins", "a=1;b=2;a=3", 0, {{"a", "1"}, {"b", "2"}}},
    {"entry without = ends the reading", "a=1;junk", 0, {{"a", "1"}}},
    {"entry without = in the middle ends it too", "a=1;junk;;", 0, {{"a", "1"}}},
    {"a key runs to the next unescaped =", "a=1;;b=2", 0, {{"a", "1"}, {";b", "2"}}},
    {"trailing separator", "a=1;", 0, {{"a", "1"}}},
    {"lone backslash ending a value drops that entry", "a=1;b=x\\", 0, {{"a", "1"}}},
    {"lone backslash ending a key", "a=1;b\\", 0, {{"a", "1"}}},
    {"escaped backslash at the end is complete", "a=x\\\\", 0, {{"a", "x\\"}}},
    {"backslash before another character gives it", "k=\\q\\=\\;", 0, {{"k", "q=;"}}},
    {"unescaped = in a value", "k=a=b", 0, {{"k", "a=b"}}},
    {"start offset", "xxa=1;b=2", 2, {{"a", "1"}, {"b", "2"}}},
    {"start offset at the end", "a=1", 3, {}},
    {"start offset beyond the end", "a=1", 10, {}},
    {"text without =", "abc", 0, {}},
    {"empty text", "", 0, {}},
};

} // namespace

TEST(EscapedMap, RoundTripTable)
{
    for (const auto& c : kRoundTrips) {
        SCOPED_TRACE(c.name);
        // Writer and reader are each compared with the table and not with one another, so a
        // mistake they share still fails.
        EXPECT_EQ(mapToEscapedString(c.map), c.text);
        EXPECT_EQ(escapedStringToMap(c.text), c.map);
    }
}

TEST(EscapedMap, ReaderTable)
{
    for (const auto& c : kReads) {
        SCOPED_TRACE(c.name);
        // The stale entry must be gone afterwards, also in rows that expect an empty map: the
        // reader replaces the target's content even when it finds nothing.
        StringMap viaFirstOrder{{"stale", "entry"}};
        escapedStringToMap(c.text, viaFirstOrder, c.start);
        EXPECT_EQ(viaFirstOrder, c.expected);
        StringMap viaSecondOrder{{"stale", "entry"}};
        escapedStringToMap(c.text, c.start, viaSecondOrder);
        EXPECT_EQ(viaSecondOrder, c.expected);
    }
}

// Picking values reads what the map reader reads, for every row.
TEST(EscapedMap, PickedValuesAgreeWithTheReader)
{
    // The last two keys, the empty one and "missing", are in no expected map, so the path for
    // absent keys runs in every row.
    const std::string_view keys[] = {"a", "b", ";b", "k", "", "missing"};
    constexpr size_t n = sizeof keys / sizeof keys[0];
    for (const auto& c : kReads) {
        // escapedMapValues is called without an offset, so rows that start further in have no
        // counterpart here.
        if (c.start != 0)
            continue;
        SCOPED_TRACE(c.name);
        // One literal for each key. If a key is added without another literal here, its value
        // starts empty, and the check that absent keys are cleared proves nothing for it.
        std::string values[n] = {"stale", "stale", "stale", "stale", "stale", "stale"};
        size_t present = 0;
        for (size_t i = 0; i < n; ++i)
            present += c.expected.count(std::string(keys[i]));
        // The result counts the requested keys that were found, not the entries in the text. For
        // "a=1;b=2;a=3" it is 2, and the value for a is 1 because the first occurrence wins.
        EXPECT_EQ(escapedMapValues(c.text, keys, values, n), present);
        for (size_t i = 0; i < n; ++i) {
            const auto it = c.expected.find(std::string(keys[i]));
            EXPECT_EQ(values[i], it == c.expected.end() ? "" : it->second) << keys[i];
        }
    }
}

TEST(EscapedMap, EveryByteSurvivesInKeysAndValues)
{
    std::string all;
    // The counter is an int because one of a single byte could never reach 256, and the loop would
    // not end.
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    // The key of 256 bytes is a prefix of the one of 512, and the empty key is a prefix of both,
    // so the entries stay apart only if key ends are found exactly.
    const StringMap map{{all, all}, {"", all}, {all + all, ""}};
    EXPECT_EQ(escapedStringToMap(mapToEscapedString(map)), map);
}

namespace {

// A list closes its last item too, unlike a map. That keeps an empty list, written as "", apart
// from a list holding one empty item, written as ";".
struct ListCase {
    const char* name;
    std::vector<std::string> items;
    char separator;
    std::string text;
};

const ListCase kListRoundTrips[] = {
    {"empty list", {}, ';', ""},
    {"every item closed by the separator", {"a", "b"}, ';', "a;b;"},
    {"empty items between stay", {"a", "", "b"}, ';', "a;;b;"},
    {"a single empty item", {"", "x"}, ';', ";x;"},
    {"separator escaped", {"a;b"}, ';', "a\\;b;"},
    {"the other separator is plain", {"a:b"}, ';', "a:b;"},
    {"colon list", {"a:b", "c;d="}, ':', "a\\:b:c;d=:"},
    {"NUL, line feed, DEL, backslash", {"\0\n\x7f\\"s}, ';', "\\0\\n\\d\\\\;"},
    {"backslash separator, backslash inside", {"a\\b"}, '\\', "a\\\\b\\"},
    {"backslash separator between items", {"a", "b"}, '\\', "a\\b\\"},
    {"backslash separator after escapes", {"x\n\\", "y"}, '\\', "x\\n\\\\\\y\\"},
};

struct SplitCase {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
};

// Nothing after the final separator means no further item, so "a;b;;" gives a, b and one empty
// item. An unclosed last item still counts, unless it ends in the middle of an escape: "a;b\"
// loses b altogether.
const SplitCase kSplits[] = {
    {"last item without separator", "a;b", {"a", "b"}},
    {"only the last empty item is dropped", "a;b;;", {"a", "b", ""}},
    {"a lone separator is one empty item", ";", {""}},
    {"lone backslash at the end drops the item", "a;b\\", {"a"}},
    {"escaped separator without a closing one", "\\;", {";"}},
};

} // namespace

TEST(EscapedList, RoundTripTable)
{
    for (const auto& c : kListRoundTrips) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(joinEscaped(c.items, c.separator), c.text);
        EXPECT_EQ(splitEscaped(c.text, c.separator), c.items);
    }
}

TEST(EscapedList, SplitTable)
{
    for (const auto& c : kSplits)
        EXPECT_EQ(splitEscaped(c.text, ';'), c.expected) << c.name;
}

TEST(EscapedList, AllFormsAgree)
{
    // The items cover an escaped separator, an empty item, a backslash right before the closing
    // separator, and a duplicate that the set forms must merge.
    const std::vector<std::string> items{"b;", "", "a\\", "b;"};
    const std::string text = joinEscaped(items, ';');
    const std::list<std::string> asList(items.begin(), items.end());
    EXPECT_EQ(joinEscapedList(asList, ';'), text);
    EXPECT_EQ(joinEscapedRange(items, ';'), text);
    EXPECT_EQ(joinEscapedRange(asList.begin(), asList.end(), ';'), text);

    std::vector<std::string> a{"stale"}, b{"stale"};
    splitEscaped(text, a, ';');
    splitEscaped(text, ';', b);
    EXPECT_EQ(a, items);
    EXPECT_EQ(b, items);
    std::list<std::string> l{"stale"};
    splitEscapedToList(text, l, ';');
    EXPECT_EQ(l, asList);

    // Sets: ascending byte order on the way out, duplicates once on the way in.
    EXPECT_EQ(joinEscapedSet({"b", "a", "B"}, ';'), "B;a;b;");
    std::set<std::string> s{"stale"};
    splitEscapedToSet(text, ';', s);
    EXPECT_EQ(s, (std::set<std::string>{"", "a\\", "b;"}));
    std::set<std::string> s2;
    splitEscapedToSet(text, s2, ';');
    EXPECT_EQ(s2, s);
}

TEST(EscapedList, Numbers)
{
    EXPECT_EQ(joinEscapedUInts({}, ';'), "");
    EXPECT_EQ(joinEscapedUInts({0, 7, 4294967295u}, ';'), "0;7;4294967295;");
    EXPECT_EQ(joinEscapedInts({-5, 7, 0}, ':'), "-5:7:0:");

    // Read as a string stream reads: blanks skipped, junk gives 0, a number
    // prefix counts, out of range gives the limit.
    EXPECT_EQ(splitEscapedToUInts("1;2;x;12abc; 7;4294967296;;", ';'),
              (std::vector<uint32_t>{1, 2, 0, 12, 7, 4294967295u, 0}));
    // Both values lie one past the 32-bit limits and are clamped. The minimum is spelled as a
    // subtraction because 2147483648 does not fit an int, so negating it would not give an int
    // constant.
    EXPECT_EQ(splitEscapedToInts("-5:7:2147483648:-2147483649:", ':'),
              (std::vector<int32_t>{-5, 7, 2147483647, -2147483647 - 1}));
    EXPECT_TRUE(splitEscapedToUInts("", ';').empty());

    const std::vector<int32_t> candidate{1, 2, 3, 65535, -9};
    EXPECT_EQ(splitEscapedToInts(joinEscapedInts(candidate, ':'), ':'), candidate);
}

// Runs of bytes that all need escapes (a flood of NULs, say) take the
// kernels' block paths: every kernel must give what escaping byte by byte
// gives, and read it back, at every length and offset around the blocks.
TEST(EscapedMap, KernelsEscapeRunsByteByByte)
{
    std::vector<const EscapeKernels*> kernels{&escapeKernelsBaseline()};
    // The pointer may be null, and a kernel that exists may still use instructions this CPU lacks,
    // so both conditions must hold before it is run.
    if (const EscapeKernels* avx2 = escapeKernelsAvx2(); avx2 && __builtin_cpu_supports("avx2"))
        kernels.push_back(avx2);
    const auto byByte = [](const std::string& item, char separator) {
        std::string out;
        for (char c : item) {
            if (c == '\\' || c == '\0' || c == '\n' || c == '\x7f' || c == separator) {
                // Three bytes change into a code character; a backslash or the separator is
                // repeated as it is. A NUL becomes \0 with the digit zero, and ; becomes \;.
                out += '\\';
                out += c == '\0' ? '0' : c == '\n' ? 'n' : c == '\x7f' ? 'd' : c;
            } else {
                out += c;
            }
        }
        return out;
    };
    // The seed is fixed and the generator's sequence is set by the standard, so a failing round
    // comes back on the next run.
    std::mt19937 rng(5);
    const char escapable[] = {'\0', '\0', '\0', '\n', '\x7f', '\\', ';'};
    for (int round = 0; round < 2000; ++round) {
        // Plain text, then a run of escapes, then plain text again; now
        // and then one plain byte inside the run.
        std::string item(rng() % 40, 'x');
        const size_t run = rng() % 200;
        const bool nulsOnly = rng() % 2 == 0;
        for (size_t i = 0; i < run; ++i)
            item += nulsOnly ? '\0' : rng() % 23 == 0 ? 'y' : escapable[rng() % sizeof(escapable)];
        item += std::string(rng() % 40, 'z');
        const std::string expected = byByte(item, ';');
        for (const EscapeKernels* k : kernels) {
            // Escaping at most doubles an item, so twice its size holds the text. The further two
            // widths and two bytes are spare room, cut off once w shows where the output ended.
            std::string buffer(2 * item.size() + 2 * k->width + 2, '\0');
            char* w = buffer.data();
            ASSERT_EQ(k->encode(item.data(), item.data() + item.size(), ';', w, buffer.data() + buffer.size()),
                      item.data() + item.size());
            buffer.resize(static_cast<size_t>(w - buffer.data()));
            ASSERT_EQ(buffer, expected) << "width " << k->width << ", run " << run;

            // decodeField must stop on the unescaped separator and return its address, not the one
            // after it. The word behind it would show up in the result if reading went on.
            const std::string text = expected + ";rest";
            std::string decoded(text.size() + k->width, '\0');
            size_t length = 0;
            ASSERT_EQ(k->decodeField(text.data(), text.data() + text.size(), ';', decoded.data(), length),
                      text.data() + expected.size());
            decoded.resize(length);
            ASSERT_EQ(decoded, item) << "width " << k->width << ", run " << run;
        }
    }
}

// The vector kernels must agree with each other (and so with the scalar
// tails) at every length and alignment around their block widths.
TEST(EscapedMap, KernelsAgree)
{
    std::vector<const EscapeKernels*> kernels{&escapeKernelsBaseline()};
    if (const EscapeKernels* avx2 = escapeKernelsAvx2(); avx2 && __builtin_cpu_supports("avx2"))
        kernels.push_back(avx2);
    std::mt19937 rng(11);
    const char alphabet[] = {'a', 'b', ';', '=', '\\', '\0', '\n', '\x7f', 'z', 'q'};
    for (int round = 0; round < 3000; ++round) {
        std::string item(rng() % 100, 'x');
        // With 1 every byte is drawn from the alphabet; with 8 about one in eight is, which leaves
        // longer plain stretches between the escapes.
        const unsigned density = 1 + rng() % 8;
        for (char& c : item)
            c = rng() % density == 0 ? alphabet[rng() % sizeof(alphabet)] : 'x';
        const char separator = rng() % 2 ? ';' : '=';
        std::string expectedEscaped;
        for (const EscapeKernels* k : kernels) {
            std::string escaped;
            escaped_text::appendEscaped(escaped, item, separator);
            // The kernels themselves, given just the worst-case room.
            std::string buffer(2 * item.size() + 2 * k->width + 2, '\0');
            char* w = buffer.data();
            const char* p = k->encode(item.data(), item.data() + item.size(), separator, w, buffer.data() + buffer.size());
            ASSERT_EQ(p, item.data() + item.size());
            buffer.resize(static_cast<size_t>(w - buffer.data()));
            // The baseline kernel comes first in the list, so its output sets the text that a
            // later kernel and appendEscaped have to match.
            if (expectedEscaped.empty())
                expectedEscaped = buffer;
            ASSERT_EQ(buffer, expectedEscaped) << "width " << k->width;
            ASSERT_EQ(escaped, expectedEscaped);

            const std::string text = buffer + separator + "rest";
            const char* stop = text.data() + buffer.size();
            std::string decoded(text.size() + k->width, '\0');
            size_t length = 0;
            ASSERT_EQ(k->decodeField(text.data(), text.data() + text.size(), separator, decoded.data(), length), stop);
            decoded.resize(length);
            ASSERT_EQ(decoded, item);

            // The buffer holds complete escapes, so the added backslash has no partner even when
            // the item itself ended in one. The field is then incomplete, and null is returned in
            // place of a stop position.
            const std::string cut = buffer + "\\";
            ASSERT_EQ(k->decodeField(cut.data(), cut.data() + cut.size(), separator, decoded.data(), length), nullptr);
        }
    }
}
