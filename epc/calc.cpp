// Distance and amplitude calculation of the core: four pi-delay DCS planes to phases,
// distances or amplitudes, with row re-ordering, status codes, amplitude hysteresis and the
// DRNU and temperature correction.
#include <cstdint>
#include <type_traits>

#include "core/cpu_features.h"
#include "core/float_to_int.h"
#include "core/log.h"
#include "epc/epc_core.h"
#include "vexa_epc.h"

#ifdef VEXA_AVX2_KERNELS
#include <immintrin.h>
#endif

namespace {

using vexa::epc::g_atan2_lut;

constexpr uint16_t kLow = EPC_PIX_STATUS_LOW;
constexpr uint16_t kHigh = EPC_PIX_STATUS_HIGH;
constexpr float kLowM = EPC_PIX_STATUS_LOW_M;
constexpr float kHighM = EPC_PIX_STATUS_HIGH_M;
constexpr int32_t kHalfPeriod = EPC_PHASE_PERIOD / 2;

// Everything the per-pixel pass needs, derived once per frame.
struct pass_args {
    const uint16_t *dcs[4];  // the four planes
    int32_t rows;            // image rows (both halves)
    int32_t cols;
    void *out;
    float m_per_unit;  // metres per phase unit x 30000 (the k of v x k / 30000)
    // DRNU correction
    const uint16_t *table;  // pixel-major, num_dist entries per pixel
    const uint16_t *lo;
    const uint16_t *hi;
    int32_t num_dist;
    float step;    // phase units per calibration step
    float corr;    // temperature drift, phase units
    uint16_t off;  // offset added to every corrected phase
};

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
    // pipeline (nor vectorise): the float quotient of these small integers (numerator
    // below 2^24, ox below 2^13) is within 2^-11 of the true one, so its truncation is off by
    // at most one, and one integer correction each way makes it exact.
    // (0, 0) gets base 0 and index 0: angle 0.
    const int32_t num = oy * 4096;
    int32_t q = static_cast<int32_t>(static_cast<float>(num) / static_cast<float>(ox));
    const int32_t rem = num - q * ox;
    q += static_cast<int32_t>(rem >= ox) - static_cast<int32_t>(rem < 0);
    base_out = ~zero & base;
    idx_out = static_cast<uint32_t>(q);
}

// Results of the DRNU correction that are not a phase.
constexpr int32_t kDrnuBelow = -1;  // at or below the pixel's calibrated range
constexpr int32_t kDrnuAbove = -2;  // at or above it

// Results of a distance pixel between the stages below that are not a phase.
constexpr int32_t kPixLow = kDrnuBelow;   // low amplitude, or below the calibrated range
constexpr int32_t kPixHigh = kDrnuAbove;  // saturated sample, or above the calibrated range

