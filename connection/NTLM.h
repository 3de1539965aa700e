// NTLM (version 1) client messages for HTTP proxy authentication: the fixed
// negotiate message, the challenge reader and the authenticate message, with
// the MD4 and DES they need.
#pragma once

#include "security/SecureField.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// The fields of a challenge (type 2) message that the authenticate message
// uses. Lengths and offsets are checked against the message by parseNTLMType2.
struct NTLMChallenge {
    uint32_t flags = 0;
    std::array<unsigned char, 8> challenge{};
    std::string targetName;   // empty when the range was empty or not checked
    bool targetNameValid = false;  // the range lies inside the message
};

// False when the message is shorter than 32 bytes. A target-name range that
// leaves the message leaves targetNameValid false; nothing outside the
// message is ever read.
bool parseNTLMType2(const std::string& message, NTLMChallenge& out);

std::string buildNTLMType1Message();

// domain and user go in as given; an empty workstation is sent as "UNKNOWN".
// Throws std::invalid_argument for a challenge that parseNTLMType2 refuses,
// or whose target name is needed (empty domain and workstation) but lies
// outside the message, and std::length_error for an empty password field.
std::string buildNTLMType3Message(const std::string& domain, const std::string& user, const SecureField& password,
                                  const std::string& workstation, const std::string& type2);

namespace ntlm_detail {

struct Md4 {
    uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    uint64_t bytes = 0;
    unsigned char block[64] = {};
};
void md4Transform(uint32_t state[4], const unsigned char block[64]);
void md4Update(Md4& ctx, const void* data, size_t n);
// Finishes the digest into out (16 bytes) and wipes the context.
void md4Encode(Md4& ctx, unsigned char out[16]);

struct DesSchedule {
    uint64_t roundKeys[16] = {};
};
void desKeyFrom56(const unsigned char in[7], unsigned char key[8]);
void desKeySchedule(const unsigned char key[8], DesSchedule& out);
void desEncryptBlock(const DesSchedule& schedule, const unsigned char in[8], unsigned char out[8]);

// The NT hash of 16-bit password units (little-endian pairs) followed by
// eight zero bytes.
void ntlmPasswordHash(const unsigned char* unitBytes, size_t unitByteCount, unsigned char out[24]);
void ntlmChallengeResponse(const unsigned char key[21], const unsigned char challenge[8], unsigned char out[24]);

}  // namespace ntlm_detail
