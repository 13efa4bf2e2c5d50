// SPDX-License-Identifier: Apache-2.0
// Both paths of a kernel in one test: a scope that forces the portable kernels or lets the
// AVX2 kernels run, and a runner that gives a caller's results on each path.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "core/cpu_features.h"

namespace vexa_test {

enum class KernelPath { portable, avx2 };

inline const char *path_name(KernelPath p) {
    return p == KernelPath::portable ? "portable" : "avx2";
}

// Forces the portable kernels (portable) or releases them (avx2) while alive; restores the
// previous setting after. With avx2 on a processor without it, the portable kernels run.
class OnPath {
public:
    explicit OnPath(KernelPath p) : prev_(vexa::cpu::force_portable(p == KernelPath::portable)) {}
    ~OnPath() { vexa::cpu::force_portable(prev_); }
    OnPath(const OnPath &) = delete;
    OnPath &operator=(const OnPath &) = delete;

private:
    bool prev_;
};

// fn() with the portable kernels forced, then fn() with the AVX2 kernels: {portable, avx2}.
// The caller skips first where the processor has no AVX2 (VEXA_SKIP_WITHOUT_AVX2).
template <typename Fn>
auto on_both_paths(Fn &&fn) {
    auto portable = [&] {
        OnPath on(KernelPath::portable);
        return fn();
    }();
    OnPath on(KernelPath::avx2);
    return std::pair{std::move(portable), fn()};
}

}  // namespace vexa_test

// Ends the test as skipped on a processor without AVX2, where there is no second path.
#define VEXA_SKIP_WITHOUT_AVX2() \
    if (!vexa::cpu::has_avx2()) GTEST_SKIP() << "the processor has no AVX2"
