// SPDX-License-Identifier: Apache-2.0
// End-to-end accuracy of the EPC distance calculation on synthetic scenes: planes at known
// distances decoded back to within one phase unit, a per-pixel distance-response error undone
// by the DRNU tables and temperature correction loaded from the scene's calibration files,
// status pixels, and frames captured from the virtual camera after configuring its sensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include "core/le_bytes.h"
#include "sim/sensor_model.h"
#include "sim/tof_scene.h"
#include "support/camera_fixture.h"
#include "support/epc_core.h"
#include "support/wait.h"

namespace {

using vexa_sim::tof_scene;

constexpr uint16_t kW = 320;
constexpr uint16_t kH = 240;
constexpr size_t kPixels = size_t{kW} * kH;
// The virtual camera's chip identity (parameter 7): wafer 0x42, chip 0x1234.
constexpr uint16_t kWafer = 0x42;
constexpr uint16_t kChip = 0x1234;

// Planes at distances that are whole phase units at `khz` (so the truth is representable),
// a different amplitude per plane (1000 .. 2000), and a slope across each plane so that
// neighbouring pixels ask for different phases.
std::shared_ptr<tof_scene> planes_scene(uint32_t khz, const std::vector<float> &metres) {
    auto scene = std::make_shared<tof_scene>(kW, kH);
    const uint16_t band = static_cast<uint16_t>(kH / metres.size());
    uint16_t y = 0;
    int plane = 0;
    for (float m : metres) {
        // From an amplitude of 1000 up the scene meets every phase to within one unit.
        const float amp = 1000.0f + 250.0f * static_cast<float>(plane++ % 5);
        scene->fill(m, amp, 0, y, kW, static_cast<uint16_t>(y + band));
        y = static_cast<uint16_t>(y + band);
    }
    for (size_t i = 0; i < kPixels; ++i) {
        const auto p = std::lround(vexa_sim::metres_to_phase(scene->distance_m()[i], khz)) +
                       static_cast<long>(i % kW) / 4;
        scene->distance_m()[i] = vexa_sim::phase_to_metres(static_cast<int32_t>(p), khz);
    }
    return scene;
}

std::vector<uint16_t> encode(const tof_scene &scene, const vexa_sim::frame_conditions &c,
                             std::vector<uint16_t> *raw = nullptr) {
    std::vector<uint16_t> planes(4 * scene.pixels());
    if (raw != nullptr) raw->assign(scene.pixels(), 0);
    scene.encode(c, planes, raw != nullptr ? std::span<uint16_t>(*raw) : std::span<uint16_t>());
    return planes;
}

std::vector<float> decode_m(const std::vector<uint16_t> &planes) {
    std::vector<float> out(kPixels, -1.0f);
    EXPECT_EQ(calcDefPiDelayGetDataSorted_opt(EPC_CALC_DIST_M, out.data(), planes.data(),
                                              static_cast<int32_t>(kPixels)),
              static_cast<int32_t>(kPixels));
    return out;
}

struct accuracy {
    size_t measured = 0;  // pixels with a distance (no status code)
    size_t off = 0;       // of those, more than one phase unit from the truth
    size_t status = 0;    // pixels with a status code
    double worst_units = 0.0;
};

// Compares decoded distances with the truth of every normal pixel.
accuracy compare(const tof_scene &scene, const std::vector<float> &got, uint32_t khz) {
    accuracy a;
    const double unit_m = vexa_sim::phase_to_metres(1, khz);
    for (size_t i = 0; i < kPixels; ++i) {
        if (scene.kinds()[i] != tof_scene::pixel_kind::normal) continue;
        if (got[i] == EPC_PIX_STATUS_LOW_M || got[i] == EPC_PIX_STATUS_HIGH_M) {
            ++a.status;
            continue;
        }
        ++a.measured;
        const double units = std::abs(got[i] - scene.distance_m()[i]) / unit_m;
        a.worst_units = std::max(a.worst_units, units);
        // One unit plus the float rounding of both metre values (a few ulp of up to 45 m,
        // below 0.005 units at every frequency). A unit off is what the integers leave: raw
        // phases that the host's table skips, or a pixel whose response is steeper than
        // its calibration step, so that its corrected results skip a value now and then.
        if (units > 1.005) ++a.off;
    }
    return a;
}

// The processing core set up as the EPC driver leaves it, without a camera: 320 x 240 in two
// halves, minimum amplitude 30 with hysteresis 20, the chip's identity for the file names.
class Accuracy : public vexa_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        vexa_test::start_core_without_camera(kWafer, kChip, kW, kH);
        at_frequency(10000, 2);
    }

    static void at_frequency(uint32_t khz, int32_t mode) {
        g_epc_config.mod_freq_khz = static_cast<int32_t>(khz);
        g_epc_config.mod_freq_mode = mode;
    }
    static void set_frame_temperatures(int16_t sensor_dC, uint16_t ib_dC) {
        const uint16_t words[2] = {static_cast<uint16_t>(sensor_dC), ib_dC};
        temperatureSetTemperatureByFrameHeader(words);
    }
    // Loads the scene's calibration of set 1 from the path prefix and switches DRNU and
    // temperature correction on, as configInit does when the files are there.
    static void load_calibration(const tof_scene &scene) {
        ASSERT_TRUE(scene.write_calibration(".", kWafer, kChip, 1));
        calibrationLoadDRNU_LUT();
        ASSERT_EQ(calibrationLoadDistanceImages(1), 0);
        ASSERT_EQ(calibrateGetNumDistances(), scene.calibration().num_distances);
        calculationSetEnableDRNU(2);
        calculationSetEnableTemperature(1);
        calibrationEnableDefaultOffset(1);
    }
};

