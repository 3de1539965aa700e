// AVX2 kernels; this file alone is compiled for AVX2 and is used only when
// the processor has it.
#include <cstddef>
#include <cstdint>

#include "misc/util/escape_kernels.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace {
struct Ops {
    static constexpr size_t kWidth = 32;
    using Vec = __m256i;
    static Vec load(const char* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(char* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    static Vec splat(char c) { return _mm256_set1_epi8(c); }
    static uint32_t eq(Vec v, Vec c) { return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, c))); }
    static constexpr uint32_t kAll = 0xffffffffu;
    static Vec select(Vec v, char from, char to)
    {
        const __m256i hit = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(from));
        return _mm256_blendv_epi8(v, _mm256_set1_epi8(to), hit);
    }
    // Backslash and letter of each byte: 2 * kWidth bytes. The unpacks work
    // within 128-bit lanes; the permutes put the halves in order.
    static void storePairs(char* w, Vec letters)
    {
        const __m256i backslash = _mm256_set1_epi8('\\');
        const __m256i lo = _mm256_unpacklo_epi8(backslash, letters);
        const __m256i hi = _mm256_unpackhi_epi8(backslash, letters);
        store(w, _mm256_permute2x128_si256(lo, hi, 0x20));
        store(w + kWidth, _mm256_permute2x128_si256(lo, hi, 0x31));
    }
    // The second byte of each of the kWidth pairs at p, when every pair
    // starts with a backslash.
    static bool loadPairs(const char* p, Vec& letters)
    {
        const __m256i a = load(p), b = load(p + kWidth);
        const __m256i backslash = _mm256_set1_epi8('\\');
        if ((eq(a, backslash) & 0x55555555u) != 0x55555555u || (eq(b, backslash) & 0x55555555u) != 0x55555555u)
            return false;
        // Packed per lane: a's low, b's low, a's high, b's high quarter.
        const __m256i packed = _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
        letters = _mm256_permute4x64_epi64(packed, 0xd8);
        return true;
    }
    struct Escapable {
        explicit Escapable(char separator)
            : backslash(_mm256_set1_epi8('\\')), nul(_mm256_setzero_si256()), lf(_mm256_set1_epi8('\n')),
              del(_mm256_set1_epi8('\x7f')), sep(_mm256_set1_epi8(separator))
        {
        }
        uint32_t mask(Vec v) const
        {
            __m256i hit = _mm256_or_si256(_mm256_cmpeq_epi8(v, backslash), _mm256_cmpeq_epi8(v, nul));
            hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, lf));
            hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, del));
            hit = _mm256_or_si256(hit, _mm256_cmpeq_epi8(v, sep));
            return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
        }
        Vec backslash, nul, lf, del, sep;
    };
};
} // namespace

#include "misc/util/escape_kernels_impl.h"

const EscapeKernels* escapeKernelsAvx2() { return &kKernels; }
#else
const EscapeKernels* escapeKernelsAvx2() { return nullptr; }
#endif
