#include "router/ChatTranslationLanguages.h"

#include "misc/util/escaped_map.h"

namespace {

const std::string& entry(const StringMap& m, const char* key)
{
    static const std::string kEmpty;
    const auto it = m.find(key);
    return it == m.end() ? kEmpty : it->second;
}

}  // namespace

ChatTranslationLanguages parseSixFieldRecord(std::string_view text)
{
    const StringMap m = escapedStringToMap(text);
    ChatTranslationLanguages r;
    r.sl = entry(m, "sl");
    r.sn = entry(m, "sn");
    r.tl = entry(m, "tl");
    r.tn = entry(m, "tn");
    r.en = std::stoi(entry(m, "en")) != 0;
    r.as = std::stoi(entry(m, "as")) != 0;
    return r;
}
