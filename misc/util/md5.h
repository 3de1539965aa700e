// MD5 (RFC 1321): an incremental context and a one-call hex digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct MD5Context {
    uint32_t state[4];        // A, B, C, D
    uint32_t count[2];        // bits hashed so far, low word first
    unsigned char buffer[64]; // pending partial block
    unsigned char digest[16]; // valid after MD5Final
};

void MD5Init(MD5Context* context);
void MD5Update(MD5Context* context, const void* bytes, size_t length);
void MD5Final(MD5Context* context);

inline void MD5Init(MD5Context& context) { MD5Init(&context); }
inline void MD5Update(MD5Context& context, const void* bytes, size_t length) { MD5Update(&context, bytes, length); }
inline void MD5Final(MD5Context& context) { MD5Final(&context); }

// 32 lower-case hexadecimal characters.
std::string md5HexOfDigest(const unsigned char (&digest)[16]);
std::string md5HexOfBuffer(std::string_view bytes);
std::string md5HexOfBuffer(const void* bytes, size_t length);
