// SPDX-License-Identifier: Apache-2.0
// The distance and amplitude calculation on small hand-made DCS frames: phases, distances,
// amplitudes, status codes, hysteresis memory, row order, DRNU interpolation with its edge
// steps, temperature drift, and the refusal of geometries that do not fit the buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <vexa/vexa_epc.h>
#include "epc/epc_core.h"

namespace {

using vexa::epc::g_calib;

struct dcs {
    uint16_t d0, d1, d2, d3;
};

// Phase 22500: y = 2000, x = 0; amplitude 1000.
constexpr dcs kPhase22500 = {2048, 1048, 2048, 3048};
// Phase 15000: y = 0, x = 2000.
constexpr dcs kPhase15000 = {1048, 2048, 3048, 2048};
// Phase 0: y = 0, x = -2000.
constexpr dcs kPhase0 = {3048, 2048, 1048, 2048};

// Metres of one phase value at 10 MHz, as the calculation computes them.
float metres(uint16_t v) {
    const float k = static_cast<float>(149896229.0 / (10000 * 1000.0));
    return static_cast<float>(v) * k / 30000.0f;
}

// A DCS frame in readout order: n samples per plane, plane after plane.
class frame {
public:
    frame(int32_t rows, int32_t cols, int32_t n = 0)
        : cols_(cols), n_(n > 0 ? n : rows * cols), s_(4 * static_cast<size_t>(n_)) {
        fill(kPhase22500);
    }
    void fill(dcs v) {
        for (int32_t i = 0; i < n_; ++i)
            put(i, v);
    }
    void set(int32_t readout_row, int32_t col, dcs v) { put(readout_row * cols_ + col, v); }
    const uint16_t *data() const { return s_.data(); }
    int32_t n() const { return n_; }

private:
    void put(int32_t i, dcs v) {
        const size_t n = static_cast<size_t>(n_);
        s_[i] = v.d0;
        s_[n + i] = v.d1;
        s_[2 * n + i] = v.d2;
        s_[3 * n + i] = v.d3;
    }
    int32_t cols_;
    int32_t n_;
    std::vector<uint16_t> s_;
};

class Calc : public ::testing::Test {
protected:
    void SetUp() override {
        atan2lut_Init();
        pruInit();
        g_epc_config.mod_freq_khz = 10000;
        g_epc_config.drnu_enabled = 0;
        g_epc_config.temperature_enabled = 0;
        g_epc_config.part_type = EPC_PART_TYPE_DEFAULT;
        apiSetMinAmplitude(0);
        apiSetHysteresis(0);
    }

    // Readout rows x cols, i.e. rows / 2 per half.
    static void geometry(int32_t rows, int32_t cols) { pruSetSize(cols, rows / 2); }

