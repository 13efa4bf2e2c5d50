// SPDX-License-Identifier: Apache-2.0
// The distance and amplitude calculation against a plain per-pixel reference on random DCS
// frames, random DRNU tables, temperatures and settings, in all four modes: the vector and
// the portable passes must give the reference's results bit for bit, and the same
// hysteresis states.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <vexa/vexa_epc.h>
#include "core/cpu_features.h"
#include "epc/epc_core.h"
#include "support/digest.h"
#include "support/kernel_paths.h"

namespace {

using vexa::epc::g_calib;

// Everything a pass depends on besides the frame.
struct settings {
    int32_t rows, cols;
    int32_t khz;
    int32_t min_amp, hyst;
    bool drnu, temperature, default_offset;
    // Only used when drnu is set, as are the fields below it. The calibration phases of a pixel
    // lie step_mm apart in distance.
    int32_t num_dist;
    double step_mm;
    int16_t t_dC;
    uint16_t t_ib_dC;
    int32_t offset_phase, offset_drnu;
};

// The calculation written out pixel by pixel, with its own copy of the hysteresis states.
class reference {
public:
    // States start at 0, matching the global ones after apply(), whose threshold setters clear
    // them. There is one per pixel of the whole readout window, not just of the geometry under
    // test.
    explicit reference(const settings &s) : s_(s), state_(EPC_READOUT_PIXELS, 0) {
        // The thresholds are squares because pixel() compares squared amplitudes and so needs no
        // root. With 30 and 20 they are 900 and 100.
        const int64_t up = int64_t{s.min_amp} * s.min_amp;
        const int64_t lo = int64_t{s.min_amp - s.hyst} * (s.min_amp - s.hyst);
        upper_ = up;
        lower_ = lo;
    }

    const std::vector<uint8_t> &states() const { return state_; }

    // Results of one frame as 32-bit patterns (16-bit values, or float bits).
    std::vector<uint32_t> run(int32_t mode, const std::vector<uint16_t> &src, int32_t n) {
        const int32_t rows = s_.rows, cols = s_.cols;
        std::vector<uint32_t> out(static_cast<size_t>(rows) * cols);
        for (int32_t r = 0; r < rows; ++r) {
            // Even readout rows fill the upper half from the middle upwards, odd ones the lower
            // half downwards. With 4 rows, readout rows 0, 1, 2, 3 land in image rows 1, 2, 0, 3.
            const int32_t orow = r % 2 == 0 ? rows / 2 - 1 - r / 2 : rows / 2 + r / 2;
            for (int32_t c = 0; c < cols; ++c) {
                const int32_t i = r * cols + c;
                const int32_t o = orow * cols + c;
                // Two indices are needed: samples and hysteresis states are in readout order (i),
                // while the output and the DRNU tables are in image order (o).
                out[static_cast<size_t>(o)] = pixel(mode, src, n, i, o);
            }
        }
        return out;
    }

private:
    static uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

    uint32_t status(int32_t mode, bool high) const {
        // The float modes report the status codes as 65.5 and 65.3, returned as bits so that the
        // comparison with the pass is exact.
        if (mode == EPC_CALC_DIST_M || mode == EPC_CALC_AMP_F32) return bits(high ? 65.5f : 65.3f);
        return high ? 65500u : 65300u;
    }

