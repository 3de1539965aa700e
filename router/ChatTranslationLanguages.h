// One conference member's chat translation languages, as the member-keyed
// value "chat_translation_languages" carries it: an escaped map with the
// texts "sl", "sn", "tl", "tn" and the integer flags "en" and "as".
#pragma once

#include <string>
#include <string_view>

struct ChatTranslationLanguages {
    std::string sl;
    std::string sn;
    std::string tl;
    std::string tn;
    bool en = false;
    bool as = false;

    friend bool operator==(const ChatTranslationLanguages&, const ChatTranslationLanguages&) = default;
};

// Throws std::invalid_argument("stoi") when "en" or "as" holds no number
// (missing included) and std::out_of_range("stoi") beyond 32 bits; the
// member then has no record.
ChatTranslationLanguages parseSixFieldRecord(std::string_view text);
