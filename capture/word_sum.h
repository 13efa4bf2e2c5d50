// SPDX-License-Identifier: Apache-2.0
// The deframer's data checksum: sums of little-endian 32-bit payload words, and the copy
// that sums while it copies, portable (word_sum.cpp) and with AVX2 (word_sum_avx2.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/cpu_features.h"

namespace vexa::capture {

// Sum (modulo 2^32) of `words` little-endian 32-bit words from p on. Any thread.
uint32_t sum_words(const uint8_t *p, size_t words) noexcept;

// Copies 4 * words bytes from src to dst (which do not overlap) and returns sum_words of
// them. Every checksummed payload byte passes through here on the event thread. Summing
// while copying reads the transfer buffer from memory once, which keeps the pair of copies
// a frame costs (into its node, out to the application) close to the speed of one plain
// memcpy. Takes the AVX2 version when vexa::cpu::use_avx2() says so. Any thread.
uint32_t copy_sum_words(uint8_t *dst, const uint8_t *src, size_t words) noexcept;

#ifdef VEXA_AVX2_KERNELS
// copy_sum_words with AVX2; only for a processor that has it.
VEXA_AVX2 uint32_t copy_sum_words_avx2(uint8_t *dst, const uint8_t *src, size_t words) noexcept;
#endif

}  // namespace vexa::capture
