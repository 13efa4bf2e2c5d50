// SPDX-License-Identifier: Apache-2.0
// Readout window of the sensor and the image geometry of the processing unit that the
// distance calculation walks.
#include <cstdint>
#include <cstdio>

#include <vexa/vexa_epc.h>
#include "epc/epc_core.h"

namespace {

epc_config &cfg = g_epc_config;

// Register 150 (0x96) and the five after it hold the window: x0 and x1 as two bytes each,
// high byte first, then y0 and y1.
constexpr uint32_t kRegRoi = 150;
// Sensor columns 0..327 and rows 0..125 of one half.
constexpr int32_t kMaxX1 = 327;
constexpr int32_t kMinX1 = 5;
constexpr int32_t kMaxY1 = 125;

void _say(const char *text) {
    std::puts(text);
    std::fflush(stdout);
}

}  // namespace

extern "C" {

int32_t apiSetROI(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t address) {
    if (!(x0 >= 0 && x0 <= x1 && x0 % 2 == 0 && x1 % 2 == 1 && x1 >= kMinX1 && x1 <= kMaxX1)) {
        _say("bad x coordinates");
        return -1;
    }
    if (!(y0 >= 0 && y0 <= y1 && y0 % 2 == 0 && y1 % 2 == 1 && y1 >= 1 && y1 <= kMaxY1)) {
        _say("bad y coordinates");
        return -1;
    }
    const int32_t min_w = cfg.col_reduction * 6;
    const int32_t min_h = cfg.row_reduction * 2;
    if (x1 - x0 + 1 < min_w || y1 - y0 + 1 < min_h) {
        std::printf("size too small: min size = %i x %i\n", min_w, min_h);
        std::fflush(stdout);
        return -1;
    }
    readOutSetROI(x0, x1, y0, y1, address);
    pruSetSize(x1 - x0 + 1, y1 - y0 + 1);
    return 0;
}

void readOutSetROI(int32_t x0, int32_t x1, int32_t y0, int32_t y1, int32_t address) {
    cfg.roi_top_left_x = x0;
    cfg.roi_bottom_right_x = x1;
    cfg.roi_top_left_y = y0;
    cfg.roi_bottom_right_y = y1;
    const uint8_t b[6] = {static_cast<uint8_t>(x0 >> 8), static_cast<uint8_t>(x0),
                          static_cast<uint8_t>(x1 >> 8), static_cast<uint8_t>(x1),
                          static_cast<uint8_t>(y0),      static_cast<uint8_t>(y1)};
    vexa::epc::reg_write(address, kRegRoi, b, 6);
}

int32_t readOutGetTopLeftX(void) {
    return cfg.roi_top_left_x;
}

int32_t readOutGetBottomRightX(void) {
    return cfg.roi_bottom_right_x;
}

int32_t readOutGetTopLeftY(void) {
    return cfg.roi_top_left_y;
}

void pruInit(void) {
    cfg.n_rows_per_half = 120;
    cfg.n_cols = 320;
    cfg.n_halves = 2;
    cfg.image = nullptr;
    cfg.image_new = 0;
    cfg.n_dcs = cfg.flim_mode != 0 ? 2 : 4;
}

void pruSetSize(int32_t width, int32_t rows) {
    cfg.width = width;
    cfg.height = rows;
    // The reductions are 1 on every path of the library; a zero one (a tool writing the
    // exported record) must not divide.
    cfg.n_cols = cfg.col_reduction > 0 ? width / cfg.col_reduction : width;
    cfg.n_rows_per_half = cfg.row_reduction > 0 ? rows / cfg.row_reduction : rows;
}

void pruSetImage(const vexa_frame *image) {
    cfg.image = image;
    cfg.image_new = 1;
}

int32_t pruGetNCols(void) {
    return cfg.n_cols;
}

int32_t pruGetNRowsPerHalf(void) {
    return cfg.n_rows_per_half;
}

int32_t pruGetNumberOfHalves(void) {
    return cfg.n_halves;
}

int32_t pruGetColReduction(void) {
    return cfg.col_reduction;
}

int32_t pruGetRowReduction(void) {
    return cfg.row_reduction;
}

void pruSetMinAmplitude(int32_t min_amplitude) {
    cfg.min_amplitude = min_amplitude;
}

int32_t pruGetMinAmplitude(void) {
    return cfg.min_amplitude;
}

}  // extern "C"
