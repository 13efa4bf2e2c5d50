// SPDX-License-Identifier: Apache-2.0
// The one place that decides between a kernel's AVX2 version and its portable twin: the
// build-time guard, the target attribute, the run-time check and the switch that forces the
// portable kernels (for tests that compare both and for benchmarks of the portable path).
#pragma once

#include <atomic>

// Defined where the AVX2 kernels are compiled at all. A *_avx2.cpp file is wrapped in it
// whole and compiles to nothing elsewhere, and every call of an AVX2 kernel sits inside it,
// so a build for another architecture needs none of those files.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VEXA_AVX2_KERNELS 1
// Marks a function whose body may use AVX2 instructions. The files are compiled for the
// baseline instruction set; only these functions use more, and they run only after
// vexa::cpu::use_avx2() said yes. No FMA is enabled: kernels that must match their
// portable twin bit for bit rely on separate multiplies and adds.
#define VEXA_AVX2 __attribute__((target("avx2")))
#endif

namespace vexa::cpu {

namespace detail {
// Set by tests and benchmarks on any thread, read by every kernel call: one word, so relaxed
// loads and stores suffice (a call already running finishes on the path it chose).
inline std::atomic<bool> portable_forced{false};
}  // namespace detail

// Whether the processor runs AVX2 instructions. Computed once and cached; any thread.
inline bool has_avx2() noexcept {
#ifdef VEXA_AVX2_KERNELS
    // __builtin_cpu_supports reads what __builtin_cpu_init stores, which the compiler runtime
    // otherwise does from a constructor of its own. The first check may run from another
    // library's static constructor before that one, so it initialises explicitly.
    static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return have;
#else
    return false;
#endif
}

// Forces the portable kernels (on = true) or lets the AVX2 kernels run where the processor
// has them (on = false, the default). Returns the previous setting. Any thread; a kernel
// call already running is not affected.
inline bool force_portable(bool on) noexcept {
    return detail::portable_forced.exchange(on, std::memory_order_relaxed);
}

// Whether the portable kernels are forced. Any thread.
inline bool portable_forced() noexcept {
    return detail::portable_forced.load(std::memory_order_relaxed);
}

// Whether a kernel call should take its AVX2 version: the processor has AVX2 and the
// portable kernels are not forced. Any thread.
inline bool use_avx2() noexcept {
    return !portable_forced() && has_avx2();
}

}  // namespace vexa::cpu
