#include "connection/NTLM.h"

#include "security/secure_memory.h"

#include <cstring>
#include <stdexcept>

namespace ntlm_detail {

namespace {

uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

}  // namespace

void md4Transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16
            | uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    auto f = [](uint32_t u, uint32_t v, uint32_t w) { return (u & v) | (~u & w); };
    auto g = [](uint32_t u, uint32_t v, uint32_t w) { return (u & v) | (u & w) | (v & w); };
    auto h = [](uint32_t u, uint32_t v, uint32_t w) { return u ^ v ^ w; };
    static const int s1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = rotl(a + f(b, c, d) + x[i], s1[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    static const int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static const int s2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = rotl(a + g(b, c, d) + x[o2[i]] + 0x5a827999u, s2[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    static const int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static const int s3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = rotl(a + h(b, c, d) + x[o3[i]] + 0x6ed9eba1u, s3[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    security::secure_zero(x, sizeof x);
}

void md4Update(Md4& ctx, const void* data, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    size_t used = size_t(ctx.bytes % 64);
    ctx.bytes += n;
    while (n > 0) {
        const size_t take = std::min(n, size_t(64) - used);
        std::memcpy(ctx.block + used, p, take);
        used += take;
        p += take;
        n -= take;
        if (used == 64) {
            md4Transform(ctx.state, ctx.block);
            used = 0;
        }
    }
}

void md4Encode(Md4& ctx, unsigned char out[16])
{
    const uint64_t bits = ctx.bytes * 8;
    static const unsigned char pad[64] = {0x80};
    const size_t used = size_t(ctx.bytes % 64);
    md4Update(ctx, pad, used < 56 ? 56 - used : 120 - used);
    unsigned char length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<unsigned char>(bits >> (8 * i));
    md4Update(ctx, length, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<unsigned char>(ctx.state[i] >> (8 * j));
    security::secure_zero(&ctx, sizeof ctx);
}

namespace {

// FIPS 46-3 tables; bit 1 is the most significant bit of the input.
const unsigned char kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                                35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                                46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const unsigned char kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
const unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const unsigned char kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                               62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                               57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                               61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const unsigned char kFP[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                               38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                               36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                               34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
const unsigned char kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                              12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                              22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const unsigned char kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                              2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
const unsigned char kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7, 0, 15, 7,  4,  14, 2,  13, 1,  10, 6, 12, 11,
     9,  5,  3,  8, 4,  1,  14, 8,  13, 6,  2,  11, 15, 12, 9, 7, 3, 10, 5,  0,  15, 12, 8,  2,  4,  9, 1,  7,
     5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3, 13, 4,  7,  15, 2,  8,  14, 12, 0, 1,  10,
     6,  9,  11, 5,  0,  14, 7,  11, 10, 4, 13, 1,  5,  8, 12, 6,  9, 3,  2,  15, 13, 8,  10, 1,  3,  15, 4,  2,
     11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6,  3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0,  9,  3,  4,  6,  10, 2, 8, 5, 14,
     12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0,  11, 1,  2,  12, 5,  10, 14, 7, 1,  10, 13, 0,  6, 9, 8, 7,
     4,  15, 14, 3,  11, 5,  2,  12},
    {7,  13, 14, 3,  0,  6,  9, 10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8,  11, 5, 6,  15, 0,  3, 4,  7, 2, 12,
     1,  10, 14, 9,  10, 6,  9, 0,  12, 11, 7, 13, 15, 1,  3,  14, 5,  2,  8, 4, 3,  15, 0,  6, 10, 1, 13, 8,
     9,  4,  5,  11, 12, 7,  2, 14},
    {2,  12, 4,  1,  7,  10, 11, 6,  8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4, 7,  13, 1, 5, 0, 15, 10,
     3,  9,  8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9, 12, 5,  6,  3,  0,  14, 11, 8, 12, 7, 1, 14, 2, 13,
     6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4, 14, 7, 5,  11, 10, 15, 4,  2,  7,  12, 9, 5, 6, 1,  13, 14,
     0,  11, 3,  8,  9, 14, 15, 5,  2,  8,  12, 3, 7,  0, 4,  10, 1,  13, 11, 6,  4,  3,  2, 12, 9, 5, 15, 10,
     11, 14, 1,  7,  6, 0,  8,  13},
    {4,  11, 2,  14, 15, 0, 8,  13, 3,  12, 9,  7,  5,  10, 6, 1, 13, 0,  11, 7,  4,  9,  1,  10, 14, 3, 5, 12,
     2,  15, 8,  6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8, 0,  5,  9,  2,  6,  11, 13, 8,  1,  4, 10, 7,
     9,  5,  0,  15, 14, 2, 3,  12},
    {13, 2,  8,  4, 6,  15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,  7, 4, 12, 5, 6, 11,
     0,  14, 9,  2, 7,  11, 4,  1,  9,  12, 14, 2, 0,  6,  10, 13, 15, 3,  5,  8,  2,  1,  14, 7, 4,  10, 8, 13,
     15, 12, 9,  0, 3,  5,  6,  11}};

// Picks bits of a value that is inBits wide into a value of n bits.
uint64_t permute(uint64_t in, int inBits, const unsigned char* table, int n)
{
    uint64_t out = 0;
    for (int i = 0; i < n; ++i)
        out = (out << 1) | ((in >> (inBits - table[i])) & 1u);
    return out;
}

uint64_t load64(const unsigned char b[8])
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | b[i];
    return v;
}

}  // namespace

void desKeyFrom56(const unsigned char b[7], unsigned char k[8])
{
    k[0] = b[0];
    k[1] = static_cast<unsigned char>(b[0] << 7 | b[1] >> 1);
    k[2] = static_cast<unsigned char>(b[1] << 6 | b[2] >> 2);
    k[3] = static_cast<unsigned char>(b[2] << 5 | b[3] >> 3);
    k[4] = static_cast<unsigned char>(b[3] << 4 | b[4] >> 4);
    k[5] = static_cast<unsigned char>(b[4] << 3 | b[5] >> 5);
    k[6] = static_cast<unsigned char>(b[5] << 2 | b[6] >> 6);
    k[7] = static_cast<unsigned char>(b[6] << 1);
    for (int i = 0; i < 8; ++i) {
        const int ones = __builtin_popcount(unsigned(k[i] >> 1));
        k[i] = static_cast<unsigned char>((k[i] & 0xfe) | ((ones % 2 == 0) ? 1 : 0));
    }
}

void desKeySchedule(const unsigned char key[8], DesSchedule& out)
{
    const uint64_t cd = permute(load64(key), 64, kPC1, 56);
    uint32_t c = uint32_t(cd >> 28) & 0x0fffffffu;
    uint32_t d = uint32_t(cd) & 0x0fffffffu;
    for (int r = 0; r < 16; ++r) {
        for (int s = 0; s < kShifts[r]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0fffffffu;
            d = ((d << 1) | (d >> 27)) & 0x0fffffffu;
        }
        out.roundKeys[r] = permute((uint64_t(c) << 28) | d, 56, kPC2, 48);
    }
}

void desEncryptBlock(const DesSchedule& schedule, const unsigned char in[8], unsigned char out[8])
{
    const uint64_t block = permute(load64(in), 64, kIP, 64);
    uint32_t l = uint32_t(block >> 32);
    uint32_t r = uint32_t(block);
    for (int round = 0; round < 16; ++round) {
        const uint64_t x = permute(r, 32, kE, 48) ^ schedule.roundKeys[round];
        uint32_t sOut = 0;
        for (int s = 0; s < 8; ++s) {
            const unsigned six = unsigned(x >> (42 - 6 * s)) & 0x3fu;
            const unsigned row = ((six >> 4) & 2u) | (six & 1u);
            const unsigned col = (six >> 1) & 0xfu;
            sOut = (sOut << 4) | kS[s][row * 16 + col];
        }
        const uint32_t f = uint32_t(permute(sOut, 32, kP, 32));
        const uint32_t next = l ^ f;
        l = r;
        r = next;
    }
    const uint64_t pre = (uint64_t(r) << 32) | l;
    const uint64_t res = permute(pre, 64, kFP, 64);
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(res >> (56 - 8 * i));
}

void ntlmPasswordHash(const unsigned char* unitBytes, size_t unitByteCount, unsigned char out[24])
{
    Md4 ctx;
    md4Update(ctx, unitBytes, unitByteCount);
    md4Encode(ctx, out);
    std::memset(out + 16, 0, 8);
}

void ntlmChallengeResponse(const unsigned char key[21], const unsigned char challenge[8], unsigned char out[24])
{
    for (int i = 0; i < 3; ++i) {
        unsigned char desKey[8];
        DesSchedule schedule;
        desKeyFrom56(key + 7 * i, desKey);
        desKeySchedule(desKey, schedule);
        desEncryptBlock(schedule, challenge, out + 8 * i);
        security::secure_zero(desKey, sizeof desKey);
        security::secure_zero(&schedule, sizeof schedule);
    }
}

}  // namespace ntlm_detail

namespace {

const char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};
constexpr uint32_t kType1Flags = 0x00008206u;

void put16(std::string& m, size_t at, uint32_t v)
{
    m[at] = static_cast<char>(v & 0xff);
    m[at + 1] = static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& m, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        m[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void putBuffer(std::string& m, size_t at, size_t length, size_t offset)
{
    put16(m, at, uint32_t(length));
    put16(m, at + 2, uint32_t(length));
    put32(m, at + 4, uint32_t(offset));
}
uint32_t get16(const std::string& m, size_t at)
{
    return uint32_t(static_cast<unsigned char>(m[at])) | uint32_t(static_cast<unsigned char>(m[at + 1])) << 8;
}
uint32_t get32(const std::string& m, size_t at) { return get16(m, at) | get16(m, at + 2) << 16; }

}  // namespace

bool parseNTLMType2(const std::string& message, NTLMChallenge& out)
{
    out = NTLMChallenge();
    if (message.size() < 32)
        return false;
    const uint32_t nameLength = get16(message, 12);
    const uint32_t nameOffset = get32(message, 16);
    out.flags = get32(message, 20);
    for (size_t i = 0; i < 8; ++i)
        out.challenge[i] = static_cast<unsigned char>(message[24 + i]);
    // Compared without adding, so no overflow can pass a bad range.
    if (nameOffset <= message.size() && nameLength <= message.size() - nameOffset) {
        out.targetNameValid = true;
        out.targetName = message.substr(nameOffset, nameLength);
    }
    return true;
}

std::string buildNTLMType1Message()
{
    std::string m(32, '\0');
    std::memcpy(m.data(), kSignature, 8);
    put32(m, 8, 1);
    put32(m, 12, kType1Flags);
    putBuffer(m, 16, 0, 32);
    putBuffer(m, 24, 0, 32);
    return m;
}

std::string buildNTLMType3Message(const std::string& domainIn, const std::string& user, const SecureField& password,
                                  const std::string& workstationIn, const std::string& type2)
{
    NTLMChallenge challenge;
    if (!parseNTLMType2(type2, challenge))
        throw std::invalid_argument("buildNTLMType3Message -- challenge message shorter than 32 bytes");
    std::string domain = domainIn;
    if (domain.empty())
        domain = workstationIn;
    if (domain.empty()) {
        if (!challenge.targetNameValid)
            throw std::invalid_argument("buildNTLMType3Message -- target name outside the challenge message");
        domain = challenge.targetName;
    }
    const std::string workstation = workstationIn.empty() ? std::string("UNKNOWN") : workstationIn;
    if (domain.size() > 0xffff || user.size() > 0xffff || workstation.size() > 0xffff)
        throw std::invalid_argument("buildNTLMType3Message -- name longer than 65535 bytes");

    if (password.size() == 0)
        throw std::length_error("buildNTLMType3Message -- empty password field");
    unsigned char key[24];
    {
        SecureField::UnprotectGuard guard(password);
        const size_t n = password.size() - 1;
        const unsigned char* p = reinterpret_cast<const unsigned char*>(password.data());
        security::ZeroedBytes units(2 * n);
        // One unit per byte: bytes of 0x80 and above are taken as Latin-1.
        for (size_t i = 0; i < n; ++i) {
            units[2 * i] = p[i];
            units[2 * i + 1] = 0;
        }
        ntlm_detail::ntlmPasswordHash(units.data(), units.size(), key);
    }
    unsigned char response[24];
    ntlm_detail::ntlmChallengeResponse(key, challenge.challenge.data(), response);
    security::secure_zero(key, sizeof key);

    const size_t d = domain.size(), u = user.size(), w = workstation.size();
    const size_t e = 64 + d + u + w;
    std::string m(e + 48, '\0');
    std::memcpy(m.data(), kSignature, 8);
    put32(m, 8, 3);
    putBuffer(m, 12, 24, e);
    putBuffer(m, 20, 24, e + 24);
    putBuffer(m, 28, d, 64);
    putBuffer(m, 36, u, 64 + d);
    putBuffer(m, 44, w, 64 + d + u);
    putBuffer(m, 52, 0, e + 48);
    put32(m, 60, challenge.flags & kType1Flags);
    m.replace(64, d, domain);
    m.replace(64 + d, u, user);
    m.replace(64 + d + u, w, workstation);
    std::memcpy(m.data() + e, response, 24);
    std::memcpy(m.data() + e + 24, response, 24);
    return m;
}
