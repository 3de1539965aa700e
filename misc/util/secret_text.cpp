#include "misc/util/secret_text.h"

#include <array>
#include <cctype>

#include "misc/util/escaped_map.h"

namespace secret_text {

namespace {

constexpr std::string_view kMask = "***";
constexpr int kNestingLevels = 3;

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The escaped text's reading, as the map reader does it: "\0", "\n" and
// "\d" stand for NUL, line feed and DEL, a backslash before anything else
// for that character.
std::string unescape(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
            out += raw[i];
            continue;
        }
        const char c = raw[++i];
        out += c == '0' ? '\0' : c == 'n' ? '\n' : c == 'd' ? '\x7f' : c;
    }
    return out;
}

std::string maskLevel(std::string_view text, int levels);

// One entry's raw text ("key=value", escapes as written) into out.
void appendEntry(std::string& out, std::string_view entry, int levels)
{
    size_t eq = std::string_view::npos;
    for (size_t i = 0; i < entry.size(); ++i) {
        if (entry[i] == '\\') {
            ++i;
            continue;
        }
        if (entry[i] == '=') {
            eq = i;
            break;
        }
    }
    if (eq == std::string_view::npos) {
        out += entry;
        return;
    }
    const std::string_view rawKey = entry.substr(0, eq);
    const std::string_view rawValue = entry.substr(eq + 1);
    out += rawKey;
    out += '=';
    if (isSecretKey(unescape(rawKey))) {
        out += kMask;
        return;
    }
    if (levels > 0 && rawValue.find('=') != std::string_view::npos) {
        const std::string value = unescape(rawValue);
        const std::string masked = maskLevel(value, levels - 1);
        if (masked != value) {
            escaped_text::appendEscaped(out, masked, ';');
            return;
        }
    }
    out += rawValue;
}

// Entries end at an unescaped ';', as the map reader splits them.
std::string maskLevel(std::string_view text, int levels)
{
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            if (i + 1 < text.size())
                ++i;
            continue;
        }
        if (text[i] == ';') {
            appendEntry(out, text.substr(start, i - start), levels);
            out += ';';
            start = i + 1;
        }
    }
    appendEntry(out, text.substr(start), levels);
    return out;
}

}  // namespace

bool isSecretKey(std::string_view key)
{
    // Names of their own, then any key ending in a word that names a secret
    // ("userPassword", "downloadToken").
    // "arguments" of a special-action request carries its credentials.
    static constexpr std::array<std::string_view, 13> kNames{
        "gskey", "sessionKey", "session_key", "update_token", "nodeToken",   "node_token", "authToken",
        "pw",    "auth",       "authorization", "credential", "credentials", "arguments"};
    static constexpr std::array<std::string_view, 4> kEndings{"password", "passwd", "secret", "token"};
    for (std::string_view k : kNames)
        if (equalsIgnoringCase(key, k))
            return true;
    for (std::string_view e : kEndings)
        if (key.size() >= e.size() && equalsIgnoringCase(key.substr(key.size() - e.size()), e))
            return true;
    return false;
}

std::string maskSecretValues(std::string_view text)
{
    // "service\n" + map, as a dispatched-message payload is read: the
    // first line feed ends the service name. A payload without one may be
    // map text as a whole.
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos)
        return maskLevel(text, kNestingLevels);
    return maskLevel(text.substr(0, lf), kNestingLevels) + '\n' + maskLevel(text.substr(lf + 1), kNestingLevels);
}

}  // namespace secret_text
