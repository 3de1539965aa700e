// Readers of the gateway handshake's text lines: each takes one line as it
// came off the socket and gives what the handshake keeps of it. They never
// throw; the caller turns a refusal into its phase's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "config/OmniraVersion.h"
#include "misc/util/escaped_map.h"
#include "router/RAddress.h"

class CTCPSocket;

namespace gws {

// Reads one line with a buffer of bufferSize bytes (at most bufferSize - 1
// characters). A line that fills the buffer without its line feed is
// refused (nullopt), so its rest can never be taken for the next line; so
// is a read that fails before the line feed. tooLong, when given, tells the
// first from the second.
std::optional<std::string> readBoundedLine(CTCPSocket& socket, int bufferSize, bool* tooLong = nullptr);

// The first line: the version before the first "|", the patch map between
// the first "|" and the next one (anything after that is ignored).
struct FirstLine {
    OmniraVersion version;
    StringMap patches;
};
FirstLine parseFirstLine(const std::string& line);

// The server values line.
struct ServerValues {
    std::optional<std::string> sessionKey;
    std::optional<std::string> sessionNumber;
    std::optional<std::string> brainAddress;
    std::optional<int64_t> serverTimestampMs;  // present: the value, 0 when it does not parse
};
ServerValues parseServerValues(const std::string& line);

// A signed decimal integer at the start of the text (leading blanks and a
// sign allowed, reading stops at the first other character); 0 when there
// is none or it does not fit 32 bits.
int32_t parseLeadingInt32(const std::string& text);
// The same for 64 bits.
int64_t parseLeadingInt64(const std::string& text);

// Whether the text is a router address in its exact text form (three
// decimal numbers separated by colons, each below 2^32).
bool isAddressText(const std::string& text);

}  // namespace gws
