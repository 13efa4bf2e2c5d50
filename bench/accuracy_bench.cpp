// SPDX-License-Identifier: Apache-2.0
// The virtual EPC camera's accuracy measured like a datasheet: the physical scene (the room,
// and flat targets at a series of distances and reflectivities) captured through the library
// with calibration correction and lens undistortion, against the truth of every undistorted
// pixel. For the default settings and sweeps of distance, reflectivity, integration time, HDR,
// correction and temperature it writes one CSV line per case (and per distance band of the
// room): valid share, bias and its spread over the pixels, temporal noise, amplitude, and the
// 3-D error of vexa_frame_get_pcl points (with the corrected image's intrinsics). Pixels at
// depth edges and surfaces beyond the unambiguous range are not compared. The settings
// besides the swept one: 10 MHz, 700 us, HDR off, correction on, sensor 41.0 and board
// 39.0 degrees (calibrated at 36.1 / 34.1), minimum amplitude 30, undistortion on.
// bench/accuracy_plot.py draws the plots.
//   bench_accuracy [CSV path (default accuracy.csv)] [frames per case (default 10)]
#include <libusb.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_undistort.h>
#include "bench/bench_testbed.h"
#include "sim/epc_camera.h"
#include "sim/virtual_camera.h"

namespace {

using vexa_sim::physical_scene;
using vexa_sim::scene_truth;

constexpr uint32_t kW = 320;
constexpr uint32_t kH = 240;
constexpr size_t kPx = size_t{kW} * kH;
constexpr uint32_t kFrameBytes = kPx * 8;
// Frames captured after a change of settings are dropped: they may have been rendered before.
constexpr int kSettleFrames = 2;
constexpr float kEdge_m = 0.02f;

struct settings {
    std::string sweep;
    std::string scene = "room";  ///< "room" or "target"
    double dist_m = 0.0;         ///< target distance
    double reflectivity = 0.0;   ///< target reflectivity
    uint16_t intg_us = 700;
    bool hdr = false;
    bool correction = true;
    int16_t sensor_dC = 410;
};

struct band {
    const char *name;
    float lo_m;
    float hi_m;
};
constexpr band kAll{"all", 0.0f, 1e9f};
constexpr band kBands[] = {{"0.3-1", 0.3f, 1.0f}, {"1-2", 1.0f, 2.0f}, {"2-3", 2.0f, 3.0f},
                           {"3-4", 3.0f, 4.0f},   {"4-6", 4.0f, 6.0f}, {"6-9", 6.0f, 9.0f}};

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), at, v.end());
    return *at;
}

