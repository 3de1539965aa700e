#include "misc/util/escaped_map.h"

#include <cstring>
#include <sstream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
// Bit i set when byte i of the 16-byte block at p equals a or b.
inline unsigned maskEither(const char* p, __m128i a, __m128i b)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b))));
}

struct EscapableBytes {
    explicit EscapableBytes(char separator)
        : backslash(_mm_set1_epi8('\\')), nul(_mm_setzero_si128()), lf(_mm_set1_epi8('\n')),
          del(_mm_set1_epi8('\x7f')), sep(_mm_set1_epi8(separator))
    {
    }
    // Bit i set when byte i of the 16-byte block at p needs an escape.
    unsigned mask(const char* p) const
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, nul));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lf));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, del));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, sep));
        return static_cast<unsigned>(_mm_movemask_epi8(hit));
    }
    __m128i backslash, nul, lf, del, sep;
};
#endif

inline bool isEscapable(char c, char separator)
{
    return c == '\\' || c == '\0' || c == '\n' || c == '\x7f' || c == separator;
}

inline char escapeLetter(char c)
{
    return c == '\0' ? '0' : c == '\n' ? 'n' : c == '\x7f' ? 'd' : c;
}

inline char unescapeLetter(char c)
{
    return c == '0' ? '\0' : c == 'n' ? '\n' : c == 'd' ? '\x7f' : c;
}

// First byte of [p, e) that is a or b; e when none.
inline const char* findEither(const char* p, const char* e, char a, char b)
{
#if defined(__SSE2__)
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    while (e - p >= 32) {
        const unsigned m = maskEither(p, va, vb) | maskEither(p + 16, va, vb) << 16;
        if (m != 0)
            return p + __builtin_ctz(m);
        p += 32;
    }
    if (e - p >= 16) {
        if (const unsigned m = maskEither(p, va, vb))
            return p + __builtin_ctz(m);
        p += 16;
    }
#endif
    for (; p < e; ++p)
        if (*p == a || *p == b)
            return p;
    return e;
}

// First byte of [p, e) that needs an escape.
inline const char* findEscapable(const char* p, const char* e, char separator)
{
#if defined(__SSE2__)
    const EscapableBytes bytes(separator);
    while (e - p >= 32) {
        const unsigned m = bytes.mask(p) | bytes.mask(p + 16) << 16;
        if (m != 0)
            return p + __builtin_ctz(m);
        p += 32;
    }
    if (e - p >= 16) {
        if (const unsigned m = bytes.mask(p))
            return p + __builtin_ctz(m);
        p += 16;
    }
#endif
    for (; p < e; ++p)
        if (isEscapable(*p, separator))
            return p;
    return e;
}

enum class ReadEnd { Separator, EndOfText, LoneBackslash };

// Appends the unescaped bytes from `pos` up to the next unescaped separator
// (consumed) or the end of the text. A field cut off by a lone backslash
// appends nothing.
ReadEnd readUntil(std::string_view text, size_t& pos, char separator, std::string& out)
{
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* const field = begin + pos;

    // First pass: where the field ends and how many escapes it holds, so
    // the output is sized once.
    const char* p = field;
    const char* stop = end;
    size_t escapes = 0;
#if defined(__SSE2__)
    const __m128i vSep = _mm_set1_epi8(separator);
    const __m128i vBackslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        unsigned m = maskEither(p, vSep, vBackslash);
        const char* next = p + 16;
        while (m != 0) {
            const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
            if (p[k] == separator) {
                stop = p + k;
                goto found;
            }
            if (k == 15) { // its escaped byte is in the next block
                next = p + 15;
                break;
            }
            ++escapes; // the byte after the backslash is taken as it is
            m &= ~(3u << k);
        }
        p = next;
    }
#endif
    while (p < end) {
        if (*p == separator) {
            stop = p;
            break;
        }
        if (*p == '\\') {
            if (p + 1 == end)
                break;
            ++escapes;
            p += 2;
        } else {
            ++p;
        }
    }
    if (stop == end && p < end) { // the loop above stopped at a lone backslash
        pos = text.size();
        return ReadEnd::LoneBackslash;
    }