    static std::vector<uint16_t> run16(int32_t mode, const frame &f, size_t out_len) {
        std::vector<uint16_t> out(out_len, 0xABCD);
        EXPECT_EQ(calcDefPiDelayGetDataSorted_opt(mode, out.data(), f.data(), f.n()), f.n());
        return out;
    }
    static std::vector<float> runf(int32_t mode, const frame &f, size_t out_len) {
        std::vector<float> out(out_len, -1.0f);
        EXPECT_EQ(calcDefPiDelayGetDataSorted_opt(mode, out.data(), f.data(), f.n()), f.n());
        return out;
    }
};

TEST_F(Calc, KnownPhasesGiveKnownDistances) {
    struct tc {
        dcs in;
        uint16_t phase;
    };
    const tc cases[] = {{kPhase22500, 22500}, {kPhase15000, 15000}, {kPhase0, 0}};
    geometry(2, 1);
    for (const tc &c : cases) {
        frame f(2, 1);
        f.fill(c.in);
        const auto ph = run16(EPC_CALC_PHASE_U16, f, 2);
        const auto m = runf(EPC_CALC_DIST_M, f, 2);
        EXPECT_EQ(ph[0], c.phase);
        EXPECT_EQ(ph[1], c.phase);
        EXPECT_FLOAT_EQ(m[0], metres(c.phase));
    }
    frame f(2, 1);
    EXPECT_NEAR(runf(EPC_CALC_DIST_M, f, 2)[0], 11.242, 0.001);
}

// The calculation folds the octants with masks and divides in float with an exact integer
// correction: over every sign, octant boundary and a dense grid of vectors its phases must
// be atan2_lut's.
TEST_F(Calc, PhasesMatchAtan2LutForEveryVector) {
    std::vector<int32_t> v;
    for (int32_t a = -40; a <= 40; ++a)
        v.push_back(a);
    for (int32_t a = 41; a <= 4093; a += 29) {
        v.push_back(a);
        v.push_back(-a);
    }
    for (int32_t a : {4092, 4093, -4092, -4093, 2047, 2048, -2047, -2048})
        v.push_back(a);
    pruSetSize(EPC_READOUT_MAX_COLS, EPC_READOUT_MAX_ROWS / 2);
    const int32_t rows = EPC_READOUT_MAX_ROWS;
    const int32_t cols = EPC_READOUT_MAX_COLS;
    const size_t total = v.size() * v.size();
    size_t done = 0;
    while (done < total) {
        frame f(rows, cols);
        f.fill({2047, 2047, 2047, 2047});  // unused pixels: the vector (0, 0)
        std::vector<std::pair<int32_t, int32_t>> yx(EPC_READOUT_PIXELS, {0, 0});
        for (int32_t i = 0; i < EPC_READOUT_PIXELS && done < total; ++i, ++done) {
            const int32_t y = v[done / v.size()];
            const int32_t x = v[done % v.size()];
            yx[static_cast<size_t>(i)] = {y, x};
            // d2 - d0 = x and d3 - d1 = y with every sample inside 1 .. 4094.
            const auto d0 = static_cast<uint16_t>(2047 - (x >> 1));
            const auto d1 = static_cast<uint16_t>(2047 - (y >> 1));
            f.set(i / cols, i % cols,
                  {d0, d1, static_cast<uint16_t>(d0 + x), static_cast<uint16_t>(d1 + y)});
        }
        const auto out = run16(EPC_CALC_PHASE_U16, f, EPC_READOUT_PIXELS);
        for (int32_t r = 0; r < rows; ++r) {
            const int32_t orow = r % 2 == 0 ? rows / 2 - 1 - r / 2 : rows / 2 + r / 2;
            for (int32_t c = 0; c < cols; ++c) {
                const auto [y, x] =
                    yx[static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)];
                const int32_t want = (atan2_lut(y, x) + 315000) % 30000;
                ASSERT_EQ(out[static_cast<size_t>(orow * cols + c)], want) << y << "," << x;
            }
        }
    }
}

TEST_F(Calc, OnlyTheLowTwelveBitsOfASampleCount) {
    geometry(2, 1);
    frame f(2, 1);
    f.fill({0xF000 | 2048, 0x1000 | 1048, 0x8000 | 2048, 0x3000 | 3048});
    EXPECT_EQ(run16(EPC_CALC_PHASE_U16, f, 2)[0], 22500);
    EXPECT_EQ(run16(EPC_CALC_AMP_U16, f, 2)[0], 1000);
}

TEST_F(Calc, SaturatedOrZeroSamplesAreMarkedInEveryMode) {
    const dcs bad[] = {{2048, 4095, 2048, 3048},
                       {0, 1048, 2048, 3048},
                       {2048, 1048, 0x0FFF, 3048},
                       {2048, 1048, 2048, 0x1000}};
    geometry(2, 1);
    for (const dcs &b : bad) {
        frame f(2, 1);
        f.set(0, 0, b);
        EXPECT_EQ(run16(EPC_CALC_PHASE_U16, f, 2)[0], EPC_PIX_STATUS_HIGH);
        EXPECT_EQ(run16(EPC_CALC_AMP_U16, f, 2)[0], EPC_PIX_STATUS_HIGH);
        EXPECT_EQ(runf(EPC_CALC_DIST_M, f, 2)[0], 65.5f);
        EXPECT_EQ(runf(EPC_CALC_AMP_F32, f, 2)[0], 65.5f);
        // The other pixel is untouched by its neighbour's saturation.
        EXPECT_EQ(run16(EPC_CALC_PHASE_U16, f, 2)[1], 22500);
    }
}

TEST_F(Calc, AmplitudeModesIgnoreTheHysteresis) {
    apiSetMinAmplitude(5000);
    geometry(2, 1);
    frame f(2, 1);
    EXPECT_EQ(run16(EPC_CALC_AMP_U16, f, 2)[0], 1000);
    EXPECT_EQ(runf(EPC_CALC_AMP_F32, f, 2)[0], 1000.0f);
    EXPECT_EQ(run16(EPC_CALC_PHASE_U16, f, 2)[0], EPC_PIX_STATUS_LOW);
    EXPECT_EQ(runf(EPC_CALC_DIST_M, f, 2)[0], 65.3f);
}

