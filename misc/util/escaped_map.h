// The escaped text form of string maps and lists, the program's universal
// record format on the wire and on disk.
//
// Map text: entries in key order as key "=" value, joined by ";" (no trailing
// ";"). Everywhere a backslash, NUL, line feed and DEL are written as the
// two-character escapes "\\", "\0", "\n" and "\d"; a key's "=" and a value's
// ";" get a backslash in front. The reader undoes "\0", "\n", "\d"; a
// backslash before any other character gives that character.
//
// List text: every item escaped the same way (with the list's separator as
// the character that gets a backslash) and followed by the separator, the
// last item included.
//
// With the backslash itself as the separator, a backslash that starts no
// escape ("\\", "\0", "\n", "\d") is the separator; an item after it that
// is empty or begins with '0', 'n', 'd' or a backslash cannot be told from an
// escape.
//
// Readers never fail: they stop at the first malformed point and keep what
// they have read so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <vector>

typedef std::map<std::string, std::string> StringMap;

namespace escaped_text {
// Appends one item with the escapes for the given separator character.
void appendEscaped(std::string& out, std::string_view item, char separator);
// Appends the map text of `map` to `out`.
void appendEscapedMap(std::string& out, const StringMap& map);

// Low-level list reader: calls sink(std::string&&) per item.
template <typename Sink>
void splitEscapedInto(std::string_view text, char separator, Sink&& sink);

// Reads one item starting at `pos`, unescaped into `item` (cleared first).
// Returns false at the end of the text or at a lone trailing backslash.
bool readEscapedItem(std::string_view text, size_t& pos, char separator, std::string& item);
// Frees this thread's decoding buffer when an unusually large text grew it.
void releaseLargeScratch();
} // namespace escaped_text

// ---- maps ----------------------------------------------------------------

std::string mapToEscapedString(const StringMap& map);

// Clears `map`, then fills it from the map text from `start` on. The first
// occurrence of a key wins; an entry without "=" ends the reading, and so
// does a lone backslash at the very end (the unfinished entry is dropped).
void escapedStringToMap(std::string_view text, StringMap& map, size_t start = 0);
void escapedStringToMap(std::string_view text, size_t start, StringMap& map);
StringMap escapedStringToMap(std::string_view text);
// Reads only the values of keys[0..count) (at most 32) into values[], as
// escapedStringToMap would find them (first occurrence wins; a key that is
// absent gives an empty value), without building a map. Returns how many
// keys were present.
size_t escapedMapValues(std::string_view text, const std::string_view* keys, std::string* values, size_t count);

// ---- lists of texts --------------------------------------------------------

std::string joinEscaped(const std::vector<std::string>& items, char separator);
std::string joinEscapedList(const std::list<std::string>& items, char separator);
std::string joinEscapedSet(const std::set<std::string>& items, char separator);

template <typename Iterator>
std::string joinEscapedRange(Iterator first, Iterator last, char separator)
{
    std::string out;
    for (; first != last; ++first) {
        escaped_text::appendEscaped(out, std::string_view(*first), separator);
        out.push_back(separator);
    }
    return out;
}

template <std::ranges::input_range Range>
std::string joinEscapedRange(const Range& items, char separator)
{
    return joinEscapedRange(std::ranges::begin(items), std::ranges::end(items), separator);
}

// Splits at every unescaped separator, escapes undone. Empty items between
// separators stay; an empty last item (text ending in the separator, or the
// empty text) is not added.
std::vector<std::string> splitEscaped(std::string_view text, char separator);
void splitEscaped(std::string_view text, std::vector<std::string>& items, char separator);
void splitEscaped(std::string_view text, char separator, std::vector<std::string>& items);

void splitEscapedToList(std::string_view text, std::list<std::string>& items, char separator);

// Clears the set and inserts the split items; duplicates are held once.
void splitEscapedToSet(std::string_view text, char separator, std::set<std::string>& items);
void splitEscapedToSet(std::string_view text, std::set<std::string>& items, char separator);
std::set<std::string> splitEscapedToSet(std::string_view text, char separator);

// ---- lists of numbers ------------------------------------------------------
// Each item is read as a decimal number the way an input string stream reads
// it: leading blanks skipped, reading stops at the first character that
// cannot continue the number, no number gives 0, out of range gives the
// nearest limit.

std::vector<uint32_t> splitEscapedToUInts(std::string_view text, char separator);
std::vector<int32_t> splitEscapedToInts(std::string_view text, char separator);

// Decimal numbers, each followed by the separator.
std::string joinEscapedUInts(const std::vector<uint32_t>& numbers, char separator);
std::string joinEscapedInts(const std::vector<int32_t>& numbers, char separator);

// ---- template body ---------------------------------------------------------

template <typename Sink>
void escaped_text::splitEscapedInto(std::string_view text, char separator, Sink&& sink)
{
    size_t pos = 0;
    std::string item;
    while (readEscapedItem(text, pos, separator, item))
        sink(std::move(item));
    releaseLargeScratch();
}
