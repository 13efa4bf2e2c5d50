// SPDX-License-Identifier: Apache-2.0
// The EPC frame decode on hand-made frames, without a camera: formats, kinds and sizes, the
// HDR row-pair merge, the DCS consistency check, the automatic integration time step rule,
// the minimum amplitude, lens undistortion and a decode without driver state.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_info.h>
#include <vexa/vexa_undistort.h>
#include "drivers/epc_state.h"
#include "sim/tof_scene.h"
#include "support/epc_core.h"
#include "support/library_fixture.h"

namespace {

using vexa::epc_drv::epc_state;
using vexa_sim::tof_scene;

constexpr uint32_t kKhz = 10000;
constexpr uint32_t kW = 320;
constexpr uint32_t kH = 240;
constexpr uint32_t kPx = kW * kH;

vexa_timeval g_fake_now{};
int32_t fake_clock(vexa_timeval *tv, void *) {
    *tv = g_fake_now;
    return 0;
}
void set_clock(int32_t sec, int32_t ms) {
    g_fake_now = {sec, ms * 1000};
}

vexa_frame_meta meta(uint16_t format, uint32_t w, uint32_t h, uint32_t size) {
    vexa_frame_meta m{};
    m.frame_size = size;
    m.frame_format = format;
    m.width = w;
    m.height = h;
    m.pixel_bytes = static_cast<uint8_t>(w * h == 0 ? 0 : size / w / h);
    return m;
}

std::vector<uint8_t> le_bytes(const std::vector<uint16_t> &samples) {
    std::vector<uint8_t> out(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        out[2 * i] = static_cast<uint8_t>(samples[i]);
        out[2 * i + 1] = static_cast<uint8_t>(samples[i] >> 8);
    }
    return out;
}

// A format-2 frame of w x h built pixel by pixel: the four samples of an image pixel go to
// its readout position in each plane. Untouched pixels have all samples at the common level
// (amplitude 0).
class frame_builder {
public:
    frame_builder(uint32_t w, uint32_t h) : w_(w), h_(h), planes_(4 * size_t{w} * h, 2048) {}

    size_t px() const { return size_t{w_} * h_; }
    std::vector<uint16_t> &planes() { return planes_; }

    void set(uint32_t x, uint32_t y, const std::array<uint16_t, 4> &d) {
        const size_t i = size_t{tof_scene::readout_row(y, h_)} * w_ + x;
        for (size_t k = 0; k < 4; ++k)
            planes_[k * px() + i] = d[k];
    }
    void set_vector(uint32_t x, uint32_t y, int32_t vx, int32_t vy) {
        set(x, y, vexa_sim::dcs_from_vector(vx, vy));
    }
    // A pixel that decodes to exactly `phase` with an amplitude near 1000.
    void set_phase(uint32_t x, uint32_t y, int32_t phase) {
        vexa_sim::phase_codec::vec v;
        ASSERT_TRUE(codec_.encode(phase, 1000, v)) << phase;
        set_vector(x, y, v.x, v.y);
    }
    void set_saturated(uint32_t x, uint32_t y) { set(x, y, {2048, 4095, 2048, 2048}); }
    void fill_row_phase(uint32_t y, int32_t phase) {
        for (uint32_t x = 0; x < w_; ++x)
            set_phase(x, y, phase);
    }

    std::vector<uint8_t> bytes() const { return le_bytes(planes_); }

private:
    uint32_t w_;
    uint32_t h_;
    std::vector<uint16_t> planes_;
    vexa_sim::phase_codec codec_;
};

// The processing core as the EPC driver leaves it after open, without a camera, and a driver
// entry whose state the test fills itself (the values epc_init starts with).
class EpcDecode : public vexa_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        vexa::epc_drv::g_time_of_day = fake_clock;
        set_clock(1000, 0);
        vexa_test::start_core_without_camera(0, 0, kW, kH);  // the decode reads no calibration file
        g_epc_config.mod_freq_khz = kKhz;
        g_epc_config.mod_freq_mode = 2;

