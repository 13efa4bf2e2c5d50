// SPDX-License-Identifier: Apache-2.0
// Distance and amplitude calculation of the core: four pi-delay DCS planes to phases,
// distances or amplitudes, with row re-ordering, status codes, amplitude hysteresis and the
// DRNU and temperature correction.
#include <bit>
#include <cstdint>
#include <type_traits>

#include <vexa/vexa_epc.h>
#include "core/cpu_features.h"
#include "core/float_to_int.h"
#include "core/log.h"
#include "epc/calc_kernel.h"
#include "epc/epc_core.h"

namespace {

using vexa::epc::g_atan2_lut;
using vexa::epc::calc::kDrnuAbove;
using vexa::epc::calc::kDrnuBelow;
using vexa::epc::calc::kHalfPeriod;
using vexa::epc::calc::kHigh;
using vexa::epc::calc::kHighM;
using vexa::epc::calc::kLow;
using vexa::epc::calc::kLowM;
using vexa::epc::calc::kPixHigh;
using vexa::epc::calc::kPixLow;
using vexa::epc::calc::pass_args;

// The octant folding of atan2_lut for the calculation's arguments, which are differences
// of 12-bit samples (|x|, |y| < 4096): 32-bit arithmetic cannot overflow. The angle is
// base_out + table[idx_out], below 30000, equal to atan2_lut(y, x) for every pair.
inline void _atan2_fold(int32_t y, int32_t x, int32_t &base_out, uint32_t &idx_out) {
    // Masks (all ones or zero) instead of conditions: compilers turn plain selects back
    // into branches here, which mispredict on every other pixel.
    const int32_t zero = -static_cast<int32_t>((y | x) == 0);
    // The lower half plane, and the negative x axis (y = 0, x < 0), turn by half a period.
    const int32_t lower = -static_cast<int32_t>((y < 0) | ((y == 0) & (x < 0)));
    y = (y ^ lower) - lower;
    x = (x ^ lower) - lower;
    int32_t base = lower & kHalfPeriod;
    // Second quadrant: a quarter turn back, (y, x) becomes (-x, y).
    const int32_t second = -static_cast<int32_t>(x <= 0);
    const int32_t ry = (second & -x) | (~second & y);
    const int32_t rx = (second & y) | (~second & x);
    base += second & 7500;
    // Upper octant of the quadrant: an eighth, (y, x) becomes (y - x, y + x).
    const int32_t upper = -static_cast<int32_t>(ry >= rx);
    const int32_t oy = ry - (upper & rx);
    const int32_t ox = (rx + (upper & ry)) | (zero & 1);  // (0, 0) alone has ox = 0 here
    base += upper & 3750;
    // The integer quotient (oy x 4096) / ox without an integer division, which does not
    // pipeline (nor vectorise): the truncated float quotient is exact. Both operands are
    // exact floats (oy < ox <= 8190), and the quotient, below 4096, is rounded by at most
    // 2^-13, while a quotient that is no integer lies at least 1 / ox >= 1 / 8190 below the
    // next integer, so rounding never reaches it (checked over every pair too).
    // (0, 0) gets base 0 and index 0: angle 0.
    const int32_t num = oy * 4096;
    const auto q = static_cast<int32_t>(static_cast<float>(num) / static_cast<float>(ox));
    base_out = ~zero & base;
    idx_out = static_cast<uint32_t>(q);
}

// mask (all ones or zero) ? a : b on the bits, which vectorises where a float select
// does not.
inline float _select(int32_t mask, float a, float b) {
    const auto m = static_cast<uint32_t>(mask);
    return std::bit_cast<float>((m & std::bit_cast<uint32_t>(a)) |
                                (~m & std::bit_cast<uint32_t>(b)));
}

// Pixels handled per stage call at most: the stages run over a chunk of one readout row at a
// time, each a short loop without branches on pixel data.
constexpr int32_t kChunk = 64;

// First stage of the distance pass over len pixels: saturation flags, squared amplitudes
// and the folded arctangent (base angle and table index).
inline void _fold_chunk(const uint16_t *s0, const uint16_t *s1, const uint16_t *s2,
                        const uint16_t *s3, int32_t len, int32_t *bad, int32_t *amp_sq,
                        int32_t *base, uint32_t *idx) {
    for (int32_t k = 0; k < len; ++k) {
        const int32_t d0 = s0[k] & 0x0FFF;
        const int32_t d1 = s1[k] & 0x0FFF;
        const int32_t d2 = s2[k] & 0x0FFF;
        const int32_t d3 = s3[k] & 0x0FFF;
        // 0 and 4095 (saturation, ADC overflow) are the only unusable 12-bit values.
        bad[k] = (d0 == 0) | (d0 == 4095) | (d1 == 0) | (d1 == 4095) | (d2 == 0) | (d2 == 4095) |
                 (d3 == 0) | (d3 == 4095);
        const int32_t y = d3 - d1;
        const int32_t x = d2 - d0;
        amp_sq[k] = (x * x + y * y) >> 2;
        _atan2_fold(y, x, base[k], idx[k]);
    }
}

// DRNU stage of a chunk: ph[k] (a phase, or a status below 0) becomes the corrected phase
// or a status. Split in three loops so that only the table reads go pixel by pixel.
void _drnu_chunk(const pass_args &a, int32_t o0, int32_t len, int32_t *ph) {
    const int32_t n = a.num_dist;
    const float nf = static_cast<float>(n);
    const float last = static_cast<float>(n - 1);
    const float corr = a.corr;
    const float step = a.step;
    const uint16_t *lo = a.lo + o0;
    const uint16_t *hi = a.hi + o0;
    float pf[kChunk];
    int32_t jv[kChunk];
    int32_t code[kChunk];
    int32_t m0v[kChunk];
    int32_t m1v[kChunk];
    // Selects are written as masks (and clamps) so that no conversion or division is
    // conditional: the loop then has no branches and vectorises.
    for (int32_t k = 0; k < len; ++k) {
        const float p = static_cast<float>(ph[k]) - corr;
        const int32_t l = lo[k];
        const int32_t h = hi[k];
        const float fl = static_cast<float>(l);
        const float fh = static_cast<float>(h);
        const int32_t below = -static_cast<int32_t>(p <= fl);
        const int32_t above = -static_cast<int32_t>(p >= fh);
        const int32_t st = (below & kDrnuBelow) | (~below & above & kDrnuAbove);
        // Inside (lo, hi) the range is at least 1; status pixels divide by 1 and are dropped.
        const int32_t span = h - l;
        const int32_t den = span > 0 ? span : 1;
        const float jf = nf * (p - fl) / static_cast<float>(den);
        // j in 0 .. N-1 up to float rounding, which must not push it to N (a NaN drift
        // lands on N-1). The last step has no entry after it (the next one belongs to the
        // next pixel): it is interpolated on the last segment, extended.
        float jc = jf < last ? jf : last;
        jc = jc > 0.0f ? jc : 0.0f;
        int32_t j = static_cast<int32_t>(jc);
        j -= static_cast<int32_t>((j == n - 1) & (n >= 2));
        pf[k] = p;
        jv[k] = j;
        const int32_t status = ph[k] >> 31;  // all ones for a status already set
        code[k] = (status & ph[k]) | (~status & st);
    }
    for (int32_t k = 0; k < len; ++k) {
        const uint16_t *t = a.table + static_cast<size_t>(o0 + k) * static_cast<size_t>(n);
        m0v[k] = t[jv[k]];
        m1v[k] = n >= 2 ? t[jv[k] + 1] : m0v[k];
    }
    const int32_t off = a.off;
    for (int32_t k = 0; k < len; ++k) {
        const int32_t diff = m1v[k] - m0v[k];
        const int32_t nonzero = -static_cast<int32_t>(diff != 0);
        const int32_t den = diff | (~nonzero & 1);
        const float x = static_cast<float>(jv[k]) * step;
        // Two equal neighbouring phases span no distance: the pixel is put at step j (the
        // term is multiplied by 0, which keeps x exactly).
        const float t = (pf[k] - static_cast<float>(m0v[k])) * step / static_cast<float>(den);
        float xs = x + t * static_cast<float>(nonzero & 1) + 0.5f;
        // Saturate before converting: a degenerate step can blow the value up.
        xs = xs == xs ? xs : 0.0f;
        xs = xs < 2.0e9f ? xs : 2.0e9f;
        xs = xs > -2.0e9f ? xs : -2.0e9f;
        const int32_t v = (static_cast<int32_t>(xs) + off) & 0xFFFF;
        const int32_t keep = -static_cast<int32_t>(code[k] != 0);
        ph[k] = (keep & code[k]) | (~keep & v);
    }
}

// One chunk of a readout row: readout indices i0 .., image indices o0 ...
template <int Mode, bool Drnu>
void _distance_chunk(const pass_args &a, int32_t i0, int32_t o0, int32_t len, int32_t upper,
                     int32_t lower) {
    using out_t = std::conditional_t<Mode == EPC_CALC_DIST_M, float, uint16_t>;
    int32_t bad[kChunk];
    int32_t amp_sq[kChunk];
    int32_t base[kChunk];
    uint32_t idx[kChunk];
    int32_t ang[kChunk];
    int32_t ph[kChunk];

    _fold_chunk(a.dcs[0] + i0, a.dcs[1] + i0, a.dcs[2] + i0, a.dcs[3] + i0, len, bad, amp_sq, base,
                idx);
    for (int32_t k = 0; k < len; ++k)
        ang[k] = base[k] + g_atan2_lut[idx[k]];
    // Hysteresis (saturated pixels leave their state alone) and the phase, shifted by half
    // a period.
    uint8_t *state = vexa::epc::g_hyst.valid.data() + i0;
    for (int32_t k = 0; k < len; ++k) {
        const int32_t a2 = amp_sq[k];
        const int32_t old = state[k];
        const int32_t valid_now = -static_cast<int32_t>(a2 >= upper);
        const int32_t invalid_now = -static_cast<int32_t>(a2 < lower);
        const int32_t now = (valid_now & 1) | (~valid_now & ~invalid_now & old);
        const int32_t sat = -bad[k];
        state[k] = static_cast<uint8_t>((sat & old) | (~sat & now));
        const int32_t wrap = -static_cast<int32_t>(ang[k] >= kHalfPeriod);
        const int32_t p0 = ang[k] + kHalfPeriod - (wrap & EPC_PHASE_PERIOD);
        const int32_t ok = -now;
        const int32_t v = (ok & p0) | (~ok & kPixLow);
        ph[k] = (sat & kPixHigh) | (~sat & v);
    }
    if constexpr (Drnu) _drnu_chunk(a, o0, len, ph);

    out_t *dst = static_cast<out_t *>(a.out) + o0;
    const float m_per_unit = a.m_per_unit;  // a local: stores to dst could alias a
    for (int32_t k = 0; k < len; ++k) {
        const int32_t v = ph[k];
        const int32_t low = -static_cast<int32_t>(v == kPixLow);
        const int32_t high = -static_cast<int32_t>(v == kPixHigh);
        if constexpr (Mode == EPC_CALC_DIST_M) {
            const float m = static_cast<float>(v) * m_per_unit / 30000.0f;
            dst[k] = _select(low, kLowM, _select(high, kHighM, m));
        } else {
            dst[k] = static_cast<uint16_t>((low & kLow) | (high & kHigh) | (~(low | high) & v));
        }
    }
}

constexpr const char *kCalcName = "calcDefPiDelayGetDataSorted_opt";

template <int Mode>
void _run(const pass_args &a, bool drnu) {
    const vexa::epc::hysteresis_state &h = vexa::epc::g_hyst;
    // Squared amplitudes stay below 2^23: thresholds above that compare the same.
    const int32_t upper = h.upper > (1u << 24) ? (1 << 24) : static_cast<int32_t>(h.upper);
    const int32_t lower = h.lower > (1u << 24) ? (1 << 24) : static_cast<int32_t>(h.lower);
#ifdef VEXA_AVX2_KERNELS
    if (vexa::cpu::use_avx2()) {
        vexa::epc::calc::pass_distance_avx2(a, Mode, drnu, upper, lower);
        return;
    }
#endif
    vexa::epc::calc::pass_distance_v128(a, Mode, drnu, upper, lower);
}

template <int Mode>
void _run_amplitude(const pass_args &a) {
#ifdef VEXA_AVX2_KERNELS
    if (vexa::cpu::use_avx2()) {
        vexa::epc::calc::pass_amplitude_avx2(a, Mode);
        return;
    }
#endif
    vexa::epc::calc::pass_amplitude_v128(a, Mode);
}

}  // namespace

