/*
 * Pins the exact results of the text helpers, from case change and splitting to number parsing,
 * quoting and byte substitution. Many tests walk a table of inputs and expected outputs, with rows
 * for empty input, limits and bytes that are not valid UTF-8. The helpers that edit in place get a
 * modifiable copy of each row. One test switches the process locale and puts it back before it
 * compares anything.
 */
#include "misc/util/string_utils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>

using namespace std::string_literals;

TEST(StringUtils, CaseChangeKeepsWhatItCannotChange)
{
    // The program runs in the C locale: ASCII letters change, other code
    // points and bytes that are not UTF-8 stay as they are.
    std::string text = "Hello \xc3\x84rger\xff WORLD";
    // A modifiable string is changed in place, while the calls with a string_view or a const
    // string below return a new one.
    toLower(text);
    EXPECT_EQ(text, "hello \xc3\x84rger\xff world");
    EXPECT_EQ(toUpper(std::string_view("abc\xc3\xa4z")), "ABC\xc3\xa4Z");
    const std::string constant = "MiXeD";
    EXPECT_EQ(toLower(constant), "mixed");
    EXPECT_EQ(constant, "MiXeD");
    // The s suffix keeps the NUL inside the string; the letter after it must change too.
    EXPECT_EQ(toUpperCopy("a\0b"s), "A\0B"s);
}

TEST(StringUtils, CaseChangeFollowsAUtf8Locale)
{
    // Copied into a string because a later setlocale call may overwrite the text the returned
    // pointer refers to.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        FAIL() << "no C.UTF-8 locale";
    const std::string lower = toLower(std::string_view("\xc3\x84\xc3\x96 \xce\xa3 ABC"));
    // The literal is split because a hex escape takes in every hex digit that follows, and the "e"
    // would become part of it.
    const std::string upper = toUpper(std::string_view("stra\xc3\x9f" "e \xc3\xa4"));
    std::setlocale(LC_CTYPE, saved.c_str());
    EXPECT_EQ(lower, "\xc3\xa4\xc3\xb6 \xcf\x83 abc");
    EXPECT_EQ(upper, "STRA\xc3\x9f" "E \xc3\x84"); // sharp s has no one-character upper case
}

TEST(StringUtils, Trim)
{
    // The lone byte 0xA0 is not trimmed, since only ASCII whitespace counts here.
    const struct {
        std::string in, out;
    } cases[] = {
        {"  a b\t", "a b"}, {" \n ", ""}, {"", ""}, {"\xa0x\xa0", "\xa0x\xa0"}, {"\v\f\rx\r\n", "x"},
    };
    for (auto c : cases) {
        std::string& result = trim(c.in);
        // The same address proves that trim edits its argument and returns it, not a copy.
        EXPECT_EQ(&result, &c.in);
        EXPECT_EQ(c.in, c.out);
    }
}

TEST(StringUtils, PopToken)
{
    // Without a match the whole text is the token and nothing remains. An empty separator takes
    // nothing, so "a:b" stays whole.
    const struct {
        std::string before, separator, result, after;
    } cases[] = {
        {"a::b::c", "::", "a", "b::c"}, {"abc", ",", "abc", ""}, {"", ",", "", ""},
        {",x", ",", "", "x"},           {"a,b,", ",", "a", "b,"}, {"a:b", "", "", "a:b"},
        {"a", "ab", "a", ""},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.before + " / " + c.separator);
        EXPECT_EQ(popToken(c.before, c.separator), c.result);
        EXPECT_EQ(c.before, c.after);
    }
    std::string text = "x.y";
    EXPECT_EQ(popToken(text, '.'), "x");
    EXPECT_EQ(text, "y");
}