TEST_F(Calc, AmplitudeTruncatesHalfTheVectorLength) {
    geometry(2, 1);
    frame f(2, 1);
    f.fill({2000, 2000, 2003, 2004});  // x = 3, y = 4: |v| = 5, amplitude 2.5 -> 2
    EXPECT_EQ(run16(EPC_CALC_AMP_U16, f, 2)[0], 2);
    EXPECT_EQ(runf(EPC_CALC_AMP_F32, f, 2)[0], 2.0f);
}

TEST_F(Calc, LowAmplitudePixelsRememberTheirStateAcrossFrames) {
    apiSetMinAmplitude(30);
    apiSetHysteresis(20);  // valid from a^2 >= 900, invalid below 100
    geometry(2, 1);
    const dcs strong = {2000, 2000, 2060, 2000};  // x = 60: a^2 = 3600 / 4 = 900
    const dcs middle = {2000, 2000, 2040, 2000};  // a^2 = 400
    const dcs weak = {2000, 2000, 2019, 2000};    // a^2 = 361 / 4 = 90
    struct step {
        dcs in;
        bool valid;
    };
    const step seq[] = {{middle, false}, {strong, true},  {middle, true},
                        {weak, false},   {middle, false}, {strong, true}};
    for (const step &s : seq) {
        frame f(2, 1);
        f.fill(s.in);
        const uint16_t v = run16(EPC_CALC_PHASE_U16, f, 2)[0];
        if (s.valid)
            EXPECT_LT(v, EPC_PIX_STATUS_LOW);
        else
            EXPECT_EQ(v, EPC_PIX_STATUS_LOW);
    }
    // A new minimum amplitude forgets every state.
    apiSetMinAmplitude(30);
    frame f(2, 1);
    f.fill(middle);
    EXPECT_EQ(run16(EPC_CALC_PHASE_U16, f, 2)[0], EPC_PIX_STATUS_LOW);
}

TEST_F(Calc, HalvesAreReorderedFromTheMiddleOutwards) {
    // Each readout row carries its own amplitude (10 x (row + 1)).
    auto row_dcs = [](int32_t r) {
        const uint16_t x = static_cast<uint16_t>(20 * (r + 1));
        return dcs{2000, 2000, static_cast<uint16_t>(2000 + x), 2000};
    };
    geometry(6, 2);
    frame f(6, 2);
    for (int32_t r = 0; r < 6; ++r)
        for (int32_t c = 0; c < 2; ++c)
            f.set(r, c, row_dcs(r));
    const auto out = run16(EPC_CALC_AMP_U16, f, 12);
    // Readout rows 0..5 land in image rows 2, 3, 1, 4, 0, 5.
    const int32_t image_row[6] = {2, 3, 1, 4, 0, 5};
    for (int32_t r = 0; r < 6; ++r) {
        EXPECT_EQ(out[image_row[r] * 2], 10 * (r + 1)) << "readout row " << r;
        EXPECT_EQ(out[image_row[r] * 2 + 1], 10 * (r + 1)) << "readout row " << r;
    }

    // The start-up geometry of 240 rows: readout rows 0..3 go to 119, 120, 118, 121.
    pruInit();
    frame big(240, 320);
    for (int32_t r = 0; r < 4; ++r)
        big.set(r, 5, row_dcs(r));
    const auto o = run16(EPC_CALC_AMP_U16, big, 240 * 320);
    EXPECT_EQ(o[119 * 320 + 5], 10);
    EXPECT_EQ(o[120 * 320 + 5], 20);
    EXPECT_EQ(o[118 * 320 + 5], 30);
    EXPECT_EQ(o[121 * 320 + 5], 40);
}

TEST_F(Calc, PlanesAreLocatedByNWhenTheGeometryIsSmaller) {
    geometry(2, 2);
    frame f(2, 2, 10);  // 10 samples per plane, 4 pixels processed
    f.fill(kPhase0);
    f.set(1, 1, kPhase15000);
    const auto out = run16(EPC_CALC_PHASE_U16, f, 4);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[3], 15000);  // readout row 1 is image row 1
}

