// NTLM messages byte for byte, and MD4, DES and the responses against
// OpenSSL's legacy provider as an independent implementation.
#include "connection/NTLM.h"
#include "connection/tests/hex_text.h"

#include <gtest/gtest.h>
#include "connection/tests/ntlm_oracle.h"

#include <random>
#include <string>

using namespace ntlm_detail;

namespace {

using ntlmoracle::Legacy;

using conntest::hex;
std::string hex(const unsigned char* p, size_t n) { return hex(std::string(reinterpret_cast<const char*>(p), n)); }

std::string md4Of(const std::string& s)
{
    Md4 ctx;
    md4Update(ctx, s.data(), s.size());
    unsigned char out[16];
    md4Encode(ctx, out);
    return std::string(reinterpret_cast<char*>(out), 16);
}

SecureField field(const std::string& password)
{
    std::string bytes = password;
    bytes.push_back('\0');
    return SecureField(bytes.data(), bytes.size());
}

// A challenge of 32 + name bytes with the given flags and name range.
std::string challenge(uint32_t flags, const std::string& name, uint32_t nameOffset = 32, int nameLength = -1)
{
    std::string m(32, '\0');
    m.replace(0, 8, std::string("NTLMSSP\0", 8));
    m[8] = 2;
    const uint32_t len = nameLength < 0 ? uint32_t(name.size()) : uint32_t(nameLength);
    m[12] = char(len & 0xff);
    m[13] = char(len >> 8);
    for (int i = 0; i < 4; ++i) {
        m[16 + i] = char((nameOffset >> (8 * i)) & 0xff);
        m[20 + i] = char((flags >> (8 * i)) & 0xff);
    }
    for (int i = 0; i < 8; ++i)
        m[24 + i] = char(0x11 * (i + 1));
    return m + name;
}

uint32_t le16(const std::string& m, size_t at) { return uint8_t(m[at]) | uint32_t(uint8_t(m[at + 1])) << 8; }
uint32_t le32(const std::string& m, size_t at) { return le16(m, at) | le16(m, at + 2) << 16; }

}  // namespace

TEST(NtlmPrimitives, Md4KnownVectorsAndOracle)
{
    EXPECT_EQ(hex(md4Of("")), "31d6cfe0d16ae931b73c59d7e0c089c0");
    EXPECT_EQ(hex(md4Of("abc")), "a448017aaf21d8525fc10ae87aa6729d");
    EXPECT_EQ(hex(md4Of("12345678901234567890123456789012345678901234567890123456789012345678901234567890")),
              "e33b4ddc9c38f2199c3e7b164fcc0536");
    Legacy oracle;
    if (!oracle.ok())
        GTEST_SKIP() << "OpenSSL legacy provider not available";
    std::mt19937 rng(7);
    // Every length across the padding boundaries, fed in uneven pieces.
    for (size_t n = 0; n < 200; ++n) {
        std::string s(n, '\0');
        for (char& c : s)
            c = char(rng());
        Md4 ctx;
        for (size_t at = 0; at < n;) {
            const size_t piece = std::min(n - at, size_t(1 + rng() % 70));
            md4Update(ctx, s.data() + at, piece);
            at += piece;
        }
        unsigned char out[16];
        md4Encode(ctx, out);
        ASSERT_EQ(hex(out, 16), hex(oracle.md4(s))) << n;
    }
}