    uint32_t pixel(int32_t mode, const std::vector<uint16_t> &src, int32_t n, int32_t i,
                   int32_t o) {
        // The planes lie n samples apart, which can be more than rows x cols, so the geometry must
        // not be used to find them.
        const size_t pl = static_cast<size_t>(n);
        int32_t d[4];
        bool saturated = false;
        for (size_t k = 0; k < 4; ++k) {
            d[k] = src[k * pl + static_cast<size_t>(i)] & 0x0FFF;
            // The test comes after masking: 0x1000 counts as 0 and 0xFFFF as 4095.
            saturated = saturated || d[k] == 0 || d[k] >= 4095;
        }
        // Returning before the hysteresis step leaves the pixel's state as it was, so a saturated
        // frame neither validates nor invalidates it.
        if (saturated) return status(mode, true);
        const int32_t y = d[3] - d[1];
        const int32_t x = d[2] - d[0];
        // Samples are within 1 .. 4094 here, so each difference is at most 4093 and the sum at
        // most 33505298, which fits 32 bits but is above 2^24 and may be rounded when converted to
        // float.
        const int32_t sq = x * x + y * y;
        if (mode == EPC_CALC_AMP_U16 || mode == EPC_CALC_AMP_F32) {
            // The root is taken in float and half of it truncated: x = y = 5 gives 50, 7.07, 3.54
            // and finally 3. A double root could truncate differently for a large sum. These modes
            // return before the states are read or changed.
            const auto amp = static_cast<uint16_t>(
                static_cast<int32_t>(std::sqrt(static_cast<float>(sq)) * 0.5f));
            return mode == EPC_CALC_AMP_U16 ? amp : bits(static_cast<float>(amp));
        }
        // The square of half the vector length, with the fraction dropped: a sum of 3599 gives 899
        // and misses an upper threshold of 900.
        const int64_t a2 = sq / 4;
        uint8_t &st = state_[static_cast<size_t>(i)];
        // The upper threshold is tested first and includes its own value. Between the two neither
        // branch runs, and the state of the previous frame stands.
        if (a2 >= upper_)
            st = 1;
        else if (a2 < lower_)
            st = 0;
        if (st == 0) return status(mode, false);

        // 315000 is ten full periods plus a half, so this turns the angle by half a period: 7500
        // becomes 22500.
        const int32_t p0 = (atan2_lut(y, x) + 315000) % 30000;
        // The unambiguous range in whole millimetres, truncated: 14989 at 10000 kHz. Everything
        // derived from u below has to start from the truncated value to match bit for bit.
        const int32_t u = static_cast<int32_t>(149896229.0 / s_.khz);
        int32_t v = p0;
        if (s_.drnu) {
            float corr = 0.0f;
            // The temperature correction exists only inside the DRNU branch; with drnu off the
            // flag changes nothing.
            if (s_.temperature) {
                // Phase units per millimetre, about 2.0015 at 10000 kHz. The products below are
                // formed in double and rounded to float once; rounding k first could change the
                // last bit.
                const double k = 30000.0 / u;
                const auto kib = static_cast<float>(0.33765 * k);
                const auto kt = static_cast<float>(1.7 * k);
                // A sensor below its calibration temperature adds no drift, while the t_ib_dC term
                // may have either sign: 300 gives a factor of -41.
                const int32_t rise = std::max(0, s_.t_dC - 361);
                corr = static_cast<float>(s_.t_ib_dC - 341) * kib + static_cast<float>(rise) * kt;
            }
            const int32_t nd = s_.num_dist;
            // The distance between two table entries in phase units: 500 mm with u = 14989 is
            // about 1000.7.
            const auto step = static_cast<float>(30000.0 * s_.step_mm / u);
            // The integer division comes first: 14989 gives 1498, and 885000 / 1498 truncates to
            // 590.
            const int32_t u_cm = u / 10;
            // A negative sum of offsets wraps here, -100 becoming 65436. The 16-bit cast of the
            // final sum wraps once more, so the result is still 100 lower.
            const auto off = s_.default_offset
                                 ? static_cast<uint16_t>(static_cast<int32_t>(885000.0 / u_cm))
                                 : static_cast<uint16_t>(s_.offset_phase + s_.offset_drnu);
            const float p = static_cast<float>(p0) - corr;
            const int32_t lo = vexa::epc::g_drnu_lo[1][static_cast<size_t>(o)];
            const int32_t hi = vexa::epc::g_drnu_hi[1][static_cast<size_t>(o)];
            // Both bounds are exclusive and the lower one is tested first, so a flat table whose
            // value equals p gives the low status. Past both tests lo < p < hi holds, so the
            // division below never sees a zero or negative span; swapped bounds always end in one
            // of the two returns.
            if (p <= static_cast<float>(lo)) return status(mode, false);
            if (p >= static_cast<float>(hi)) return status(mode, true);
            // The position in the table is estimated as if its phases rose evenly: with 5 entries
            // from 1000 to 6000, p = 3500 gives 2.5 and so step 2. The real neighbours are used
            // only for the interpolation.
            const float jf =
                static_cast<float>(nd) * (p - static_cast<float>(lo)) / static_cast<float>(hi - lo);
            // Rounding may give N; the last step interpolates on the segment before it.
            auto j = static_cast<int32_t>(std::clamp(jf, 0.0f, static_cast<float>(nd - 1)));
            if (nd >= 2 && j == nd - 1) j = nd - 2;
            // The tables are packed with nd entries per pixel, not with the maximum, so the stride
            // follows the configured number of distances.
            const uint16_t *t = vexa::epc::g_drnu[1].data() + static_cast<size_t>(o) * nd;
            const int32_t m0 = t[j];
            const int32_t m1 = nd >= 2 ? t[j + 1] : m0;
            // Equal neighbours would divide by zero, so the pixel then stays at step j. The 0.5
            // turns the later truncation into rounding for positive values.
            float xs = static_cast<float>(j) * step + 0.5f;
            if (m1 != m0)
                xs = static_cast<float>(j) * step +
                     (p - static_cast<float>(m0)) * step / static_cast<float>(m1 - m0) + 0.5f;
            // Converting NaN or a value outside the int range is undefined. std::clamp does not
            // remove NaN, hence the separate test, and 2.0e9 leaves room to add an offset of up to
            // 65535 without overflow.
            if (std::isnan(xs)) xs = 0.0f;
            xs = std::clamp(xs, -2.0e9f, 2.0e9f);
            // The sum is cut to 16 bits, so a negative extrapolated position wraps, and it may
            // also coincide with a status code.
            v = static_cast<uint16_t>(static_cast<int32_t>(xs) + off);
        }
        if (mode == EPC_CALC_PHASE_U16) return static_cast<uint16_t>(v);
        // The range in metres, rounded to float once. The multiplication precedes the division by
        // 30000; another order could change the last bit.
        const auto k = static_cast<float>(149896229.0 / (s_.khz * 1000.0));
        return bits(static_cast<float>(v) * k / 30000.0f);
    }

