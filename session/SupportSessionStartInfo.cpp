#include "session/SupportSessionStartInfo.h"

#include "logging/blog.h"
#include "misc/util/escaped_map.h"
#include "misc/util/string_utils.h"

namespace {

const char* const kNames[] = {"callback_button_queue", "session_key", "rep_list",    "issue_submission",
                              "pinned",                "local_quav",  "remote_quav", "shell_quav",
                              "network_tunnel",        "remote_rdp",  "local_rdp",   "remote_vnc",
                              "local_vnc",             "vpro",        "web_quav"};

// The text is lower-cased whole before it is read, so no byte of the mapped
// text may be one that lower-casing changes, in the C locale or a UTF-8
// one. The table is an involution (it is its own inverse) that swaps the
// capitals with bytes that can never take part in a UTF-8 character:
//  - 'A'..'M' with 0xC0, 0xC1 and 0xF5..0xFF, which are never valid UTF-8;
//  - 'N'..'Z' with 0x80..0x8C, continuation bytes: in the mapped text they
//    follow an ASCII byte or a complete character, so they stand alone and
//    are left as they are.
// Every other byte stays. So every ASCII text comes back unchanged, and so
// does UTF-8 text, except characters whose bytes include 0x80..0x8C (which
// lower-casing of the old form could not keep either when upper-case).
std::array<unsigned char, 256> makeTable()
{
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    const unsigned char high[13] = {0xC0, 0xC1, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
    for (int i = 0; i < 13; ++i) {
        const auto capital = static_cast<unsigned char>('A' + i);
        t[capital] = high[i];
        t[high[i]] = capital;
        const auto later = static_cast<unsigned char>('N' + i);
        const auto continuation = static_cast<unsigned char>(0x80 + i);
        t[later] = continuation;
        t[continuation] = later;
    }
    return t;
}

std::string codeOf(SupportSessionStartInfo::StartType type)
{
    switch (type) {
    case SupportSessionStartInfo::session_key:
        return "sk";
    case SupportSessionStartInfo::rep_list:
        return "rl";
    case SupportSessionStartInfo::issue_submission:
        return "is";
    default:
        return SupportSessionStartInfo::startTypeName(type).value_or("rl");
    }
}

}  // namespace

const std::array<unsigned char, 256>& SupportSessionStartInfo::characterTable()
{
    static const std::array<unsigned char, 256> table = makeTable();
    return table;
}

std::optional<std::string> SupportSessionStartInfo::startTypeName(int32_t value)
{
    if (value < 0 || value > 14)
        return std::nullopt;
    return std::string(kNames[value]);
}

std::string SupportSessionStartInfo::serialize() const
{
    const int32_t digit = modeDigit < 0 ? 0 : modeDigit > 9 ? 9 : modeDigit;
    std::string out(1, '1');
    out.push_back(static_cast<char>('0' + digit));
    out.append(quietMode.toString());
    StringMap map = proxy.toMap();
    map["k"] = sessionKey;
    map["m"] = codeOf(startType);
    if (paFlag)
        map.insert_or_assign("pa", std::string(1, '1'));
    map["z"] = std::string();
    out += substituteBytes(mapToEscapedString(map), characterTable());
    return out;
}

bool SupportSessionStartInfo::deserialize(const std::string& original)
{
    // The text carries the session key and may carry a proxy password: its
    // length is all a log line shows of it.
    BLOG_PRINTF(BC_COM_INSTALLER, BL_DBG1, "deserializing SupportSessionStartInfo [%zu characters]",
                original.size());
    if (original.size() < 4) {
        BLOG_PRINTF(BC_COM_INSTALLER, BL_ERROR, "Length of ser was not long enough -- %zu", original.size());
        return false;
    }
    const std::string text = toLower(std::string_view(original));
    if (text[0] != '1') {
        BLOG_PRINTF(BC_COM_INSTALLER, BL_ERROR, "unrecognized version: '%c'", text[0]);
        return false;
    }
    modeDigit = (text[1] >= '0' && text[1] <= '9') ? text[1] - '0' : 0;
    quietMode = QuietMode(text.substr(2, 1));
    const StringMap map = escapedStringToMap(unsubstituteBytes(std::string_view(text).substr(3), characterTable()));
    const auto k = map.find("k");
    if (k == map.end()) {
        BLOG_PRINTF(BC_COM_INSTALLER, BL_ERROR, "could not parse all fields from session start info");
        return false;
    }
    sessionKey = k->second;
    const auto m = map.find("m");
    std::string name = m == map.end() ? std::string() : m->second;
    if (name == "sk")
        name = "session_key";
    else if (name == "rl")
        name = "rep_list";
    else if (name == "is")
        name = "issue_submission";
    startType = rep_list;
    for (int32_t i = 0; i <= 14; ++i)
        if (name == kNames[i]) {
            startType = static_cast<StartType>(i);
            break;
        }
    const auto pa = map.find("pa");
    paFlag = pa != map.end() && pa->second == "1";
    if (map.count("pl") != 0) {
        proxy = ManualProxyInfo::fromMap(map);
    } else {
        proxy = ManualProxyInfo();
        if (const auto pu = map.find("pu"); pu != map.end())
            proxy.user = pu->second;
        if (const auto pw = map.find("pw"); pw != map.end())
            proxy.password = pw->second;
    }
    return true;
}
