// SPDX-License-Identifier: Apache-2.0
// Grayscale gain and offset of the chip, read from a text file in the working directory at
// sensor configuration. Kept for the calibration tooling; the calculation does not apply it.
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <vexa/vexa_epc.h>
#include "core/file_ptr.h"
#include "core/log.h"
#include "epc/epc_core.h"

namespace {

// One gain and one offset per pixel of the processed image, image rows in file order.
std::array<float, EPC_READOUT_PIXELS> g_gray_gain{};
std::array<float, EPC_READOUT_PIXELS> g_gray_offset{};

// Reads up to count blank-separated numbers; the line structure carries no extra meaning,
// so a short or ragged file simply leaves the remaining values at 0.
void _read_values(std::FILE *f, float *dst, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        float v = 0.0f;
        if (std::fscanf(f, "%f", &v) != 1) return;
        dst[i] = v;
    }
}

}  // namespace

namespace vexa::epc {

bool load_grayscale_gain_offset() noexcept {
    char path[96];
    std::snprintf(path, sizeof path, "./grayscale660_gain_offset_W%03i_C%03i.txt",
                  g_epc_config.wafer_id, g_epc_config.chip_id);
    vexa::file_ptr f = vexa::open_regular_file(path);
    if (f == nullptr) {
        ZQ_DBG("[%s] Could not open %s file.\n", "calculateLoadGrayscaleGainOffset", path);
        return false;
    }
    const int64_t rows = int64_t{g_epc_config.n_rows_per_half} * g_epc_config.n_halves;
    const int64_t px = rows * g_epc_config.n_cols;
    const size_t n = px > 0 && px <= EPC_READOUT_PIXELS ? static_cast<size_t>(px) : 0;
    g_gray_gain.fill(0.0f);
    g_gray_offset.fill(0.0f);
    _read_values(f.get(), g_gray_gain.data(), n);
    _read_values(f.get(), g_gray_offset.data(), n);
    return true;
}

}  // namespace vexa::epc