    settings s_;
    std::vector<uint8_t> state_;
    int64_t upper_ = 0;
    int64_t lower_ = 0;
};

// A frame of random vectors around mid-scale, with zero, saturated and high-bit samples.
std::vector<uint16_t> random_frame(std::mt19937 &rng, int32_t n) {
    std::uniform_int_distribution<int32_t> centre(1500, 2600);
    std::uniform_int_distribution<int32_t> amp(0, 1500);
    std::uniform_int_distribution<int32_t> any(0, 0xFFFF);
    std::uniform_int_distribution<int32_t> pct(0, 99);
    std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
    std::vector<uint16_t> s(4 * static_cast<size_t>(n));
    const size_t pl = static_cast<size_t>(n);
    for (size_t i = 0; i < pl; ++i) {
        const int32_t kind = pct(rng);
        // Three pixels in a hundred get four unrelated 16-bit values.
        if (kind < 3) {  // anything, high bits included
            for (size_t k = 0; k < 4; ++k)
                s[k * pl + i] = static_cast<uint16_t>(any(rng));
            continue;
        }
        const int32_t c = centre(rng);
        // Small amplitudes around the hysteresis thresholds, and the axes (y = 0 or x = 0).
        const double a = kind < 25 ? amp(rng) / 25.0 : amp(rng);
        // Kinds 3 to 29 lie on the axes, in quarter turns. The cosine of a quarter turn is not
        // exactly zero in double, but lround brings the component to 0.
        const double ph = kind < 30 ? (kind % 4) * 1.5707963267948966 : phase(rng);
        const auto x = static_cast<int32_t>(std::lround(a * std::cos(ph)));
        const auto y = static_cast<int32_t>(std::lround(a * std::sin(ph)));
        // Halving only the first sample keeps the difference exact for odd values: x = 5 gives c -
        // 2 and c + 3. With lengths up to 1500 all samples stay within 750 .. 3350, so none
        // saturates by accident.
        const int32_t d0 = c - x / 2, d1 = c - y / 2;
        s[i] = static_cast<uint16_t>(d0);
        s[pl + i] = static_cast<uint16_t>(d1);
        s[2 * pl + i] = static_cast<uint16_t>(d0 + x);
        s[3 * pl + i] = static_cast<uint16_t>(d1 + y);
        // The plane follows i % 4 and the value changes every four pixels, so 0 and 4095 can each
        // turn up in each plane.
        if (kind == 99) s[(i % 4) * pl + i] = (i % 8) < 4 ? 0 : 4095;
        // The added bits lie above the twelve that count, so the result must stay the same.
        if (kind == 98) s[(i % 4) * pl + i] |= 0xF000;
    }
    return s;
}

// Random DRNU tables of set 1 for the first px image pixels: rising phases with equal and
// falling neighbours, flat tables, values beyond the period, and bounds from the entries
// (a few swapped, as no load produces but the calculation must survive).
void random_tables(std::mt19937 &rng, int32_t px, int32_t nd) {
    std::uniform_int_distribution<int32_t> start(0, 4000);
    std::uniform_int_distribution<int32_t> rise(0, 1600);
    std::uniform_int_distribution<int32_t> any(0, 0xFFFF);
    std::uniform_int_distribution<int32_t> pct(0, 99);
    for (int32_t p = 0; p < px; ++p) {
        uint16_t *t = vexa::epc::g_drnu[1].data() + static_cast<size_t>(p) * nd;
        const int32_t kind = pct(rng);
        int32_t v = start(rng);
        for (int32_t k = 0; k < nd; ++k) {
            if (kind < 2)
                t[k] = static_cast<uint16_t>(any(rng));
            else if (kind < 4)
                t[k] = static_cast<uint16_t>(v);
            else {
                // Clamping keeps a run of falling steps from wrapping below 0 to a large phase.
                t[k] = static_cast<uint16_t>(std::clamp(v, 0, 65535));
                const int32_t r = pct(rng);
                // About 8 % of the steps repeat the phase, 4 % fall by up to 400 and the rest rise
                // by up to 1600. The equal steps exercise the branch without interpolation.
                v += r < 8 ? 0 : (r < 12 ? -rise(rng) / 4 : rise(rng));
            }
        }
        uint16_t lo = *std::min_element(t, t + nd);
        uint16_t hi = *std::max_element(t, t + nd);
        if (kind == 99) std::swap(lo, hi);
        vexa::epc::g_drnu_lo[1][static_cast<size_t>(p)] = lo;
        vexa::epc::g_drnu_hi[1][static_cast<size_t>(p)] = hi;
    }
}

void apply(const settings &s) {
    atan2lut_Init();
    // pruInit sets the start-up geometry, so the size must be set after it. pruSetSize takes rows
    // per half, which is why every geometry here has an even row count.
    pruInit();
    pruSetSize(s.cols, s.rows / 2);
    g_epc_config.mod_freq_khz = s.khz;
    g_epc_config.part_type = EPC_PART_TYPE_DEFAULT;
    g_epc_config.drnu_enabled = s.drnu ? 2 : 0;
    g_epc_config.temperature_enabled = s.temperature ? 1 : 0;
    g_epc_config.default_offset_enabled = s.default_offset ? 1 : 0;
    g_epc_config.offset_phase = s.offset_phase;
    g_calib.offset_drnu = s.offset_drnu;
    // Both setters also clear the global hysteresis states, which lets a new reference start from
    // zeros.
    apiSetMinAmplitude(s.min_amp);
    apiSetHysteresis(s.hyst);
    // random_tables() fills set 1 and the reference reads set 1; the three must agree.
    g_calib.table_set = 1;
    calibrateSetNumDistances(s.num_dist);
    g_calib.step_cal_mm = s.step_mm;
    // These two calibration temperatures are repeated as constants in reference::pixel and must
    // change together with them.
    g_calib.temp_cal_dC = 361;
    g_calib.ib_temp_cal_dC = 341;
    const uint16_t words[2] = {static_cast<uint16_t>(s.t_dC), s.t_ib_dC};
    temperatureSetTemperatureByFrameHeader(words);
}

settings random_settings(std::mt19937 &rng, int32_t rows, int32_t cols) {
    // At 2500 kHz the range is 59958 mm and fits 16 bits; at 1250 and 625 kHz it does not.
    static const int32_t kKhz[] = {10000, 20000, 5000, 2500, 1250, 36000, 12000, 625};
    std::uniform_int_distribution<size_t> freq(0, std::size(kKhz) - 1);
    std::uniform_int_distribution<int32_t> amp(0, 60);
    std::uniform_int_distribution<int32_t> nd(1, EPC_DRNU_MAX_DISTANCES);
    std::uniform_int_distribution<int32_t> temp(150, 650);
    std::uniform_int_distribution<int32_t> coin(0, 1);
    std::uniform_real_distribution<double> step(50.0, 1500.0);
    std::uniform_int_distribution<int32_t> offs(-3000, 9000);
    settings s{};
    s.rows = rows;
    s.cols = cols;
    s.khz = kKhz[freq(rng)];
    s.min_amp = amp(rng);
    // At most the minimum amplitude, so the difference squared for the lower threshold is never
    // negative.
    s.hyst = std::uniform_int_distribution<int32_t>(0, s.min_amp)(rng);
    s.drnu = coin(rng) != 0;
    s.temperature = coin(rng) != 0;
    s.default_offset = coin(rng) != 0;
    // Two draws are taken in either case. A first draw below 4 folds the second into 1 .. 3.
    // Adding or reordering draws in this function shifts all later ones and with them the data
    // behind the digest in CalcDigest.
    s.num_dist = nd(rng) < 4 ? nd(rng) % 3 + 1 : nd(rng);  // N of 1 and 2 now and then
    s.step_mm = step(rng);
    s.t_dC = static_cast<int16_t>(temp(rng));
    s.t_ib_dC = static_cast<uint16_t>(temp(rng));
    s.offset_phase = offs(rng);
    s.offset_drnu = offs(rng);
    return s;
}

// Guard elements after the image: the pass writes rows x cols elements and no more.
constexpr size_t kGuard = 16;

std::vector<uint32_t> run_calc(int32_t mode, const std::vector<uint16_t> &src, int32_t n,
                               size_t px) {
    const bool wide = mode == EPC_CALC_DIST_M || mode == EPC_CALC_AMP_F32;
    std::vector<uint32_t> res(px);
    if (wide) {
        std::vector<float> out(px + kGuard, -7.0f);
        // The return value is the number of samples per plane, not of pixels written: it stays n
        // when the geometry is smaller.
        EXPECT_EQ(calcDefPiDelayGetDataSorted_opt(mode, out.data(), src.data(), n), n);
        for (size_t k = px; k < out.size(); ++k)
            EXPECT_EQ(out[k], -7.0f) << "guard " << k - px;
        // Floats are compared as bits, so even a difference in the last place shows.
        for (size_t k = 0; k < px; ++k)
            res[k] = std::bit_cast<uint32_t>(out[k]);
    } else {
        std::vector<uint16_t> out(px + kGuard, 0xABCD);
        EXPECT_EQ(calcDefPiDelayGetDataSorted_opt(mode, out.data(), src.data(), n), n);
        for (size_t k = px; k < out.size(); ++k)
            EXPECT_EQ(out[k], 0xABCD) << "guard " << k - px;
        for (size_t k = 0; k < px; ++k)
            res[k] = out[k];
    }
    return res;
}

class CalcReference : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { vexa::cpu::force_portable(!GetParam()); }
    // The switch outlives the test object, so it is reset for the tests that follow.
    void TearDown() override { vexa::cpu::force_portable(false); }
};

