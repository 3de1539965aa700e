/*
 * Writes string maps, text lists and number lists as escaped text and reads them back. Text
 * writers go through appendEscaped, which copies a clean item directly and otherwise lets the
 * encode kernel fill a string that grows when room runs out. Readers decode into one scratch
 * buffer per thread and copy the result out; list readers take one item at a time through
 * splitEscapedInto, while the map readers walk keys and values in their own loops. The kernels are
 * chosen once, on first use. A scratch pointer holds only until the same thread asks for the
 * buffer again or releases it.
 */
#include "misc/util/escaped_map.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>

#include "misc/util/escape_kernels.h"

namespace {

// Fields are unescaped into a per-thread scratch buffer as large as the
// rest of the text (so one pass suffices), then copied out once. Large
// buffers are not kept, so one big text does not pin memory for good.
constexpr size_t kKeptScratch = 4u << 20;

struct Scratch {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};

thread_local Scratch tScratch;

// Room for `bytes`; fetched again for every field, since a caller's code
// run between fields may itself have used (and replaced) the buffer.
char* scratchFor(size_t bytes)
{
    if (tScratch.size < bytes) {
        // Doubling spares repeated allocations but stops at kKeptScratch: a 3 MiB buffer asked for
        // 3.5 MiB becomes 4 MiB, while a request above 4 MiB gets exactly its size. Old contents
        // are not carried over.
        const size_t size = std::max(bytes, std::min<size_t>(2 * tScratch.size, kKeptScratch));
        tScratch.data.reset(new char[size]);
        tScratch.size = size;
    }
    return tScratch.data.get();
}

} // namespace

void escaped_text::releaseLargeScratch()
{
    if (tScratch.size > kKeptScratch) {
        tScratch.data.reset();
        tScratch.size = 0;
    }
}

