// SPDX-License-Identifier: Apache-2.0
// PNG exports of distance and amplitude images: 16-bit gray millimetres and amplitudes, and
// 8-bit RGB false colour through a colour map of the call's own.
#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <vexa/vexa_cmap.h>
#include <vexa/vexa_export_files.h>
#include "core/float_to_int.h"
#include "core/log.h"
#include "frame/export_file.h"

namespace {

// The pixel cap below still applies to a long side: 65535 x 1024 is 67107840 and passes, 65535 x
// 1025 is 67173375 and does not.
constexpr int32_t kMaxSide = 65535;
// 67108864 pixels, low enough that width * height fits int32_t once this bound has been checked.
constexpr int64_t kMaxPixels = int64_t{64} << 20;
// As many palette entries as the shared map that vexa_init builds, so that a colour export
// and vexa_cmap_float give the same picture.
constexpr int32_t kPaletteEntries = 30000;
constexpr float kValidBelow_m = 60.0f;  // the point clouds' validity bound

// One row of output bytes from row y of the source.
struct png_job;
using row_fn = void (*)(const png_job &job, int32_t y, uint8_t *out);

// Everything the encoder needs; trivially destructible, so a longjmp out of libpng skips no
// destructor.
struct png_job {
    const float *src;
    int32_t width;
    int32_t height;
    int color_type;  // PNG_COLOR_TYPE_GRAY (16 bits) or PNG_COLOR_TYPE_RGB (8 bits)
    int bit_depth;
    row_fn row;
    const zq_cmap *cmap;  // colour rows only
    // Points into a vector local to _export, so it is valid only while that call runs.
    uint8_t *row_buf;     // one row of output bytes
    // Filled by the error handler or by a failed start, cut to 159 characters; _export hands it to
    // fail() as the reason.
    char error[160];
};

// PNG stores 16-bit samples high byte first: 1500 becomes 0x05, 0xDC. Higher bits are dropped, so
// callers pass at most 65535.
void _put_be16(uint8_t *out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}

void _depth_row(const png_job &job, int32_t y, uint8_t *out) {
    const float *row = job.src + static_cast<size_t>(y) * static_cast<size_t>(job.width);
    for (int32_t x = 0; x < job.width; ++x) {
        const float d = row[x];
        // Zero, negative, NaN and values from 60 m up are written as 0. The largest float below 60
        // rounds to 60000, so the result fits 16 bits; 1.5 m gives 1500.
        const uint32_t mm =
            d > 0.0f && d < kValidBelow_m ? static_cast<uint32_t>(std::lround(d * 1000.0)) : 0u;
        _put_be16(out + 2 * static_cast<size_t>(x), mm);
    }
}

void _amp_row(const png_job &job, int32_t y, uint8_t *out) {
    const float *row = job.src + static_cast<size_t>(y) * static_cast<size_t>(job.width);
    for (int32_t x = 0; x < job.width; ++x) {
        const float a = row[x];
        uint32_t v = 0;
        // Clamping comes before rounding, so lround sees no huge or infinite value. NaN fails both
        // comparisons and stays 0.
        if (a >= 65535.0f) {
            v = 65535u;
        } else if (a > 0.0f) {
            v = static_cast<uint32_t>(std::lround(a));
        }
        _put_be16(out + 2 * static_cast<size_t>(x), v);
    }
}

// There is no validity bound here: each value goes to the colour map. Truncation makes 1.9996 m
// 1999, where the depth export rounds it to 2000.
void _color_row(const png_job &job, int32_t y, uint8_t *out) {
    const float *row = job.src + static_cast<size_t>(y) * static_cast<size_t>(job.width);
    for (int32_t x = 0; x < job.width; ++x) {
        // Millimetres as vexa_cmap_float takes them: the product in float, truncated.
        const uint32_t c = zq_cmap_get_color(job.cmap, vexa::trunc_i32_or_min(row[x] * 1000.0f));
        uint8_t *px = out + 3 * static_cast<size_t>(x);
        // The colour's lowest byte is red: 0x332211 is written as 0x11, 0x22, 0x33. Bits 24 to 31
        // are not used.
        px[0] = static_cast<uint8_t>(c);
        px[1] = static_cast<uint8_t>(c >> 8);
        px[2] = static_cast<uint8_t>(c >> 16);
    }
}

// libpng requires that an error handler not return. The text is copied into the job first, then
// control lands at the setjmp in _png_encode with the value 1.
[[noreturn]] void _on_png_error(png_structp png, png_const_charp msg) {
    auto *job = static_cast<png_job *>(png_get_error_ptr(png));
    if (job != nullptr) std::snprintf(job->error, sizeof job->error, "%s", msg);
    png_longjmp(png, 1);
}

void _on_png_warning(png_structp, png_const_charp) {}

// Encodes into an open stream. Every local is trivially destructible and set before setjmp,
// so the jump back from libpng's error handler is safe.
bool _png_encode(std::FILE *f, png_job &job) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, _on_png_error, _on_png_warning);
    // A null png yields a null info, so one test covers both failures.
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(job.error, sizeof job.error, "libpng could not start");
        return false;
    }
    // Must precede the libpng calls below, since an error in one of them returns here. The handler
    // has already stored the message by then.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(job.width),
                 static_cast<png_uint_32>(job.height), job.bit_depth, job.color_type,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Without interlacing libpng takes each row once, top to bottom, so one row buffer is enough.
    for (int32_t y = 0; y < job.height; ++y) {
        job.row(job, y, job.row_buf);
        png_write_row(png, job.row_buf);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool _image_args_ok(const char *fn, const char *path, const float *src, int32_t src_len,
                    int32_t width, int32_t height) {
    if (path == nullptr || src == nullptr) {
        ZQ_ERR("[%s] no %s\n", fn, path == nullptr ? "file name" : "image");
        return false;
    }
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
        int64_t{width} * height > kMaxPixels) {
        ZQ_ERR("[%s] %s: no image size for a PNG: %d x %d\n", fn, path, width, height);
        return false;
    }
    // Relies on the size check above, which keeps this int product in range. Surplus values are
    // accepted and ignored: 640 x 480 needs at least 307200.
    if (src_len < width * height) {
        ZQ_ERR("[%s] %s: %d values are less than %d x %d\n", fn, path, src_len, width, height);
        return false;
    }
    return true;
}

