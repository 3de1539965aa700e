/*
 * Checks MD5 digests, wide and narrow text conversion, display widths, type name demangling and
 * stack trace logging against fixed expectations. The conversion tests depend on the process-wide
 * LC_CTYPE: one expects the "C" locale a program starts in, the other switches to UTF-8 and
 * restores the old value before its checks. The stack trace test reads its output through
 * LogCapture, once with no slot enabled and once with a single one.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "logging/blog.h"
#include "misc/util/md5.h"
#include "misc/util/stack_trace.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/wide_text.h"

using namespace std::string_literals;

TEST(MD5, Rfc1321VectorsWholeAndInChunks)
{
    const struct {
        std::string text, hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(md5HexOfBuffer(c.text), c.hex);
        // Odd chunk sizes cross the 64-byte block boundary at every offset.
        for (size_t chunk : {1u, 3u, 63u, 65u}) {
            // Each chunk size starts from a fresh context, since MD5Final closes the one it is
            // given.
            MD5Context context;
            MD5Init(&context);
            // For the empty text the loop body never runs, so MD5Final must cope with a context
            // that got no data. With 80 bytes and chunk 63 the updates are 63 and 17 bytes, the
            // second crossing the block end at 64.
            for (size_t at = 0; at < c.text.size(); at += chunk)
                MD5Update(&context, c.text.data() + at, std::min(chunk, c.text.size() - at));
            MD5Final(&context);
            EXPECT_EQ(md5HexOfDigest(context.digest), c.hex) << "chunk " << chunk;
        }
    }
    // 55, 56 and 64 bytes are the padding's edge lengths.
    EXPECT_EQ(md5HexOfBuffer(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    // Padding adds one byte and an 8-byte length: 55 + 1 + 8 = 64 just fits one block, 56 needs a
    // second, and 64 leaves the padding a block of its own.
    EXPECT_EQ(md5HexOfBuffer(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    EXPECT_EQ(md5HexOfBuffer(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
}

TEST(WideText, ConversionsInTheCLocale)
{
    EXPECT_EQ(wideToNarrow(L"abc"), "abc");
    EXPECT_EQ(wideToNarrow(4, L"abc"), "abc");      // the NUL is included in the count
    EXPECT_EQ(wideToNarrow(2, L"abc"), "ab");       // no NUL given: a terminated copy
    EXPECT_EQ(wideToNarrow(L"a\0b"s), "a");         // stops at the first NUL
    EXPECT_EQ(wideToNarrow(0, L"abc"), "");
    EXPECT_EQ(wideToNarrow(3, nullptr), "");
    // One such character empties the whole result; the convertible "caf" is not kept.
    EXPECT_EQ(wideToNarrow(L"caf\u00e9"), "");      // not representable in "C"
    EXPECT_EQ(narrowToWide("abc"), L"abc");
    EXPECT_EQ(stringToWide("x y"), L"x y");
    EXPECT_EQ(narrowToWide(2, "abc"), L"ab");
    EXPECT_EQ(narrowToWide(0, nullptr), L"");
}

TEST(WideText, ConversionsInAUtf8Locale)
{
    // Copied into a string because a later setlocale call may overwrite the text the returned
    // pointer refers to.
    const std::string saved = std::setlocale(LC_CTYPE, nullptr);
    if (!std::setlocale(LC_CTYPE, "C.UTF-8"))
        FAIL() << "no C.UTF-8 locale";
    // The conversions run between the two setlocale calls and keep their results, so the locale is
    // already restored when the checks run.
    const std::string narrow = wideToNarrow(L"caf\u00e9 \u4e2d");
    const std::wstring wide = narrowToWide("caf\xc3\xa9");
    // The byte 0xff never occurs in UTF-8, and the valid "ab" before it is dropped as well.
    const std::wstring invalid = narrowToWide("ab\xff");
    std::setlocale(LC_CTYPE, saved.c_str());
    EXPECT_EQ(narrow, "caf\xc3\xa9 \xe4\xb8\xad");
    EXPECT_EQ(wide, L"caf\u00e9");
    EXPECT_EQ(invalid, L"");
}

TEST(WideText, DisplayWidth)
{
    // Width 0 covers controls, combining and zero-width characters, and values that are no
    // characters: the surrogate 0xD800 and 0x110000, one past the last code point. Width 2 covers
    // East Asian wide characters and emoji.
    const struct {
        char32_t cp;
        int width;
    } cases[] = {
        {U'a', 1},     {0x07, 0},     {0x7F, 0},     {0x9B, 0},     {0xE9, 1},     {0x0301, 0},
        {0x200B, 0},   {0xFEFF, 0},   {0x4E2D, 2},   {0xAC00, 2},   {0xFF21, 2},   {0x1F600, 2},
        {0x20000, 2},  {0x0410, 1},   {0x1160, 0},   {0x110000, 0}, {0xD800, 0},   {0x2603, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(charDisplayWidth(c.cp), c.width) << std::hex << static_cast<uint32_t>(c.cp);
}

namespace {
// Local types in an unnamed namespace, so that their demangled names carry its prefix.
struct Availability {};
template <typename A, typename B>
struct Pair {};
} // namespace

TEST(StackTrace, DemangleTypeName)
{
    // A mangled name starts with its length: "Availability" has 12 letters.
    EXPECT_EQ(demangleTypeName("12Availability"), "Availability");
    EXPECT_EQ(demangleTypeName("20MomentaryActionState"), "MomentaryActionState");
    EXPECT_EQ(demangleTypeName(typeid(bool).name()), "bool");
    // Spaces are removed from a demangled name, while text that cannot be demangled comes back
    // unchanged, spaces included.
    EXPECT_EQ(demangleTypeName(typeid(unsigned long).name()), "unsignedlong");
    EXPECT_EQ(demangleTypeName(typeid(Pair<int, Availability>).name()), "(anonymousnamespace)::Pair<int,(anonymousnamespace)::Availability>");
    EXPECT_EQ(demangleTypeName("not a mangled name!"), "not a mangled name!");
    EXPECT_EQ(demangleTypeName(std::string("12Availability")), "Availability");
}

namespace {

__attribute__((noinline)) void traceFromHere() { logStackTrace("some/file.cpp", 32); }

} // namespace

TEST(StackTrace, LogsOneMessagePerLineOnlyWhenEnabled)
{
    {
        LogCapture none({}); // no outlet: nothing captured, nothing logged
        traceFromHere();
        EXPECT_TRUE(none.lines().empty());
    }
    std::vector<CapturedLine> lines;
    {
        LogCapture log({{BC_NONE, BL_NOTICE}});
        traceFromHere();
        // Copied out because the capture ends with this block.
        lines = log.lines();
    }
    // An assertion that stops the test, as lines[0] is read below. The limits allow the heading
    // plus 2 to 48 frames.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_LE(lines.size(), 49u);
    EXPECT_EQ(lines[0].text, "stack trace from: some/file.cpp:32\n");
    for (const CapturedLine& frame : lines) {
        EXPECT_EQ(frame.category, BC_NONE);
        EXPECT_EQ(frame.level, BL_NOTICE);
        // The first line feed must be the last character, so a message never holds two lines.
        EXPECT_EQ(frame.text.find('\n'), frame.text.size() - 1) << frame.text;
        EXPECT_EQ(frame.text.find("captureFrames"), std::string::npos); // own frames left out
    }
    // rfind with position 0 can match only at the start, which makes this a prefix test for the
    // two-space indent.
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].text.rfind("  ", 0), 0u) << lines[i].text;
}