class rig {
public:
    rig() {
        tb_ = vexa_bench::make_testbed(&keep_monitor_);
        opt_.scene_kind = vexa_sim::epc_scene_kind::physical;
        vexa_sim::camera_options where;
        where.id = vexa_sim::epc_identity(opt_);
        cam_ = vexa_bench::add_unpaced_camera(*tb_, where);
        sensor_ = vexa_sim::epc_physical_sensor(opt_);
        src_ = vexa_sim::install_epc_physical(cam_->firmware(), physical_scene::room(opt_.lens),
                                              sensor_, opt_);
        dir_ = std::filesystem::temp_directory_path() /
               ("vexa-accuracy-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
        vexa_init("accuracy.log");
        dev_ = vexa_dev_open(nullptr);
        if (dev_ == nullptr) {
            std::fprintf(stderr, "no camera\n");
            std::exit(1);
        }
        int32_t min_amp = 30;
        vexa_filter_enable(dev_, VEXA_FILTER_MIN_AMP, &min_amp, sizeof min_amp);
        vexa_filter_enable(dev_, VEXA_FILTER_LENS_UNDISTORT, nullptr, 0);
        vexa_lens_undistorted_intrinsics(&opt_.lens, &intr_);
        range_m_ = 30000.0 / vexa_sim::metres_to_phase(1.0, opt_.calibration.mod_freq_khz);
    }
    ~rig() {
        vexa_dev_close(dev_);
        vexa_uninit();
        cam_.reset();
        if (keep_monitor_ != nullptr) libusb_exit(keep_monitor_);
        tb_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Captures `frames` frames under `s` and appends its lines to `csv`.
    void measure(const settings &s, int frames, std::FILE *csv) {
        const auto scene = s.scene == "room"
                               ? physical_scene::room(opt_.lens)
                               : physical_scene::flat_target(opt_.lens, s.dist_m, s.reflectivity);
        apply(s, scene);
        const scene_truth truth =
            scene->undistorted_truth({intr_.cx, intr_.cy, intr_.fx, intr_.fy});

        std::vector<uint8_t> raw(kFrameBytes);
        std::vector<float> dist(kPx);
        std::vector<float> amp(kPx);
        std::vector<float> xyz(3 * kPx);
        std::vector<double> sum(kPx, 0.0);
        std::vector<double> sum2(kPx, 0.0);
        std::vector<double> amp_sum(kPx, 0.0);
        std::vector<uint32_t> valid(kPx, 0);
        std::vector<double> point_err;  // metres, with the pixel's truth distance beside it
        std::vector<float> point_truth;
        vexa_cap_start(dev_);
        for (int f = 0; f < frames + kSettleFrames; ++f) {
            vexa_frame_meta info{};
            if (vexa_cap_get_frames(dev_, 1, raw.data(), kFrameBytes, &info) != 1) {
                std::fprintf(stderr, "no frame\n");
                std::exit(1);
            }
            if (f < kSettleFrames) continue;
            const auto n = static_cast<int32_t>(kPx);
            vexa_frame_get_distance(dev_, dist.data(), n, raw.data(), kFrameBytes, &info);
            vexa_frame_get_gray(dev_, amp.data(), n, raw.data(), kFrameBytes, &info);
            vexa_frame_get_pcl(dev_, xyz.data(), static_cast<int32_t>(xyz.size()), dist.data(), n,
                               kW, kH, &intr_);
            size_t k = 0;
            for (size_t i = 0; i < kPx; ++i) {
                const float d = dist[i];
                if (!(d > 0.0f && d < 60.0f)) continue;
                const float *p = &xyz[3 * k++];
                if (!compared(truth, i)) continue;
                ++valid[i];
                sum[i] += d - truth.dist_m[i];
                sum2[i] += static_cast<double>(d) * d;
                amp_sum[i] += amp[i];
                const auto &t = truth.point_m[i];
                point_err.push_back(std::sqrt((p[0] - t.x) * (p[0] - t.x) +
                                              (p[1] - t.y) * (p[1] - t.y) +
                                              (p[2] - t.z) * (p[2] - t.z)));
                point_truth.push_back(truth.dist_m[i]);
            }
        }
        vexa_cap_stop(dev_);
        const bool room = s.scene == "room";
        write(csv, s, kAll, frames, truth, sum, sum2, amp_sum, valid, point_err, point_truth);
        if (room && s.sweep == "default")
            for (const band &b : kBands)
                write(csv, s, b, frames, truth, sum, sum2, amp_sum, valid, point_err, point_truth);
    }

private:
    bool compared(const scene_truth &t, size_t i) const {
        // Surfaces beyond the unambiguous range wrap around: no truth to compare with. At
        // depth edges a pixel's value is one of two surfaces (nearest-neighbour resampling):
        // those where the truth moves by more than kEdge_m within the cell are left out.
        return t.hit(i) && t.dist_m[i] < range_m_ && t.spread_m[i] <= kEdge_m;
    }

    void apply(const settings &s, std::shared_ptr<const physical_scene> scene) {
        src_->set_scene(std::move(scene));
        src_->set_temperatures(s.sensor_dC, static_cast<uint16_t>(s.sensor_dC - 20));
        uint8_t set = 1;
        if (s.correction)
            vexa_filter_enable(dev_, VEXA_FILTER_CALIB, &set, 1);
        else
            vexa_filter_disable(dev_, VEXA_FILTER_CALIB);
        if (s.hdr)
            vexa_filter_enable(dev_, VEXA_FILTER_HDR, nullptr, 0);
        else
            vexa_filter_disable(dev_, VEXA_FILTER_HDR);
        // The camera's 3D time (parameter 13) and the core's, which the HDR counters follow.
        vexa_param_entry e{};
        e.param_id = VEXA_PARAM_INTG_TIME;
        e.param_len = 2;
        e.param_val[0] = static_cast<uint8_t>(s.intg_us & 0xFF);
        e.param_val[1] = static_cast<uint8_t>(s.intg_us >> 8);
        vexa_param_batch_set(dev_, &e, 1);
        configSetIntegrationTime3D(s.intg_us);
    }

    void write(std::FILE *csv, const settings &s, const band &b, int frames, const scene_truth &t,
               const std::vector<double> &sum, const std::vector<double> &sum2,
               const std::vector<double> &amp_sum, const std::vector<uint32_t> &valid,
               const std::vector<double> &point_err, const std::vector<float> &point_truth) const {
        size_t pixels = 0;
        uint64_t valid_frames = 0;
        std::vector<double> mean_err;
        std::vector<double> noise;
        std::vector<double> amps;
        for (size_t i = 0; i < kPx; ++i) {
            if (!compared(t, i) || t.dist_m[i] < b.lo_m || t.dist_m[i] >= b.hi_m) continue;
            ++pixels;
            valid_frames += valid[i];
            if (valid[i] < 2) continue;
            const double n = valid[i];
            const double m_err = sum[i] / n;
            const double m = m_err + t.dist_m[i];
            mean_err.push_back(m_err);
            noise.push_back(std::sqrt(std::max(0.0, (sum2[i] - n * m * m) / (n - 1))));
            amps.push_back(amp_sum[i] / n);
        }
        if (pixels == 0) return;
        double bias = 0.0;
        for (double e : mean_err)
            bias += e;
        bias = mean_err.empty() ? NAN : bias / static_cast<double>(mean_err.size());
        double spread = 0.0;
        for (double e : mean_err)
            spread += (e - bias) * (e - bias);
        spread = mean_err.size() < 2 ? NAN : std::sqrt(spread / (mean_err.size() - 1));
        std::vector<double> pe;
        for (size_t k = 0; k < point_err.size(); ++k)
            if (point_truth[k] >= b.lo_m && point_truth[k] < b.hi_m) pe.push_back(point_err[k]);
        double pe_mean = 0.0;
        for (double e : pe)
            pe_mean += e;
        pe_mean = pe.empty() ? NAN : pe_mean / static_cast<double>(pe.size());
        const double valid_pct =
            100.0 * static_cast<double>(valid_frames) / (static_cast<double>(pixels) * frames);
        std::fprintf(
            csv, "%s,%s,%.3f,%.2f,%u,%d,%d,%.1f,%s,%d,%zu,%.2f,%.2f,%.2f,%.2f,%.1f,%.2f,%.2f\n",
            s.sweep.c_str(), s.scene.c_str(), s.dist_m, s.reflectivity, s.intg_us, s.hdr ? 1 : 0,
            s.correction ? 1 : 0, s.sensor_dC / 10.0, b.name, frames, pixels, valid_pct,
            1000.0 * bias, 1000.0 * spread, 1000.0 * percentile(noise, 0.5), percentile(amps, 0.5),
            1000.0 * pe_mean, 1000.0 * percentile(pe, 0.95));
        std::fflush(csv);
    }

    std::unique_ptr<vexa_sim::testbed> tb_;
    libusb_context *keep_monitor_ = nullptr;
    std::unique_ptr<vexa_sim::virtual_camera> cam_;
    vexa_sim::epc_camera_options opt_;
    std::shared_ptr<const vexa_sim::tof_sensor> sensor_;
    vexa_sim::physical_frame_source *src_ = nullptr;
    std::filesystem::path dir_;
    vexa_device *dev_ = nullptr;
    vexa_pcl_intrinsics intr_{};
    double range_m_ = 0.0;
};

std::vector<settings> cases() {
    std::vector<settings> out;
    out.push_back({"default"});
    for (double refl : {0.2, 0.5, 0.9}) {
        for (double d : {0.3, 0.5, 0.75, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0}) {
            settings s{"distance", "target", d, refl};
            out.push_back(s);
        }
    }
    for (uint16_t t : {50, 100, 200, 400, 700, 1000, 1500}) {
        settings s{"intg"};
        s.intg_us = t;
        out.push_back(s);
    }
    for (bool hdr : {false, true}) {
        settings s{"hdr"};
        s.intg_us = 200;  // with HDR the odd rows integrate for the HDR time (700 us)
        s.hdr = hdr;
        out.push_back(s);
    }
    for (bool corr : {true, false}) {
        for (int16_t t : {300, 361, 410, 460, 510}) {
            settings s{"temperature"};
            s.correction = corr;
            s.sensor_dC = t;
            out.push_back(s);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    const std::filesystem::path csv_path =
        std::filesystem::absolute(argc > 1 ? argv[1] : "accuracy.csv");
    const int frames = argc > 2 ? std::max(2, std::atoi(argv[2])) : 10;
    std::FILE *csv = std::fopen(csv_path.c_str(), "w");
    if (csv == nullptr) {
        std::perror(csv_path.c_str());
        return 1;
    }
    std::fprintf(csv,
                 "sweep,scene,distance_m,reflectivity,intg_us,hdr,correction,sensor_temp_C,band,"
                 "frames,pixels,valid_pct,bias_mm,spread_mm,noise_mm,amplitude,point_mean_mm,"
                 "point_p95_mm\n");
    {
        rig r;
        for (const settings &s : cases()) {
            r.measure(s, frames, csv);
            std::fprintf(stderr, ".");
        }
    }
    std::fclose(csv);
    std::fprintf(stderr, "\nwrote %s\n", csv_path.c_str());
    return 0;
}
