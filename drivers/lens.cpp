// SPDX-License-Identifier: Apache-2.0
// The EPC driver's lens parameters: built-in defaults, the "lens_param.txt" reload and the
// driver's lens_param_get operation that scales the intrinsics to a binned frame size.
#include "drivers/lens.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include "core/file_ptr.h"
#include "core/log.h"
#include "core/path.h"

extern "C" {

// Calibrated for the sensor's full 320 x 240 readout. Process-wide and unguarded: written
// only by _zq_update_len_param (application thread enabling the lens filter), read by the
// map build at open and by point clouds; those never overlap by contract.
VEXA_API vexa_lens_param g_epc_lens_param = {
    .cx = 157.262,
    .cy = 122.083,
    .fx = 210.783,
    .fy = 204.817,
    .dcoeff = {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954},
    .img_w = 320,
    .img_h = 240,
};

}  // extern "C"

namespace vexa {

namespace {

constexpr const char *kLensFile = "lens_param.txt";
// The file name is formed in a 256-byte buffer: anything beyond 255 characters is cut.
constexpr size_t kPathMax = 255;
constexpr int kLineCount = 11;

// getline's growing buffer, released on every way out.
struct _line_buf {
    char *text = nullptr;
    size_t cap = 0;
    _line_buf() = default;
    _line_buf(const _line_buf &) = delete;
    _line_buf &operator=(const _line_buf &) = delete;
    ~_line_buf() { std::free(text); }
};

// First token of a line: tokens are separated by the plain space character only, so a tab
// or a line end stays part of the token (the number conversions skip it as white space).
// Returns an empty text for a line of nothing but spaces.
const char *_first_token(char *line) noexcept {
    while (*line == ' ')
        ++line;
    char *end = line;
    while (*end != '\0' && *end != ' ')
        ++end;
    *end = '\0';
    return line;
}

// "%lf" rules: leading white space, decimal or hexadecimal floating text, inf and nan.
bool _to_double(const char *text, double *out) noexcept {
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text) return false;
    *out = v;
    return true;
}

// "%i" rules: optional sign, then hexadecimal after 0x, octal after a leading 0, else
// decimal. A value beyond 32 bits is refused rather than wrapped.
bool _to_int(const char *text, int32_t *out) noexcept {
    char *end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, 0);
    if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

constexpr const char *kName = "_zq_update_len_param";

// Stores the first token of line number n (counted from 0) into its field. A token that is
// not a number leaves the field as it was, like the lines a short file never reaches.
void _apply_line(vexa_lens_param &lp, int n, const char *token) noexcept {
    if (n >= kLineCount) return;  // read only to be counted
    bool ok = false;
    if (n < 9) {
        double *const fields[9] = {&lp.cx,        &lp.cy,        &lp.fx,
                                   &lp.fy,        &lp.dcoeff[0], &lp.dcoeff[1],
                                   &lp.dcoeff[2], &lp.dcoeff[3], &lp.dcoeff[4]};
        ok = _to_double(token, fields[n]);
        if (ok) {
            const double v = *fields[n];
            switch (n) {
                case 0:
                    ZQ_DBG("[%s] Cx:%3.5f\n", kName, v);
                    break;
                case 1:
                    ZQ_DBG("[%s] Cy:%3.5f\n", kName, v);
                    break;
                case 2:
                    ZQ_DBG("[%s] Fx:%3.5f\n", kName, v);
                    break;
                case 3:
                    ZQ_DBG("[%s] Fy:%3.5f\n", kName, v);
                    break;
                default:
                    ZQ_DBG("[%s] dcoeff[%d]:%3.5f\n", kName, n - 4, v);
                    break;
            }
        }
    } else if (n == 9) {
        ok = _to_int(token, &lp.img_w);
        if (ok) ZQ_DBG("[%s] img_w = %d\n", kName, lp.img_w);
    } else {
        ok = _to_int(token, &lp.img_h);
        if (ok) ZQ_DBG("[%s] img_h = %d\n", kName, lp.img_h);
    }
    if (!ok) ZQ_DBG("[%s] line %d holds no number, value kept\n", kName, n + 1);
}

}  // namespace

int32_t _zq_update_len_param(const vexa_device *dev) noexcept {
    const char *prefix =
        dev != nullptr && dev->path_prefix != nullptr ? dev->path_prefix : vexa_path_get();
    std::string path = path_in_prefix(prefix, kLensFile);
    if (path.size() > kPathMax) path.resize(kPathMax);

    file_ptr file = open_regular_file(path.c_str());
    if (!file) {
        ZQ_DBG("[%s] %s Open failed, use default param\n", kName, path.c_str());
        return 0;
    }

    // The record is changed in place, line by line: a file cut short still applies the
    // lines it has.
    _line_buf line;
    int lines = 0;
    while (::getline(&line.text, &line.cap, file.get()) >= 0) {
        // getline keeps the line end; the token rules treat it as part of the last token.
        _apply_line(g_epc_lens_param, lines, _first_token(line.text));
        if (lines < INT32_MAX) ++lines;
    }
    file.reset();

    if (lines == kLineCount) {
        ZQ_DBG("[%s] Reload lens param ok\n", kName);
        return 1;
    }
    ZQ_WRN("[%s] Param number maybe not right\n", kName);
    return 0;
}

}  // namespace vexa

extern "C" {

int32_t epc_lens_param_get(vexa_driver *drv, vexa_lens_param *out, int32_t width, int32_t height) {
    (void)drv;
    const vexa_lens_param &lp = g_epc_lens_param;
    const int32_t cal_w = lp.img_w;
    const int32_t cal_h = lp.img_h;
    // Only whole binning factors of the calibrated size fit. Sizes of 0 or below on either
    // side are refused the same way: they cannot divide, and a reloaded file may hold them.
    if (width <= 0 || height <= 0 || cal_w <= 0 || cal_h <= 0 || cal_w % width != 0 ||
        cal_h % height != 0) {
        ZQ_WRN("[%s] lens param not match the frame size: lens: %dx%d, frame: %dx%d\n",
               "epc_lens_param_get", cal_w, cal_h, width, height);
        return 0;
    }
    if (out == nullptr) return 0;
    const int32_t rx = cal_w / width;
    const int32_t ry = cal_h / height;
    // The principal point scales like the focal length: no half-pixel shift for binning.
    out->cx = lp.cx / rx;
    out->cy = lp.cy / ry;
    out->fx = lp.fx / rx;
    out->fy = lp.fy / ry;
    for (int k = 0; k < 5; ++k)
        out->dcoeff[k] = lp.dcoeff[k];
    out->img_w = width;
    out->img_h = height;
    return 1;
}

}  // extern "C"
