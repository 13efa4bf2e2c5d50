// SPDX-License-Identifier: Apache-2.0
// The C++ side of the Python loop benchmark (loop_bench.py): the first camera (the runner's
// 30-fps virtual EPC camera), every frame converted to distance and points through the C++
// wrapper. Prints the rate kept and the CPU time of the loop's thread and of the whole
// process per frame.
//   vexa-sim-run -- vexa_py_loop_bench [FRAMES [wait-only]]   (wait-only: convert none)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <exception>

#include <vexa/vexa.hpp>

namespace {

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto s = [](const timeval &tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

int run(int argc, char **argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 150;
    const bool convert = argc <= 2 || std::string(argv[2]) != "wait-only";
    {
        vexa::library lib("loop_bench.log");
        vexa::camera c = lib.open_first();
        c.start_capture();
        // The stream settles, and the loop's one-time costs fall before the measurement, as
        // in the Python loop.
        for (int i = 0; i < 5; ++i) {
            const std::optional<vexa::frame> f = c.next_frame(std::chrono::seconds(5));
            if (f && convert) (void)c.points(c.distance(*f));
        }
        const double t0 = thread_cpu_s();
        const double p0 = process_cpu_s();
        const auto w0 = std::chrono::steady_clock::now();
        std::size_t points = 0;
        for (int i = 0; i < frames; ++i) {
            const std::optional<vexa::frame> f = c.next_frame(std::chrono::seconds(5));
            if (!f) return 1;
            if (!convert) continue;
            const vexa::image d = c.distance(*f);
            points += c.points(d).size();
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
        const double thread_ms = (thread_cpu_s() - t0) * 1e3 / frames;
        const double process_ms = (process_cpu_s() - p0) * 1e3 / frames;
        std::printf(
            "C++: %d frames at %.2f fps; CPU per frame: loop thread %.3f ms, process %.3f ms"
            " (%zu points)\n",
            frames, frames / wall, thread_ms, process_ms, points / frames);
        c.close();
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexa_py_loop_bench: %s\n", e.what());
        return 1;
    }
}
