// The in-process message reference payload: the marker "%-=mp=-%" and an
// eight-byte token. The token names an entry of a process-local table that
// holds one reference to the message; it is random, so bytes from anywhere
// else name nothing. Each encoded payload is decoded once, which releases
// its entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "session/CDispatchedMessage.h"

namespace message_dispatcher {

inline constexpr char kMessageReferenceMarker[] = "%-=mp=-%";
inline constexpr size_t kMessageReferenceSize = 16;

std::string encodeMessageReference(const CDispatchedMessageRef& message);
// Empty unless the payload is exactly the marker and a live token.
CDispatchedMessageRef decodeMessageReference(std::string_view payload);
// Entries not yet decoded (for tests and diagnostics).
size_t pendingMessageReferences();

}  // namespace message_dispatcher