// Pixels handled per stage: the stages run over a chunk of one readout row at a time, each a
// short loop without branches on pixel data, so the processor overlaps many pixels (one
// loop doing everything mispredicts on random phases and exposes its division latencies).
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
template <bool Full>
void _drnu_chunk(const pass_args &a, int32_t o0, int32_t len_arg, int32_t *ph) {
    const int32_t len = Full ? kChunk : len_arg;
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
template <int Mode, bool Drnu, bool Full>
void _distance_chunk(const pass_args &a, int32_t i0, int32_t o0, int32_t len_arg, int32_t upper,
                     int32_t lower) {
    using out_t = std::conditional_t<Mode == EPC_CALC_DIST_M, float, uint16_t>;
    const int32_t len = Full ? kChunk : len_arg;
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
    if constexpr (Drnu) _drnu_chunk<Full>(a, o0, len, ph);

    out_t *dst = static_cast<out_t *>(a.out) + o0;
    const float m_per_unit = a.m_per_unit;  // a local: stores to dst could alias a
    for (int32_t k = 0; k < len; ++k) {
        const int32_t v = ph[k];
        if constexpr (Mode == EPC_CALC_DIST_M) {
            const float m = static_cast<float>(v) * m_per_unit / 30000.0f;
            dst[k] = v == kPixLow ? kLowM : (v == kPixHigh ? kHighM : m);
        } else {
            dst[k] = static_cast<uint16_t>(v == kPixLow ? kLow : (v == kPixHigh ? kHigh : v));
        }
    }
}

// Distance modes: phases (optionally DRNU-corrected) or metres, with status codes.
template <int Mode, bool Drnu>
void _pass_distance(const pass_args &a, int32_t upper, int32_t lower) {
    const int32_t half = a.rows / 2;
    for (int32_t r = 0; r < a.rows; ++r) {
        // The halves arrive interleaved from the middle outwards.
        const int32_t orow = (r % 2 == 0) ? half - 1 - r / 2 : half + r / 2;
        for (int32_t c = 0; c < a.cols; c += kChunk) {
            const int32_t i0 = r * a.cols + c;
            const int32_t o0 = orow * a.cols + c;
            // Whole chunks have a fixed length, which lets the compiler vectorise the stages.
            if (a.cols - c >= kChunk)
                _distance_chunk<Mode, Drnu, true>(a, i0, o0, kChunk, upper, lower);
            else
                _distance_chunk<Mode, Drnu, false>(a, i0, o0, a.cols - c, upper, lower);
        }
    }
}

// Amplitude of readout pixel i, or the saturation status.
template <typename out_t>
out_t _amplitude_pixel(const pass_args &a, int32_t i) {
    const int32_t d0 = a.dcs[0][i] & 0x0FFF;
    const int32_t d1 = a.dcs[1][i] & 0x0FFF;
    const int32_t d2 = a.dcs[2][i] & 0x0FFF;
    const int32_t d3 = a.dcs[3][i] & 0x0FFF;
    const bool bad =
        (static_cast<uint32_t>(d0 - 1) >= 4094u) | (static_cast<uint32_t>(d1 - 1) >= 4094u) |
        (static_cast<uint32_t>(d2 - 1) >= 4094u) | (static_cast<uint32_t>(d3 - 1) >= 4094u);
    const int32_t y = d3 - d1;
    const int32_t x = d2 - d0;
    const int32_t s = x * x + y * y;
    const auto amp =
        static_cast<uint16_t>(static_cast<int32_t>(__builtin_sqrtf(static_cast<float>(s)) * 0.5f));
    if constexpr (std::is_same_v<out_t, float>)
        return bad ? kHighM : static_cast<float>(amp);
    else
        return bad ? kHigh : amp;
}

// Amplitude modes: no hysteresis, no phase.
template <int Mode>
void _pass_amplitude(const pass_args &a) {
    using out_t = std::conditional_t<Mode == EPC_CALC_AMP_F32, float, uint16_t>;
    out_t *out = static_cast<out_t *>(a.out);
    const int32_t half = a.rows / 2;
    for (int32_t r = 0; r < a.rows; ++r) {
        const int32_t orow = (r % 2 == 0) ? half - 1 - r / 2 : half + r / 2;
        const int32_t i0 = r * a.cols;
        out_t *dst = out + orow * a.cols;
        for (int32_t col = 0; col < a.cols; ++col)
            dst[col] = _amplitude_pixel<out_t>(a, i0 + col);
    }
}

#ifdef VEXA_AVX2_KERNELS

// AVX2 versions of the passes, eight pixels per vector (sixteen in 16-bit lanes where the
// values fit). Every lane computes exactly what the portable stages above compute for its
// pixel: the same integer masks, the same float operations in the same order (no FMA: the
// target adds only AVX2, and a fused multiply-add would round differently), and
// min_ps/max_ps, which are defined as a < b ? a : b and a > b ? a : b, for the clamps. A
// distance row is cut into segments of whole vectors, each run through short stage loops
// over buffers: one loop doing everything per vector is a chain of two divisions and two
// gathers that keeps only two vectors in flight. The last cols % 8 pixels of a row go
// through the portable stages.
// Pixels per segment; its buffers stay in the first-level cache with the frame's streams.
constexpr int32_t kSeg = 256;

VEXA_AVX2 inline __m256i _load8(const uint16_t *p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
}

VEXA_AVX2 inline __m256i _ld(const int32_t *p) {
    return _mm256_load_si256(reinterpret_cast<const __m256i *>(p));
}

VEXA_AVX2 inline void _st(int32_t *p, __m256i v) {
    _mm256_store_si256(reinterpret_cast<__m256i *>(p), v);
}

VEXA_AVX2 inline __m256i _splat(int32_t v) {
    return _mm256_set1_epi32(v);
}

// Low 16 bits of eight 32-bit lanes, in order.
VEXA_AVX2 inline __m128i _pack16(__m256i v) {
    const __m256i low = _mm256_and_si256(v, _splat(0xFFFF));
    return _mm_packus_epi32(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1));
}

