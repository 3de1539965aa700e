// Wide and narrow text conversion in the process's current C locale, and
// terminal display widths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `count` wide characters to the locale's multibyte text. When the last
// given character is not NUL, a NUL-terminated copy is converted, so the
// conversion stops at the first NUL either way. A count of 0, a null pointer
// or a character the locale cannot represent gives the empty text.
std::string wideToNarrow(size_t count, const wchar_t* characters);
std::string wideToNarrow(std::wstring_view text);

// The reverse: `count` bytes of multibyte text to wide text, by the same
// rules; an invalid multibyte sequence gives the empty text.
std::wstring narrowToWide(size_t count, const char* bytes);
std::wstring narrowToWide(std::string_view text);
std::wstring stringToWide(const std::string& text);

// Terminal columns a code point takes: 0 (not shown: controls, combining
// and zero-width characters), 1, or 2 (East Asian wide and full-width
// characters, most emoji). Independent of the locale.
int charDisplayWidth(char32_t codePoint);
