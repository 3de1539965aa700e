// How a mailbox payload appears in the router's log lines: "***" when its
// sender marked it not loggable; otherwise its bytes, except that in escaped
// map text (a whole payload, or what follows its first line feed, as in
// "service\n" + map) the values of keys that hold secrets read "***". Only the log text
// changes; the payload sent is the caller's, untouched. Map text is split
// into entries as the map reader splits it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mrs {

// The names whose values never reach a log line (secret_text::isSecretKey).
bool isSecretPayloadKey(std::string_view key);

// The log text of a payload.
std::string payloadLogText(const void* data, size_t length, bool loggable);

// Escaped map text with the secret values masked, nested maps (a value that
// is itself map text) included down to a few levels.
std::string maskSecretValues(std::string_view text);

}  // namespace mrs