        st_.calib_sel = 2;
        st_.min_amp_on = 1;
        st_.min_amp = 0;
        st_.temp_mon_on = 1;
        st_.temp_mon_val = 75;
        st_.frame_valid = 1;
        ASSERT_EQ(zq_calib_len_init_map(&st_.len_map, &g_epc_lens_param), int32_t{kPx});
        drv_.name = "EPC chip driver";
        drv_.code = "E2";
        drv_.ops = &g_vexa_driver_op_epc;
        drv_.priv = &st_;
    }
    void TearDown() override {
        zq_calib_len_uninit_map(&st_.len_map);
        vexa::epc_drv::g_time_of_day = vexa_gettimeofday;
        LibraryTest::TearDown();
    }

    // The geometry epc_frame_get_info tells the core for a frame of w x h.
    static void geometry(uint32_t w, uint32_t h) {
        pruSetSize(static_cast<int32_t>(w), static_cast<int32_t>(h / 2));
    }

    int32_t decode(int32_t kind, const std::vector<uint8_t> &raw, const vexa_frame_meta &m,
                   std::vector<float> &out, int32_t dst_bytes = -1) {
        if (out.empty()) out.assign(std::max<size_t>(size_t{m.width} * m.height, 1), -7.0f);
        if (dst_bytes < 0) dst_bytes = static_cast<int32_t>(out.size() * sizeof(float));
        return epc_frame_decode(&drv_, out.data(), dst_bytes, kind, raw.data(),
                                static_cast<uint32_t>(raw.size()), &m);
    }
    int32_t decode(int32_t kind, const std::vector<uint8_t> &raw, const vexa_frame_meta &m) {
        std::vector<float> out;
        return decode(kind, raw, m, out);
    }

    epc_state st_{};
    vexa_driver drv_{};
};

// Metres of a 16-bit phase as the decode's HDR conversion computes them.
float hdr_metres(uint16_t v) {
    const float x = static_cast<float>(149896224.0 / (kKhz * 1000.0));
    return static_cast<float>(v) * x / 30000.0f;
}

std::shared_ptr<tof_scene> bands_scene(uint32_t w, uint32_t h) {
    auto scene = std::make_shared<tof_scene>(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    const float metres[] = {0.8f, 1.9f, 3.3f, 6.1f};
    const uint16_t band = static_cast<uint16_t>(h / 4);
    for (uint16_t b = 0; b < 4; ++b)
        scene->fill(metres[b], 900.0f + 300.0f * b, 0, static_cast<uint16_t>(b * band),
                    static_cast<uint16_t>(w), static_cast<uint16_t>((b + 1) * band));
    return scene;
}

std::vector<uint8_t> encode_scene(const tof_scene &scene) {
    std::vector<uint16_t> planes(4 * scene.pixels());
    scene.encode(vexa_sim::frame_conditions{}, planes);
    return le_bytes(planes);
}

TEST_F(EpcDecode, FormatsAndKinds) {
    frame_builder fb(16, 8);
    const auto raw = fb.bytes();
    geometry(16, 8);
    struct row {
        uint16_t format;
        int32_t kind;
        bool decoded;
        uint8_t valid_after;
    };
    const row rows[] = {
        {2, VEXA_DECODE_DISTANCE, true, 1},
        {2, VEXA_DECODE_GRAY, true, 1},
        {2, 3, false, 0},
        {2, 0, false, 0},
        {0, VEXA_DECODE_GRAY, true, 1},
        {0, VEXA_DECODE_DISTANCE, false, 0},
        {8, VEXA_DECODE_DISTANCE, false, 0},
        {8, VEXA_DECODE_GRAY, false, 1},
        {171, VEXA_DECODE_DISTANCE, false, 0},
        {1, VEXA_DECODE_DISTANCE, false, 0},
        {5, VEXA_DECODE_GRAY, false, 0},
        {172, VEXA_DECODE_DISTANCE, false, 0},
    };
    for (const row &r : rows) {
        st_.frame_valid = 1;
        std::vector<float> out(16 * 8, -7.0f);
        const int32_t got = decode(r.kind, raw, meta(r.format, 16, 8, 16 * 8 * 8), out);
        EXPECT_EQ(got, r.decoded ? 16 * 8 * 4 : -1) << r.format << "/" << r.kind;
        EXPECT_EQ(st_.frame_valid.load(), r.valid_after) << r.format << "/" << r.kind;
        if (!r.decoded) {
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -7.0f; }))
                << r.format << "/" << r.kind;
        }
    }
    EXPECT_EQ(log_count("[epc_frame_decode] Calibration data frame,size:1024"), 1u);
}

