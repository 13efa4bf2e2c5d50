// SPDX-License-Identifier: Apache-2.0
// The EPC frame decode (slot frame_decode): format and size checks, the per-frame processing
// features (minimum amplitude, automatic integration time, DCS consistency check, HDR row-pair
// merge, lens undistortion) around the core's distance and amplitude calculation.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_undistort.h>
#include "core/le_bytes.h"
#include "core/log.h"
#include "drivers/epc_state.h"

namespace {

using vexa::epc_drv::epc_state;

constexpr const char *kDecodeName = "epc_frame_decode";

// Image the undistortion map is built for; other sizes are copied as they are.
constexpr uint32_t kLensW = 320;
constexpr uint32_t kLensH = 240;
constexpr int32_t kLensPixels = int32_t{kLensW} * int32_t{kLensH};
constexpr float kLensFill = 30.0f;  // metres (or amplitude units) of pixels without a source

// Calculation switches of the raw formats 0 .. 8. The calculation itself reads none of them;
// they are kept for the core's other users.
constexpr int32_t kSwitchFormats = 9;
constexpr uint8_t kPiDelay[kSwitchFormats] = {0, 1, 1, 0, 0, 1, 1, 0, 0};
constexpr uint8_t kDualMgx[kSwitchFormats] = {0, 1, 0, 1, 1, 0, 1, 0, 0};
constexpr uint8_t kPn[kSwitchFormats] = {0, 0, 0, 1, 0, 1, 1, 1, 0};

constexpr uint16_t kFormatNotDecodable = 8;

// 16-bit results at or above this are status codes, not measurements.
constexpr uint16_t kStatusMin = EPC_PIX_STATUS_LOW;

// Speed of light / 2 as the HDR conversion uses it: 149896229 rounded to single precision.
constexpr double kHdrLightHalf = 149896224.0;

// DCS consistency: a DCS pair (0 and 2, or 1 and 3) of a sound pixel sums to about twice the
// common level; sums 4017 .. 4017 + 158 count as consistent.
constexpr uint32_t kPairSumMin = 4017;
constexpr uint32_t kPairSumSpan = 159;
constexpr int64_t kDcsPassPercent = 60;  // both pairs must exceed this share of pixels

// Automatic integration time.
constexpr uint16_t kLowMin = 2;
constexpr uint16_t kLowMax = 511;
constexpr uint16_t kHighMin = 3585;
constexpr uint16_t kHighMax = 4094;
constexpr uint16_t kBadAbove = 4095;  // 0, 1 and everything from here on are unusable
constexpr int64_t kIntgMinUs = 50;
constexpr int64_t kIntgMaxUs = 1500;
constexpr int64_t kIntgSpacingMs = 1;  // adjustments at most this often

// Grow-once scratch buffers. One set per thread: decodes are EPC-serial, but they may come
// from different application threads one after another, and none of them must see another
// thread's half-written image. Allocated without exceptions; nothing is zeroed.
template <typename T>
class scratch {
public:
    T *get(size_t n) noexcept {
        if (n > cap_) {
            std::unique_ptr<T[]> fresh(new (std::nothrow) T[n]);
            if (!fresh) return nullptr;
            buf_ = std::move(fresh);
            cap_ = n;
        }
        return buf_.get();
    }

private:
    std::unique_ptr<T[]> buf_;
    size_t cap_ = 0;
};

thread_local scratch<float> t_image;          // the float image the undistortion reads
thread_local scratch<uint16_t> t_hdr_raw;     // HDR: 16-bit results of the calculation
thread_local scratch<uint16_t> t_hdr_merged;  // HDR: after the row-pair merge
thread_local scratch<uint16_t> t_samples;     // host-order copy of an unaligned raw frame

// Process-wide timestamps (zero: never); they survive close and reopen.
vexa_timeval g_last_auto_intg{};
vexa_timeval g_dcs_check{};
vexa_timeval g_last_sync_send{};

// The image description handed to the core. The core keeps the pointer; keeping the record
// here means it never points into a finished call's stack (the sample pointer inside goes
// stale after the decode, and nothing reads it then).
vexa_frame g_core_image{};

// The raw samples in host order, n_bytes / 2 of them. Frames arrive little-endian; on a
// little-endian host a 2-byte aligned frame is used in place, anything else is copied once.
const uint16_t *_samples(const uint8_t *src, uint32_t n_bytes) noexcept {
    const size_t count = n_bytes / 2;
    if constexpr (std::endian::native == std::endian::little) {
        if (reinterpret_cast<uintptr_t>(src) % alignof(uint16_t) == 0)
            return reinterpret_cast<const uint16_t *>(src);
    }
    uint16_t *copy = t_samples.get(count == 0 ? 1 : count);
    if (copy == nullptr) return nullptr;
    const std::span<const uint8_t> bytes(src, count * 2);
    for (size_t i = 0; i < count; ++i)
        copy[i] = vexa::le::get_u16(bytes, i * 2);
    return copy;
}

// Whole milliseconds from `from` to `to`.
int64_t _elapsed_ms(const vexa_timeval &from, const vexa_timeval &to) noexcept {
    return (int64_t{to.tv_sec} - from.tv_sec) * 1000 + (int64_t{to.tv_usec} - from.tv_usec) / 1000;
}

bool _recorded(const vexa_timeval &tv) noexcept {
    return tv.tv_sec != 0 || tv.tv_usec != 0;
}

// Step of the integration time, microseconds, from the counts of unusable, dark and bright
// samples of the whole frame (all planes, full 16-bit values).
int64_t _feature_auto_intg_calc_step(const uint16_t *samples, size_t count, uint16_t sat_ratio) {
    uint32_t low = 0;
    uint32_t high = 0;
    uint32_t bad = 0;
    for (size_t i = 0; i < count; ++i) {
        const uint16_t s = samples[i];
        low += static_cast<uint32_t>(s >= kLowMin && s <= kLowMax);
        high += static_cast<uint32_t>(s >= kHighMin && s <= kHighMax);
        bad += static_cast<uint32_t>(s < kLowMin || s >= kBadAbove);
    }
    const int64_t bad_pct = count == 0 ? 0 : int64_t{bad} * 1000 / static_cast<int64_t>(count);
    ZQ_TRC("[%s] bad_pct:%d, bad_cnt:%d, cnt_high/low:%d,%d sat_ratio: %d,\n",
           "_feature_auto_intg_calc_step", static_cast<int32_t>(bad_pct), static_cast<int32_t>(bad),
           static_cast<int32_t>(high), static_cast<int32_t>(low), static_cast<int32_t>(sat_ratio));
    if (bad_pct >= sat_ratio && bad_pct >= 10) return -(bad_pct / 10) * 10;
    if (bad_pct >= sat_ratio && bad_pct >= 1 && high > 512) return -10;
    if (high > 10 || low > 512) return 0;
    return 50;
}

// Moves the integration time towards a frame with few unusable samples, at most once per
// millisecond. The camera is told first; the core follows only when the camera took it.
void _feature_auto_intg(const epc_state &st, const uint16_t *samples, size_t count) {
    const vexa_timeval t = vexa::epc_drv::now();
    if (_recorded(g_last_auto_intg) && _elapsed_ms(g_last_auto_intg, t) <= kIntgSpacingMs) return;

    const int64_t step = _feature_auto_intg_calc_step(samples, count, st.sat_ratio);
    const int64_t cur = configGetIntegrationTime3D();
    int64_t next = cur + step;
    if (next > kIntgMaxUs) next = kIntgMaxUs;
    if (next < kIntgMinUs) next = kIntgMinUs;
    if (next != cur) {
        ZQ_DBG("[%s] AUTO_INTG: %d->%d\n", "_feature_auto_intg", static_cast<int32_t>(cur),
               static_cast<int32_t>(next));
        vexa_param_entry e{};
        e.param_id = VEXA_PARAM_INTG_TIME;
        e.param_len = 0;  // the camera takes the integration time with a length byte of 0
        vexa::le::put_u16(e.param_val, 0, static_cast<uint16_t>(next));
        if (vexa_param_batch_set(g_zq_dev, &e, 1) != 0)
            configSetIntegrationTime3D(static_cast<uint32_t>(next));
        else
            ZQ_ERR("[%s] adjust intg from %d to %d failed\n", "_feature_auto_intg",
                   static_cast<int32_t>(cur), static_cast<int32_t>(next));
    }
    g_last_auto_intg = t;
}

// DCS consistency check of a format-2 frame with px pixels per plane. True: decode on (the
// frame may still have been marked invalid). False: the frame is dropped, after asking the
// camera (at most once a second) to re-synchronise with VEXA_PARAM_17.
bool _dcs_check(vexa_driver *drv, epc_state &st, const uint16_t *s, uint32_t n_bytes, uint64_t px) {
    g_dcs_check = vexa::epc_drv::now();
    // Positions run over n_bytes / 8, which never reaches past the last plane: the size
    // check has made sure that px <= n_bytes / 8, so 3 px + n_bytes / 8 <= n_bytes / 2.
    const size_t positions = n_bytes / 8;
    const uint16_t *d0 = s;
    const uint16_t *d1 = s + px;
    const uint16_t *d2 = s + 2 * px;
    const uint16_t *d3 = s + 3 * px;
    uint64_t a = 0;
    uint64_t b = 0;
    for (size_t p = 0; p < positions; ++p) {
        const uint32_t even = uint32_t{d0[p] & 0x0FFFu} + (d2[p] & 0x0FFFu);
        const uint32_t odd = uint32_t{d1[p] & 0x0FFFu} + (d3[p] & 0x0FFFu);
        a += static_cast<uint64_t>(even - kPairSumMin < kPairSumSpan);
        b += static_cast<uint64_t>(odd - kPairSumMin < kPairSumSpan);
    }
    if (positions > 0 && px > 0 && a * 100 / px > kDcsPassPercent && b * 100 / px > kDcsPassPercent)
        return true;

    st.frame_valid.store(0);
    if (int64_t{g_dcs_check.tv_sec} - g_last_sync_send.tv_sec < 1) return true;
    vexa_param_entry e{};
    e.param_id = VEXA_PARAM_17;
    e.param_len = 1;  // as the camera expects it, although three value bytes travel
    e.param_val[0] = st.sync_flag;
    vexa::le::put_u16(e.param_val, 1, st.sync_val);
    vexa_param_batch_set(drv->dev, &e, 1);
    g_last_sync_send = g_dcs_check;
    return false;
}

// One value of an HDR row pair: ordinary values (below kStatusMin) win over codes, the larger
// ordinary value over the smaller; of two codes the low-amplitude one, else the larger.
inline uint16_t _hdr_pick(uint16_t e, uint16_t o) noexcept {
    const bool e_ok = e < kStatusMin;
    const bool o_ok = o < kStatusMin;
    if (e_ok && o_ok) return o > e ? o : e;
    if (e_ok) return e;
    if (o_ok) return o;
    if (e == kStatusMin || o == kStatusMin) return kStatusMin;
    return o > e ? o : e;
}

// Failure exit of the decode: the frame is no longer valid.
int32_t _fail(epc_state &st) noexcept {
    st.frame_valid.store(0);
    return -1;
}

int32_t _wrong_len(epc_state &st, uint32_t n_bytes, int32_t dst_bytes) noexcept {
    ZQ_ERR("[%s] wrong data len: src=%d, dst=%d\n", kDecodeName, static_cast<int32_t>(n_bytes),
           dst_bytes);
    return _fail(st);
}

// Pixels the calculation writes with the core's current geometry (the rest of a px-sized
// output is left alone by it).
uint64_t _calc_pixels() noexcept {
    const int64_t cols = pruGetNCols();
    const int64_t rows = int64_t{pruGetNRowsPerHalf()} * pruGetNumberOfHalves();
    return cols > 0 && rows > 0 ? static_cast<uint64_t>(cols * rows) : 0;
}

// Runs the calculation into out (px elements of T) and zeroes what it did not cover, so the
// whole image is defined. False when the core's geometry does not fit the frame.
template <typename T>
bool _calculate(int32_t mode, T *out, const uint16_t *samples, uint64_t px) noexcept {
    const uint64_t covered = _calc_pixels();
    if (calcDefPiDelayGetDataSorted_opt(mode, out, samples, static_cast<int32_t>(px)) < 0)
        return false;
    if (covered < px) std::memset(out + covered, 0, (px - covered) * sizeof(T));
    return true;
}

// Distance (1) or gray (2) of a format-2 frame into dst.
int32_t _decode_dcs(epc_state &st, float *dst, int32_t kind, const uint16_t *samples,
                    const vexa_frame_meta &info, uint64_t px) {
    const bool undistort = st.lens_on != 0 && info.width == kLensW && info.height == kLensH;
    // Only the undistortion needs the image apart from dst; otherwise the calculation (or
    // the HDR conversion) writes dst directly, which holds px floats. The calculation writes
    // nothing when it refuses, so a failure still leaves dst untouched.
    float *image = undistort ? t_image.get(px) : dst;
    if (image == nullptr) return _fail(st);
    const bool distance = kind == VEXA_DECODE_DISTANCE;
    if (st.hdr_on != 0) {
        uint16_t *raw = t_hdr_raw.get(px);
        uint16_t *merged = t_hdr_merged.get(px);
        if (raw == nullptr || merged == nullptr) return _fail(st);
        const int32_t mode = distance ? EPC_CALC_PHASE_U16 : EPC_CALC_AMP_U16;
        if (!_calculate(mode, raw, samples, px)) return _fail(st);
        vexa::epc_drv::hdr_merge_rows(merged, raw, px * sizeof(uint16_t), info.width, info.height);
        if (distance) {
            const int32_t f = configGetModulationFrequency(EPC_DEV_ADDR);
            // The calculation has refused distance modes without a frequency already.
            const float x = static_cast<float>(kHdrLightHalf / (static_cast<double>(f) * 1000.0));
            for (uint64_t i = 0; i < px; ++i) {
                const uint16_t v = merged[i];
                image[i] = v >= kStatusMin ? static_cast<float>(v) / 1000.0f
                                           : static_cast<float>(v) * x / 30000.0f;
            }
        } else {
            for (uint64_t i = 0; i < px; ++i)
                image[i] = static_cast<float>(merged[i]);
        }
    } else {
        const int32_t mode = distance ? EPC_CALC_DIST_M : EPC_CALC_AMP_F32;
        if (!_calculate(mode, image, samples, px)) return _fail(st);
    }

    // An unbuilt map (its tables could not be allocated) makes the undistortion refuse with
    // its own message; the frame is then delivered as measured rather than not at all.
    if (undistort && zq_calib_len_undistort(&st.len_map, dst, kLensPixels, image, int32_t{kLensW},
                                            int32_t{kLensH}, kLensFill) == 0)
        std::memcpy(dst, image, px * sizeof(float));
    return static_cast<int32_t>(px * sizeof(float));
}

}  // namespace