// The four samples of eight pixels, masked to 12 bits, and the all-ones lanes of pixels
// with a sample of 0 or 4095.
struct dcs8 {
    __m256i d0, d1, d2, d3, bad;
};

VEXA_AVX2 inline dcs8 _dcs8(const pass_args &a, int32_t i) {
    const __m256i m12 = _splat(0x0FFF);
    dcs8 d;
    d.d0 = _mm256_and_si256(_load8(a.dcs[0] + i), m12);
    d.d1 = _mm256_and_si256(_load8(a.dcs[1] + i), m12);
    d.d2 = _mm256_and_si256(_load8(a.dcs[2] + i), m12);
    d.d3 = _mm256_and_si256(_load8(a.dcs[3] + i), m12);
    const __m256i lo = _mm256_min_epi32(_mm256_min_epi32(d.d0, d.d1), _mm256_min_epi32(d.d2, d.d3));
    const __m256i hi = _mm256_max_epi32(_mm256_max_epi32(d.d0, d.d1), _mm256_max_epi32(d.d2, d.d3));
    d.bad = _mm256_or_si256(_mm256_cmpeq_epi32(lo, _mm256_setzero_si256()),
                            _mm256_cmpeq_epi32(hi, m12));
    return d;
}

// x^2 + y^2 with one multiply-add: both differences fit 16 bits, and the sum of the two
// squares (below 2^25) fits the 32-bit lane.
VEXA_AVX2 inline __m256i _norm_sq(__m256i x, __m256i y) {
    const __m256i xy =
        _mm256_or_si256(_mm256_and_si256(x, _splat(0xFFFF)), _mm256_slli_epi32(y, 16));
    return _mm256_madd_epi16(xy, xy);
}

// Sixteen samples, masked.
VEXA_AVX2 inline __m256i _load16(const uint16_t *p, __m256i mask) {
    return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), mask);
}

// The truncated float quotient is the integer one in the folds below, without the
// correction of _atan2_fold: the quotient 4096 oy / ox lies below 4096, where half a float
// step is 2^-13, while a quotient that is not an integer is at least 1 / ox >= 1 / 8190
// below the next one (ox <= rx + ry <= 8190). Rounding can thus never reach it.

VEXA_AVX2 inline __m256i _index8(__m256i oy, __m256i ox) {
    const __m256 num = _mm256_cvtepi32_ps(_mm256_slli_epi32(oy, 12));
    return _mm256_cvttps_epi32(_mm256_div_ps(num, _mm256_cvtepi32_ps(ox)));
}

