// Code signatures of installers: a detached CMS (PKCS#7) signature carried
// at the end of the file it signs.
//
// Signed file: payload, then the DER SignedData over the payload (no
// embedded content), then a 16-byte trailer: the DER length as 8 bytes
// big-endian and the marker "ZVCMSSIG". A shell installer stops reading
// before the signature (it ends with "exit"), so the signed file runs as is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace update::codesign {

inline constexpr std::string_view kTrailerMarker = "ZVCMSSIG";
inline constexpr size_t kTrailerSize = 16;

struct Layout {
    size_t payloadSize = 0;
    size_t signatureOffset = 0;
    size_t signatureSize = 0;
};

// Finds the signature of a signed file's bytes; false (with the reason) when
// the bytes carry none or the trailer does not fit them.
bool findSignature(std::string_view bytes, Layout& out, std::string& error);

// The trailer for a signature of the given length.
std::string trailerFor(size_t signatureSize);

struct Result {
    bool ok = false;
    std::string message; // the signer's subject, or why verification failed
};

// Checks that the signature of `bytes` is a valid detached signature over
// its payload, by a certificate that chains to one of the PEM certificates
// in `caPem` and is valid now; a signer certificate that names extended key
// usages must name code signing.
Result verifyBytes(std::string_view bytes, std::string_view caPem);
// The same over a file, mapped into memory.
Result verifyFile(const std::string& path, const std::string& caFile);

// The DER detached signature over `payload` by the PEM certificate and key;
// `chainPem` (may be empty) adds intermediate certificates. Throws
// std::runtime_error with the OpenSSL reason on failure.
std::string signBytes(std::string_view payload, std::string_view certPem, std::string_view keyPem,
                      std::string_view chainPem = {});

// Payload + signature + trailer.
std::string signedFile(std::string_view payload, std::string_view certPem, std::string_view keyPem,
                       std::string_view chainPem = {});

// Whether the CMS machinery works in this process (the "usable" probe).
bool selfTest(std::string& error);

} // namespace update::codesign
