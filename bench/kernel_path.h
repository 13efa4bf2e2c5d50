// SPDX-License-Identifier: Apache-2.0
// Benchmarks of a kernel on either path: a benchmark argument, named "portable" in the
// benchmark's name, that lets the AVX2 kernels run (0), forces the portable kernels (1), or
// runs both call by call (2, "paired").
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <limits>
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

// The benchmark loop over body() on the path of argument `arg`. Paired (2), each iteration
// calls body() once on each path, in alternating order, and the run reports the fastest call
// of each (counters portable_us and avx2_us) and their ratio: on a shared machine the two
// calls of a pair see the same neighbours, which two separate runs do not. The time of a
// paired iteration is that of both calls.
template <typename Body>
void run_on_path(benchmark::State &state, int arg, Body &&body) {
    if (state.range(arg) != 2) {
        const KernelPath path(state, arg);
        for (auto _ : state)
            body();
        return;
    }
    state.SetLabel(vexa::cpu::has_avx2() ? "paired" : "paired, no avx2");
    const bool prev = vexa::cpu::force_portable(false);
    double best_us[2] = {std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::infinity()};  // [0] AVX2, [1] portable
    int first = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const int portable = first ^ k;
            vexa::cpu::force_portable(portable != 0);
            const auto t0 = std::chrono::steady_clock::now();
            body();
            const std::chrono::duration<double, std::micro> took =
                std::chrono::steady_clock::now() - t0;
            best_us[portable] = std::min(best_us[portable], took.count());
        }
        first ^= 1;
    }
    vexa::cpu::force_portable(prev);
    state.counters["avx2_us"] = best_us[0];
    state.counters["portable_us"] = best_us[1];
    state.counters["ratio"] = best_us[1] / best_us[0];
}

// The values of a path argument.
inline const std::vector<int64_t> kPaths = {0, 1, 2};

// Registers a benchmark whose only argument is the path: ->Apply(both_paths).
inline void both_paths(benchmark::internal::Benchmark *b) {
    b->ArgName("portable")->Args({kPaths[0]})->Args({kPaths[1]})->Args({kPaths[2]});
}

}  // namespace vexa_bench
