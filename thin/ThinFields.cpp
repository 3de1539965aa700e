#include "thin/ThinFields.h"

#include "misc/util/secret_text.h"

namespace {
constexpr size_t kLoggedTextBytes = 1024;
}

bool ThinString::write(WireProtocol& w, const value_type& v)
{
    return w.writeBlob(v);
}

bool ThinString::read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v)
{
    WireProtocol::View view;
    if (!r.readBlob(c, view))
        return false;
    v = view.toString();
    return true;
}

void ThinString::log(std::string& out, const value_type& v)
{
    if (v.empty()) {
        out += "(empty)";
        return;
    }
    // Map text (a statistics upload, whose proxy record carries "pw") shows
    // its secret values masked.
    if (v.find('=') != std::string::npos)
        out.append(secret_text::maskSecretValues(v), 0, kLoggedTextBytes);
    else
        out.append(v, 0, kLoggedTextBytes);
}

bool ThinU32::write(WireProtocol& w, const value_type& v)
{
    uint8_t* at = w.claim(4);
    if (at == nullptr)
        return false;
    at[0] = static_cast<uint8_t>(v >> 24);
    at[1] = static_cast<uint8_t>(v >> 16);
    at[2] = static_cast<uint8_t>(v >> 8);
    at[3] = static_cast<uint8_t>(v);
    return true;
}

bool ThinU32::read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v)
{
    WireProtocol::View view;
    WireProtocol::Cursor start = c;
    if (!r.readBytes(c, 4, view)) {
        c = start;
        return false;
    }
    v = (uint32_t(view.data[0]) << 24) | (uint32_t(view.data[1]) << 16) | (uint32_t(view.data[2]) << 8)
        | uint32_t(view.data[3]);
    return true;
}

void ThinU32::log(std::string& out, const value_type& v)
{
    out += "[u32] " + std::to_string(v);
}

bool ThinBoolean::write(WireProtocol& w, const value_type& v)
{
    return w.writeU8(v ? 1 : 0);
}

bool ThinBoolean::read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v)
{
    return r.readBool(c, v);
}

void ThinBoolean::log(std::string& out, const value_type& v)
{
    out += v ? "[bool] 1" : "[bool] 0";
}

bool ThinClocksSec::write(WireProtocol& w, const value_type& v)
{
    return w.writeVariableInt(static_cast<uint32_t>(static_cast<uint64_t>(v.value()) & 0xFFFFFFFFu));
}

bool ThinClocksSec::read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v)
{
    uint32_t n = 0;
    if (!r.readVariableInt(c, n))
        return false;
    v = clocks::Sec(static_cast<long>(n));
    return true;
}

void ThinClocksSec::log(std::string& out, const value_type& v)
{
    out += "[sec_t] " + std::to_string(v.value());
}

bool ThinJSON::write(WireProtocol& w, const value_type& v)
{
    std::string text;
    try {
        text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
        return false;
    }
    return w.writeBlob(text);
}

bool ThinJSON::read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v)
{
    WireProtocol::Cursor start = c;
    WireProtocol::View view;
    if (!r.readBlob(c, view))
        return false;
    value_type parsed = nlohmann::json::parse(view.toStringView(), nullptr, false);
    if (parsed.is_discarded()) {
        c = start;
        return false;
    }
    v = std::move(parsed);
    return true;
}

void ThinJSON::log(std::string& out, const value_type& v)
{
    // The log must not throw where the wire refuses: bad bytes are replaced.
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ThinQuietMode::write(WireProtocol& w, const value_type& v)
{
    return w.writeU8(static_cast<uint8_t>(v.value()));
}

bool ThinQuietMode::read(const WireProtocol& r, WireProtocol::Cursor& c, value_type& v)
{
    uint8_t b = 0;
    if (!r.readU8(c, b))
        return false;
    v = QuietMode(static_cast<int>(b));
    return true;
}

void ThinQuietMode::log(std::string& out, const value_type& v)
{
    out += std::to_string(v.value());
}
