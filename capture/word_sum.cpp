// SPDX-License-Identifier: Apache-2.0
// The deframer's word sums and the copy that sums, portable: SSE2 where the target has it
// (all of x86-64), plain little-endian reads elsewhere; the AVX2 copy lives in
// word_sum_avx2.cpp.
#include "capture/word_sum.h"

#include <cstring>
#include <span>

#include "core/le_bytes.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
// The sum of the first 16 x (words / 16) words of src, which are also copied to dst when
// kCopy: 16 words per step into four accumulators, so that the additions overlap. done
// receives how many words were taken.
template <bool kCopy>
inline uint32_t _sum16_sse2(uint8_t *dst, const uint8_t *src, size_t words, size_t &done) noexcept {
    __m128i acc0 = _mm_setzero_si128();
    __m128i acc1 = _mm_setzero_si128();
    __m128i acc2 = _mm_setzero_si128();
    __m128i acc3 = _mm_setzero_si128();
    size_t i = 0;
    for (; i + 16 <= words; i += 16) {
        const auto *in = reinterpret_cast<const __m128i *>(src + 4 * i);
        const __m128i v0 = _mm_loadu_si128(in);
        const __m128i v1 = _mm_loadu_si128(in + 1);
        const __m128i v2 = _mm_loadu_si128(in + 2);
        const __m128i v3 = _mm_loadu_si128(in + 3);
        if constexpr (kCopy) {
            auto *out = reinterpret_cast<__m128i *>(dst + 4 * i);
            _mm_storeu_si128(out, v0);
            _mm_storeu_si128(out + 1, v1);
            _mm_storeu_si128(out + 2, v2);
            _mm_storeu_si128(out + 3, v3);
        }
        acc0 = _mm_add_epi32(acc0, v0);
        acc1 = _mm_add_epi32(acc1, v1);
        acc2 = _mm_add_epi32(acc2, v2);
        acc3 = _mm_add_epi32(acc3, v3);
    }
    const __m128i acc = _mm_add_epi32(_mm_add_epi32(acc0, acc1), _mm_add_epi32(acc2, acc3));
    uint32_t lane[4];
    _mm_storeu_si128(reinterpret_cast<__m128i *>(lane), acc);
    done = i;
    return lane[0] + lane[1] + lane[2] + lane[3];
}
#endif

}  // namespace

namespace vexa::capture {

// x86 adds four words per instruction (SSE2 is part of x86-64, which is little-endian).
uint32_t sum_words(const uint8_t *p, size_t words) noexcept {
    uint32_t sum = 0;
    size_t i = 0;
#if defined(__SSE2__)
    sum = _sum16_sse2<false>(nullptr, p, words, i);
#endif
    const std::span<const uint8_t> rest(p + 4 * i, 4 * (words - i));
    for (size_t w = 0; w < words - i; ++w)
        sum += vexa::le::get_u32(rest, 4 * w);
    return sum;
}

uint32_t copy_sum_words(uint8_t *dst, const uint8_t *src, size_t words) noexcept {
#ifdef VEXA_AVX2_KERNELS
    if (vexa::cpu::use_avx2()) return copy_sum_words_avx2(dst, src, words);
#endif
    size_t i = 0;
    uint32_t sum = 0;
#if defined(__SSE2__)
    // One pass, as the AVX2 copy.
    sum = _sum16_sse2<true>(dst, src, words, i);
#endif
    // The rest (everything without SSE2): copy, then sum the source again while it is still
    // cached.
    std::memcpy(dst + 4 * i, src + 4 * i, 4 * (words - i));
    return sum + sum_words(src + 4 * i, words - i);
}

}  // namespace vexa::capture