int32_t _export(const char *fn, const char *path, png_job &job) {
    const size_t channels = job.color_type == PNG_COLOR_TYPE_RGB ? 3 : 1;
    // A row 640 pixels wide takes 1280 bytes as 16-bit gray and 1920 as RGB.
    std::vector<uint8_t> row(static_cast<size_t>(job.width) * channels *
                             static_cast<size_t>(job.bit_depth / 8));
    job.row_buf = row.data();
    vexa::export_file out(fn, path);
    if (!out.open()) return 0;
    // A failed encode still reaches commit(), which then returns false, so the target keeps its
    // old content.
    if (!_png_encode(out.stream(), job)) out.fail(job.error);
    return out.commit() ? 1 : 0;
}

png_job _gray16_job(const float *src, int32_t width, int32_t height, row_fn row) {
    return png_job{src, width, height, PNG_COLOR_TYPE_GRAY, 16, row, nullptr, nullptr, {}};
}

}  // namespace

extern "C" {

int32_t vexa_export_png_depth16(const char *path, const float *dist, int32_t dist_len,
                                int32_t width, int32_t height) {
    constexpr const char *kFn = "vexa_export_png_depth16";
    if (!_image_args_ok(kFn, path, dist, dist_len, width, height)) return 0;
    png_job job = _gray16_job(dist, width, height, _depth_row);
    return _export(kFn, path, job);
}

int32_t vexa_export_png_amp16(const char *path, const float *amp, int32_t amp_len, int32_t width,
                              int32_t height) {
    constexpr const char *kFn = "vexa_export_png_amp16";
    if (!_image_args_ok(kFn, path, amp, amp_len, width, height)) return 0;
    png_job job = _gray16_job(amp, width, height, _amp_row);
    return _export(kFn, path, job);
}

int32_t vexa_export_png_color(const char *path, const float *dist, int32_t dist_len, int32_t width,
                              int32_t height, float min_m, float max_m) {
    constexpr const char *kFn = "vexa_export_png_color";
    if (!_image_args_ok(kFn, path, dist, dist_len, width, height)) return 0;
    if (!std::isfinite(min_m) || !std::isfinite(max_m) || !(min_m < max_m)) {
        ZQ_ERR("[%s] %s: no colour range from %g to %g m\n", kFn, path, static_cast<double>(min_m),
               static_cast<double>(max_m));
        return 0;
    }
    zq_cmap cmap{};
    if (zq_cmap_init(&cmap, kPaletteEntries) != 1) return 0;
    // Same unit as the pixels: 0.5 m to 4 m becomes 500 to 4000.
    zq_cmap_set_range(&cmap, vexa::trunc_i32_or_min(min_m * 1000.0f),
                      vexa::trunc_i32_or_min(max_m * 1000.0f));
    png_job job{dist, width, height, PNG_COLOR_TYPE_RGB, 8, _color_row, &cmap, nullptr, {}};
    // The job borrows cmap, so the map is released only after the export; rc is kept so that a
    // failed export releases it too.
    const int32_t rc = _export(kFn, path, job);
    zq_cmap_uninit(&cmap);
    return rc;
}

}  // extern "C"