TEST_F(EpcDecode, CalculationSwitchesFollowTheFormat) {
    frame_builder fb(16, 8);
    const auto raw = fb.bytes();
    geometry(16, 8);
    const int32_t pi[] = {0, 1, 1, 0, 0, 1, 1, 0, 0};
    const int32_t mgx[] = {0, 1, 0, 1, 1, 0, 1, 0, 0};
    const int32_t pn[] = {0, 0, 0, 1, 0, 1, 1, 1, 0};
    for (uint16_t f = 0; f < 9; ++f) {
        decode(VEXA_DECODE_DISTANCE, raw, meta(f, 16, 8, 1024));
        EXPECT_EQ(g_epc_config.calc_pi_delay, pi[f]) << f;
        EXPECT_EQ(g_epc_config.calc_dual_mgx, mgx[f]) << f;
        EXPECT_EQ(g_epc_config.calc_pn, pn[f]) << f;
    }
    // Formats above 8 leave the switches as the last frame set them (format 8: all 0).
    calculationEnablePN(1);
    decode(VEXA_DECODE_DISTANCE, raw, meta(171, 16, 8, 1024));
    EXPECT_EQ(g_epc_config.calc_pn, 1);
}

// Distances within a phase unit of the truth (the scene's raw phase: no DRNU here), status
// codes on dark and saturated pixels, amplitudes, and the gray-only format 0 decoded from the
// same four planes.
TEST_F(EpcDecode, DistanceAndGrayOfAScene) {
    auto scene = bands_scene(kW, kH);
    const size_t dark = 5 * kW + 7;
    const size_t saturated = 200 * kW + 300;
    scene->kinds()[dark] = tof_scene::pixel_kind::dark;
    scene->kinds()[saturated] = tof_scene::pixel_kind::saturated;
    const auto raw = encode_scene(*scene);
    st_.min_amp = 30;  // a dark pixel is below it

    std::vector<float> dist;
    ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, raw, meta(2, kW, kH, kPx * 8), dist), int32_t{kPx * 4});
    const double unit = vexa_sim::phase_to_metres(1, kKhz);
    for (size_t i = 0; i < kPx; ++i) {
        if (i == dark || i == saturated) continue;
        ASSERT_NEAR(dist[i], scene->distance_m()[i], unit * 1.005) << i;
    }
    EXPECT_EQ(dist[dark], VEXA_DIST_STATUS_LOW);
    EXPECT_EQ(dist[saturated], VEXA_DIST_STATUS_HIGH);

    std::vector<float> gray;
    ASSERT_EQ(decode(VEXA_DECODE_GRAY, raw, meta(2, kW, kH, kPx * 8), gray), int32_t{kPx * 4});
    for (size_t i = 0; i < kPx; ++i) {
        if (i == dark || i == saturated) continue;
        const float amp = scene->amplitude()[i];
        ASSERT_NEAR(gray[i], amp, vexa_sim::amplitude_tolerance(static_cast<uint32_t>(amp))) << i;
    }
    EXPECT_EQ(gray[saturated], 65.5f);

    std::vector<float> gray0;
    ASSERT_EQ(decode(VEXA_DECODE_GRAY, raw, meta(0, kW, kH, kPx * 8), gray0), int32_t{kPx * 4});
    EXPECT_EQ(gray0, gray);
}

// Frames at any byte alignment decode alike (the samples are read little-endian).
TEST_F(EpcDecode, UnalignedFrame) {
    auto scene = bands_scene(kW, kH);
    const auto raw = encode_scene(*scene);
    std::vector<uint8_t> shifted(raw.size() + 1);
    std::memcpy(shifted.data() + 1, raw.data(), raw.size());
    std::vector<float> a(kPx), b(kPx);
    const auto m = meta(2, kW, kH, kPx * 8);
    ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, raw, m, a), int32_t{kPx * 4});
    ASSERT_EQ(epc_frame_decode(&drv_, b.data(), kPx * 4, VEXA_DECODE_DISTANCE, shifted.data() + 1,
                               static_cast<uint32_t>(raw.size()), &m),
              int32_t{kPx * 4});
    EXPECT_EQ(a, b);
}