#if defined(__SSE2__)
found:
#endif
    {
        const size_t span = static_cast<size_t>(stop - field);
        if (escapes == 0) {
            out.append(field, span);
        } else {
            const size_t old = out.size();
            const size_t length = span - escapes;
            out.resize(old + length + 16); // slack for whole-block stores
            char* w = out.data() + old;
            const char* r = field;
#if defined(__SSE2__)
            while (stop - r >= 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
                const auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vBackslash)));
                if (m == 0) {
                    r += 16;
                    w += 16;
                    continue;
                }
                const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
                w += k;
                *w++ = unescapeLetter(r[k + 1]);
                r += k + 2;
            }
#endif
            while (r < stop) {
                if (*r == '\\') {
                    *w++ = unescapeLetter(r[1]);
                    r += 2;
                } else {
                    *w++ = *r++;
                }
            }
            out.resize(old + length);
        }
    }
    if (stop == end) {
        pos = text.size();
        return ReadEnd::EndOfText;
    }
    pos = static_cast<size_t>(stop + 1 - begin);
    return ReadEnd::Separator;
}

template <typename Number>
Number readNumber(const std::string& field)
{
    // Stream semantics on purpose: these lists cross the wire and peers
    // expect exactly what a stream read gives (limits on overflow, 0 on junk).
    std::istringstream in(field);
    Number value = 0;
    in >> value;
    return value;
}

template <typename Number>
std::vector<Number> splitToNumbers(std::string_view text, char separator)
{
    std::vector<Number> numbers;
    escaped_text::splitEscapedInto(text, separator,
                                   [&](std::string&& item) { numbers.push_back(readNumber<Number>(item)); });
    return numbers;
}

template <typename Number>
std::string joinNumbers(const std::vector<Number>& numbers, char separator)
{
    std::string out;
    out.reserve(numbers.size() * 6);
    for (Number n : numbers) {
        out += std::to_string(n);
        out.push_back(separator);
    }
    return out;
}

} // namespace

void escaped_text::appendEscaped(std::string& out, std::string_view item, char separator)
{
    const char* p = item.data();
    const char* const end = p + item.size();
    const char* q = findEscapable(p, end, separator);
    if (q == end) {
        out.append(item);
        return;
    }
    // One pass: room for the item plus a guess at its escapes and slack for
    // whole-block stores; when the guess runs out, room for the worst case
    // of what is left.
    size_t used = out.size();
    out.resize(used + item.size() + item.size() / 8 + 32);
    char* w = out.data() + used;
    char* limit = out.data() + out.size();
    std::memcpy(w, p, static_cast<size_t>(q - p));
    w += q - p;
    p = q;
    const auto ensureRoom = [&] {
        if (limit - w < 32) {
            used = static_cast<size_t>(w - out.data());
            out.resize(used + 2 * static_cast<size_t>(end - p) + 32);
            w = out.data() + used;
            limit = out.data() + out.size();
        }
    };
#if defined(__SSE2__)
    const EscapableBytes bytes(separator);
    while (end - p >= 16) {
        ensureRoom();
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        const unsigned m = bytes.mask(p);
        if (m == 0) {
            p += 16;
            w += 16;
            continue;
        }
        const unsigned k = static_cast<unsigned>(__builtin_ctz(m));
        w += k;
        w[0] = '\\';
        w[1] = escapeLetter(p[k]);
        w += 2;
        p += k + 1;
    }
#endif
    for (; p < end; ++p) {
        ensureRoom();
        if (isEscapable(*p, separator)) {
            w[0] = '\\';
            w[1] = escapeLetter(*p);
            w += 2;
        } else {
            *w++ = *p;
        }
    }
    out.resize(static_cast<size_t>(w - out.data()));
}

