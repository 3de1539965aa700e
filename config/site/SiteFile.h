// The site file: the signed, enciphered key-value text delivered beside the
// program (layout in docs/site-file.md).
#pragma once

#include "misc/util/escaped_map.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace site {

inline constexpr size_t kCipherKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxSiteFileSize = 1u << 20;

struct SiteKeys {
    std::string verifyKeyDer; // DER SubjectPublicKeyInfo of the RSA key
    std::array<uint8_t, kCipherKeySize> cipherKey{};
};

// The keys this build carries. Throws when the built-in texts are unusable.
const SiteKeys& builtinKeys();
// True when the build carries the repository's test keys.
bool builtWithTestKeys();

// Keys from their file forms: a PEM public key and 64 hexadecimal digits.
SiteKeys makeSiteKeys(const std::string& verifyKeyPem, const std::string& cipherKeyHex);
std::array<uint8_t, kCipherKeySize> parseCipherKeyHex(std::string_view hex);

// Checks and opens a site file image; throws std::runtime_error
// "decodeSiteFile -- <detail>" on any fault, a changed byte included.
StringMap decodeSiteFile(std::string_view image, const SiteKeys& keys);

// Builds a site file image from values, the signer's PEM private key and the
// cipher key. Throws std::runtime_error "encodeSiteFile -- <detail>".
std::string encodeSiteFile(const StringMap& values, const std::string& signingKeyPem,
                           const std::array<uint8_t, kCipherKeySize>& cipherKey);

// Reads and checks the file; throws std::runtime_error on any fault.
StringMap readSiteFile(const std::string& path, const SiteKeys& keys = builtinKeys());

// Reads the file into the process-wide site values (replacing them). Any
// fault prints "error reading license file" to standard error, a product
// other than the two known ones "unknown product in license file -- [X]",
// and ends the process with status 1.
void loadSiteValuesOrExit(const std::string& path);

} // namespace site