TEST(StringUtils, StartsWithAndWildcards)
{
    EXPECT_TRUE(startsWith("Hello", "He"));
    EXPECT_FALSE(startsWith("Hello", "he"));
    EXPECT_TRUE(startsWith("Hello", "hE", false));
    EXPECT_TRUE(startsWith("x", ""));
    EXPECT_FALSE(startsWith("He", "Hello", false));

    // "*.example.com" needs its dot, so the bare domain fails. The last row has many ways to place
    // the stars and no final "b", so a matcher that tried them all would take far too long.
    const struct {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*", "", true},           {"", "", true},          {"", "a", false},
        {"*.example.com", "a.b.example.com", true},         {"*.example.com", "example.com", false},
        {"a?c", "abc", true},      {"a?c", "ac", false},    {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false}, {"**a", "ba", true},    {"abc", "abcd", false},
        {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wildcardMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(StringUtils, Splitting)
{
    // Both characters separate, and runs of them give no empty pieces.
    EXPECT_EQ(splitByAnyOf("  a, b,,c ", " ,"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(splitByAnyOf(",,", ",").empty());
    EXPECT_EQ(splitByAnyOf("abc", ""), (std::vector<std::string>{"abc"}));

    const std::string text = "ls  -l\t\n\nfoo \r\n";
    const auto tokens = splitWords(text);
    // Whitespace is kept as tokens of its own, and each newline stands alone: " \r\n" becomes "
    // \r" and "\n".
    EXPECT_EQ(tokens, (std::vector<std::string>{"ls", "  ", "-l", "\t", "\n", "\n", "foo", " \r", "\n"}));
    std::string joined;
    for (const auto& t : tokens)
        joined += t;
    // No byte may be lost, so joining the tokens must restore the input.
    EXPECT_EQ(joined, text);
    EXPECT_TRUE(splitWords("").empty());
}

TEST(StringUtils, Numbers)
{
    // Parsing stops at the first non-digit, so " -42x" gives -42, and a sign without a digit right
    // after it gives 0. Values beyond the 64-bit range stop at its ends instead of wrapping.
    const struct {
        const char* text;
        int64_t value;
    } longs[] = {
        {"123", 123}, {" -42x", -42}, {"+7", 7}, {"", 0}, {"abc", 0}, {"9223372036854775808", INT64_MAX},
        {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"-9223372036854775809", INT64_MIN},
        {"\t\n 12 34", 12}, {"- 5", 0}, {"--5", 0}, {"+", 0}, {"00042", 42}, {"99999999999999999999999", INT64_MAX},
    };
    for (const auto& c : longs)
        EXPECT_EQ(stringToLong(c.text), c.value) << c.text;

    // KB counts are cut, not rounded, so 2047 is 1 KB. They run up to 1048575 KB, and from
    // 1073741824 bytes on the unit is GB with two decimals.
    const struct {
        int64_t bytes;
        const char* text;
    } sizes[] = {
        {0, "0 B"},          {1023, "1023 B"},           {1024, "1 KB"},         {2047, "1 KB"},
        {1073741823, "1048575 KB"}, {1073741824, "1.00 GB"}, {1610612736, "1.50 GB"},
    };
    for (const auto& c : sizes)
        EXPECT_EQ(formatByteCount(c.bytes), c.text);
}

TEST(StringUtils, Printf)
{
    EXPECT_EQ(stringPrintf("%s-%d", "a", 5), "a-5");
    // A long argument shows that the result grows to the full 1002 characters.
    const std::string big(1000, 'z');
    EXPECT_EQ(stringPrintf("<%s>", big.c_str()), "<" + big + ">");
    std::string out = "old content";
    EXPECT_EQ(stringAssignPrintf(out, "%03u", 7u), "007");
    EXPECT_EQ(out, "007");
}

TEST(StringUtils, ShellQuoting)
{
    // A quote inside the text closes the quoted part, adds an escaped quote and opens a new one.
    // The empty string becomes '' because the shell would otherwise drop the argument.
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain-word_1.2/x:y@z,%+", "plain-word_1.2/x:y@z,%+"},
        {"two words", "'two words'"},
        {"it's", "'it'\\''s'"},
        {"", "''"},
        {"$(rm -rf /)", "'$(rm -rf /)'"},
        {"a;b|c&d`e`", "'a;b|c&d`e`'"},
        {"~user", "'~user'"},
        {"x\ny", "'x\ny'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shellQuote(c.in), c.out);

    EXPECT_EQ(buildCommandLine({"ls", "-l", "my file"}), "exec ls -l 'my file'");
    // A leading "exec" is not doubled, and an empty list gives no command at all.
    EXPECT_EQ(buildCommandLine({"exec", "ls"}), "exec ls");
    EXPECT_EQ(buildCommandLine({}), "");
}

TEST(StringUtils, SanitizeFileName)
{
    // Slashes go but dots stay, so the path collapses into one name. In the last row \xc3 lacks
    // its continuation byte and is dropped, while the "(" after it is kept.
    const struct {
        std::string in, out;
    } cases[] = {
        {"update-1.2.bin", "update-1.2.bin"},
        {"../../etc/passwd", "....etcpasswd"},
        {"a\tb\x7f" "c\0d"s, "abcd"},
        {"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"},
        {"\xe4\xb8\xad\xf0\x9f\x98\x80", "\xe4\xb8\xad\xf0\x9f\x98\x80"},
        {"bad\xff\xc3(x", "bad(x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitizeFileName(c.in), c.out);
}

TEST(StringUtils, ControlBytesAreEscaped)
{
    // A backslash is doubled so that typed text such as \x1b differs from an escaped control byte.
    // The NUL row passes its length, as a plain literal would end at the NUL.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"en-us", "en-us"},
        {"", ""},
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"bell\x07\r\n", "bell\\x07\\x0d\\x0a"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"caf\xc3\xa9 \xe6\x97\xa5", "caf\xc3\xa9 \xe6\x97\xa5"},  // UTF-8 is kept
        {"c1\xc2\x9b", "c1\\xc2\\x9b"},                                  // U+009B (CSI)
        {"bad\xff\xc3(", "bad\\xff\\xc3("},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeControlBytes(c.in), c.out) << c.in;
}

TEST(StringUtils, ByteSubstitution)
{
    ByteTable rotate{};
    // The cast wraps at 256, so 243 maps to 0. Each byte keeps a distinct image, which the round
    // trips below depend on.
    for (int i = 0; i < 256; ++i)
        rotate[i] = static_cast<unsigned char>(i + 13);
    std::string all;
    for (int i = 0; i < 256; ++i)
        all.push_back(static_cast<char>(i));
    const std::string mapped = substituteBytes(all, rotate);
    EXPECT_EQ(static_cast<unsigned char>(mapped[0]), 13);
    EXPECT_EQ(unsubstituteBytes(mapped, rotate), all);
    EXPECT_EQ(unsubstituteBytes(substituteBytes(all, rotate.data()), rotate.data()), all);

    // Not one-to-one: 'a' and 'b' both become 'x'; 'x' maps back to 'a',
    // and a byte no entry gives ('b') stays.
    ByteTable squash{};
    for (int i = 0; i < 256; ++i)
        squash[i] = static_cast<unsigned char>(i);
    squash['b'] = 'x';
    squash['a'] = 'x';
    squash['x'] = 'y';
    // 'y' also has two sources, 'x' and 'y' itself, and the lower one wins, so it turns into 'x'.
    EXPECT_EQ(unsubstituteBytes("xyb", squash), "axb");
}

TEST(StringUtils, ErrnoText)
{
    EXPECT_EQ(errnoText(ENOENT), "No such file or directory");
    // An unknown error number must still give some text.
    EXPECT_FALSE(errnoText(99999).empty());
}