void escaped_text::appendEscapedMap(std::string& out, const StringMap& map)
{
    size_t room = 0;
    for (const auto& [key, value] : map)
        room += key.size() + value.size() + 2;
    out.reserve(out.size() + room + room / 8 + 64);
    bool first = true;
    for (const auto& [key, value] : map) {
        if (!first)
            out.push_back(';');
        first = false;
        appendEscaped(out, key, '=');
        out.push_back('=');
        appendEscaped(out, value, ';');
    }
}

bool escaped_text::readEscapedItem(std::string_view text, size_t& pos, char separator, std::string& item)
{
    item.clear();
    if (pos >= text.size())
        return false;
    return readUntil(text, pos, separator, item) != ReadEnd::LoneBackslash;
}

std::string mapToEscapedString(const StringMap& map)
{
    std::string out;
    escaped_text::appendEscapedMap(out, map);
    return out;
}

void escapedStringToMap(std::string_view text, StringMap& map, size_t start)
{
    map.clear();
    size_t pos = start;
    std::string key;
    std::string value;
    while (pos < text.size()) {
        key.clear();
        value.clear();
        if (readUntil(text, pos, '=', key) != ReadEnd::Separator)
            return; // no "=": the reading ends here
        const ReadEnd end = readUntil(text, pos, ';', value);
        if (end == ReadEnd::LoneBackslash)
            return;
        // Writers emit keys in order, so the end is the usual place; the
        // first occurrence of a key wins.
        map.try_emplace(map.end(), std::move(key), std::move(value));
        if (end == ReadEnd::EndOfText)
            return;
    }
}

void escapedStringToMap(std::string_view text, size_t start, StringMap& map)
{
    escapedStringToMap(text, map, start);
}

StringMap escapedStringToMap(std::string_view text)
{
    StringMap map;
    escapedStringToMap(text, map, 0);
    return map;
}

std::string joinEscaped(const std::vector<std::string>& items, char separator)
{
    return joinEscapedRange(items.begin(), items.end(), separator);
}

std::string joinEscapedList(const std::list<std::string>& items, char separator)
{
    return joinEscapedRange(items.begin(), items.end(), separator);
}

std::string joinEscapedSet(const std::set<std::string>& items, char separator)
{
    return joinEscapedRange(items.begin(), items.end(), separator);
}

void splitEscaped(std::string_view text, std::vector<std::string>& items, char separator)
{
    items.clear();
    escaped_text::splitEscapedInto(text, separator, [&](std::string&& item) { items.push_back(std::move(item)); });
}

void splitEscaped(std::string_view text, char separator, std::vector<std::string>& items)
{
    splitEscaped(text, items, separator);
}

std::vector<std::string> splitEscaped(std::string_view text, char separator)
{
    std::vector<std::string> items;
    splitEscaped(text, items, separator);
    return items;
}

void splitEscapedToList(std::string_view text, std::list<std::string>& items, char separator)
{
    items.clear();
    escaped_text::splitEscapedInto(text, separator, [&](std::string&& item) { items.push_back(std::move(item)); });
}

void splitEscapedToSet(std::string_view text, char separator, std::set<std::string>& items)
{
    items.clear();
    escaped_text::splitEscapedInto(text, separator, [&](std::string&& item) { items.insert(std::move(item)); });
}

void splitEscapedToSet(std::string_view text, std::set<std::string>& items, char separator)
{
    splitEscapedToSet(text, separator, items);
}

std::set<std::string> splitEscapedToSet(std::string_view text, char separator)
{
    std::set<std::string> items;
    splitEscapedToSet(text, separator, items);
    return items;
}

std::vector<uint32_t> splitEscapedToUInts(std::string_view text, char separator)
{
    return splitToNumbers<uint32_t>(text, separator);
}

std::vector<int32_t> splitEscapedToInts(std::string_view text, char separator)
{
    return splitToNumbers<int32_t>(text, separator);
}

std::string joinEscapedUInts(const std::vector<uint32_t>& numbers, char separator)
{
    return joinNumbers(numbers, separator);
}

std::string joinEscapedInts(const std::vector<int32_t>& numbers, char separator)
{
    return joinNumbers(numbers, separator);
}
