// The conference value "chat_translation_languages": per pair of members
// (first, second client id) the languages their chat is translated between.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "conference/ConferenceMember.h"
#include "router/ChatTranslationLanguages.h"

using TranslationLanguageEntry = ChatTranslationLanguages;
using TranslationLanguageKey = std::pair<ClientId, ClientId>;
using TranslationLanguageMap = std::map<TranslationLanguageKey, TranslationLanguageEntry>;

// Keys "first:second" (a key without ":" names one id twice; an empty half is
// unset); when two key texts give one pair, the later key text wins. A value
// without a number in "en" or "as" throws std::invalid_argument, one beyond
// 32 bits std::out_of_range, and nothing is returned.
TranslationLanguageMap decodeTranslationLanguageMap(const std::string& text);
