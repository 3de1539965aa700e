// The field kinds of typed thin messages: each gives its value type, its wire
// form (write and read) and its log form.
#pragma once

#include "misc/util/clocks.h"
#include "session/QuietMode.h"
#include "thin/WireProtocol.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

struct ThinString {
    using value_type = std::string;
    static bool write(WireProtocol& w, const value_type& v);
    static bool read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v);
    // Cut to its first 1024 bytes; "(empty)" for an empty text.
    static void log(std::string& out, const value_type& v);
};

struct ThinU32 {
    using value_type = uint32_t;
    static bool write(WireProtocol& w, const value_type& v);
    static bool read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v);
    static void log(std::string& out, const value_type& v);
};

struct ThinBoolean {
    using value_type = bool;
    static bool write(WireProtocol& w, const value_type& v);
    // Any byte other than 0 reads as true, as the codec's readBool does.
    static bool read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v);
    static void log(std::string& out, const value_type& v);
};

struct ThinClocksSec {
    using value_type = clocks::Sec;
    // Only the low 32 bits travel.
    static bool write(WireProtocol& w, const value_type& v);
    static bool read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v);
    static void log(std::string& out, const value_type& v);
};

struct ThinJSON {
    using value_type = nlohmann::json;
    // Invalid UTF-8 in the value is a write failure, never an exception.
    static bool write(WireProtocol& w, const value_type& v);
    // A text that does not parse fails the read.
    static bool read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v);
    static void log(std::string& out, const value_type& v);
};

struct ThinSensitiveString {
    using value_type = std::string;
    static bool write(WireProtocol& w, const value_type& v) { return ThinString::write(w, v); }
    static bool read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v) { return ThinString::read(r, c, v); }
    // The text itself never reaches a log.
    static void log(std::string& out, const value_type& v) { out += v.empty() ? "(empty)" : "******"; }
};

struct ThinQuietMode {
    using value_type = QuietMode;
    static bool write(WireProtocol& w, const value_type& v);
    // A byte above 2 is logged and read as the normal mode.
    static bool read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v);
    static void log(std::string& out, const value_type& v);
};

// A field appended by a later revision: absent at the end of a payload from
// an older peer, then it keeps its default.
template <class K>
struct ThinProtocolAdditionMarker {
    using value_type = typename K::value_type;
    static bool write(WireProtocol& w, const value_type& v) { return K::write(w, v); }
    static bool read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v)
    {
        if (r.remaining(c) == 0) {
            v = value_type();
            return true;
        }
        return K::read(r, c, v);
    }
    static void log(std::string& out, const value_type& v) { K::log(out, v); }
};