TEST_F(Calc, GeometriesThatDoNotFitTheBuffersAreRefused) {
    struct tc {
        const char *what;
        int32_t cols, rows_per_half, halves, n;
    };
    const tc cases[] = {
        {"more pixels than samples per plane", 4, 2, 2, 15},
        {"more pixels than hysteresis states", 328, 127, 2, 328 * 254},
        {"no columns (header without width)", 0, 120, 2, 76800},
        {"no rows", 320, 0, 2, 76800},
        {"odd row count", 4, 3, 1, 12},
        {"negative size", -4, 2, 2, 16},
    };
    for (const tc &c : cases) {
        pruInit();
        pruSetSize(c.cols, c.rows_per_half);
        g_epc_config.n_halves = c.halves;
        frame f(1, 1, c.n);
        for (int32_t mode = 0; mode < 4; ++mode) {
            std::vector<uint16_t> out(2 * static_cast<size_t>(c.n), 0xABCD);
            EXPECT_EQ(calcDefPiDelayGetDataSorted_opt(mode, out.data(), f.data(), c.n), -1)
                << c.what << ", mode " << mode;
            for (uint16_t v : out)
                ASSERT_EQ(v, 0xABCD) << c.what;
        }
    }
    pruInit();
    frame f(240, 320);
    EXPECT_EQ(calcDefPiDelayGetDataSorted_opt(4, std::vector<float>(76800).data(), f.data(), 76800),
              -1);
    EXPECT_EQ(calcDefPiDelayGetDataSorted_opt(2, nullptr, f.data(), 76800), -1);
    EXPECT_EQ(_epc_DCSxn_raw2dist(std::vector<float>(4).data(), f.data(), 0, 240), -1);
    // The whole readout window is the largest pass.
    pruSetSize(328, 126);
    frame full(252, 328);
    EXPECT_EQ(run16(EPC_CALC_PHASE_U16, full, 82656)[82655], 22500);
}

TEST_F(Calc, WrapperComputesMetresOverWidthTimesHeight) {
    geometry(4, 3);
    frame f(4, 3);
    std::vector<float> out(12, -1.0f);
    EXPECT_EQ(_epc_DCSxn_raw2dist(out.data(), f.data(), 3, 4), 12);
    for (float v : out)
        EXPECT_FLOAT_EQ(v, metres(22500));
}

// DRNU correction on a 2 x 1 image whose image pixel 0 (readout row 0) has a hand-made table.
class Drnu : public Calc {
protected:
    void SetUp() override {
        Calc::SetUp();
        g_epc_config.drnu_enabled = 2;
        g_epc_config.default_offset_enabled = 1;
        g_calib.table_set = 1;
        // u = 14989 mm at 10 MHz; one calibration step of u / 30 mm is 1000 phase units.
        g_calib.step_cal_mm = 14989.0 / 30.0;
        g_calib.temp_cal_dC = 361;
        g_calib.ib_temp_cal_dC = 341;
        geometry(2, 1);
    }
    static void table(int32_t pixel, std::vector<uint16_t> t) {
        const size_t n = t.size();
        calibrateSetNumDistances(static_cast<int32_t>(n));
        uint16_t lo = 65535, hi = 0;
        for (size_t k = 0; k < n; ++k) {
            vexa::epc::g_drnu[1][static_cast<size_t>(pixel) * n + k] = t[k];
            lo = std::min(lo, t[k]);
            hi = std::max(hi, t[k]);
        }
        vexa::epc::g_drnu_lo[1][static_cast<size_t>(pixel)] = lo;
        vexa::epc::g_drnu_hi[1][static_cast<size_t>(pixel)] = hi;
    }
    // Readout row 0 is image row 0 of a 2-row image.
    static uint16_t phase_of(dcs in) {
        frame f(2, 1);
        f.fill(in);
        return run16(EPC_CALC_PHASE_U16, f, 2)[0];
    }
    // 885000 / (14989 / 10) with the default offset on.
    static constexpr uint16_t kOff = 590;
};

TEST_F(Drnu, InterpolatesBetweenTheNeighbouringCalibrationPhases) {
    struct tc {
        const char *what;
        std::vector<uint16_t> t;
        dcs in;
        uint16_t want;
    };
    const tc cases[] = {
        // p = 22500, j = trunc(4 x 2500 / 6000) = 1: 1000 + 1500 x 1000 / 1000.
        {"inner step", {20000, 21000, 22000, 26000}, kPhase22500, 2500 + kOff},
        // Equal neighbours span no distance: the pixel sits at step j.
        {"equal neighbours", {20000, 22000, 22000, 26000}, kPhase22500, 1000 + kOff},
        // p = 15000 gives j = 3 = N - 1: the last segment (14000, 16000) is extended.
        {"last step", {10000, 12000, 14000, 16000}, kPhase15000, 2500 + kOff},
        {"at the lower bound", {15000, 16000, 17000}, kPhase15000, EPC_PIX_STATUS_LOW},
        {"below the range", {16000, 17000, 18000}, kPhase15000, EPC_PIX_STATUS_LOW},
        {"at the upper bound", {13000, 14000, 15000}, kPhase15000, EPC_PIX_STATUS_HIGH},
        {"flat table", {15000, 15000}, kPhase15000, EPC_PIX_STATUS_LOW},
    };
    for (const tc &c : cases) {
        table(0, c.t);
        EXPECT_EQ(phase_of(c.in), c.want) << c.what;
        frame f(2, 1);
        f.fill(c.in);
        const float m = runf(EPC_CALC_DIST_M, f, 2)[0];
        if (c.want >= EPC_PIX_STATUS_LOW)
            EXPECT_EQ(m, c.want == EPC_PIX_STATUS_LOW ? 65.3f : 65.5f) << c.what;
        else
            EXPECT_FLOAT_EQ(m, metres(c.want)) << c.what;
    }
}