// Distance stage 1 over a segment: squared amplitudes (-1 for a saturated pixel, which no
// threshold reaches) and _atan2_fold's base angle and table index. Sixteen pixels at a
// time in 16-bit lanes, which hold every intermediate of the folding (|x|, |y| < 4096, the
// sum below 8192, the base below 26250), and the rest eight at a time in 32-bit lanes.
VEXA_AVX2 void _fold_seg(const pass_args &a, int32_t i0, int32_t len, int32_t *a2s,
                         int32_t *base_out, int32_t *idx_out) {
    const __m256i zero_v = _mm256_setzero_si256();
    const __m256i one = _splat(1);
    const __m256i one16 = _mm256_set1_epi16(1);
    const __m256i m12 = _mm256_set1_epi16(0x0FFF);
    int32_t k = 0;
    for (; k + 16 <= len; k += 16) {
        const int32_t i = i0 + k;
        const __m256i d0 = _load16(a.dcs[0] + i, m12);
        const __m256i d1 = _load16(a.dcs[1] + i, m12);
        const __m256i d2 = _load16(a.dcs[2] + i, m12);
        const __m256i d3 = _load16(a.dcs[3] + i, m12);
        const __m256i lo = _mm256_min_epu16(_mm256_min_epu16(d0, d1), _mm256_min_epu16(d2, d3));
        const __m256i hi = _mm256_max_epu16(_mm256_max_epu16(d0, d1), _mm256_max_epu16(d2, d3));
        const __m256i bad =
            _mm256_or_si256(_mm256_cmpeq_epi16(lo, zero_v), _mm256_cmpeq_epi16(hi, m12));
        __m256i y = _mm256_sub_epi16(d3, d1);
        __m256i x = _mm256_sub_epi16(d2, d0);
        // (x, y) pairs of pixels 0-3 and 8-11, and of 4-7 and 12-15: x^2 + y^2 each.
        const __m256i pl = _mm256_unpacklo_epi16(x, y);
        const __m256i ph = _mm256_unpackhi_epi16(x, y);
        const __m256i sl = _mm256_madd_epi16(pl, pl);
        const __m256i sh = _mm256_madd_epi16(ph, ph);
        const __m256i bad_a = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(bad));
        const __m256i bad_b = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(bad, 1));
        _st(a2s + k,
            _mm256_or_si256(_mm256_srai_epi32(_mm256_permute2x128_si256(sl, sh, 0x20), 2), bad_a));
        _st(a2s + k + 8,
            _mm256_or_si256(_mm256_srai_epi32(_mm256_permute2x128_si256(sl, sh, 0x31), 2), bad_b));
        const __m256i zero = _mm256_cmpeq_epi16(_mm256_or_si256(y, x), zero_v);
        const __m256i lower = _mm256_or_si256(
            _mm256_cmpgt_epi16(zero_v, y),
            _mm256_and_si256(_mm256_cmpeq_epi16(y, zero_v), _mm256_cmpgt_epi16(zero_v, x)));
        y = _mm256_sub_epi16(_mm256_xor_si256(y, lower), lower);
        x = _mm256_sub_epi16(_mm256_xor_si256(x, lower), lower);
        __m256i base = _mm256_and_si256(lower, _mm256_set1_epi16(kHalfPeriod));
        const __m256i second = _mm256_cmpgt_epi16(one16, x);  // x <= 0
        const __m256i ry = _mm256_blendv_epi8(y, _mm256_sub_epi16(zero_v, x), second);
        const __m256i rx = _mm256_blendv_epi8(x, y, second);
        base = _mm256_add_epi16(base, _mm256_and_si256(second, _mm256_set1_epi16(7500)));
        const __m256i upper = _mm256_cmpgt_epi16(_mm256_add_epi16(ry, one16), rx);  // ry >= rx
        const __m256i oy = _mm256_sub_epi16(ry, _mm256_and_si256(upper, rx));
        const __m256i ox = _mm256_or_si256(_mm256_add_epi16(rx, _mm256_and_si256(upper, ry)),
                                           _mm256_and_si256(zero, one16));
        base = _mm256_add_epi16(base, _mm256_and_si256(upper, _mm256_set1_epi16(3750)));
        base = _mm256_andnot_si256(zero, base);
        _st(base_out + k, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(base)));
        _st(base_out + k + 8, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(base, 1)));
        _st(idx_out + k, _index8(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(oy)),
                                 _mm256_cvtepu16_epi32(_mm256_castsi256_si128(ox))));
        _st(idx_out + k + 8, _index8(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(oy, 1)),
                                     _mm256_cvtepu16_epi32(_mm256_extracti128_si256(ox, 1))));
    }
    for (; k < len; k += 8) {
        const dcs8 d = _dcs8(a, i0 + k);
        __m256i y = _mm256_sub_epi32(d.d3, d.d1);
        __m256i x = _mm256_sub_epi32(d.d2, d.d0);
        const __m256i a2 = _mm256_srai_epi32(_norm_sq(x, y), 2);
        _st(a2s + k, _mm256_or_si256(a2, d.bad));
        const __m256i zero = _mm256_cmpeq_epi32(_mm256_or_si256(y, x), zero_v);
        const __m256i lower = _mm256_or_si256(
            _mm256_cmpgt_epi32(zero_v, y),
            _mm256_and_si256(_mm256_cmpeq_epi32(y, zero_v), _mm256_cmpgt_epi32(zero_v, x)));
        y = _mm256_sub_epi32(_mm256_xor_si256(y, lower), lower);
        x = _mm256_sub_epi32(_mm256_xor_si256(x, lower), lower);
        __m256i base = _mm256_and_si256(lower, _splat(kHalfPeriod));
        const __m256i second = _mm256_cmpgt_epi32(one, x);  // x <= 0
        const __m256i ry = _mm256_blendv_epi8(y, _mm256_sub_epi32(zero_v, x), second);
        const __m256i rx = _mm256_blendv_epi8(x, y, second);
        base = _mm256_add_epi32(base, _mm256_and_si256(second, _splat(7500)));
        const __m256i upper = _mm256_cmpgt_epi32(_mm256_add_epi32(ry, one), rx);  // ry >= rx
        const __m256i oy = _mm256_sub_epi32(ry, _mm256_and_si256(upper, rx));
        const __m256i ox = _mm256_or_si256(_mm256_add_epi32(rx, _mm256_and_si256(upper, ry)),
                                           _mm256_and_si256(zero, one));
        base = _mm256_add_epi32(base, _mm256_and_si256(upper, _splat(3750)));
        _st(base_out + k, _mm256_andnot_si256(zero, base));
        _st(idx_out + k, _index8(oy, ox));
    }
}

