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
    EXPECT_LT(packed.size(), zeros.size() / 500);
    EXPECT_EQ(decompressString(packed), zeros);

    std::mt19937 rng(7);
    std::string noise(4096, '\0');
    for (char& c : noise)
        c = static_cast<char>(rng());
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

TEST(CompressedString, NonCompressedForms)
{
    EXPECT_EQ(decompressString(""), "");
    EXPECT_EQ(decompressString("\xb0"), "");
    EXPECT_EQ(decompressString("\xb0\xbc" "abc"), "\xbc" "abc");
    EXPECT_EQ(decompressString("plain"), "plain");
    EXPECT_EQ(decompressString("\xbc"s + le32(0)), "");
    EXPECT_EQ(compressString("", 0), "\xb0");
    EXPECT_EQ(compressString("", 2), "");
}