TEST_F(EpcDecode, SizesThatDoNotFit) {
    const auto raw = frame_builder(kW, kH).bytes();
    struct row {
        const char *what;
        uint16_t format;
        int32_t kind;
        uint32_t w, h;
        uint32_t frame_size;
        uint32_t src_len;
        int32_t dst_bytes;
        const char *logged;  // null: no size message
    };
    const uint32_t full = kPx * 8;
    const row rows[] = {
        {"src one short", 2, 1, kW, kH, full, full - 1, kPx * 4, "src=614399, dst=307200"},
        {"frame_size one short", 2, 2, kW, kH, full - 1, full, kPx * 4, "src=614399, dst=307200"},
        {"dst one short", 2, 1, kW, kH, full, full, kPx * 4 - 1, "src=614400, dst=307199"},
        {"dst negative", 2, 1, kW, kH, full, full, -4, "src=614400, dst=-4"},
        {"no pixels", 2, 1, 0, kH, full, full, kPx * 4, "src=614400, dst=307200"},
        // 2^32 pixels: px x 8 would wrap in 32 (and px x 8 x 8 in 64) bits.
        {"huge geometry", 2, 1, 65536, 65536, full, full, kPx * 4, "src=614400, dst=307200"},
        {"format 0, 8 bytes a pixel less one", 0, 2, kW, kH, full, full - 1, kPx * 4,
         "src=614399, dst=307200"},
        {"format 0, 2 bytes a pixel", 0, 2, kW, kH, kPx * 2, full, kPx * 4,
         "src=153600, dst=307200"},
        {"format 0, dst one short", 0, 2, kW, kH, full, full, kPx * 4 - 1,
         "src=614400, dst=307199"},
    };
    for (const row &r : rows) {
        st_.frame_valid = 1;
        std::vector<float> out(kPx, -7.0f);
        const vexa_frame_meta m = meta(r.format, r.w, r.h, r.frame_size);
        const size_t from = log().size();
        EXPECT_EQ(
            epc_frame_decode(&drv_, out.data(), r.dst_bytes, r.kind, raw.data(), r.src_len, &m), -1)
            << r.what;
        EXPECT_EQ(st_.frame_valid.load(), 0) << r.what;
        EXPECT_EQ(log_count("wrong data len", from), 1u) << r.what;
        EXPECT_EQ(log_count(std::string("[epc_frame_decode] wrong data len: ") + r.logged, from),
                  1u)
            << r.what;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -7.0f; }))
            << r.what;
    }
    // A frame longer than its image is fine: exactly 8 bytes a pixel are needed.
    EXPECT_EQ(decode(VEXA_DECODE_DISTANCE, raw, meta(2, kW, kH, full)), int32_t{kPx * 4});
}

// The frame's geometry and the core's must agree: a core told a larger image refuses the
// frame, a core told fewer rows (odd frame height) leaves the last row zero.
TEST_F(EpcDecode, CoreGeometry) {
    frame_builder fb(16, 8);
    for (uint32_t x = 0; x < 16; ++x)
        for (uint32_t y = 0; y < 8; ++y)
            fb.set_phase(x, y, 3000);
    const auto raw = fb.bytes();
    geometry(32, 8);
    EXPECT_EQ(decode(VEXA_DECODE_DISTANCE, raw, meta(2, 16, 8, 16 * 8 * 8)), -1);
    EXPECT_EQ(st_.frame_valid.load(), 0);

    // 16 x 7 pixels in a frame of 16 x 7 x 8 bytes; the core works on 16 x (3 x 2).
    geometry(16, 7);
    std::vector<uint8_t> raw7(raw.begin(), raw.begin() + 16 * 7 * 8);
    std::vector<float> out(16 * 7, -7.0f);
    ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, raw7, meta(2, 16, 7, 16 * 7 * 8), out), 16 * 7 * 4);
    for (size_t i = 16 * 6; i < 16 * 7; ++i)
        EXPECT_EQ(out[i], 0.0f) << i;
}