// Distance stage 2: the table lookup, the hysteresis (saturated pixels keep their state)
// and the phase shifted by half a period, or kPixLow / kPixHigh.
VEXA_AVX2 void _phase_seg(int32_t len, const int32_t *a2s, const int32_t *base_in,
                          const int32_t *idx_in, uint8_t *state, int32_t upper, int32_t lower,
                          int32_t *ph_out) {
    const __m256i zero_v = _mm256_setzero_si256();
    const __m256i one = _splat(1);
    const __m256i upper_m1 = _splat(upper - 1);
    const __m256i lower_v = _splat(lower);
    const __m256i max_at = _splat(EPC_ATAN2_LUT_SIZE - 2);
    // The first byte of each 32-bit lane of a 128-bit half: states back to bytes.
    const __m256i byte0 =
        _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4, 8, 12,
                         -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const int *lut = reinterpret_cast<const int *>(g_atan2_lut.data());
    for (int32_t k = 0; k < len; k += 8) {
        const __m256i q = _ld(idx_in + k);
        // 16-bit entries read 32 bits at a time: index 4095 is read as the upper half of the
        // pair at 4094, so that no lane reads past the table.
        const __m256i at = _mm256_min_epi32(q, max_at);
        const __m256i pair = _mm256_i32gather_epi32(lut, at, 2);
        const __m256i shift = _mm256_slli_epi32(_mm256_sub_epi32(q, at), 4);
        const __m256i entry = _mm256_and_si256(_mm256_srlv_epi32(pair, shift), _splat(0xFFFF));
        const __m256i ang = _mm256_add_epi32(_ld(base_in + k), entry);
        const __m256i a2 = _ld(a2s + k);
        const __m256i bad = _mm256_cmpgt_epi32(zero_v, a2);
        const __m256i old =
            _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(state + k)));
        const __m256i valid_now = _mm256_cmpgt_epi32(a2, upper_m1);
        const __m256i invalid_now = _mm256_cmpgt_epi32(lower_v, a2);
        const __m256i now =
            _mm256_or_si256(_mm256_and_si256(valid_now, one),
                            _mm256_andnot_si256(_mm256_or_si256(valid_now, invalid_now), old));
        const __m256i packed = _mm256_shuffle_epi8(_mm256_blendv_epi8(now, old, bad), byte0);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(state + k),
                         _mm_unpacklo_epi32(_mm256_castsi256_si128(packed),
                                            _mm256_extracti128_si256(packed, 1)));
        const __m256i wrap = _mm256_cmpgt_epi32(ang, _splat(kHalfPeriod - 1));
        const __m256i p0 = _mm256_sub_epi32(_mm256_add_epi32(ang, _splat(kHalfPeriod)),
                                            _mm256_and_si256(wrap, _splat(EPC_PHASE_PERIOD)));
        const __m256i ok = _mm256_sub_epi32(zero_v, now);
        const __m256i v =
            _mm256_or_si256(_mm256_and_si256(ok, p0), _mm256_andnot_si256(ok, _splat(kPixLow)));
        _st(ph_out + k, _mm256_blendv_epi8(v, _splat(kPixHigh), bad));
    }
}

