// Small text helpers used across the program.
#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- case --------------------------------------------------------------
// UTF-8 aware: each code point is changed by the current C locale's wide
// character rule (towlower/towupper); bytes that are not valid UTF-8 stay as
// they are. The in-place forms take a modifiable string; the copying forms
// take anything else (a const string, a literal, a view).
void toLower(std::string& text);
void toUpper(std::string& text);
// A copy whose result is dropped is a call meant to change the text in place
// that changed nothing (a const string picks the copying form).
[[nodiscard]] std::string toLower(std::string_view text);
[[nodiscard]] std::string toUpper(std::string_view text);
[[nodiscard]] inline std::string toLowerCopy(std::string_view text) { return toLower(text); }
[[nodiscard]] inline std::string toUpperCopy(std::string_view text) { return toUpper(text); }

// ---- trimming and splitting --------------------------------------------

// Removes leading and trailing isspace characters (bytes 0x80..0xFF never
// count) in place and returns the text.
std::string& trim(std::string& text);

// Returns the part of `text` before the first occurrence of the whole
// separator and removes that part and the separator from `text`. Without an
// occurrence it returns all of `text` and leaves it empty. An empty separator
// counts as found at position 0.
std::string popToken(std::string& text, std::string_view separator);
std::string popToken(std::string& text, char separator);

// Prefix test; with caseSensitive false, ASCII letters compare equal in
// either case over the prefix length.
bool startsWith(std::string_view text, std::string_view prefix, bool caseSensitive = true);

// True when the whole text matches the pattern: "*" matches any run of
// bytes (the empty run too), "?" any one byte.
bool wildcardMatch(std::string_view pattern, std::string_view text);

// Tokens separated by runs of any of the delimiter characters; no empty
// tokens.
std::vector<std::string> splitByAnyOf(std::string_view text, std::string_view delimiters);

// Tokens in order: each run of non-blank bytes, each run of blanks (space,
// tab, vertical tab, form feed, carriage return) and each line feed on its
// own. Joined again they give the text back. The list is cleared first.
void splitWords(std::string_view text, std::vector<std::string>& tokens);
std::vector<std::string> splitWords(std::string_view text);

// ---- numbers -------------------------------------------------------------

// A signed 64-bit decimal number read the way an input string stream reads
// it; 0 when the text holds no number, the nearest limit when out of range.
int64_t stringToLong(std::string_view text);

// Up to 1023: "N B"; up to 1073741823: N/1024 rounded down and " KB";
// above: N/1073741824 with two decimals and " GB".
std::string formatByteCount(int64_t bytes);

// ---- formatting ------------------------------------------------------------

std::string stringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string stringVPrintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// Replaces the content of `out`; returns it.
std::string& stringAssignPrintf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string& stringAssignVPrintf(std::string& out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// ---- shell -----------------------------------------------------------------

// The argument itself when it holds only characters that the shell never
// treats specially (letters, digits and _ - . / , : @ % +); otherwise the
// argument in single quotes with each ' written as '\''. The empty argument
// becomes '' so that it survives as an argument.
std::string shellQuote(std::string_view argument);

// "exec " (unless the first argument is "exec") and the arguments, each
// through shellQuote, separated by blanks. No arguments give the empty text.
std::string buildCommandLine(const std::vector<std::string>& arguments);

// ---- bytes -------------------------------------------------------------------

// A copy without '/' and without control bytes (0x00..0x1F, 0x7F) or bytes
// that are not part of a valid UTF-8 sequence; UTF-8 sequences are kept.
std::string sanitizeFileName(std::string_view name);

// Text from a peer made safe for a console or a log line: control bytes
// (0x00..0x1F, 0x7F), C1 controls (U+0080..U+009F) and bytes outside valid
// UTF-8 read as "\xNN" (one per byte), "\" as "\\"; the rest is kept.
std::string escapeControlBytes(std::string_view text);

// Text bound for standard error, escaped as the log core escapes a line:
// control bytes as "\n", "\r", "\t" or "\xNN", and each byte of a C1
// control, a display-reordering control or line separator
// (utf8_text::shownAsItCame) or outside valid UTF-8 as "\xNN"; backslashes
// stay. Exception texts quote peers (a web host's header, a path).
std::string escapeForConsole(std::string_view text);
// The same, the ASCII bytes in alsoAsHex read as "\xNN" too, and at most
// limit bytes of it: whole escapes and UTF-8 sequences only.
std::string escapeForConsole(std::string_view text, std::string_view alsoAsHex, size_t limit);

typedef std::array<unsigned char, 256> ByteTable;

// Every byte replaced through the 256-entry table.
std::string substituteBytes(std::string_view text, const ByteTable& table);
std::string substituteBytes(std::string_view text, const unsigned char* table256);
// The table inverted and applied. For a table that is not one-to-one, a byte
// that several entries give maps back to the smallest of them, and a byte
// that no entry gives stays as it is.
std::string unsubstituteBytes(std::string_view text, const ByteTable& table);
std::string unsubstituteBytes(std::string_view text, const unsigned char* table256);

// The value of one hexadecimal digit (either case), -1 for any other byte.
constexpr int hexDigitValue(char c)
{
    return c >= '0' && c <= '9' ? c - '0'
        : c >= 'a' && c <= 'f'  ? c - 'a' + 10
        : c >= 'A' && c <= 'F'  ? c - 'A' + 10
                                : -1;
}

// ---- errors ------------------------------------------------------------------

// The system's text for an error number (strerror, thread-safe).
std::string errnoText(int errorNumber);