TEST(EpcHdrMerge, RowPairs) {
    struct row {
        uint16_t e, o, want;
    };
    const row rows[] = {
        {1200, 900, 1200},     {900, 1200, 1200},     {1000, 1000, 1000},    {65500, 700, 700},
        {700, 65300, 700},     {65299, 65300, 65299}, {65500, 65300, 65300}, {65300, 65500, 65300},
        {65500, 65500, 65500}, {65400, 65500, 65500}, {65500, 65400, 65500}, {0, 65500, 0},
    };
    const uint32_t w = static_cast<uint32_t>(std::size(rows));
    std::vector<uint16_t> src(w * 3);
    for (uint32_t c = 0; c < w; ++c) {
        src[c] = rows[c].e;
        src[w + c] = rows[c].o;
        src[2 * w + c] = static_cast<uint16_t>(100 + c);  // last row, no partner
    }
    std::vector<uint16_t> dst(w * 3, 1);
    vexa::epc_drv::hdr_merge_rows(dst.data(), src.data(), src.size() * 2, w, 3);
    for (uint32_t c = 0; c < w; ++c) {
        EXPECT_EQ(dst[c], rows[c].want) << rows[c].e << "/" << rows[c].o;
        EXPECT_EQ(dst[w + c], rows[c].want) << rows[c].e << "/" << rows[c].o;
        EXPECT_EQ(dst[2 * w + c], 100 + c);
    }
}

TEST(EpcHdrMerge, StaysInsideTheBuffer) {
    // Two rows of 4 fit into 16 bytes; the header's height of 6 must not reach further.
    std::vector<uint16_t> src = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint16_t> dst(8, 0);
    vexa::epc_drv::hdr_merge_rows(dst.data(), src.data(), 16, 4, 6);
    EXPECT_EQ(dst, (std::vector<uint16_t>{5, 6, 7, 8, 5, 6, 7, 8}));
    vexa::epc_drv::hdr_merge_rows(dst.data(), src.data(), 16, 0, 6);  // no columns: nothing
}

// With HDR on, both rows of a pair carry the merged phase (metres) or amplitude; gray values
// are the 16-bit results as they stand, codes included.
TEST_F(EpcDecode, HdrDecode) {
    frame_builder fb(16, 6);
    fb.fill_row_phase(0, 1200);
    fb.fill_row_phase(1, 900);
    fb.fill_row_phase(3, 700);  // row 2 dark
    for (uint32_t x = 0; x < 16; ++x) {
        fb.set_saturated(x, 4);
        if (x >= 8) fb.set_saturated(x, 5);  // row 5: dark in the left half
    }
    const auto raw = fb.bytes();
    geometry(16, 6);
    st_.min_amp = 30;
    st_.hdr_on = 1;
    std::vector<float> out;
    ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, raw, meta(2, 16, 6, 16 * 6 * 8), out), 16 * 6 * 4);
    for (uint32_t x = 0; x < 16; ++x) {
        EXPECT_EQ(out[x], hdr_metres(1200)) << x;
        EXPECT_EQ(out[16 + x], hdr_metres(1200)) << x;
        EXPECT_EQ(out[32 + x], hdr_metres(700)) << x;
        EXPECT_EQ(out[48 + x], hdr_metres(700)) << x;
        const float code = x < 8 ? 65.3f : 65.5f;
        EXPECT_EQ(out[64 + x], code) << x;
        EXPECT_EQ(out[80 + x], code) << x;
    }
    std::vector<float> gray;
    ASSERT_EQ(decode(VEXA_DECODE_GRAY, raw, meta(2, 16, 6, 16 * 6 * 8), gray), 16 * 6 * 4);
    for (uint32_t x = 0; x < 16; ++x) {
        EXPECT_EQ(gray[x], gray[16 + x]) << x;
        EXPECT_GE(gray[x], 990.0f) << x;
        // Amplitude 0 of a dark pixel is a value and wins over saturation; two saturated
        // pixels keep the code as a plain number.
        const float code = x < 8 ? 0.0f : 65500.0f;
        EXPECT_EQ(gray[64 + x], code) << x;
        EXPECT_EQ(gray[80 + x], code) << x;
    }
}

