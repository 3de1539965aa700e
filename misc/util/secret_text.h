// Which keys of escaped map text hold secrets, and the map text with their
// values masked: the one rule for every log line that shows such text (the
// router's payload lines, the dispatcher's descriptions, thin fields).
#pragma once

#include <string>
#include <string_view>

namespace secret_text {

// Compared without regard to case: "gskey", "sessionKey", "session_key",
// "update_token", "nodeToken", "node_token", "authToken", "pw", "auth",
// "authorization", "credential", "credentials", and every key ending in
// "password", "passwd", "secret" or "token" ("downloadToken",
// "securityToken", "token" itself).
bool isSecretKey(std::string_view key);

// Escaped map text with the secret values read "***", nested maps (a value
// that is itself map text) included down to a few levels. "service\n" + map
// is read as a dispatched-message payload: the first line feed ends the
// service name.
std::string maskSecretValues(std::string_view text);

}  // namespace secret_text
