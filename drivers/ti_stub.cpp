// SPDX-License-Identifier: Apache-2.0
// Operations of the TI OP8241 stub driver: fixed 320 x 240 geometry and a fixed scaling of
// the 12-bit words packed two to a 32-bit pixel.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <vexa/vexa_driver.h>
#include "core/le_bytes.h"
#include "drivers/driver_table.h"

namespace {

constexpr uint32_t kTiWidth = 320;   // pixels
constexpr uint32_t kTiHeight = 240;  // pixels
constexpr uint8_t kTiPixelBytes = 4;
constexpr unsigned kTiWordMask = 0x0FFFu;  // the upper four bits of each word are not data

// A 12-bit code scaled into [0, 1), then, for distances, into metres.
constexpr float kTiCodeStep = 0.000244140625f;
constexpr float kTiRangeM = 3.122838f;

int32_t _ti_init(vexa_driver *drv, vexa_device *dev) {
    if (drv != nullptr) {
        drv->dev = dev;
        drv->priv = nullptr;  // the stub keeps no state
    }
    return 1;
}

void _ti_uninit(vexa_driver *) {}

// The stub ignores the geometry the stream header carries.
int32_t _ti_frame_get_info(vexa_driver *, vexa_frame_meta *info, const zq_raw_frame_info *raw) {
    if (info == nullptr || raw == nullptr) return 0;
    info->frame_size = raw->frlen;
    info->frame_format = raw->frfmt;
    info->frame_idx = raw->fridx;
    info->width = kTiWidth;
    info->height = kTiHeight;
    info->pixel_bytes = kTiPixelBytes;
    info->reserved0 = 0;
    info->reserved1 = 0;
    return 1;
}

// Each 4-byte pixel holds word 0 (gray) and word 1 (distance), little-endian. Only whole
// pixels inside src_len are read and only whole floats inside dst_bytes are written.
// The result is the image size in bytes from info, capped at dst_bytes: the caller turns it
// into a count of floats written into dst, which must never exceed dst's capacity.
int32_t _ti_frame_decode(vexa_driver *, float *dst, int32_t dst_bytes, int32_t kind,
                         const uint8_t *src, uint32_t src_len, const vexa_frame_meta *info) {
    if (info == nullptr) return -1;
    const size_t dst_cap =
        (dst != nullptr && dst_bytes > 0) ? static_cast<size_t>(dst_bytes) / 4 : 0;
    if (src != nullptr && (kind == VEXA_DECODE_DISTANCE || kind == VEXA_DECODE_GRAY)) {
        const std::span<const uint8_t> in(src, src_len);
        for (size_t i = 0, off = 0; i < dst_cap && off + kTiPixelBytes <= in.size();
             ++i, off += kTiPixelBytes) {
            if (kind == VEXA_DECODE_DISTANCE) {
                const uint16_t word1 = vexa::le::get_u16(in, off + 2);
                dst[i] = static_cast<float>(word1 & kTiWordMask) * kTiCodeStep * kTiRangeM;
            } else {
                const uint16_t word0 = vexa::le::get_u16(in, off);
                dst[i] = static_cast<float>(word0 & kTiWordMask) * kTiCodeStep;
            }
        }
    }
    const uint64_t image_bytes = uint64_t{info->width} * info->height * 4;
    return static_cast<int32_t>(std::min<uint64_t>(image_bytes, dst_cap * 4));
}

int32_t _ti_calib_reinit(vexa_driver *, void *, int32_t len, int32_t) {
    return len;
}

int32_t _ti_calib_load(vexa_driver *, void *, int32_t len, int32_t) {
    return len;
}

}  // namespace

extern "C" {

// No lens parameters and no filters: those slots stay null.
const vexa_driver_op g_vexa_driver_op_ti = {
    .init = _ti_init,
    .uninit = _ti_uninit,
    .frame_get_info = _ti_frame_get_info,
    .frame_decode = _ti_frame_decode,
    .lens_param_get = nullptr,
    .reserved_a = vexa::drv_reserved_a,
    .calib_reinit = _ti_calib_reinit,
    .calib_load = _ti_calib_load,
    .reserved_b = vexa::drv_reserved_b,
    .filter_enable = nullptr,
    .filter_disable = nullptr,
    .unused = {},
};

}  // extern "C"