namespace {

template <typename Number>
Number readNumber(const std::string& field)
{
    // Stream semantics on purpose: these lists cross the wire and peers
    // expect exactly what a stream read gives (limits on overflow, 0 on junk).
    std::istringstream in(field);
    // An empty field leaves the value untouched, so the 0 set here is the result.
    Number value = 0;
    in >> value;
    return value;
}

template <typename Number>
std::vector<Number> splitToNumbers(std::string_view text, char separator)
{
    std::vector<Number> numbers;
    // An empty item still gives a number, so positions are kept: "1;;3;" gives 1, 0, 3.
    escaped_text::splitEscapedInto(text, separator,
                                   [&](std::string&& item) { numbers.push_back(readNumber<Number>(item)); });
    return numbers;
}

// Nothing is escaped here, so the separator must not be a digit or a minus sign.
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

// The item must not view into out, since the resizing below can move out's bytes.
void escaped_text::appendEscaped(std::string& out, std::string_view item, char separator)
{
    const EscapeKernels& kernels = escapeKernels();
    const char* p = item.data();
    const char* const end = p + item.size();
    const char* q = kernels.findEscapable(p, end, separator);
    if (q == end) {
        out.append(item);
        return;
    }
    // Room for the item plus a guess at its escapes; when the guess runs
    // out, room for the worst case of what is left.
    size_t used = out.size();
    // A 160-byte item with 16-byte blocks gets 160 + 20 + 34 = 214 bytes.
    size_t room = item.size() + item.size() / 8 + 2 * kernels.width + 2;
    out.resize(used + room);
    char* w = out.data() + used;
    std::memcpy(w, p, static_cast<size_t>(q - p));
    w += q - p;
    p = q;
    for (;;) {
        p = kernels.encode(p, end, separator, w, out.data() + out.size());
        if (p == end)
            break;
        used = static_cast<size_t>(w - out.data());
        // Two bytes for each one left is the most encode can write, and the extra part keeps its
        // block loop going to the last full block, so the second call finishes.
        room = 2 * static_cast<size_t>(end - p) + 2 * kernels.width + 2;
        out.resize(used + room);
        // The resize may have moved the string, so w is taken anew from the saved offset.
        w = out.data() + used;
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
        // A key escapes '=' but not ';', and a value the reverse, because the reader looks for
        // just one of them at a time: key "a;b" with value "c=d" is written a;b=c=d and reads back
        // the same.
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
    const EscapeKernels& kernels = escapeKernels();
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    char* scratch = scratchFor(text.size() - pos + kernels.width);
    size_t length = 0;
    const char* stop = kernels.decodeField(begin + pos, end, separator, scratch, length);
    if (stop == nullptr) { // a lone backslash at the very end
        pos = text.size();
        return false;
    }
    item.assign(scratch, length);
    // The position lands past the separator. In "a;" that is already the end of the text, so the
    // next call returns false and no empty last item appears.
    pos = stop == end ? text.size() : static_cast<size_t>(stop + 1 - begin);
    return true;
}

std::string mapToEscapedString(const StringMap& map)
{
    std::string out;
    escaped_text::appendEscapedMap(out, map);
    return out;
}

void escapedStringToMap(std::string_view text, StringMap& map, size_t start)
{
    // The map is emptied first, so text must not view into its strings.
    map.clear();
    if (start >= text.size())
        return;
    const EscapeKernels& kernels = escapeKernels();
    const char* const end = text.data() + text.size();
    const char* p = text.data() + start;
    char* scratch = scratchFor(static_cast<size_t>(end - p) + kernels.width);
    while (p < end) {
        size_t keyLength = 0;
        const char* stop = kernels.decodeField(p, end, '=', scratch, keyLength);
        if (stop == nullptr || stop == end)
            break; // no "=" (or an unfinished escape): the reading ends here
        size_t valueLength = 0;
        // The value goes right behind the key. Both fit, because a decoded field is never longer
        // than its text.
        const char* valueEnd = kernels.decodeField(stop + 1, end, ';', scratch + keyLength, valueLength);
        if (valueEnd == nullptr)
            break;
        // Writers emit keys in order, so the end is the usual place; the
        // first occurrence of a key wins.
        map.try_emplace(map.end(), std::string(scratch, keyLength), scratch + keyLength, valueLength);
        if (valueEnd == end)
            break;
        p = valueEnd + 1;
    }
    escaped_text::releaseLargeScratch();
}

size_t escapedMapValues(std::string_view text, const std::string_view* keys, std::string* values, size_t count)
{
    // Slots past the 32nd are cleared too, though their keys are not looked up.
    for (size_t i = 0; i < count; ++i)
        values[i].clear();
    if (count > 32)
        count = 32;
    // Shifting a 32-bit value by 32 is undefined, so that count gets its mask directly; 3 keys
    // give binary 111. With no keys the mask is 0 and the loop does not start.
    const uint32_t all = count == 32 ? ~0u : (1u << count) - 1;
    uint32_t found = 0;
    const EscapeKernels& kernels = escapeKernels();
    const char* const end = text.data() + text.size();
    const char* p = text.data();
    char* scratch = scratchFor(text.size() + kernels.width);
    while (p < end && found != all) {
        size_t keyLength = 0;
        const char* stop = kernels.decodeField(p, end, '=', scratch, keyLength);
        if (stop == nullptr || stop == end)
            break;
        size_t valueLength = 0;
        const char* valueEnd = kernels.decodeField(stop + 1, end, ';', scratch + keyLength, valueLength);
        if (valueEnd == nullptr)
            break;
        const std::string_view key(scratch, keyLength);
        for (size_t i = 0; i < count; ++i) {
            // A found key is skipped, so a later duplicate in the text cannot replace its value.
            // An entry fills one slot, so the keys should be distinct.
            if (!(found & (1u << i)) && keys[i] == key) {
                values[i].assign(scratch + keyLength, valueLength);
                found |= 1u << i;
                break;
            }
        }
        if (valueEnd == end)
            break;
        p = valueEnd + 1;
    }
    escaped_text::releaseLargeScratch();
    return static_cast<size_t>(__builtin_popcount(found));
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

// The separator after the last item keeps a list of one empty text, ";", apart from an empty list,
// which gives the empty text.
std::string joinEscaped(const std::vector<std::string>& items, char separator)
{
    return joinEscapedRange(items.begin(), items.end(), separator);
}

std::string joinEscapedList(const std::list<std::string>& items, char separator)
{
    return joinEscapedRange(items.begin(), items.end(), separator);
}

// A set is walked in sorted order, so equal sets give equal text.
std::string joinEscapedSet(const std::set<std::string>& items, char separator)
{
    return joinEscapedRange(items.begin(), items.end(), separator);
}

void splitEscaped(std::string_view text, std::vector<std::string>& items, char separator)
{
    // Cleared before reading, so text must not view into the old items.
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

const EscapeKernels& escapeKernels()
{
    // A function-local static is set up once even when threads race to it. A null from
    // escapeKernelsAvx2 falls through to the baseline.
    static const EscapeKernels* const chosen = [] {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_cpu_init(); // may run from a static initialiser, before libgcc's own
        if (__builtin_cpu_supports("avx2"))
            if (const EscapeKernels* avx2 = escapeKernelsAvx2())
                return avx2;
#endif
        return &escapeKernelsBaseline();
    }();
    return *chosen;
}