// DRNU stage 1 (_drnu_chunk's first loop): the drifted phase, the calibration step j as the
// index of entry j in the segment's part of the table, and the status so far.
VEXA_AVX2 void _drnu_index_seg(const pass_args &a, int32_t o0, int32_t len, const int32_t *ph,
                               float *p_out, int32_t *t_out, int32_t *code_out) {
    const int32_t n = a.num_dist;
    const __m256 corr = _mm256_set1_ps(a.corr);
    const __m256 nf = _mm256_set1_ps(static_cast<float>(n));
    const __m256 last = _mm256_set1_ps(static_cast<float>(n - 1));
    const __m256i n_minus_1 = _splat(n - 1);
    const __m256i step_down = _splat(n >= 2 ? -1 : 0);
    const __m256i kn = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _splat(n));
    const __m256i n8 = _splat(8 * n);
    __m256i row = kn;  // entry 0 of each lane's pixel, counted from the segment's first
    // The pixels' table entries (a cache line per pixel, and a second level hit at best)
    // are requested here, a stage ahead of the gather that reads them: the gather alone
    // waits for each line in turn.
    const uint16_t *ahead = a.table + static_cast<size_t>(o0) * static_cast<size_t>(n);
    for (int32_t k = 0; k < len; k += 8, row = _mm256_add_epi32(row, n8)) {
        const __m256i v = _ld(ph + k);
        const __m256 p = _mm256_sub_ps(_mm256_cvtepi32_ps(v), corr);
        const __m256i l = _load8(a.lo + o0 + k);
        const __m256i h = _load8(a.hi + o0 + k);
        const __m256 fl = _mm256_cvtepi32_ps(l);
        const __m256i below = _mm256_castps_si256(_mm256_cmp_ps(p, fl, _CMP_LE_OQ));
        const __m256i above =
            _mm256_castps_si256(_mm256_cmp_ps(p, _mm256_cvtepi32_ps(h), _CMP_GE_OQ));
        const __m256i st = _mm256_blendv_epi8(_mm256_and_si256(above, _splat(kDrnuAbove)),
                                              _splat(kDrnuBelow), below);
        const __m256i den = _mm256_max_epi32(_mm256_sub_epi32(h, l), _splat(1));
        const __m256 jf =
            _mm256_div_ps(_mm256_mul_ps(nf, _mm256_sub_ps(p, fl)), _mm256_cvtepi32_ps(den));
        const __m256 jc = _mm256_max_ps(_mm256_min_ps(jf, last), _mm256_setzero_ps());
        __m256i j = _mm256_cvttps_epi32(jc);
        j = _mm256_add_epi32(j, _mm256_and_si256(_mm256_cmpeq_epi32(j, n_minus_1), step_down));
        _mm256_store_ps(p_out + k, p);
        for (int32_t b = 0; b < 8 * n; b += 32)
            _mm_prefetch(reinterpret_cast<const char *>(ahead + b), _MM_HINT_T0);
        ahead += 8 * n;
        _st(t_out + k, _mm256_add_epi32(row, j));
        _st(code_out + k, _mm256_blendv_epi8(st, v, _mm256_srai_epi32(v, 31)));
    }
}

// DRNU stage 2: entries j and j + 1 of each pixel, which are adjacent: one 32-bit read
// fetches both. With N = 1 the upper half is the next pixel's entry (for the window's last
// pixel an unused entry of the table, which has room for 30 per pixel) and is not used.
VEXA_AVX2 void _drnu_gather_seg(const uint16_t *t0, int32_t len, const int32_t *t_in,
                                int32_t *pair_out) {
    const int *t = reinterpret_cast<const int *>(t0);
    for (int32_t k = 0; k < len; k += 8)
        _st(pair_out + k, _mm256_i32gather_epi32(t, _ld(t_in + k), 2));
}

