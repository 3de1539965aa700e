#include "config/IniDocument.h"
#include "config/section_path.h"

#include <gtest/gtest.h>

using config::IniDocument;

namespace {

TEST(IniDocument, QuotedValuesRoundTripEveryByte)
{
    std::string allBytes;
    for (int c = 0; c < 256; ++c)
        allBytes += static_cast<char>(c);
    const std::string values[] = {
        "", "plain", "  blanks kept  ", "say \"hi\"", "back\\slash\\", "two\nlines\r\n", "tab\tand ;#=[]", allBytes,
        "\"", "\\x41 is not an escape here",
    };
    IniDocument doc;
    for (size_t i = 0; i < std::size(values); ++i)
        doc.set("S", "k" + std::to_string(i), values[i]);
    IniDocument back = IniDocument::parse(doc.serialize());
    for (size_t i = 0; i < std::size(values); ++i) {
        const std::string* v = back.find("s", "K" + std::to_string(i));
        ASSERT_NE(v, nullptr) << i;
        EXPECT_EQ(*v, values[i]) << i;
    }
}

TEST(IniDocument, ReadsHandWrittenLines)
{
    struct Case {
        const char* line;
        const char* key;
        const char* value;
    } cases[] = {
        {"k=plain", "k", "plain"},
        {"  Key  =   spaced value  ", "KEY", "spaced value"},
        {"k=\"a\\nb\\tc\\\\d\\\"e\"", "k", "a\nb\tc\\d\"e"},
        {"path=\"C:\\dir\\file\"", "path", "C:\\dir\\file"},  // unknown escapes stay
        {"k=\"unterminated", "k", "unterminated"},
        {"k=\"quoted\" ; trailing comment", "k", "quoted"},
        {"k=unquoted ; kept", "k", "unquoted ; kept"},
        {"k=", "k", ""},
        {"k=\"\\x41\\x4\"", "k", "A\\x4"},
        {"k=a=b", "k", "a=b"},
        {"k=trailing backslash \\", "k", "trailing backslash \\"},
        {"k=\"ends in backslash\\", "k", "ends in backslash\\"},
    };
    for (const Case& c : cases) {
        IniDocument doc = IniDocument::parse(std::string("[s]\n") + c.line + "\n");
        const std::string* v = doc.find("S", c.key);
        ASSERT_NE(v, nullptr) << c.line;
        EXPECT_EQ(*v, c.value) << c.line;
    }
}

TEST(IniDocument, RewriteKeepsWhatItCannotReadAndComments)
{
    const std::string text =
        "\xEF\xBB\xBF; leading comment\r\n"
        "top=1\r\n"
        "[first]\r\n"
        "# hash comment\r\n"
        "a=1\r\n"
        "line without equals\r\n"
        "=no key\r\n"
        "[broken header\r\n"
        "\r\n"
        "[second]\r\n"
        "b=2\r\n";
    IniDocument doc = IniDocument::parse(text);
    doc.set("first", "a", "changed");
    doc.set("second", "c", "3");
    std::string out = doc.serialize();
    for (const char* kept : {"; leading comment", "# hash comment", "line without equals", "=no key", "[broken header"})
        EXPECT_NE(out.find(kept), std::string::npos) << kept;
    IniDocument back = IniDocument::parse(out);
    EXPECT_EQ(*back.find("", "top"), "1");
    EXPECT_EQ(*back.find("first", "a"), "changed");
    EXPECT_EQ(*back.find("second", "b"), "2");
    EXPECT_EQ(*back.find("second", "c"), "3");
    EXPECT_EQ(back.serialize(), out);
}

TEST(IniDocument, DuplicateSectionsMergeAndFirstKeyWins)
{
    IniDocument doc = IniDocument::parse("[A]\nx=1\n[b]\ny=2\n[a]\nX=3\nz=4\n");
    EXPECT_EQ(doc.sectionNames(), (std::vector<std::string>{"A", "b"}));
    EXPECT_EQ(*doc.find("a", "x"), "1");
    EXPECT_EQ(*doc.find("a", "z"), "4");
    EXPECT_EQ(doc.keyNames("a"), (std::vector<std::string>{"x", "z"}));
    // Removing a key removes every copy, so an older one cannot show through.
    EXPECT_TRUE(doc.removeKey("a", "x", false));
    EXPECT_EQ(doc.find("a", "x"), nullptr);
}

TEST(IniDocument, ChildSectionNamesAreRelativeAndInFileOrder)
{
    std::vector<std::string> names = {"h:1\\Detected\\2", "h:1\\Detected\\1", "H:1\\detected\\2\\deep", "h:1\\Manual",
                                      "other", "h:10\\Manual"};
    EXPECT_EQ(config::childSectionNames(names, "h:1\\Detected"), (std::vector<std::string>{"2", "1"}));
    EXPECT_EQ(config::childSectionNames(names, "h:1"), (std::vector<std::string>{"Detected", "Manual"}));
    EXPECT_EQ(config::childSectionNames(names, ""), (std::vector<std::string>{"h:1", "other", "h:10"}));
    EXPECT_TRUE(config::childSectionNames(names, "h:1\\Manual").empty());
}

TEST(IniDocument, BracketedHostsMakeValidSectionNames)
{
    IniDocument doc;
    doc.set("[::1]:8080\\Manual", "Proxy", "PROXY p:3128");
    IniDocument back = IniDocument::parse(doc.serialize());
    ASSERT_NE(back.find("[::1]:8080\\manual", "proxy"), nullptr);
    EXPECT_EQ(*back.find("[::1]:8080\\manual", "proxy"), "PROXY p:3128");
}

TEST(IniDocument, KeyAndSectionChecks)
{
    for (const char* bad : {"", " lead", "trail ", "a=b", "[x", ";c", "#c", "a\nb", "a\rb"})
        EXPECT_FALSE(IniDocument::validKey(bad)) << bad;
    for (const char* good : {"k", "with space", "sessionKey", "list_count", "x]"})
        EXPECT_TRUE(IniDocument::validKey(good)) << good;
    EXPECT_FALSE(IniDocument::validSectionName("a\nb"));
    EXPECT_FALSE(IniDocument::validSectionName(" a"));
    EXPECT_TRUE(IniDocument::validSectionName("[::1]:80\\Detected\\1"));
}

} // namespace