// Geometries: the camera's, the whole readout window, rows with a partial last vector (or
// none at all) and rows longer than one internal segment; n above the pass size sometimes.
struct geo {
    int32_t rows, cols, extra_n;
};
const geo kGeos[] = {{240, 320, 0}, {252, 328, 0}, {6, 13, 5},   {4, 1000, 0},
                     {2, 7, 0},     {10, 24, 3},   {2, 2000, 0}, {8, 263, 1}};

TEST_P(CalcReference, EveryModeMatchesThePlainCalculation) {
    std::mt19937 rng(20261218);
    for (const geo &g : kGeos) {
        for (int32_t round = 0; round < 3; ++round) {
            const settings s = random_settings(rng, g.rows, g.cols);
            apply(s);
            const int32_t px = g.rows * g.cols;
            const int32_t n = px + g.extra_n;
            if (s.drnu) random_tables(rng, px, s.num_dist);
            // Built after apply() has cleared the global states and kept for all frames of the
            // round, so both sides remember the same history.
            reference ref(s);
            SCOPED_TRACE(testing::Message()
                         << g.rows << "x" << g.cols << " round " << round << " " << s.khz
                         << " kHz, amp " << s.min_amp << "/" << s.hyst << ", drnu " << s.drnu
                         << " temp " << s.temperature << " default " << s.default_offset << ", N "
                         << s.num_dist << ", T " << s.t_dC << "/" << s.t_ib_dC);
            // Several frames in a row: the distance modes carry the hysteresis states over.
            for (int32_t frame = 0; frame < 3; ++frame) {
                const std::vector<uint16_t> src = random_frame(rng, n);
                // Both distance modes update the states from the same frame. The second update
                // changes nothing, since a value between the thresholds keeps what the first one
                // left.
                for (int32_t mode = 0; mode < 4; ++mode) {
                    const auto want = ref.run(mode, src, n);
                    const auto got = run_calc(mode, src, n, static_cast<size_t>(px));
                    size_t bad = 0;
                    // At most five pixels are reported per pass before the assertion below stops
                    // the test.
                    for (size_t k = 0; k < want.size() && bad < 5; ++k) {
                        if (got[k] == want[k]) continue;
                        ++bad;
                        ADD_FAILURE() << "mode " << mode << " frame " << frame << " pixel " << k
                                      << ": got " << got[k] << ", want " << want[k];
                    }
                    ASSERT_EQ(bad, 0u);
                    // The comparison covers the whole window, so a pass that touches states beyond
                    // its geometry is caught too.
                    ASSERT_TRUE(std::equal(ref.states().begin(), ref.states().end(),
                                           vexa::epc::g_hyst.valid.begin()))
                        << "hysteresis states after mode " << mode << " frame " << frame;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CalcReference, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? std::string("Vector") : std::string("Portable");
                         });

// The same frames through the portable and the AVX2 passes, mode by mode: the same output
// bits and the same hysteresis states after every frame, from the same states before it;
// the distance modes with and without the DRNU correction.
class CalcPaths : public ::testing::TestWithParam<int32_t> {};

TEST_P(CalcPaths, GiveTheSameBitsAndStates) {
    VEXA_SKIP_WITHOUT_AVX2();
    const int32_t mode = GetParam();
    const bool distance = mode == EPC_CALC_PHASE_U16 || mode == EPC_CALC_DIST_M;
    std::mt19937 rng(1218);
    for (const geo &g : kGeos) {
        const int32_t px = g.rows * g.cols;
        const int32_t n = px + g.extra_n;
        for (const bool drnu : {false, true}) {
            // The amplitude modes do not use the DRNU tables, so one run is enough for them.
            if (drnu && !distance) continue;
            settings s = random_settings(rng, g.rows, g.cols);
            s.drnu = drnu;
            apply(s);
            if (drnu) random_tables(rng, px, s.num_dist);
            SCOPED_TRACE(testing::Message() << g.rows << "x" << g.cols << " drnu " << drnu << ", "
                                            << s.khz << " kHz, N " << s.num_dist);
            for (int32_t frame = 0; frame < 3; ++frame) {
                const std::vector<uint16_t> src = random_frame(rng, n);
                // A copy, restored before each run: otherwise the second path would start from the
                // states the first one left. Afterwards the global states are those of the last
                // run, and the next frame continues from them.
                const auto before = vexa::epc::g_hyst.valid;
                auto run = [&] {
                    vexa::epc::g_hyst.valid = before;
                    std::vector<uint32_t> out = run_calc(mode, src, n, static_cast<size_t>(px));
                    return std::pair{out, vexa::epc::g_hyst.valid};
                };
                const auto [portable, avx2] = vexa_test::on_both_paths(run);
                ASSERT_TRUE(avx2.first == portable.first) << "frame " << frame;
                ASSERT_TRUE(avx2.second == portable.second) << "hysteresis states, frame " << frame;
            }
        }
    }
}

std::string mode_name(const ::testing::TestParamInfo<int32_t> &p) {
    static const char *const kNames[] = {"Phase16", "Amplitude16", "Metres", "AmplitudeFloat"};
    // The mode value is the index, so the names must stay in the order of the mode numbers.
    return kNames[p.param];
}

INSTANTIATE_TEST_SUITE_P(Modes, CalcPaths,
                         ::testing::Values(EPC_CALC_PHASE_U16, EPC_CALC_AMP_U16, EPC_CALC_DIST_M,
                                           EPC_CALC_AMP_F32),
                         mode_name);

// A frame from integer arithmetic alone: vectors in a box around mid-scale (amplitudes from
// none to saturation), a few samples at 0 or 4095.
std::vector<uint16_t> integer_frame(vexa_test::lcg &g, int32_t n) {
    std::vector<uint16_t> s(4 * static_cast<size_t>(n));
    const size_t plane = static_cast<size_t>(n);
    for (size_t i = 0; i < plane; ++i) {
        const int32_t c = g.in(1500, 2600);
        // Two in ten vectors stay in a small box, with amplitudes up to about 56, near the
        // thresholds of random_settings.
        const int32_t r = g.in(0, 9) < 2 ? 40 : 1500;
        const int32_t x = g.in(-r, r);
        const int32_t y = g.in(-r, r);
        // The components are subtracted and added in full, so the differences are 2x and 2y and
        // the amplitude is the length of (x, y). Clamping can itself saturate a sample: 2600 +
        // 1500 becomes 4095.
        s[i] = static_cast<uint16_t>(std::clamp(c - x, 0, 4095));
        s[plane + i] = static_cast<uint16_t>(std::clamp(c - y, 0, 4095));
        s[2 * plane + i] = static_cast<uint16_t>(std::clamp(c + x, 0, 4095));
        s[3 * plane + i] = static_cast<uint16_t>(std::clamp(c + y, 0, 4095));
        // The right side of an assignment is evaluated first since C++17, so the value is drawn
        // before the plane and the sequence is fixed.
        if (g.in(0, 199) == 0) s[g.in(0, 3) * plane + i] = g.in(0, 1) != 0 ? 4095 : 0;
    }
    return s;
}

// Every mode, with and without DRNU and temperature correction, on several geometries and
// frequencies: the output bits and hysteresis states of both paths hash to the digest
// recorded on x86-64, on every processor and byte order the library is built for.
TEST(CalcDigest, EveryModeGivesTheBitsOfX86_64) {
    std::mt19937 rng(24);  // settings and tables: integer distributions of one library
    vexa_test::lcg g(2024);
    vexa_test::digest portable_d, avx2_d;
    for (const geo &gm : {kGeos[0], kGeos[2], kGeos[3], kGeos[7]}) {
        const int32_t px = gm.rows * gm.cols;
        const int32_t n = px + gm.extra_n;
        for (int32_t round = 0; round < 3; ++round) {
            settings s = random_settings(rng, gm.rows, gm.cols);
            // Round 0 runs without DRNU, round 1 with it and round 2 with temperature drift as
            // well. The flags are overwritten after the draws, so the generator advances as usual.
            s.drnu = round != 0;
            s.temperature = round == 2;
            apply(s);
            if (s.drnu) random_tables(rng, px, s.num_dist);
            for (int32_t frame = 0; frame < 2; ++frame) {
                const std::vector<uint16_t> src = integer_frame(g, n);
                for (int32_t mode = 0; mode < 4; ++mode) {
                    const auto before = vexa::epc::g_hyst.valid;
                    auto run = [&] {
                        vexa::epc::g_hyst.valid = before;
                        return std::pair{run_calc(mode, src, n, static_cast<size_t>(px)),
                                         vexa::epc::g_hyst.valid};
                    };
                    const auto [portable, avx2] = vexa_test::on_both_paths(run);
                    // Output first, then states, for each mode in turn: the hash depends on this
                    // order.
                    for (const uint32_t v : portable.first)
                        portable_d.u32(v);
                    portable_d.bytes(portable.second);
                    for (const uint32_t v : avx2.first)
                        avx2_d.u32(v);
                    avx2_d.bytes(avx2.second);
                }
            }
        }
    }
    // Tied to the seeds, geometries, rounds and order of draws above; changing one of them needs a
    // newly recorded value.
    constexpr uint64_t kX86_64 = 0x2bfa90085435b6d3;
    // Separate digests tell which path strayed, and the value obtained is printed in hex.
    EXPECT_EQ(portable_d.value(), kX86_64) << std::hex << portable_d.value();
    EXPECT_EQ(avx2_d.value(), kX86_64) << std::hex << avx2_d.value();
}

}  // namespace
