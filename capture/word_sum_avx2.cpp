// SPDX-License-Identifier: Apache-2.0
// The deframer's copy that sums while it copies, with AVX2: 32 words per step, four
// accumulators, and a prefetch ahead of the loads. Compiles to nothing off x86-64.
#include "capture/word_sum.h"

#ifdef VEXA_AVX2_KERNELS

#include <immintrin.h>

#include <cstring>

namespace vexa::capture {

VEXA_AVX2 uint32_t copy_sum_words_avx2(uint8_t *dst, const uint8_t *src, size_t words) noexcept {
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    __m256i acc2 = _mm256_setzero_si256();
    __m256i acc3 = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 32 <= words; i += 32) {
        const auto *in = reinterpret_cast<const __m256i *>(src + 4 * i);
        auto *out = reinterpret_cast<__m256i *>(dst + 4 * i);
        // The hardware prefetcher alone leaves this loop short of memcpy's speed.
        _mm_prefetch(reinterpret_cast<const char *>(src + 4 * i + 1024), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(src + 4 * i + 1088), _MM_HINT_T0);
        const __m256i v0 = _mm256_loadu_si256(in);
        const __m256i v1 = _mm256_loadu_si256(in + 1);
        const __m256i v2 = _mm256_loadu_si256(in + 2);
        const __m256i v3 = _mm256_loadu_si256(in + 3);
        _mm256_storeu_si256(out, v0);
        _mm256_storeu_si256(out + 1, v1);
        _mm256_storeu_si256(out + 2, v2);
        _mm256_storeu_si256(out + 3, v3);
        acc0 = _mm256_add_epi32(acc0, v0);
        acc1 = _mm256_add_epi32(acc1, v1);
        acc2 = _mm256_add_epi32(acc2, v2);
        acc3 = _mm256_add_epi32(acc3, v3);
    }
    const __m256i acc =
        _mm256_add_epi32(_mm256_add_epi32(acc0, acc1), _mm256_add_epi32(acc2, acc3));
    uint32_t lane[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(lane), acc);
    uint32_t sum = 0;
    for (const uint32_t l : lane)
        sum += l;
    std::memcpy(dst + 4 * i, src + 4 * i, 4 * (words - i));
    return sum + sum_words(src + 4 * i, words - i);
}

}  // namespace vexa::capture

#endif  // VEXA_AVX2_KERNELS