// A 10 x 10 frame whose DCS pairs sum into the consistent range at `good` of the 100 pixels
// (boundary sums 4017 and 4175 among them), the others just outside (4016, 4176, 2000).
std::vector<uint8_t> dcs_frame(int good_even, int good_odd) {
    frame_builder fb(10, 10);
    auto &s = fb.planes();
    const uint16_t in_range[][2] = {{2048, 2048}, {2008, 2009}, {2087, 2088}};
    const uint16_t out_range[][2] = {{2008, 2008}, {2088, 2088}, {1000, 1000}};
    for (size_t p = 0; p < 100; ++p) {
        const auto &e = static_cast<int>(p) < good_even ? in_range[p % 3] : out_range[p % 3];
        const auto &o = static_cast<int>(p) < good_odd ? in_range[p % 3] : out_range[p % 3];
        s[p] = e[0];
        s[200 + p] = e[1];
        s[100 + p] = o[0];
        s[300 + p] = static_cast<uint16_t>(o[1] | 0xF000);  // upper bits do not count
    }
    return fb.bytes();
}

TEST_F(EpcDecode, DcsCheckShareOfConsistentPixels) {
    geometry(10, 10);
    st_.sync_on = 1;
    struct row {
        int even, odd;
        bool passes;
    };
    const row rows[] = {{61, 61, true},  {100, 100, true}, {60, 61, false},
                        {61, 60, false}, {60, 60, false},  {0, 0, false}};
    int32_t sec = 2000;
    for (const row &r : rows) {
        sec += 2;  // every failure may send again
        set_clock(sec, 0);
        st_.frame_valid = 1;
        const int32_t got =
            decode(VEXA_DECODE_DISTANCE, dcs_frame(r.even, r.odd), meta(2, 10, 10, 800));
        EXPECT_EQ(got, r.passes ? 400 : -1) << r.even << "/" << r.odd;
        EXPECT_EQ(st_.frame_valid.load(), r.passes ? 1 : 0) << r.even << "/" << r.odd;
    }
}

// A failing frame is dropped once a second (when VEXA_PARAM_17 goes out); in between,
// failing frames are decoded but marked invalid.
TEST_F(EpcDecode, DcsCheckOnceASecond) {
    geometry(10, 10);
    st_.sync_on = 1;
    const auto bad = dcs_frame(10, 10);
    struct step {
        int32_t sec, ms;
        int32_t result;
    };
    const step steps[] = {{500, 0, -1},    {500, 999, 400}, {501, 0, -1},
                          {501, 500, 400}, {502, 10, -1},   {505, 0, -1}};
    for (const step &s : steps) {
        set_clock(s.sec, s.ms);
        st_.frame_valid = 1;
        EXPECT_EQ(decode(VEXA_DECODE_DISTANCE, bad, meta(2, 10, 10, 800)), s.result)
            << s.sec << "." << s.ms;
        EXPECT_EQ(st_.frame_valid.load(), 0);
    }
    st_.sync_on = 0;
    st_.frame_valid = 1;
    EXPECT_EQ(decode(VEXA_DECODE_DISTANCE, bad, meta(2, 10, 10, 800)), 400);
    EXPECT_EQ(st_.frame_valid.load(), 1);
}

// A 320 x 240 frame (307200 samples) with the given counts of unusable (0), bright (4000)
// and dark (100) samples, the rest at the common level.
std::vector<uint8_t> intg_frame(size_t bad, size_t high, size_t low) {
    std::vector<uint16_t> s(4 * kPx, 2048);
    size_t i = 0;
    for (size_t k = 0; k < bad; ++k)
        s[i++] = (k % 2 == 0) ? 0 : 4095;
    for (size_t k = 0; k < high; ++k)
        s[i++] = 4000;
    for (size_t k = 0; k < low; ++k)
        s[i++] = 100;
    return le_bytes(s);
}

