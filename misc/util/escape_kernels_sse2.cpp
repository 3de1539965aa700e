// Baseline kernels: SSE2 on x86-64, plain loops elsewhere.
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
#if defined(__SSE2__)
struct Ops {
    static constexpr size_t kWidth = 16;
    using Vec = __m128i;
    static Vec load(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store(char* p, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static Vec splat(char c) { return _mm_set1_epi8(c); }
    static uint32_t eq(Vec v, Vec c) { return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c))); }
    // The byte mask has 16 bits here, so a block full of hits is 0xffff and the upper half stays
    // clear.
    static constexpr uint32_t kAll = 0xffff;
    static Vec select(Vec v, char from, char to)
    {
        // SSE2 has no byte blend, so matching bytes take the new value and the others keep v
        // through and/andnot masks.
        const __m128i hit = _mm_cmpeq_epi8(v, _mm_set1_epi8(from));
        return _mm_or_si128(_mm_andnot_si128(hit, v), _mm_and_si128(hit, _mm_set1_epi8(to)));
    }
    // Backslash and letter of each byte: 2 * kWidth bytes.
    static void storePairs(char* w, Vec letters)
    {
        const __m128i backslash = _mm_set1_epi8('\\');
        // The backslash is the first operand and so lands at the lower address of each pair. The
        // low unpack covers bytes 0 to 7, the high one 8 to 15.
        store(w, _mm_unpacklo_epi8(backslash, letters));
        store(w + kWidth, _mm_unpackhi_epi8(backslash, letters));
    }
    // The second byte of each of the kWidth pairs at p, when every pair
    // starts with a backslash.
    static bool loadPairs(const char* p, Vec& letters)
    {
        const __m128i a = load(p), b = load(p + kWidth);
        const __m128i backslash = _mm_set1_epi8('\\');
        const uint32_t m = eq(a, backslash) | (eq(b, backslash) << 16);
        // Even bits are the first bytes of the pairs. The second bytes are not tested, as they may
        // be backslashes too.
        if ((m & 0x55555555u) != 0x55555555u)
            return false;
        // In a little-endian 16-bit lane the second byte is the high one. Shifted down it is at
        // most 255, so the saturating pack leaves it unchanged.
        letters = _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
        return true;
    }
    // Built once per kernel call, so the block loop compares against ready vectors.
    struct Escapable {
        explicit Escapable(char separator)
            : backslash(_mm_set1_epi8('\\')), nul(_mm_setzero_si128()), lf(_mm_set1_epi8('\n')),
              del(_mm_set1_epi8('\x7f')), sep(_mm_set1_epi8(separator))
        {
        }
        uint32_t mask(Vec v) const
        {
            __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, nul));
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lf));
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, del));
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, sep));
            return static_cast<uint32_t>(_mm_movemask_epi8(hit));
        }
        Vec backslash, nul, lf, del, sep;
    };
};
#else
// The kernels are not templates, so even the branches that "if constexpr" switches off at kWidth 0
// must compile. The vector members exist for that and are never run.
struct Ops {
    static constexpr size_t kWidth = 0;
    using Vec = int;
    static Vec load(const char*) { return 0; }
    static void store(char*, Vec) {}
    static Vec splat(char) { return 0; }
    static uint32_t eq(Vec, Vec) { return 0; }
    static constexpr uint32_t kAll = 0;
    static Vec select(Vec, char, char) { return 0; }
    static void storePairs(char*, Vec) {}
    static bool loadPairs(const char*, Vec&) { return false; }
    struct Escapable {
        explicit Escapable(char) {}
        uint32_t mask(Vec) const { return 0; }
    };
};
#endif
} // namespace

#include "misc/util/escape_kernels_impl.h"

const EscapeKernels& escapeKernelsBaseline() { return kKernels; }
