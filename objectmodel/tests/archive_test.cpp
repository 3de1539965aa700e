// Archive header, primitives, escapes, varints, error texts and base64.
#include "objectmodel/Archive.h"
#include "objectmodel/tests/test_util.h"

#include <gtest/gtest.h>


using dato::ar::Archiver;
using dato::ar::UnarchiveError;
using dato::ar::Unarchiver;
using objtest::bytes;
using objtest::hex;

namespace {

// The prefix a|b holds the delimiter itself. It is written with a backslash before that byte, then
// comes the closing "|" and the format byte 0x42, a "B" for binary.
TEST(ArchiveHeader, PrefixIsEscapedAndReadBack)
{
    std::string out;
    Archiver a(out, bytes({0x61, 0x7C, 0x62}), false);
    EXPECT_EQ(hex(out), hex(bytes({0x61, 0x5C, 0x7C, 0x62, 0x7C, 0x42})));
    Unarchiver u(out);
    EXPECT_EQ(u.prefix(), bytes({0x61, 0x7C, 0x62}));
    EXPECT_FALSE(u.isDelimited());
    // Nothing follows the header, so a reader that has just parsed it already stands at the end.
    EXPECT_EQ(u.position(), out.size());
}

TEST(ArchiveHeader, FaultsThrowTheirTexts)
{
    // The position tells how far the header was parsed: 0 when no delimiter ends the prefix, 1
    // after the delimiter, 2 after a format byte that is not known. The number after ">=" is the
    // input length.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "error unarchiving -- failed to parse prefix [near position 0 which is out of range: >= 0]"},
        {"abc", "error unarchiving -- failed to parse prefix [near position 0 which is out of range: >= 3]"},
        {"|", "error unarchiving -- failed to read archive format [near position 1 which is out of range: >= 1]"},
        {bytes({0x7C, 0x58}), "error unarchiving -- invalid log format: X [near position 2 which is out of range: >= 2]"},
    };
    for (const auto& [input, text] : cases) {
        try {
            Unarchiver u(input);
            // The constructor parses the header and throws, so getting here is itself the failure.
            ADD_FAILURE() << "no error for " << hex(input);
        } catch (const UnarchiveError& e) {
            EXPECT_EQ(e.what(), text);
        }
    }
}

TEST(ArchiveError, ComposedText)
{
    const std::string ten = "abcdefghij";
    // The byte at the position stands between > and <, with its neighbours on both sides.
    EXPECT_EQ(UnarchiveError::compose(ten, 5, "R", &typeid(std::string)),
              "error unarchiving -- R [near position 5 'abcde>f<ghij'  type: std::string]");
    const std::string longer(30, 'x');
    std::string s = longer;
    s[25] = 'Y';
    // Up to 20 bytes are shown on each side. Position 25 of 30 leaves five bytes cut off in front,
    // hence the dots, and only four behind. The type name appears without its space.
    EXPECT_EQ(UnarchiveError::compose(s, 25, "R", &typeid(unsigned int)),
              "error unarchiving -- R [near position 25 '..." + std::string(20, 'x') + ">Y<" + std::string(4, 'x')
                  + "'  type: unsignedint]");
    s = std::string(50, 'a');
    // Here the cut is behind: two bytes in front are shown whole, 20 behind and then dots. A null
    // type leaves out the type part.
    EXPECT_EQ(UnarchiveError::compose(s, 2, "R", nullptr),
              "error unarchiving -- R [near position 2 'aa>a<" + std::string(20, 'a') + "...']");
    // Position 50 in a text of 50 bytes is one past the last, so there is no excerpt, and the type
    // is left out although one was given.
    EXPECT_EQ(UnarchiveError::compose(s, 50, "R", &typeid(int)),
              "error unarchiving -- R [near position 50 which is out of range: >= 50]");
}

