// SPDX-License-Identifier: Apache-2.0
// Benchmarks of a kernel on either path: a benchmark argument that forces the portable
// kernels (1) or lets the AVX2 kernels run (0), named "portable" in the benchmark's name.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "core/cpu_features.h"

namespace vexa_bench {

// Sets the path from argument `arg` of the run for the scope of the benchmark function and
// labels the run with the path that really runs.
class KernelPath {
public:
    KernelPath(benchmark::State &state, int arg)
        : prev_(vexa::cpu::force_portable(state.range(arg) != 0)) {
        state.SetLabel(vexa::cpu::use_avx2() ? "avx2" : "portable");
    }
    ~KernelPath() { vexa::cpu::force_portable(prev_); }
    KernelPath(const KernelPath &) = delete;
    KernelPath &operator=(const KernelPath &) = delete;

private:
    bool prev_;
};

// A statistic for ->ComputeStatistics("min", min_of). The machine may be shared: with
// --benchmark_repetitions=N the minimum is the figure that reflects the code rather than the
// neighbours.
inline double min_of(const std::vector<double> &v) {
    return *std::min_element(v.begin(), v.end());
}

// Registers a benchmark whose only argument is the path: ->Apply(both_paths).
inline void both_paths(benchmark::internal::Benchmark *b) {
    b->ArgName("portable")->Arg(0)->Arg(1);
}

}  // namespace vexa_bench