// Without correction the decode returns exactly the phase the scene encoded, which is the
// truth to within one phase unit, at every modulation frequency of the sensor.
TEST_F(Accuracy, PlanesDecodeToTheTruthAtEveryFrequency) {
    struct freq_case {
        uint32_t khz;
        int32_t mode;
        std::vector<float> metres;
    };
    const freq_case cases[] = {
        {36000, 0, {0.5f, 1.2f, 2.0f, 3.9f}},
        {20000, 1, {0.4f, 1.0f, 3.3f, 6.8f}},
        {10000, 2, {0.3f, 1.5f, 4.0f, 9.75f, 14.5f}},
        {5000, 3, {1.0f, 7.5f, 16.0f, 29.0f}},
        {2500, 4, {2.0f, 20.0f, 45.0f}},
    };
    for (const freq_case &fc : cases) {
        at_frequency(fc.khz, fc.mode);
        const auto scene = planes_scene(fc.khz, fc.metres);
        std::vector<uint16_t> raw;
        const auto got = decode_m(encode(*scene, {fc.khz, 400, 380}, &raw));
        const accuracy a = compare(*scene, got, fc.khz);
        EXPECT_EQ(a.status, 0u) << fc.khz;
        EXPECT_EQ(a.off, 0u) << fc.khz << " kHz, worst " << a.worst_units << " units";
        for (size_t i = 0; i < kPixels; i += 101)
            ASSERT_EQ(got[i], vexa_sim::phase_to_metres(raw[i], fc.khz)) << fc.khz << " " << i;
    }
}

// Saturated pixels (a sample at 4095) carry 65.5, pixels without signal 65.3, and so do
// pixels below the minimum amplitude; their neighbours are unaffected.
TEST_F(Accuracy, SaturatedAndDarkPixelsCarryTheirStatus) {
    auto scene = planes_scene(10000, {1.0f, 2.0f, 3.0f});
    const size_t saturated[] = {0, 777, 40000, kPixels - 1};
    const size_t dark[] = {1, 320 * 120, 320 * 119 + 5, kPixels - 2};
    const size_t faint[] = {2, 500, 60000};
    for (size_t i : saturated)
        scene->kinds()[i] = tof_scene::pixel_kind::saturated;
    for (size_t i : dark)
        scene->kinds()[i] = tof_scene::pixel_kind::dark;
    for (size_t i : faint)
        scene->amplitude()[i] = 6.0f;
    const auto got = decode_m(encode(*scene, {10000, 400, 380}));
    for (size_t i : saturated)
        EXPECT_EQ(got[i], EPC_PIX_STATUS_HIGH_M) << i;
    for (size_t i : dark)
        EXPECT_EQ(got[i], EPC_PIX_STATUS_LOW_M) << i;
    for (size_t i : faint)
        EXPECT_EQ(got[i], EPC_PIX_STATUS_LOW_M) << i;
    for (size_t i : faint)
        scene->kinds()[i] = tof_scene::pixel_kind::dark;  // leave them out of the comparison
    const accuracy a = compare(*scene, got, 10000);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.off, 0u) << "worst " << a.worst_units;
}