namespace vexa::epc_drv {

void hdr_merge_rows(uint16_t *dst, const uint16_t *src, size_t bytes, uint32_t width,
                    uint32_t height) noexcept {
    if (dst == nullptr || src == nullptr || width == 0) return;
    // Only whole rows inside `bytes` take part.
    const uint64_t fit = bytes / sizeof(uint16_t) / width;
    const uint64_t rows = height < fit ? height : fit;
    uint64_t r = 0;
    for (; r + 1 < rows; r += 2) {
        const uint16_t *e = src + r * width;
        const uint16_t *o = e + width;
        uint16_t *de = dst + r * width;
        uint16_t *dodd = de + width;
        for (uint32_t c = 0; c < width; ++c) {
            const uint16_t v = _hdr_pick(e[c], o[c]);
            de[c] = v;
            dodd[c] = v;
        }
    }
    if (r < rows) std::memcpy(dst + r * width, src + r * width, width * sizeof(uint16_t));
}

}  // namespace vexa::epc_drv

extern "C" {

int32_t epc_frame_decode(vexa_driver *drv, float *dst, int32_t dst_bytes, int32_t kind,
                         const uint8_t *src, uint32_t src_len, const vexa_frame_meta *info) {
    epc_state *st = vexa::epc_drv::state_of(drv);
    if (st == nullptr) {
        ZQ_ERR("[%s] no driver state\n", kDecodeName);
        return -1;
    }
    if (dst == nullptr || src == nullptr || info == nullptr) {
        ZQ_ERR("[%s] Wrong params\n", kDecodeName);
        return _fail(*st);
    }
    const uint32_t n_bytes = src_len < info->frame_size ? src_len : info->frame_size;
    g_core_image.info = *info;
    g_core_image.data = const_cast<uint8_t *>(src);  // the core only reads through it
    pruSetImage(&g_core_image);

    const uint16_t format = info->frame_format;
    if (format < kSwitchFormats) {
        calculationEnablePiDelay(kPiDelay[format]);
        calculationEnableDualMGX(kDualMgx[format]);
        calculationEnablePN(kPn[format]);
    }
    if (st->min_amp_on != 0) apiSetMinAmplitude(st->min_amp);

    const uint16_t *samples = nullptr;
    const bool wants_samples = format == EPC_FRAME_FMT_GRAY || format == EPC_FRAME_FMT_DCS4;
    const bool auto_intg = st->auto_intg_on != 0 && st->sat_ratio != 0 && calculationIsHDR() == 0;
    if (wants_samples || auto_intg) {
        samples = _samples(src, n_bytes);
        if (samples == nullptr) return _fail(*st);
    }
    if (auto_intg) _feature_auto_intg(*st, samples, n_bytes / 2);

    // width x height of two 32-bit fields cannot overflow 64 bits; the checks below compare
    // by division so that px x 8 cannot either.
    const uint64_t px = uint64_t{info->width} * info->height;
    const uint64_t dst_px = dst_bytes < 0 ? 0 : static_cast<uint64_t>(dst_bytes) / sizeof(float);
    switch (format) {
        case EPC_FRAME_FMT_GRAY:
            if (kind != VEXA_DECODE_GRAY) return _fail(*st);
            // The amplitude calculation reads all four planes of px samples, so the frame must
            // hold 8 bytes per pixel although the format carries one sample per pixel.
            if (px == 0 || px > dst_px || px > n_bytes / 8)
                return _wrong_len(*st, n_bytes, dst_bytes);
            if (!_calculate(EPC_CALC_AMP_F32, dst, samples, px)) return _fail(*st);
            return static_cast<int32_t>(px * sizeof(float));
        case kFormatNotDecodable:
            if (kind == VEXA_DECODE_DISTANCE) st->frame_valid.store(0);
            return -1;
        case EPC_FRAME_FMT_CALIB_DATA:
            ZQ_INF("[%s] Calibration data frame,size:%d\n", kDecodeName,
                   static_cast<int32_t>(info->frame_size));
            return _fail(*st);
        case EPC_FRAME_FMT_DCS4:
            // An image without pixels has nothing to decode and no share of good pixels.
            if (px == 0 || px > dst_px || px > n_bytes / 8)
                return _wrong_len(*st, n_bytes, dst_bytes);
            if (st->sync_on != 0 && !_dcs_check(drv, *st, samples, n_bytes, px)) return -1;
            if (kind != VEXA_DECODE_DISTANCE && kind != VEXA_DECODE_GRAY) return _fail(*st);
            return _decode_dcs(*st, dst, kind, samples, *info, px);
        default:
            return _fail(*st);
    }
}

}  // extern "C"
