/*
 * Checks that compressString and decompressString agree on the envelope forms: byte 0xBC, a
 * four-byte length and a zlib stream; byte 0xB0 and the text as it is; or text with no marker.
 * Fixed envelopes pin the exact bytes, round trips cover both extremes of compressibility, and
 * damaged envelopes must fail with an error text and an emptied output. Several damage cases alter
 * a valid envelope at known offsets: marker at 0, length at 1 to 4, stream from 5.
 */
#include "misc/util/compressed_string.h"

#include <gtest/gtest.h>

#include <random>

using namespace std::string_literals;

namespace {

struct Golden {
    int kind;
    std::string text;
    std::string envelope;
};

// Made by tests/data/make_envelopes.py with Python's zlib.
const Golden kGolden[] = {
#include "misc/util/tests/data/envelope_golden.inc"
};

// Gives the length field of an envelope, low byte first: 2000 is 0x7D0 and becomes D0 07 00 00.
std::string le32(uint32_t n)
{
    return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

} // namespace

TEST(CompressedString, GoldenBytes)
{
    for (const auto& g : kGolden) {
        SCOPED_TRACE(::testing::Message() << "kind " << g.kind << ", " << g.text.size() << " bytes");
        EXPECT_EQ(compressString(g.text, g.kind), g.envelope);
        EXPECT_EQ(decompressString(g.envelope), g.text);
    }
}

TEST(CompressedString, RoundTripsLargeAndIncompressibleTexts)
{
    // Highly compressible: close to deflate's best ratio, which the length
    // bound must still accept.
    const std::string zeros(4 * 1024 * 1024, '\0');
    const std::string packed = compressString(zeros, 3);
    ASSERT_EQ(static_cast<unsigned char>(packed[0]), 0xBC);
    // 4194304 / 500 allows 8388 bytes; deflate's limit of about 1032 to 1 puts the best case near
    // 4064.
    EXPECT_LT(packed.size(), zeros.size() / 500);
    EXPECT_EQ(decompressString(packed), zeros);

    std::mt19937 rng(7);
    std::string noise(4096, '\0');
    for (char& c : noise)
        c = static_cast<char>(rng());
    // The first byte equals the marker of compressed data, so without the 0xB0 in front the stored
    // text would be decoded as an envelope.
    noise[0] = '\xbc';
    const std::string stored = compressString(noise, 2);
    EXPECT_EQ(stored, "\xb0"s + noise); // no room saved: stored, marker escaped
    EXPECT_EQ(decompressString(stored), noise);
}

TEST(CompressedString, DamagedEnvelopesAreErrors)
{
    const std::string good = compressString(std::string(1000, 'x') + "tail", 2);
    ASSERT_EQ(static_cast<unsigned char>(good[0]), 0xBC);
    std::string corrupt = good;
    corrupt[7] = static_cast<char>(corrupt[7] ^ 0x55);
    std::string claimsMore = good;
    // The stream holds 1004 bytes (1000 and "tail"), so a stated 2000 cannot be filled.
    claimsMore.replace(1, 4, le32(2000));

    const struct {
        const char* name;
        std::string envelope;
    } cases[] = {
        {"header cut short", "\xbc\x01\x00"s},
        {"no data", "\xbc"s + le32(10)},
        {"huge stated length", "\xbc"s + le32(0xFFFFFFFFu) + "\x78\x9c\x00"s},
        {"length beyond any deflate ratio", "\xbc"s + le32(10'000'000) + good.substr(5)},
        {"garbage stream", "\xbc"s + le32(50) + "not a zlib stream at all"},
        {"corrupted stream", corrupt},
        {"data shorter than stated", claimsMore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "stale";
        std::string error;
        EXPECT_FALSE(decompressString(c.envelope, out, &error));
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(decompressString(c.envelope), "");
    }
}

// A peer's envelope of "hello hello hello" (zlib level 1, sync flush, last
// byte zeroed). Damage that leaves the stated bytes intact must still show.
TEST(CompressedString, DamageAfterTheStatedBytesIsAnError)
{
    const std::string text = "hello hello hello";
    // The stated length 0x11 is 17, the size of the text. No zlib checksum follows the sync flush,
    // so damage has to show in the deflate data itself.
    const std::string good = "\xbc\x11\x00\x00\x00\x78\x01\xca\x48\xcd\xc9\xc9\x57\xc8\x40\x90\x00\x00\x00\x00\xff\x00"s;
    std::string out;
    ASSERT_TRUE(decompressString(good, out));
    ASSERT_EQ(out, text);

    auto flipped = [&](size_t at, int bit) {
        std::string e = good;
        e[at] = static_cast<char>(e[at] ^ (1 << bit));
        return e;
    };
    std::string claimsLess = good;
    // 11 bytes is just "hello hello": that prefix decodes correctly, and only the data left over
    // shows the wrong length.
    claimsLess.replace(1, 4, le32(11));
    const struct {
        const char* name;
        std::string envelope;
    } cases[] = {
        {"a match that runs past the text", flipped(13, 3)}, // read "hello lo lo lo lo"
        {"a bad block after the text", flipped(16, 0)},
        {"more data than stated", claimsLess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        out = "stale";
        EXPECT_FALSE(decompressString(c.envelope, out, &error)) << out;
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(error.empty());
    }
}

TEST(CompressedString, NonCompressedForms)
{
    EXPECT_EQ(decompressString(""), "");
    EXPECT_EQ(decompressString("\xb0"), "");
    // Only the first marker is removed. The literal is split because the hex escape would
    // otherwise take the letters abc as further digits.
    EXPECT_EQ(decompressString("\xb0\xbc" "abc"), "\xbc" "abc");
    EXPECT_EQ(decompressString("plain"), "plain");
    EXPECT_EQ(decompressString("\xbc"s + le32(0)), "");
    EXPECT_EQ(compressString("", 0), "\xb0");
    EXPECT_EQ(compressString("", 2), "");
}