TEST(NtlmPrimitives, DesKnownVectorAndOracle)
{
    const unsigned char key[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
    const unsigned char plain[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    DesSchedule s;
    desKeySchedule(key, s);
    unsigned char out[8];
    desEncryptBlock(s, plain, out);
    EXPECT_EQ(hex(out, 8), "85e813540f0ab405");

    Legacy oracle;
    if (!oracle.ok())
        GTEST_SKIP() << "OpenSSL legacy provider not available";
    std::mt19937 rng(11);
    for (int i = 0; i < 300; ++i) {
        unsigned char k[8], b[8];
        for (int j = 0; j < 8; ++j) {
            k[j] = uint8_t(rng());
            b[j] = uint8_t(rng());
        }
        desKeySchedule(k, s);
        desEncryptBlock(s, b, out);
        ASSERT_EQ(hex(out, 8), hex(oracle.desEcb(k, b))) << i;
    }
}

TEST(NtlmPrimitives, KeySpreadSetsOddParity)
{
    const unsigned char in[7] = {0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff};
    unsigned char k[8];
    desKeyFrom56(in, k);
    for (unsigned char c : k)
        EXPECT_EQ(__builtin_popcount(c) % 2, 1) << int(c);
    const unsigned char zero[7] = {};
    desKeyFrom56(zero, k);
    EXPECT_EQ(hex(k, 8), "0101010101010101");
}

TEST(NtlmMessages, Type1IsFixed)
{
    EXPECT_EQ(hex(buildNTLMType1Message()),
              "4e544c4d53535000" "01000000" "06820000" "0000000020000000" "0000000020000000");
}

TEST(NtlmMessages, Type3LayoutAndResponsesMatchOracle)
{
    Legacy oracle;
    const std::string type2 = challenge(0xffffffffu, "");
    const std::string m = buildNTLMType3Message("CORP", "alice", field("Secret1"), "", type2);
    // D = 4, U = 5, W = 7 ("UNKNOWN"), E = 80.
    ASSERT_EQ(m.size(), 128u);
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(le32(m, 8), 3u);
    EXPECT_EQ(le16(m, 12), 24u);
    EXPECT_EQ(le16(m, 14), 24u);
    EXPECT_EQ(le32(m, 16), 80u);
    EXPECT_EQ(le32(m, 24), 104u);
    EXPECT_EQ(le16(m, 28), 4u);
    EXPECT_EQ(le32(m, 32), 64u);
    EXPECT_EQ(le16(m, 36), 5u);
    EXPECT_EQ(le32(m, 40), 68u);
    EXPECT_EQ(le16(m, 44), 7u);
    EXPECT_EQ(le32(m, 48), 73u);
    EXPECT_EQ(le16(m, 52), 0u);
    EXPECT_EQ(le32(m, 56), 128u);
    EXPECT_EQ(le32(m, 60), 0x00008206u);
    EXPECT_EQ(m.substr(64, 16), "CORPaliceUNKNOWN");
    EXPECT_EQ(m.substr(80, 24), m.substr(104, 24));
    if (oracle.ok()) {
        EXPECT_EQ(hex(m.substr(80, 24)),
                  hex(oracle.response("Secret1", reinterpret_cast<const unsigned char*>(type2.data()) + 24)));
    }
}

TEST(NtlmMessages, ResponsesForManyPasswordsMatchOracle)
{
    Legacy oracle;
    if (!oracle.ok())
        GTEST_SKIP() << "OpenSSL legacy provider not available";
    const std::string type2 = challenge(0x8205, "");
    const unsigned char* ch = reinterpret_cast<const unsigned char*>(type2.data()) + 24;
    for (const std::string& pw : {std::string(), std::string("a"), std::string("SecREt01"),
                                 std::string(40, 'x'), std::string("p\xe4ss w\xf6rd")}) {
        const std::string m = buildNTLMType3Message("D", "u", field(pw), "WS", type2);
        const size_t e = 64 + 1 + 1 + 2;
        EXPECT_EQ(hex(m.substr(e, 24)), hex(oracle.response(pw, ch))) << pw;
    }
    // The empty password hashes the empty input.
    unsigned char key[24];
    ntlmPasswordHash(nullptr, 0, key);
    EXPECT_EQ(hex(key, 24), "31d6cfe0d16ae931b73c59d7e0c089c0" "0000000000000000");
}

TEST(NtlmMessages, DomainFallbacksAndFlagMask)
{
    struct Case {
        std::string domain, workstation, targetName;
        std::string wantDomain, wantWorkstation;
    };
    const Case cases[] = {
        {"", "", "EXAMPL", "EXAMPL", "UNKNOWN"},
        {"", "HOST1", "EXAMPL", "HOST1", "HOST1"},
        {"DOM", "", "EXAMPL", "DOM", "UNKNOWN"},
        {"", "", "", "", "UNKNOWN"},
    };
    for (const Case& c : cases) {
        const std::string m = buildNTLMType3Message(c.domain, "bob", field("pw"), c.workstation,
                                                    challenge(0, c.targetName));
        const size_t d = le16(m, 28), w = le16(m, 44);
        EXPECT_EQ(m.substr(le32(m, 32), d), c.wantDomain);
        EXPECT_EQ(m.substr(le32(m, 48), w), c.wantWorkstation);
        EXPECT_EQ(le32(m, 60), 0u);
    }
}

TEST(NtlmChallengeParsing, EveryRangeIsChecked)
{
    NTLMChallenge c;
    EXPECT_FALSE(parseNTLMType2(std::string(31, '\0'), c));
    EXPECT_TRUE(parseNTLMType2(challenge(0x201, "NAME"), c));
    EXPECT_TRUE(c.targetNameValid);
    EXPECT_EQ(c.targetName, "NAME");
    EXPECT_EQ(c.flags, 0x201u);

    // Ranges past the end, and offsets that would wrap when added.
    const std::pair<uint32_t, int> bad[] = {{32, 5}, {37, 0}, {0xffffffffu, 2}, {0xfffffff0u, 0xffff}, {30, 0xffff}};
    for (auto [offset, length] : bad) {
        const std::string m = challenge(0, "NAME", offset, length);
        ASSERT_TRUE(parseNTLMType2(m, c));
        EXPECT_FALSE(c.targetNameValid) << offset << " " << length;
        // Needed only when neither domain nor workstation is given.
        EXPECT_THROW(buildNTLMType3Message("", "u", field("p"), "", m), std::invalid_argument);
        EXPECT_NO_THROW(buildNTLMType3Message("D", "u", field("p"), "", m));
    }
    EXPECT_THROW(buildNTLMType3Message("D", "u", field("p"), "", std::string(20, 'x')), std::invalid_argument);
    EXPECT_THROW(buildNTLMType3Message("D", "u", SecureField(), "", challenge(0, "")), std::length_error);
}