// At 1250 and 625 kHz the unambiguous range (119,917 and 239,834 mm) does not fit 16 bits;
// the calibration step and the default offset must come from the whole range.
TEST_F(Drnu, RangesBeyondSixteenBitsKeepTheirStepAndOffset) {
    struct tc {
        int32_t khz;
        int32_t mode;
        double range_mm;
        uint16_t off;  // 885000 / (range_mm / 10)
    };
    for (const tc &c : {tc{1250, 5, 119917.0, 73}, tc{625, 6, 239834.0, 36}}) {
        g_epc_config.mod_freq_khz = c.khz;
        g_epc_config.mod_freq_mode = c.mode;
        g_calib.step_cal_mm = c.range_mm / 30.0;  // 1000 phase units
        table(0, {20000, 21000, 22000, 26000});
        EXPECT_EQ(phase_of(kPhase22500), 2500 + c.off) << c.khz << " kHz";
    }
}

TEST_F(Drnu, OffsetPhasePlusDrnuOffsetWithoutTheDefaultOffset) {
    table(0, {20000, 21000, 22000, 26000});
    g_epc_config.default_offset_enabled = 0;
    g_epc_config.offset_phase = 100;
    g_calib.offset_drnu = 23;
    EXPECT_EQ(phase_of(kPhase22500), 2500 + 123);
}

TEST_F(Drnu, OnlyASensorWarmerThanAtCalibrationDrifts) {
    table(0, {20000, 21000, 22000, 26000});
    g_epc_config.temperature_enabled = 1;
    // 30000 / 14989 phase units per mm: the board term has either sign.
    const float k = static_cast<float>(1.7 * (30000.0 / 14989));
    const float kib = static_cast<float>(0.33765 * (30000.0 / 14989));
    struct tc {
        uint16_t t, t_ib;
        float corr;
    };
    const tc cases[] = {{461, 341, 100 * k},
                        {261, 341, 0.0f},
                        {361, 441, 100 * kib},
                        {461, 241, -100 * kib + 100 * k},
                        {261, 241, -100 * kib}};
    for (const tc &c : cases) {
        const uint16_t words[2] = {c.t, c.t_ib};
        temperatureSetTemperatureByFrameHeader(words);
        // j = 1 for all these drifts: v = 1000 + (p - 21000) + 0.5.
        const float p = 22500.0f - c.corr;
        const uint16_t want = static_cast<uint16_t>(
            static_cast<int32_t>(std::trunc(1000.0f + (p - 21000.0f) + 0.5f)) + kOff);
        EXPECT_NEAR(phase_of(kPhase22500), want, 1) << c.t << " " << c.t_ib;
    }
}

TEST_F(Drnu, LastPixelOfTheWholeWindowStaysInsideTheTables) {
    calibrateSetNumDistances(EPC_DRNU_MAX_DISTANCES);
    pruSetSize(EPC_READOUT_MAX_COLS, EPC_READOUT_MAX_ROWS / 2);
    std::vector<uint16_t> t(EPC_DRNU_MAX_DISTANCES);
    for (size_t k = 0; k < t.size(); ++k)
        t[k] = static_cast<uint16_t>(1000 * (k + 1));
    table(EPC_READOUT_PIXELS - 1, t);
    // x = -2000, y = 150: p0 near 29640, so j = 29, the last step.
    const dcs in = {3048, 2048, 1048, 2198};
    frame f(EPC_READOUT_MAX_ROWS, EPC_READOUT_MAX_COLS);
    f.fill(in);
    const auto out = run16(EPC_CALC_PHASE_U16, f, EPC_READOUT_PIXELS);
    const int32_t p0 = (atan2_lut(150, -2000) + 15000) % 30000;
    ASSERT_GT(p0, 29100);
    // The extended last segment (29000, 30000): 28 steps + (p - 29000) x 1000 / 1000.
    EXPECT_NEAR(out[EPC_READOUT_PIXELS - 1], 28000 + (p0 - 29000) + kOff, 1);
}

}  // namespace