// DRNU stage 3 (_drnu_chunk's last loop): the interpolated phase plus the offset, or the
// status.
VEXA_AVX2 inline __m256i _drnu_interp8(__m256 step, __m256i two_or_more, __m256i off, __m256i pair,
                                       __m256 p, __m256i t, __m256i code, __m256i row) {
    const __m256i m0 = _mm256_and_si256(pair, _splat(0xFFFF));
    const __m256i m1 = _mm256_blendv_epi8(m0, _mm256_srli_epi32(pair, 16), two_or_more);
    const __m256i diff = _mm256_sub_epi32(m1, m0);
    const __m256i is_zero = _mm256_cmpeq_epi32(diff, _mm256_setzero_si256());
    const __m256i den = _mm256_or_si256(diff, _mm256_and_si256(is_zero, _splat(1)));
    const __m256i j = _mm256_sub_epi32(t, row);
    const __m256 x = _mm256_mul_ps(_mm256_cvtepi32_ps(j), step);
    const __m256 tt = _mm256_div_ps(_mm256_mul_ps(_mm256_sub_ps(p, _mm256_cvtepi32_ps(m0)), step),
                                    _mm256_cvtepi32_ps(den));
    const __m256 nz = _mm256_andnot_ps(_mm256_castsi256_ps(is_zero), _mm256_set1_ps(1.0f));
    __m256 xs = _mm256_add_ps(_mm256_add_ps(x, _mm256_mul_ps(tt, nz)), _mm256_set1_ps(0.5f));
    xs = _mm256_and_ps(xs, _mm256_cmp_ps(xs, xs, _CMP_ORD_Q));
    xs = _mm256_max_ps(_mm256_min_ps(xs, _mm256_set1_ps(2.0e9f)), _mm256_set1_ps(-2.0e9f));
    const __m256i v =
        _mm256_and_si256(_mm256_add_epi32(_mm256_cvttps_epi32(xs), off), _splat(0xFFFF));
    return _mm256_blendv_epi8(code, v, _mm256_cmpeq_epi32(code, _mm256_setzero_si256()));
}

// Results of eight pixels (phases, or kPixLow / kPixHigh) into the mode's output elements.
template <int Mode>
VEXA_AVX2 inline void _store8(void *out, __m256 m_per_unit, int32_t o, __m256i ph) {
    const __m256i is_low = _mm256_cmpeq_epi32(ph, _splat(kPixLow));
    const __m256i is_high = _mm256_cmpeq_epi32(ph, _splat(kPixHigh));
    if constexpr (Mode == EPC_CALC_DIST_M) {
        const __m256 m = _mm256_div_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(ph), m_per_unit),
                                       _mm256_set1_ps(30000.0f));
        __m256 res = _mm256_blendv_ps(m, _mm256_set1_ps(kLowM), _mm256_castsi256_ps(is_low));
        res = _mm256_blendv_ps(res, _mm256_set1_ps(kHighM), _mm256_castsi256_ps(is_high));
        _mm256_storeu_ps(static_cast<float *>(out) + o, res);
    } else {
        __m256i res = _mm256_blendv_epi8(ph, _splat(kLow), is_low);
        res = _mm256_blendv_epi8(res, _splat(kHigh), is_high);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(static_cast<uint16_t *>(out) + o),
                         _pack16(res));
    }
}

template <int Mode, bool Drnu>
VEXA_AVX2 void _pass_distance_avx2(const pass_args &a, int32_t upper, int32_t lower) {
    alignas(32) int32_t a2s[kSeg];
    alignas(32) int32_t base[kSeg];
    alignas(32) int32_t idx[kSeg];
    alignas(32) int32_t ph[kSeg];
    alignas(32) float p[kSeg];
    alignas(32) int32_t t[kSeg];
    alignas(32) int32_t code[kSeg];
    alignas(32) int32_t pair[kSeg];
    const int32_t half = a.rows / 2;
    const int32_t vec_cols = a.cols - a.cols % 8;
    uint8_t *states = vexa::epc::g_hyst.valid.data();
    const int32_t n = a.num_dist;
    const __m256i kn = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _splat(n));
    const __m256i n8 = _splat(8 * n);
    const __m256 step = _mm256_set1_ps(a.step);
    const __m256i two_or_more = _splat(n >= 2 ? -1 : 0);
    const __m256i off = _splat(a.off);
    const __m256 m_per_unit = _mm256_set1_ps(a.m_per_unit);
    void *const out = a.out;

    for (int32_t r = 0; r < a.rows; ++r) {
        const int32_t orow = (r % 2 == 0) ? half - 1 - r / 2 : half + r / 2;
        const int32_t i_row = r * a.cols;
        const int32_t o_row = orow * a.cols;
        for (int32_t c = 0; c < vec_cols; c += kSeg) {
            const int32_t len = vec_cols - c < kSeg ? vec_cols - c : kSeg;
            const int32_t i0 = i_row + c;
            const int32_t o0 = o_row + c;
            _fold_seg(a, i0, len, a2s, base, idx);
            _phase_seg(len, a2s, base, idx, states + i0, upper, lower, ph);
            if constexpr (Drnu) {
                _drnu_index_seg(a, o0, len, ph, p, t, code);
                _drnu_gather_seg(a.table + static_cast<size_t>(o0) * static_cast<size_t>(n), len, t,
                                 pair);
                __m256i row = kn;
                for (int32_t k = 0; k < len; k += 8, row = _mm256_add_epi32(row, n8)) {
                    const __m256i v =
                        _drnu_interp8(step, two_or_more, off, _ld(pair + k), _mm256_load_ps(p + k),
                                      _ld(t + k), _ld(code + k), row);
                    _store8<Mode>(out, m_per_unit, o0 + k, v);
                }
            } else {
                for (int32_t k = 0; k < len; k += 8)
                    _store8<Mode>(out, m_per_unit, o0 + k, _ld(ph + k));
            }
        }
        if (vec_cols < a.cols)
            _distance_chunk<Mode, Drnu, false>(a, i_row + vec_cols, o_row + vec_cols,
                                               a.cols - vec_cols, upper, lower);
    }
}

