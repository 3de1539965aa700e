// How a support session is to be started: session key, start type, quiet
// mode, a mode digit, a flag and the proxy to use, with its compact
// versioned text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "connection/ManualProxyInfo.h"
#include "session/QuietMode.h"

class SupportSessionStartInfo {
public:
    enum StartType : int32_t {
        callback_button_queue = 0,
        session_key = 1,
        rep_list = 2,
        issue_submission = 3,
        pinned = 4,
        local_quav = 5,
        remote_quav = 6,
        shell_quav = 7,
        network_tunnel = 8,
        remote_rdp = 9,
        local_rdp = 10,
        remote_vnc = 11,
        local_vnc = 12,
        vpro = 13,
        web_quav = 14,
    };

    QuietMode quietMode;
    int32_t modeDigit = 1;  // 0..9, written as one character
    std::string sessionKey;
    StartType startType = rep_list;
    ManualProxyInfo proxy;
    bool paFlag = false;

    std::string serialize() const;
    // False (with an ERROR line) for a short text, another version or a map
    // without "k"; the fields read before the failure keep their new values.
    bool deserialize(const std::string& text);

    static std::optional<std::string> startTypeName(int32_t value);
    // The byte table of the text form: every byte an escaped map can hold
    // maps to one that lower-casing leaves alone (see the .cpp).
    static const std::array<unsigned char, 256>& characterTable();
};
