// Any "chat_translation_languages" text: decoded (a bad entry throws one of
// the two documented exceptions), written again from the result and decoded
// to the same map.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "conference/TranslationLanguageMap.h"
#include "misc/util/escaped_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    TranslationLanguageMap decoded;
    try {
        decoded = decodeTranslationLanguageMap(text);
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::out_of_range&) {
        return 0;
    }
    StringMap again;
    for (const auto& [key, entry] : decoded) {
        const std::string keyText = key.first.toString() + ":" + key.second.toString();
        again[keyText] = mapToEscapedString({{"sl", entry.sl}, {"sn", entry.sn}, {"tl", entry.tl}, {"tn", entry.tn},
                                             {"en", entry.en ? "1" : "0"}, {"as", entry.as ? "1" : "0"}});
    }
    if (decodeTranslationLanguageMap(mapToEscapedString(again)) != decoded)
        std::abort();
    return 0;
}
