// The compressed-string envelope: one marker byte, then either
//   0xBC, the text's length as 4 bytes little-endian, and a zlib stream, or
//   0xB0 and the text itself.
// A text that begins with neither marker may also stand for itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace compressed_string {
constexpr unsigned char kCompressedMarker = 0xBC;
constexpr unsigned char kStoredMarker = 0xB0;
// Largest text length an envelope may state; bigger claims are refused
// before anything is allocated.
constexpr uint32_t kMaxDecompressedLength = 256u * 1024u * 1024u;
} // namespace compressed_string

// kind 0: stored (0xB0 + text). kind 1: zlib level 1; kind 3: level 9; any
// other kind: zlib's default level. When compression fails or does not save
// room, the text itself is returned, with a leading 0xB0 only when it begins
// with a marker byte.
std::string compressString(std::string_view text, int kind);

// Undoes the envelope. Empty input gives the empty text; a first byte other
// than a marker gives the input unchanged. A damaged compressed envelope is
// logged and gives the empty text.
std::string decompressString(std::string_view envelope);

// The same, reporting failure: false (and `out` empty) for a damaged
// compressed envelope, with the reason in `error` when given.
bool decompressString(std::string_view envelope, std::string& out, std::string* error = nullptr);
