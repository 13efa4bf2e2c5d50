// SPDX-License-Identifier: Apache-2.0
// Replays fuzz inputs through one harness's libFuzzer entry points in an ordinary build, so
// that every corpus file and every regression input runs in each ctest preset. With
// --reach it also proves that the inputs get to the code under test: each of the harness's
// reach signs (fuzz/fuzz_reach.h) must show for at least one input.
//   fuzz_replay_<target> [--reach] PATH...   (a PATH that is a folder stands for its files)
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <vexa/vexa_log.h>
#include "fuzz/fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Optional in a harness, as with libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

namespace fs = std::filesystem;

// Regular files named by the arguments, folders expanded in name order so that a replay
// runs the same sequence everywhere (harnesses keep process-wide library state).
bool collect_inputs(const std::vector<std::string> &args, std::vector<fs::path> &out) {
    for (const std::string &arg : args) {
        std::error_code ec;
        if (!fs::is_directory(arg, ec)) {
            if (!fs::is_regular_file(arg, ec)) {
                std::fprintf(stderr, "%s: no such input file or folder\n", arg.c_str());
                return false;
            }
            out.emplace_back(arg);
            continue;
        }
        std::vector<fs::path> files;
        for (const auto &entry : fs::directory_iterator(arg, ec))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        out.insert(out.end(), files.begin(), files.end());
    }
    return true;
}

// The input in an allocation of exactly its size, as libFuzzer hands it over, so that a
// sanitizer build sees any read past its end.
bool run_one(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot read\n", path.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    const size_t size = bytes.size();
    const std::unique_ptr<uint8_t[]> data(new uint8_t[size == 0 ? 1 : size]);
    std::copy(bytes.begin(), bytes.end(), data.get());
    LLVMFuzzerTestOneInput(data.get(), size);
    return true;
}

// Library log lines written while the inputs run, read back one input at a time. The file
// sink flushes every line.
class log_reader {
public:
    log_reader() {
        std::string tmpl = (fs::temp_directory_path() / "vexa-fuzz-replay-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir_ = tmpl;
        const fs::path file = dir_ / "replay.log";
        zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_TRC, file.c_str());
        in_.open(file);
    }
    ~log_reader() {
        zq_log_disable();
        in_.close();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    log_reader(const log_reader &) = delete;
    log_reader &operator=(const log_reader &) = delete;

    // Lines logged since the last call.
    std::vector<std::string> new_lines() {
        std::vector<std::string> lines;
        in_.clear();
        for (std::string line; std::getline(in_, line);)
            lines.push_back(line);
        in_.clear();
        return lines;
    }

private:
    fs::path dir_;
    std::ifstream in_;
};

struct sign_tally {
    const vexa_fuzz::reach_sign *sign;
    std::regex pattern;
    size_t inputs = 0;  // inputs that showed the sign
};

bool met_by_input(const sign_tally &t, const std::vector<std::string> &lines,
                  uint64_t counter_before) {
    if (t.sign->counter != nullptr) return t.sign->counter->load() > counter_before;
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &line) { return std::regex_search(line, t.pattern); });
}

int replay_reaching(const std::vector<fs::path> &inputs, const char *self) {
    const auto signs = vexa_fuzz::reach_signs();
    if (signs.empty()) {
        std::fprintf(stderr, "%s declares no reach sign\n", self);
        return 1;
    }
    std::vector<sign_tally> tallies;
    tallies.reserve(signs.size());
    for (const vexa_fuzz::reach_sign &s : signs) {
        if ((s.log_pattern == nullptr) == (s.counter == nullptr)) {
            std::fprintf(stderr, "%s: sign \"%s\" needs a log pattern or a counter\n", self,
                         s.what);
            return 1;
        }
        tallies.push_back({&s, std::regex(s.log_pattern != nullptr ? s.log_pattern : ""), 0});
    }

    log_reader log;
    for (const fs::path &input : inputs) {
        std::vector<uint64_t> before;
        before.reserve(tallies.size());
        for (const sign_tally &t : tallies)
            before.push_back(t.sign->counter != nullptr ? t.sign->counter->load() : 0);
        if (!run_one(input)) return 1;
        const std::vector<std::string> lines = log.new_lines();
        for (size_t i = 0; i < tallies.size(); ++i)
            if (met_by_input(tallies[i], lines, before[i])) ++tallies[i].inputs;
    }

    bool all_met = true;
    std::printf("%-45s %s\n", "reach sign", "inputs");
    for (const sign_tally &t : tallies) {
        std::printf("%-45s %zu of %zu\n", t.sign->what, t.inputs, inputs.size());
        all_met = all_met && t.inputs > 0;
    }
    if (!all_met) std::fprintf(stderr, "%s: a reach sign never showed\n", self);
    return all_met ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    bool reach = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--reach") {
            reach = true;
        } else {
            args.push_back(arg);
        }
    }
    std::vector<fs::path> inputs;
    if (!collect_inputs(args, inputs)) return 1;
    if (inputs.empty()) {
        std::fprintf(stderr, "%s: no inputs\n", argv[0]);
        return 1;
    }
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

    if (reach) return replay_reaching(inputs, argv[0]);
    for (const fs::path &input : inputs)
        if (!run_one(input)) return 1;
    std::printf("%zu inputs replayed\n", inputs.size());
    return 0;
}