TEST_F(EpcDecode, AutoIntegrationStepRule) {
    st_.auto_intg_on = 1;
    struct row {
        uint32_t intg;
        uint16_t sat_ratio;
        size_t bad, high, low;
        uint32_t want;
        const char *trace;
    };
    const row rows[] = {
        {1480, 10, 0, 0, 0, 1500, "bad_pct:0, bad_cnt:0, cnt_high/low:0,0 sat_ratio: 10,"},
        {60, 10, 7680, 0, 0, 50, "bad_pct:25, bad_cnt:7680, cnt_high/low:0,0 sat_ratio: 10,"},
        {700, 3, 1536, 600, 0, 690, "bad_pct:5, bad_cnt:1536, cnt_high/low:600,0"},
        {700, 3, 1536, 400, 0, 700, "bad_pct:5, bad_cnt:1536, cnt_high/low:400,0"},
        {700, 10, 1536, 11, 0, 700, "bad_pct:5, bad_cnt:1536, cnt_high/low:11,0"},
        {700, 10, 0, 10, 512, 750, "bad_pct:0, bad_cnt:0, cnt_high/low:10,512"},
        {700, 10, 0, 0, 513, 700, "bad_pct:0, bad_cnt:0, cnt_high/low:0,513"},
        {700, 10, 30720, 0, 0, 600, "bad_pct:100,"},
        {50, 10, 30720, 0, 0, 50, "bad_pct:100,"},
        {700, 200, 30720, 0, 0, 750, "bad_pct:100,"},  // below the threshold, nothing high
    };
    int32_t sec = 3000;
    for (const row &r : rows) {
        set_clock(++sec, 0);
        ASSERT_EQ(configSetIntegrationTime3D(r.intg), 0);
        st_.sat_ratio = r.sat_ratio;
        const size_t from = log().size();
        ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, intg_frame(r.bad, r.high, r.low),
                         meta(2, kW, kH, kPx * 8)),
                  int32_t{kPx * 4});
        EXPECT_EQ(log_count(std::string("[_feature_auto_intg_calc_step] ") + r.trace, from), 1u)
            << r.trace;
        const std::string line = "[_feature_auto_intg] AUTO_INTG: " + std::to_string(r.intg) +
                                 "->" + std::to_string(r.want);
        EXPECT_EQ(log_count("AUTO_INTG:", from), r.want != r.intg ? 1u : 0u) << r.trace;
        if (r.want != r.intg) {
            EXPECT_EQ(log_count(line, from), 1u) << line;
            // No camera took it: the core keeps its time and says so.
            EXPECT_EQ(log_count("[_feature_auto_intg] adjust intg from " + std::to_string(r.intg) +
                                    " to " + std::to_string(r.want) + " failed",
                                from),
                      1u);
        }
        EXPECT_EQ(configGetIntegrationTime3D(), r.intg);
    }
}

// At most one adjustment (changed or not) per millisecond; none with HDR on or a threshold
// of 0.
TEST_F(EpcDecode, AutoIntegrationSpacingAndSwitches) {
    st_.auto_intg_on = 1;
    st_.sat_ratio = 10;
    const auto quiet = intg_frame(0, 11, 0);  // no change
    const auto m = meta(2, kW, kH, kPx * 8);
    const char *trace = "[_feature_auto_intg_calc_step] bad_pct:";
    struct step {
        int32_t sec, ms;
        size_t traces;
    };
    const step steps[] = {{4000, 0, 1}, {4000, 1, 1}, {4000, 2, 2},
                          {4000, 3, 2}, {4000, 4, 3}, {4001, 0, 4}};
    for (const step &s : steps) {
        set_clock(s.sec, s.ms);
        ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, quiet, m), int32_t{kPx * 4});
        EXPECT_EQ(log_count(trace), s.traces) << s.sec << "." << s.ms;
    }
    set_clock(4100, 0);
    st_.sat_ratio = 0;
    decode(VEXA_DECODE_DISTANCE, quiet, m);
    st_.sat_ratio = 10;
    calculationEnableHDR(1);
    decode(VEXA_DECODE_DISTANCE, quiet, m);
    calculationEnableHDR(0);
    st_.auto_intg_on = 0;
    decode(VEXA_DECODE_DISTANCE, quiet, m);
    EXPECT_EQ(log_count(trace), 4u);
    // The automatic integration time looks at any frame, even one that is not decoded.
    st_.auto_intg_on = 1;
    decode(VEXA_DECODE_DISTANCE, quiet, meta(171, kW, kH, kPx * 8));
    EXPECT_EQ(log_count(trace), 5u);
}

