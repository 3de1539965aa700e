// Kernel bodies for escape_kernels.h; included by one .cpp per instruction
// set, each with its own vector policy `Ops` (kWidth 0 means scalar only).
// Everything has internal linkage.
#pragma once

#include <cstring>

#include "misc/util/escape_kernels.h"

namespace {

inline bool isEscapable(char c, char separator)
{
    return c == '\\' || c == '\0' || c == '\n' || c == '\x7f' || c == separator;
}

// Backslash and separator stand for themselves after the backslash. Ordinary bytes come back
// unchanged too, which the branch-free loop in kernelEncode relies on.
inline char escapeLetter(char c)
{
    return c == '\0' ? '0' : c == '\n' ? 'n' : c == '\x7f' ? 'd' : c;
}

// A letter other than 0, n or d is returned as it is, which turns an escaped separator or
// backslash back into itself.
inline char unescapeLetter(char c)
{
    return c == '0' ? '\0' : c == 'n' ? '\n' : c == 'd' ? '\x7f' : c;
}

// Bit i of the mask belongs to byte i of the block, so the lowest set bit is the first hit: mask
// 0x0028 gives p + 3. The last bytes, too few for a block, are tested one by one and must meet the
// same conditions as Ops::Escapable::mask.
const char* kernelFindEscapable(const char* p, const char* end, char separator)
{
    if constexpr (Ops::kWidth != 0) {
        const typename Ops::Escapable set(separator);
        for (; static_cast<size_t>(end - p) >= Ops::kWidth; p += Ops::kWidth)
            if (const auto m = set.mask(Ops::load(p)))
                return p + __builtin_ctz(m);
    }
    for (; p < end; ++p)
        if (isEscapable(*p, separator))
            return p;
    return end;
}

const char* kernelEncode(const char* p, const char* end, char separator, char*& wRef, char* limit)
{
    char* w = wRef;
    if constexpr (Ops::kWidth != 0) {
        const typename Ops::Escapable set(separator);
        // A block made only of escapes doubles in size, so room for that worst case is checked
        // before anything is written.
        while (static_cast<size_t>(end - p) >= Ops::kWidth && static_cast<size_t>(limit - w) >= 2 * Ops::kWidth + 2) {
            const auto v = Ops::load(p);
            Ops::store(w, v); // whole block; an escape below overwrites the rest
            const auto m = set.mask(v);
            if (m == 0) {
                p += Ops::kWidth;
                w += Ops::kWidth;
                continue;
            }
            if (m == Ops::kAll) {
                // Every byte escaped (a run of NULs, say): letters and
                // backslashes interleaved a block at a time.
                const auto letters = Ops::select(Ops::select(Ops::select(v, '\0', '0'), '\n', 'n'), '\x7f', 'd');
                Ops::storePairs(w, letters);
                p += Ops::kWidth;
                w += 2 * Ops::kWidth;
                continue;
            }
            if (__builtin_popcount(m) >= static_cast<int>(Ops::kWidth / 4)) {
                // Many escapes: byte by byte over the block, without branches.
                for (size_t i = 0; i < Ops::kWidth; ++i) {
                    const char c = p[i];
                    const size_t e = (m >> i) & 1u;
                    w[0] = e != 0 ? '\\' : c;
                    // Written for an ordinary byte as well, but w then moves by only one and the
                    // next write covers it.
                    w[1] = escapeLetter(c);
                    w += 1 + e;
                }
                p += Ops::kWidth;
                continue;
            }
            // Few escapes: the k bytes before the first one are already stored, so only the escape
            // is added and the next block starts right after it. With ';' as separator, "ab;c"
            // gives k = 2; w moves 4 bytes and p moves 3.
            const auto k = static_cast<size_t>(__builtin_ctz(m));
            w += k;
            w[0] = '\\';
            w[1] = escapeLetter(p[k]);
            w += 2;
            p += k + 1;
        }
    }
    // Takes the tail, and also whatever still fits when room ended the block loop. Each step needs
    // two free bytes, so an escape is never split between calls.
    for (; p < end && limit - w >= 2; ++p) {
        if (isEscapable(*p, separator)) {
            w[0] = '\\';
            w[1] = escapeLetter(*p);
            w += 2;
        } else {
            *w++ = *p;
        }
    }
    wRef = w;
    return p;
}

// The output cannot get ahead of the input, since an escape shrinks from two bytes to one. When
// null is returned, written is left untouched.
const char* kernelDecodeField(const char* p, const char* end, char separator, char* const out, size_t& written)
{
    char* w = out;
    if (separator == '\\') {
        // The escape is read first: a backslash that starts no escape is
        // the separator.
        for (; p < end; ++p) {
            if (*p != '\\') {
                *w++ = *p;
                continue;
            }
            // A backslash as the last byte is a separator here, not an unfinished escape, so this
            // branch never returns null.
            const char next = p + 1 < end ? p[1] : '\0';
            if (p + 1 == end || (next != '\\' && next != '0' && next != 'n' && next != 'd'))
                break;
            *w++ = unescapeLetter(*++p);
        }
        written = static_cast<size_t>(w - out);
        return p;
    }
    if constexpr (Ops::kWidth != 0) {
        const auto vSep = Ops::splat(separator);
        const auto vBackslash = Ops::splat('\\');
        while (static_cast<size_t>(end - p) >= Ops::kWidth) {
            typename Ops::Vec letters;
            // The pairs can be taken whole even if a second byte equals the separator, because
            // after a backslash it is data.
            if (*p == '\\' && static_cast<size_t>(end - p) >= 2 * Ops::kWidth && Ops::loadPairs(p, letters)) {
                // A run of escapes: a block of pairs gives a block of bytes.
                Ops::store(w, Ops::select(Ops::select(Ops::select(letters, '0', '\0'), 'n', '\n'), 'd', '\x7f'));
                p += 2 * Ops::kWidth;
                w += Ops::kWidth;
                continue;
            }
            const auto v = Ops::load(p);
            Ops::store(w, v);
            const auto m = Ops::eq(v, vSep) | Ops::eq(v, vBackslash);
            if (m == 0) {
                p += Ops::kWidth;
                w += Ops::kWidth;
                continue;
            }
            const auto k = static_cast<size_t>(__builtin_ctz(m));
            w += k;
            if (p[k] == separator) {
                written = static_cast<size_t>(w - out);
                return p + k;
            }
            if (p + k + 1 == end)
                return nullptr;
            *w++ = unescapeLetter(p[k + 1]);
            p += k + 2;
        }
    }
    for (; p < end; ++p) {
        if (*p == separator)
            break;
        if (*p == '\\') {
            if (p + 1 == end)
                return nullptr;
            *w++ = unescapeLetter(*++p);
        } else {
            *w++ = *p;
        }
    }
    written = static_cast<size_t>(w - out);
    return p;
}

// Each including .cpp file has its own copy of the table, bound to its own Ops.
constexpr EscapeKernels kKernels{kernelFindEscapable, kernelEncode, kernelDecodeField, Ops::kWidth};

} // namespace