template <int Mode>
VEXA_AVX2 void _pass_amplitude_avx2(const pass_args &a) {
    using out_t = std::conditional_t<Mode == EPC_CALC_AMP_F32, float, uint16_t>;
    const int32_t half = a.rows / 2;
    const int32_t vec_cols = a.cols - a.cols % 8;
    const __m256 half_f = _mm256_set1_ps(0.5f);
    out_t *out = static_cast<out_t *>(a.out);
    for (int32_t r = 0; r < a.rows; ++r) {
        const int32_t orow = (r % 2 == 0) ? half - 1 - r / 2 : half + r / 2;
        const int32_t i_row = r * a.cols;
        out_t *dst = out + orow * a.cols;
        int32_t c = 0;
        for (; c < vec_cols; c += 8) {
            const dcs8 d = _dcs8(a, i_row + c);
            const __m256i s = _norm_sq(_mm256_sub_epi32(d.d2, d.d0), _mm256_sub_epi32(d.d3, d.d1));
            const __m256i amp = _mm256_and_si256(
                _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_sqrt_ps(_mm256_cvtepi32_ps(s)), half_f)),
                _splat(0xFFFF));
            if constexpr (Mode == EPC_CALC_AMP_F32) {
                const __m256 res = _mm256_blendv_ps(_mm256_cvtepi32_ps(amp), _mm256_set1_ps(kHighM),
                                                    _mm256_castsi256_ps(d.bad));
                _mm256_storeu_ps(dst + c, res);
            } else {
                const __m256i res = _mm256_blendv_epi8(amp, _splat(kHigh), d.bad);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + c), _pack16(res));
            }
        }
        for (; c < a.cols; ++c)
            dst[c] = _amplitude_pixel<out_t>(a, i_row + c);
    }
}

#endif  // VEXA_AVX2_KERNELS

constexpr const char *kCalcName = "calcDefPiDelayGetDataSorted_opt";

template <int Mode>
void _run(const pass_args &a, bool drnu) {
    const vexa::epc::hysteresis_state &h = vexa::epc::g_hyst;
    // Squared amplitudes stay below 2^23: thresholds above that compare the same.
    const int32_t upper = h.upper > (1u << 24) ? (1 << 24) : static_cast<int32_t>(h.upper);
    const int32_t lower = h.lower > (1u << 24) ? (1 << 24) : static_cast<int32_t>(h.lower);
#ifdef VEXA_AVX2_KERNELS
    if (vexa::cpu::use_avx2()) {
        if (drnu)
            _pass_distance_avx2<Mode, true>(a, upper, lower);
        else
            _pass_distance_avx2<Mode, false>(a, upper, lower);
        return;
    }
#endif
    if (drnu)
        _pass_distance<Mode, true>(a, upper, lower);
    else
        _pass_distance<Mode, false>(a, upper, lower);
}

template <int Mode>
void _run_amplitude(const pass_args &a) {
#ifdef VEXA_AVX2_KERNELS
    if (vexa::cpu::use_avx2()) {
        _pass_amplitude_avx2<Mode>(a);
        return;
    }
#endif
    _pass_amplitude<Mode>(a);
}

}  // namespace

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
                const double k_units = 30000.0 / u;  // phase units per millimetre
                const int32_t part = configGetPartType();
                const float ib_factor = static_cast<float>(calibrateGetIbTempCoef(part) * k_units);
                const float t_factor = static_cast<float>(calibrateGetTempCoef(part) * k_units);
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