namespace vexa::epc::calc {

void distance_part(const pass_args &a, int mode, bool drnu, int32_t i0, int32_t o0, int32_t len,
                   int32_t upper, int32_t lower) {
    for (int32_t k = 0; k < len; k += kChunk) {
        const int32_t part = len - k < kChunk ? len - k : kChunk;
        if (mode == EPC_CALC_DIST_M) {
            if (drnu)
                _distance_chunk<EPC_CALC_DIST_M, true>(a, i0 + k, o0 + k, part, upper, lower);
            else
                _distance_chunk<EPC_CALC_DIST_M, false>(a, i0 + k, o0 + k, part, upper, lower);
        } else {
            if (drnu)
                _distance_chunk<EPC_CALC_PHASE_U16, true>(a, i0 + k, o0 + k, part, upper, lower);
            else
                _distance_chunk<EPC_CALC_PHASE_U16, false>(a, i0 + k, o0 + k, part, upper, lower);
        }
    }
}

}  // namespace vexa::epc::calc

extern "C" {

int32_t calcDefPiDelayGetDataSorted_opt(int32_t mode, void *out, const uint16_t *src, int32_t n) {
    const epc_config &cfg = g_epc_config;
    if (out == nullptr || src == nullptr || n <= 0 || mode < EPC_CALC_PHASE_U16 ||
        mode > EPC_CALC_AMP_F32) {
        ZQ_WRN("[%s] bad arguments: mode=%d, out=%p, src=%p, n=%d\n", kCalcName, mode, out,
               static_cast<const void *>(src), n);
        return -1;
    }
    // The geometry comes from frame headers and the readout window while out and src are
    // sized by the caller: a pass that does not fit n samples per plane (and so an output of
    // n elements), the hysteresis states or the DRNU tables is refused as a whole. Clipping
    // would silently change the row order of the halves.
    const int64_t cols = cfg.n_cols;
    const int64_t rows = int64_t{cfg.n_rows_per_half} * cfg.n_halves;
    const int64_t px = rows * cols;
    if (cols <= 0 || cfg.n_rows_per_half <= 0 || cfg.n_halves <= 0 || rows % 2 != 0 || px > n ||
        px > EPC_READOUT_PIXELS) {
        ZQ_WRN("[%s] geometry %d x %d x %d does not fit %d samples per plane\n", kCalcName,
               cfg.n_cols, cfg.n_rows_per_half, cfg.n_halves, n);
        return -1;
    }
    const bool distance = mode == EPC_CALC_PHASE_U16 || mode == EPC_CALC_DIST_M;
    const int32_t f = configGetModulationFrequency(cfg.dev_addr);
    if (distance && f <= 0) {
        ZQ_WRN("[%s] no modulation frequency\n", kCalcName);
        return -1;
    }

    pass_args a{};
    const size_t plane = static_cast<size_t>(n);
    for (size_t k = 0; k < 4; ++k)
        a.dcs[k] = src + k * plane;
    a.rows = static_cast<int32_t>(rows);
    a.cols = static_cast<int32_t>(cols);
    a.out = out;

    bool drnu = false;
    if (distance) {
        const vexa::epc::calib_state &cal = vexa::epc::g_calib;
        // Unambiguous range, mm. Kept in 32 bits: at 1250 and 625 kHz it exceeds 65535 mm.
        const int32_t u = vexa::trunc_i32_saturating(calibrateGetSpeedOfLightDiv2() / f);
        a.m_per_unit = static_cast<float>(149896229.0 / (f * 1000.0));
        // Below 10 mm of range the offset would divide by zero: no correction is possible.
        drnu = calculationGetEnableDRNU() == 2 && u >= 10;
        if (drnu) {
            const size_t set = static_cast<size_t>(vexa::epc::set_index(cal.table_set));
            a.table = vexa::epc::g_drnu[set].data();
            a.lo = vexa::epc::g_drnu_lo[set].data();
            a.hi = vexa::epc::g_drnu_hi[set].data();
            a.num_dist = calibrateGetNumDistances();
            a.step = static_cast<float>(30000.0 * calibrateGetStepCalMM() / u);
            if (calculationGetEnableTemperature() != 0) {
                const double kUnits = 30000.0 / u;  // phase units per millimetre
                const int32_t part = configGetPartType();
                const float ib_factor = static_cast<float>(calibrateGetIbTempCoef(part) * kUnits);
                const float t_factor = static_cast<float>(calibrateGetTempCoef(part) * kUnits);
                const int32_t t = temperatureGetTemperatureByFrameHeader();
                const int32_t t_ib = temperatureGetIbTemperatureByFrameHeader();
                const int32_t rise = t - calibrateGetTempCalib();
                // Only a sensor warmer than at calibration drifts; the board counts both ways.
                a.corr = static_cast<float>(t_ib - calibrateGetIbTempCalib()) * ib_factor +
                         static_cast<float>(rise > 0 ? rise : 0) * t_factor;
            }
            const int32_t u_cm = u / 10;  // whole centimetres: the offset is 29.5 cm in units
            a.off = calibrationIsDefaultEnabled() != 0
                        ? static_cast<uint16_t>(vexa::trunc_i32_saturating(885000.0 / u_cm))
                        : static_cast<uint16_t>(calibrationGetOffsetPhase() +
                                                calibrationGetOffsetDRNU());
        }
    }

    switch (mode) {
        case EPC_CALC_PHASE_U16:
            _run<EPC_CALC_PHASE_U16>(a, drnu);
            break;
        case EPC_CALC_AMP_U16:
            _run_amplitude<EPC_CALC_AMP_U16>(a);
            break;
        case EPC_CALC_DIST_M:
            _run<EPC_CALC_DIST_M>(a, drnu);
            break;
        default:
            _run_amplitude<EPC_CALC_AMP_F32>(a);
            break;
    }
    return n;
}

int32_t _epc_DCSxn_raw2dist(float *out, const uint16_t *src, int32_t width, int32_t height) {
    const int64_t n = int64_t{width} * height;
    if (width <= 0 || height <= 0 || n > INT32_MAX) {
        ZQ_WRN("[%s] bad size %d x %d\n", "_epc_DCSxn_raw2dist", width, height);
        return -1;
    }
    return calcDefPiDelayGetDataSorted_opt(EPC_CALC_DIST_M, out, src, static_cast<int32_t>(n));
}

}  // extern "C"