// A per-pixel response error and a warm sensor and board put almost every pixel several
// units off; the scene's DRNU tables and the temperature correction bring all of them back
// to within one phase unit, for every layout of the parameter file (a 16-byte file has no
// board temperature: the sensor's stands in for it) and for a sensor colder than at
// calibration (only the board's term then counts).
TEST_F(Accuracy, DrnuAndTemperatureCorrectionUndoTheResponseError) {
    struct drnu_case {
        uint32_t param_bytes;
        int16_t sensor_dC;
        uint16_t ib_dC;
    };
    const drnu_case cases[] = {{20, 420, 380}, {24, 470, 300}, {16, 420, 380}, {20, 300, 390}};
    for (const drnu_case &dc : cases) {
        SCOPED_TRACE(testing::Message()
                     << dc.param_bytes << " bytes, " << dc.sensor_dC << "/" << dc.ib_dC);
        calculationSetEnableDRNU(0);
        calculationSetEnableTemperature(0);
        auto scene = planes_scene(10000, {0.8f, 1.7f, 3.1f, 5.2f, 7.9f});
        vexa_sim::drnu_calibration cal;
        cal.temp_cal_dC = 355;
        cal.ib_temp_cal_dC = 331;
        cal.param_file_bytes = dc.param_bytes;
        scene->set_response_error(cal, 11 + dc.param_bytes, 60, 9);
        const vexa_sim::frame_conditions warm{10000, dc.sensor_dC, dc.ib_dC};
        const auto planes = encode(*scene, warm);
        set_frame_temperatures(warm.sensor_temp_dC, warm.ib_temp_dC);

        const accuracy raw = compare(*scene, decode_m(planes), 10000);
        EXPECT_GT(raw.off, kPixels * 9 / 10) << "the response error must show without DRNU";

        load_calibration(*scene);
        ASSERT_EQ(calculationGetEnableDRNU(), 2);
        const accuracy fixed = compare(*scene, decode_m(planes), 10000);
        EXPECT_EQ(fixed.status, 0u);
        EXPECT_EQ(fixed.off, 0u) << "worst " << fixed.worst_units << " units";

        // Without the temperature term the drift (several centimetres) stays.
        calculationSetEnableTemperature(0);
        const accuracy cold = compare(*scene, decode_m(planes), 10000);
        EXPECT_GT(cold.off, kPixels * 9 / 10);
    }
}

// Distances outside the calibrated range are reported as such with DRNU on.
TEST_F(Accuracy, DrnuReportsDistancesOutsideTheCalibratedRange) {
    auto scene = planes_scene(10000, {2.0f});
    scene->fill(0.1f, 900.0f, 0, 0, 10, 10);    // in front of calibration distance 0
    scene->fill(12.0f, 900.0f, 10, 0, 20, 10);  // beyond the last one (about 8.9 m)
    scene->set_response_error({}, 3, 30, 5);
    const auto planes = encode(*scene, {10000, 361, 341});
    set_frame_temperatures(361, 341);
    load_calibration(*scene);
    const auto got = decode_m(planes);
    EXPECT_EQ(got[0], EPC_PIX_STATUS_LOW_M);
    EXPECT_EQ(got[9 * kW + 9], EPC_PIX_STATUS_LOW_M);
    EXPECT_EQ(got[10], EPC_PIX_STATUS_HIGH_M);
    EXPECT_EQ(got[9 * kW + 19], EPC_PIX_STATUS_HIGH_M);
    EXPECT_NEAR(got[100 * kW], scene->distance_m()[100 * kW],
                vexa_sim::phase_to_metres(1, 10000) * 1.001);
}

// Through the virtual camera: the core configures the camera's sensor (register defaults from
// the sensor model), loads the calibration the scene wrote, and decodes frames captured from
// the camera's stream.
class CameraAccuracy : public vexa_test::CameraTest {
protected:
    vexa_device *open_configured(std::shared_ptr<const tof_scene> scene,
                                 vexa_sim::tof_frame_source **src_out) {
        auto &cam = add_camera();
        auto src = vexa_sim::tof_frame_source::for_camera(cam.firmware(), std::move(scene), {});
        *src_out = src.get();
        cam.firmware().set_frame_source(std::move(src));
        fw_ = &cam.firmware();
        vexa_device *dev = vexa_dev_open(nullptr);
        if (dev == nullptr) return nullptr;
        // The camera's product binds the stub driver; the core is started on it directly.
        if (epc_adapter_init(dev) == 0) {
            vexa_dev_close(dev);
            return nullptr;
        }
        return dev;
    }
    void TearDown() override {
        epc_adapter_uninit();
        CameraTest::TearDown();
    }