TEST(ArchiveReader, DelimitedTextAndEscapes)
{
    // The body is x\|y\\z| followed by "next"; unescaping gives x|y\z.
    std::string in = objtest::delimited(bytes({0x78, 0x5C, 0x7C, 0x79, 0x5C, 0x5C, 0x7A, 0x7C}) + "next");
    Unarchiver u(in);
    std::string s;
    ASSERT_TRUE(u.readDelimitedString(s, '|'));
    EXPECT_EQ(s, bytes({0x78, 0x7C, 0x79, 0x5C, 0x7A}));
    // No delimiter before the end: fails, position kept.
    size_t p = u.position();
    EXPECT_FALSE(u.readDelimitedString(s, '|'));
    EXPECT_EQ(u.position(), p);

    // The text ends in a backslash with nothing left to escape. The read fails and the position
    // stays, but s does not keep its earlier text.
    std::string lone = objtest::delimited("ab\\");
    Unarchiver v(lone);
    p = v.position();
    EXPECT_FALSE(v.readDelimitedString(s, '|'));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(v.position(), p);
}

TEST(ArchiveReader, VarintLimits)
{
    // Seven bits per byte, highest group first, with the top bit set on all bytes but the last. 81
    // 00 is 1*128 + 0 = 128; 8F FF FF FF 7F is 4 + 4*7 = 32 one bits, which is -1.
    struct Case {
        std::string body;
        bool ok;
        int64_t value;
    } cases[] = {
        {bytes({0x81, 0x00}), true, 128},
        {bytes({0x8F, 0xFF, 0xFF, 0xFF, 0x7F}), true, -1},
        {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}), false, 0},
        {bytes({0x81}), false, 0},
        // 33 significant bits do not fit a 32-bit value: an error, not lost bits.
        {bytes({0x9F, 0xFF, 0xFF, 0xFF, 0x7F}), false, 0},
        {bytes({0x90, 0x80, 0x80, 0x80, 0x00}), false, 0},
    };
    for (const auto& c : cases) {
        std::string in = objtest::binary(c.body);
        Unarchiver u(in);
        // Starts at a value no case expects, so a read that reports success without storing
        // anything is noticed.
        int32_t v = 7;
        EXPECT_EQ(u.readBinaryInt32(v), c.ok) << hex(c.body);
        // A failed read must put the position back to 2, just behind the two header bytes "|B".
        if (c.ok)
            EXPECT_EQ(v, c.value);
        else
            EXPECT_EQ(u.position(), 2u);
    }
    // 64-bit: 65 bits are rejected, 64 accepted.
    std::string in = objtest::binary(bytes({0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
    // The first byte adds one bit and the nine others seven each: 1 + 63 = 64.
    Unarchiver u(in);
    int64_t v;
    ASSERT_TRUE(u.readBinaryInt64(v));
    EXPECT_EQ(v, -1);
    in = objtest::binary(bytes({0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}));
    // A first byte of 83 adds two bits, 65 in all.
    Unarchiver w(in);
    EXPECT_FALSE(w.readBinaryInt64(v));
    uint8_t b;
    in = objtest::binary(bytes({0x82, 0x00}));
    Unarchiver x(in);
    // 82 00 is 2*128 = 256, one more than a byte holds.
    EXPECT_FALSE(x.readBinaryUInt8(b));
}

TEST(ArchiveReader, DelimitedNumbersReadLikeFormattedInput)
{
    // A field without a number is 0; only a number out of range, or a field
    // that cannot be read, fails.
    struct Case {
        // The field is unescaped before the number is read: "1\|2|" is the text 1|2 and gives 1.
        std::string field;
        bool ok;
        int32_t value;
    } cases[] = {
        {"0|", true, 0},
        {"-17|", true, -17},
        {"2147483647|", true, 2147483647},
        {"-2147483648|", true, -2147483647 - 1},
        {"abc|", true, 0},
        {"|", true, 0},
        {"12x|", true, 12},
        {" \t5|", true, 5},
        {"+7|", true, 7},
        {"-|", true, 0},
        {"3 4|", true, 3},
        {"1\\|2|", true, 1},
        {"\\9|", true, 9},
        {"2147483648|", false, 0},
        {"-2147483649|", false, 0},
        {"99999999999999999999999|", false, 0},
        {"5", false, 0},
        {"5\\", false, 0},
    };
    for (const auto& c : cases) {
        std::string in = objtest::delimited(c.field);
        Unarchiver u(in);
        // Starts at 42 so that the cases expecting 0 show that 0 was stored, not that v was left
        // alone.
        int32_t v = 42;
        EXPECT_EQ(u.readDelimitedInt32(v, '|'), c.ok) << c.field;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.field;
            // The whole field is used up, including what follows the number: after "12x|" the
            // reader stands behind the delimiter.
            EXPECT_EQ(u.position(), in.size()) << c.field;
        } else {
            EXPECT_EQ(u.position(), 2u) << c.field;
        }
    }
    std::string in = objtest::delimited("2|-1|256|");
    Unarchiver u(in);
    bool flag = false;
    ASSERT_TRUE(u.readDelimitedBool(flag, '|'));
    // A bool field may hold a number other than 1; 2 reads as true.
    EXPECT_TRUE(flag);
    uint32_t unsignedValue;
    // -1 does not fit an unsigned value. The failed read keeps its place, which is why the signed
    // read that follows can take the same field.
    EXPECT_FALSE(u.readDelimitedUInt32(unsignedValue, '|'));
    int32_t skip;
    ASSERT_TRUE(u.readDelimitedInt32(skip, '|'));
    uint8_t small;
    // 256 is out of range for a byte.
    EXPECT_FALSE(u.readDelimitedUInt8(small, '|'));
}

TEST(ArchiveReader, BinaryTextWithMissingBytes)
{
    // The length says 5 but only two bytes follow.
    std::string in = objtest::binary(bytes({0x05, 'a', 'b'}));
    Unarchiver u(in);
    std::string s = "keep";
    EXPECT_FALSE(u.readBinaryString(s));
    EXPECT_EQ(s, "keep");
    // Unlike a failed number, the length byte stays consumed: two header bytes and one length byte
    // make 3. The target text is left alone.
    EXPECT_EQ(u.position(), 3u);
}

TEST(Base64, RoundTripAndBadInput)
{
    const std::string all = [] {
        std::string s;
        for (int i = 0; i < 256; ++i)
            s.push_back(static_cast<char>(i));
        return s;
    }();
    // The sizes cover each remainder by 3, so results with no, one and two padding characters are
    // all decoded.
    for (size_t n : {size_t(1), size_t(2), size_t(3), size_t(4), size_t(255), size_t(256)}) {
        std::string out;
        ASSERT_TRUE(base64Decode(base64Encode(all.substr(0, n)), out));
        EXPECT_EQ(out, all.substr(0, n));
    }
    EXPECT_EQ(base64Encode("|L"), "fEw=");
    // Bad input is reported instead of skipped into zero bytes.
    for (const char* bad : {"", "abc", "fE*=", "f=w=", "====", "fEx=", "fE w"}) {
        // Bad texts include padding in the wrong place, a space, and "fEx=", where x leaves a one
        // among the bits no byte uses; the valid "fEw=" has zeros there. The "x" shows that
        // failure leaves the output untouched.
        std::string out = "x";
        EXPECT_FALSE(base64Decode(bad, out, false)) << bad;
        EXPECT_EQ(out, "x") << bad;
    }
    std::string out = "x";
    // With false as the last argument the decoded bytes are added behind what the output already
    // holds.
    ASSERT_TRUE(base64Decode("fEw=", out, false));
    EXPECT_EQ(out, "x|L");
}

TEST(Base64, StoredArchiveText)
{
    // Stored text may be the archive itself or its base64 form; both give the same archive text,
    // and anything that is neither throws.
    EXPECT_EQ(dato::ar::storedArchiveText("|Lbody"), "|Lbody");
    EXPECT_EQ(dato::ar::storedArchiveText(dato::ar::toStoredBase64("|Lbody")), "|Lbody");
    EXPECT_THROW(dato::ar::storedArchiveText("6abc"), UnarchiveError);
}

} // namespace