// Every decode re-applies the driver's minimum amplitude, which also clears the hysteresis
// memory: a pixel between the thresholds is invalid after a valid frame. With the filter off
// the core's own setting and memory stay.
TEST_F(EpcDecode, MinimumAmplitudeReappliedEveryFrame) {
    frame_builder strong(16, 2);
    frame_builder middle(16, 2);
    for (uint32_t x = 0; x < 16; ++x) {
        strong.set_vector(x, 0, 80, 0);  // amplitude 40: squared 1600, valid
        middle.set_vector(x, 0, 44, 0);  // amplitude 22: squared 484, between 100 and 900
    }
    geometry(16, 2);
    const auto m = meta(2, 16, 2, 16 * 2 * 8);
    st_.min_amp = 30;
    std::vector<float> out;
    ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, strong.bytes(), m, out), 16 * 2 * 4);
    EXPECT_NE(out[0], 65.3f);
    apiSetMinAmplitude(5);
    ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, middle.bytes(), m, out), 16 * 2 * 4);
    EXPECT_EQ(apiGetMinAmplitude(), 30);
    EXPECT_EQ(out[0], 65.3f);

    st_.min_amp_on = 0;
    ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, strong.bytes(), m, out), 16 * 2 * 4);
    ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, middle.bytes(), m, out), 16 * 2 * 4);
    EXPECT_NE(out[0], 65.3f);  // remembered as valid
    EXPECT_EQ(apiGetMinAmplitude(), 30);
}

TEST_F(EpcDecode, LensUndistortion) {
    auto scene = bands_scene(kW, kH);
    const auto raw = encode_scene(*scene);
    const auto m = meta(2, kW, kH, kPx * 8);
    for (int32_t kind : {VEXA_DECODE_DISTANCE, VEXA_DECODE_GRAY}) {
        std::vector<float> plain;
        std::vector<float> lens;
        st_.lens_on = 0;
        ASSERT_EQ(decode(kind, raw, m, plain), int32_t{kPx * 4});
        st_.lens_on = 1;
        ASSERT_EQ(decode(kind, raw, m, lens), int32_t{kPx * 4});
        std::vector<float> want(kPx);
        ASSERT_EQ(
            zq_calib_len_undistort(&st_.len_map, want.data(), kPx, plain.data(), kW, kH, 30.0f), 1);
        EXPECT_EQ(lens, want) << kind;
        EXPECT_NE(lens, plain) << kind;
        EXPECT_TRUE(std::find(lens.begin(), lens.end(), 30.0f) != lens.end()) << kind;
    }

    // Any other size is copied as it is.
    auto small = bands_scene(160, 120);
    const auto raw_small = encode_scene(*small);
    geometry(160, 120);
    const auto ms = meta(2, 160, 120, 160 * 120 * 8);
    std::vector<float> plain, lens;
    st_.lens_on = 0;
    ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, raw_small, ms, plain), 160 * 120 * 4);
    st_.lens_on = 1;
    ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, raw_small, ms, lens), 160 * 120 * 4);
    EXPECT_EQ(lens, plain);
}

// A map that could not be built: the frame comes out as measured, not as stale memory.
TEST_F(EpcDecode, LensMapMissing) {
    auto scene = bands_scene(kW, kH);
    const auto raw = encode_scene(*scene);
    const auto m = meta(2, kW, kH, kPx * 8);
    std::vector<float> plain, lens;
    ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, raw, m, plain), int32_t{kPx * 4});
    zq_calib_len_uninit_map(&st_.len_map);
    st_.lens_on = 1;
    ASSERT_EQ(decode(VEXA_DECODE_DISTANCE, raw, m, lens), int32_t{kPx * 4});
    EXPECT_EQ(lens, plain);
}

TEST_F(EpcDecode, WithoutDriverState) {
    const auto raw = frame_builder(16, 8).bytes();
    geometry(16, 8);
    const auto m = meta(2, 16, 8, 1024);
    std::vector<float> out(128, -7.0f);
    drv_.priv = nullptr;
    EXPECT_EQ(epc_frame_decode(&drv_, out.data(), 512, 1, raw.data(), 1024, &m), -1);
    EXPECT_EQ(epc_frame_decode(nullptr, out.data(), 512, 1, raw.data(), 1024, &m), -1);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == -7.0f; }));
    drv_.priv = &st_;
    EXPECT_EQ(epc_frame_decode(&drv_, nullptr, 512, 1, raw.data(), 1024, &m), -1);
    EXPECT_EQ(epc_frame_decode(&drv_, out.data(), 512, 1, nullptr, 1024, &m), -1);
    EXPECT_EQ(epc_frame_decode(&drv_, out.data(), 512, 1, raw.data(), 1024, nullptr), -1);
    EXPECT_EQ(epc_frame_decode(&drv_, out.data(), 512, 1, raw.data(), 1024, &m), 512);
}

}  // namespace