    // One frame from the camera's stream, with the header's temperatures handed to the core
    // and the geometry of two halves, as the EPC driver does for every delivered frame.
    std::vector<uint16_t> snapshot(vexa_device *dev, int16_t sensor_dC, uint16_t ib_dC) {
        std::vector<uint8_t> buf(8 * kPixels);
        vexa_frame_meta meta{};
        EXPECT_EQ(vexa_test::snapshot_when_ready(dev, buf.data(), static_cast<uint32_t>(buf.size()),
                                                 &meta),
                  1);
        const uint16_t words[2] = {static_cast<uint16_t>(sensor_dC), ib_dC};
        temperatureSetTemperatureByFrameHeader(words);
        pruSetSize(kW, kH / 2);
        std::vector<uint16_t> samples(4 * kPixels);
        for (size_t s = 0; s < samples.size(); ++s)
            samples[s] = vexa::le::get_u16(buf, 2 * s);
        return samples;
    }

    vexa_sim::camera_firmware *fw_ = nullptr;
};

TEST_F(CameraAccuracy, ConfiguredCameraStreamsFramesThatDecodeToTheTruth) {
    auto scene = planes_scene(10000, {0.9f, 2.2f, 4.4f, 6.6f});
    vexa_sim::drnu_calibration cal;
    scene->set_response_error(cal, 5, 50, 7);
    ASSERT_TRUE(scene->write_calibration(dir_.path(), kWafer, kChip, 1));

    vexa_sim::tof_frame_source *src = nullptr;
    vexa_device *dev = open_configured(scene, &src);
    ASSERT_NE(dev, nullptr);
    // configInit read the frequency table from the sensor's power-on registers and the
    // start-up settings programmed mode 2 and the readout window.
    const uint16_t table[7] = {36000, 20000, 10000, 5000, 2500, 1250, 625};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(g_epc_config.mod_freqs_khz[i], table[i]) << i;
    EXPECT_EQ(configGetModulationFrequency(EPC_DEV_ADDR), 10000);
    const auto state = vexa_sim::sensor_decode(fw_->sensor_registers());
    EXPECT_EQ(state.mod_freq_khz, 10000u);
    EXPECT_EQ(state.width(), 320u);
    EXPECT_EQ(state.height(), 240u);
    EXPECT_TRUE(state.abs);
    EXPECT_EQ(calculationGetEnableDRNU(), 2);  // the scene's calibration loaded
    EXPECT_EQ(calculationGetEnableTemperature(), 1);

    src->set_temperatures(430, 372);
    const auto samples = snapshot(dev, 430, 372);
    EXPECT_EQ(src->last_mod_freq_khz(), 10000u);
    const accuracy a = compare(*scene, decode_m(samples), 10000);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.off, 0u) << "worst " << a.worst_units << " units";
    vexa_dev_close(dev);
}

// A frequency the host selects takes effect in the camera's next frames.
TEST_F(CameraAccuracy, FrequencyChangeByTheHostReachesTheStream) {
    auto scene = planes_scene(5000, {1.0f, 3.5f, 8.0f, 12.5f});
    vexa_sim::tof_frame_source *src = nullptr;
    vexa_device *dev = open_configured(scene, &src);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(calculationGetEnableDRNU(), 0);  // no calibration files here
    struct step {
        int32_t mode;
        uint32_t khz;
    };
    for (const step s : {step{2, 10000}, step{3, 5000}, step{1, 20000}}) {
        ASSERT_EQ(apiSetModulationFrequency(s.mode, EPC_DEV_ADDR), 0);
        EXPECT_EQ(vexa_sim::sensor_mod_freq_khz(fw_->sensor_registers()), s.khz);
        const auto samples = snapshot(dev, 400, 380);
        EXPECT_EQ(src->last_mod_freq_khz(), s.khz);
        // Beyond the unambiguous range a distance wraps: compare against the wrapped truth.
        tof_scene wrapped = *scene;
        const double range_m = vexa_sim::phase_to_metres(30000, s.khz);
        for (float &d : wrapped.distance_m())
            d = static_cast<float>(std::fmod(static_cast<double>(d), range_m));
        const accuracy a = compare(wrapped, decode_m(samples), s.khz);
        EXPECT_EQ(a.off, 0u) << s.khz << " kHz, worst " << a.worst_units << " units";
    }
    vexa_dev_close(dev);
}

}  // namespace
