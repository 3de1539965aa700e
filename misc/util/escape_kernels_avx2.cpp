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
