// SPDX-License-Identifier: Apache-2.0
// libFuzzer target for the files the EPC driver reads from the path prefix: the DRNU
// parameter file, the distance-images file (with any calibration size and distance count)
// and "lens_param.txt". The first input byte picks the file and the frequency mode, the next
// ones the geometry; the rest is the file.
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include "drivers/lens.h"
#include "fuzz/fuzz_reach.h"

namespace {

namespace fs = std::filesystem;

std::atomic<uint64_t> g_tables_loaded{0};  // distance-images files that filled a table

// The library prepends the prefix to a file name as it is, so the prefix ends in the
// separator. Made once per process; removed with it (libFuzzer ends through exit()).
std::string g_prefix;
// The reload changes the process-wide lens record line by line: every lens input starts
// from the built-in values, so that an input behaves the same whatever ran before it.
vexa_lens_param g_lens_defaults{};

void make_prefix() {
    char tmpl[] = "/tmp/vexa-fuzz-calib-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    g_prefix = std::string(tmpl) + "/";
    if (vexa_path_cfg(g_prefix.c_str()) != 0) std::abort();
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(g_prefix, ec);
    });
}

// Writes the input as the named file of the prefix; the run removes it again, so that no
// input sees a file an earlier one left.
struct input_file {
    std::string path;
    input_file(const char *name, const uint8_t *data, size_t size) : path(g_prefix + name) {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) std::abort();
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    input_file(const input_file &) = delete;
    input_file &operator=(const input_file &) = delete;
    ~input_file() { std::remove(path.c_str()); }
};

}  // namespace

namespace vexa_fuzz {

std::span<const reach_sign> reach_signs() {
    static const reach_sign signs[] = {
        {"DRNU parameter file parsed", R"(\[calibrationLoadDRNU_LUT\] gOffsetDRNU_Temp0:)",
         nullptr},
        {"DRNU parameter file with frequency word", R"(\[calibrationLoadDRNU_LUT\] Clib Freq:)",
         nullptr},
        {"distance-images table loaded", nullptr, &g_tables_loaded},
        {"lens file of 11 lines reloaded", R"(\[_zq_update_len_param\] Reload lens param ok)",
         nullptr},
    };
    return signs;
}

}  // namespace vexa_fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    vexa_fuzz::log_to_null();
    make_prefix();
    g_lens_defaults = g_epc_lens_param;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    const uint8_t which = data[0] % 3;
    // Frequency mode 2 reads the DRNU parameters of set 1, the others those of set 0; the
    // 36 MHz modulation caps the distances at 20.
    g_epc_config.mod_freq_mode = (data[0] & 0x40) != 0 ? 0 : 2;
    g_epc_config.mod_freq_khz = (data[0] & 0x80) != 0 ? 36000 : 12000;
    const int32_t set = (data[0] >> 5) & 1;
    // Calibration geometry from the input: up to 511 x 511 pixels and 0 .. 63 distances, so
    // that sizes past the tables and files shorter than one image both occur.
    const int32_t width = ((data[1] << 1) | (data[3] & 1)) & 0x1FF;
    const int32_t height = ((data[2] << 1) | ((data[3] >> 1) & 1)) & 0x1FF;
    const int32_t distances = (data[3] >> 2) & 0x3F;
    data += 4;
    size -= 4;

    char name[EPC_CALIB_NAME_BYTES];
    switch (which) {
        case 0: {
            // Under both set names: which one the loader reads is its own rule.
            calibrationGetParamName(name, 0);
            const input_file set0(name, data, size);
            calibrationGetParamName(name, 1);
            const input_file set1(name, data, size);
            calibrationLoadDRNU_LUT();
            break;
        }
        case 1: {
            calibrationGetDistanceImagesName(name, set);
            const input_file images(name, data, size);
            calibrateSetWidth(width);
            calibrateSetHeight(height);
            calibrateSetNumDistances(distances);
            if (calibrationLoadDistanceImages(set) == 0) vexa_fuzz::count(g_tables_loaded);
            break;
        }
        default: {
            const input_file lens("lens_param.txt", data, size);
            g_epc_lens_param = g_lens_defaults;
            vexa::_zq_update_len_param(nullptr);
            vexa_lens_param out{};
            epc_lens_param_get(nullptr, &out, 320, 240);
            epc_lens_param_get(nullptr, &out, 160, 120);
            break;
        }
    }
    return 0;
}
