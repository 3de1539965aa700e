/*
 * Decodes an escaped map into translation languages per client id pair; the result is built
 * locally, so an exception from one value discards it whole.
 */
#include "conference/TranslationLanguageMap.h"

#include "misc/util/escaped_map.h"

TranslationLanguageMap decodeTranslationLanguageMap(const std::string& text)
{
    TranslationLanguageMap result;
    for (const auto& [key, value] : escapedStringToMap(text)) {
        TranslationLanguageEntry entry = parseSixFieldRecord(value);
        const size_t colon = key.find(':');
        // Only the first colon splits: "1:2:3" gives "1" and "2:3".
        const std::string first = colon == std::string::npos ? key : key.substr(0, colon);
        const std::string second = colon == std::string::npos ? key : key.substr(colon + 1);
        result.insert_or_assign(TranslationLanguageKey(conference::readClientId(first), conference::readClientId(second)),
                                std::move(entry));
    }
    return result;
}
