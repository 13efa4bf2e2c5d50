// SPDX-License-Identifier: Apache-2.0
// vexa-demo against the virtual EPC camera: calibration report, capture and decode through
// the public API, and the output files.
#include "epc_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <vexa/vexa_export_files.h>
#include <vexa/vexa_undistort.h>
#include "distance_stats.h"
#include "file_descriptor.h"

namespace vexa_demo {
namespace {

// Room for one raw frame: four DCS planes of 16-bit samples take 8 bytes per pixel, 614400
// bytes at 320 x 240. A larger frame arrives cut and then fails its decode.
constexpr uint32_t kRawRoom = 2u << 20;
// Empty fetches in a row (each about 2 s) after which the camera counts as silent.
constexpr int32_t kSilentWaits = 4;
// The false-colour image spans at least this many metres from 0.
constexpr float kColourRangeMin_m = 4.0f;
// Pixels darker than this (raw amplitude units) report 65.3 instead of a distance. The open
// leaves the minimum at 0, where a pixel without any signal still yields a phase, and so a
// distance that is noise.
constexpr int32_t kMinAmplitude = 30;

std::string dir_text(const std::filesystem::path &dir) {
    return (dir / "").string();
}

struct calibration_files {
    std::filesystem::path images;
    std::filesystem::path params;
};

calibration_files files_of(const std::filesystem::path &dir, const epc_camera_facts &cam) {
    const int set = calibration_set(cam.version_text);
    return {dir / vexa_sim::drnu_images_file_name(cam.wafer_id, cam.chip_id, set),
            dir / vexa_sim::drnu_param_file_name(cam.wafer_id, cam.chip_id, set)};
}

bool both_present(const calibration_files &f) {
    std::error_code ec;
    return std::filesystem::is_regular_file(f.images, ec) &&
           std::filesystem::is_regular_file(f.params, ec);
}

// Stops capture on every way out of capture_epc; stop() reports the transport's answer.
class capture_session {
public:
    explicit capture_session(vexa_device *dev) : dev_(dev), on_(vexa_cap_start(dev) != 0) {}
    ~capture_session() {
        if (on_) vexa_cap_stop(dev_);
    }
    capture_session(const capture_session &) = delete;
    capture_session &operator=(const capture_session &) = delete;

    bool started() const { return on_; }
    bool stop() {
        on_ = false;
        return vexa_cap_stop(dev_) != 0;
    }

private:
    vexa_device *dev_;
    bool on_;
};

// The largest amplitude of the image (raw units) that is not a status code, for the report.
float amplitude_full_scale(std::span<const float> amp) {
    constexpr float kStatusFloorRaw = 65300.0f;
    float full_scale = 0.0f;
    for (const float a : amp)
        if (a < kStatusFloorRaw && a > full_scale) full_scale = a;
    return full_scale;
}

// The far end of the false-colour range: 4 m, or the farthest compared truth rounded up.
float colour_range_max(std::span<const float> truth_m,
                       std::span<const vexa_sim::tof_scene::pixel_kind> kinds) {
    float far = kColourRangeMin_m;
    for (size_t i = 0; i < truth_m.size() && i < kinds.size(); ++i)
        if (kinds[i] == vexa_sim::tof_scene::pixel_kind::normal) far = std::max(far, truth_m[i]);
    return std::ceil(far);
}

// intr: the intrinsics of the point cloud, null for the driver's lens.
bool write_outputs(vexa_device *dev, const std::filesystem::path &dir, float far_m,
                   std::span<const float> dist, std::span<const float> amp, uint32_t w, uint32_t h,
                   const vexa_pcl_intrinsics *intr, std::string &err) {
    const int32_t px = static_cast<int32_t>(dist.size());

    const auto png_d = dir / "distance.png";
    if (vexa_export_png_color(png_d.c_str(), dist.data(), px, static_cast<int32_t>(w),
                              static_cast<int32_t>(h), 0.0f, far_m) != 1) {
        err = "cannot write " + png_d.string() + " (see the library log)";
        return false;
    }
    std::printf(
        "wrote %s (false colour, 0 to %.0f m: near red, far blue; status pixels black "
        "(65.3, too dark), pink (65.4) or violet (65.5, saturated))\n",
        png_d.c_str(), static_cast<double>(far_m));

    const auto png_a = dir / "amplitude.png";
    if (vexa_export_png_amp16(png_a.c_str(), amp.data(), static_cast<int32_t>(amp.size()),
                              static_cast<int32_t>(w), static_cast<int32_t>(h)) != 1) {
        err = "cannot write " + png_a.string() + " (see the library log)";
        return false;
    }
    std::printf("wrote %s (16-bit gray, raw amplitude units, largest %.0f)\n", png_a.c_str(),
                static_cast<double>(amplitude_full_scale(amp)));

    std::vector<float> xyz(dist.size() * 3);
    const int32_t points =
        vexa_frame_get_pcl(dev, xyz.data(), static_cast<int32_t>(xyz.size()), dist.data(), px,
                           static_cast<int32_t>(w), static_cast<int32_t>(h), intr);
    if (points <= 0) {
        err = "the point cloud came back empty (see the library log)";
        return false;
    }
    const auto ply = dir / "cloud.ply";
    if (vexa_export_ply(ply.c_str(), xyz.data(), points * 3, 3, nullptr, 0) != points) {
        err = "cannot write " + ply.string() + " (see the library log)";
        return false;
    }
    std::printf("wrote %s (%" PRId32 " points, binary little-endian x y z in metres)\n",
                ply.c_str(), points);
    return true;
}

}  // namespace

int calibration_set(std::string_view version_text) {
    return version_text.substr(0, 3) == "2.0" ? 0 : 1;
}

vexa_sim::epc_camera_options epc_camera_for(const std::string &version_text) {
    vexa_sim::epc_camera_options o;
    o.fw_version_text = version_text;
    if (calibration_set(version_text) == 0) {
        o.calibration.mod_freq_khz = 36000;
        o.calibration.num_distances = 20;
        o.calibration.step_mm = 200.0;
    }
    return o;
}

calibration_before_open look_at_calibration(const std::filesystem::path &out_dir,
                                            const epc_camera_facts &cam,
                                            const vexa_sim::camera_firmware &fw) {
    return {both_present(files_of(out_dir, cam)), fw.package_uploads()};
}

bool report_calibration(const std::filesystem::path &out_dir, const epc_camera_facts &cam,
                        const vexa_sim::camera_firmware &fw, const calibration_before_open &before,
                        std::string &err) {
    const calibration_files f = files_of(out_dir, cam);
    const bool downloaded = fw.package_uploads() != before.uploads;
    if (!both_present(f)) {
        err = downloaded ? "the camera sent its calibration package, but " + dir_text(out_dir) +
                               " holds no calibration files (see the library log)"
                         : "no calibration files in " + dir_text(out_dir) +
                               " and none downloaded (see the library log)";
        return false;
    }
    std::printf("calibration: %s %s (%s, %s)\n",
                downloaded ? "downloaded from the camera into" : "already present in",
                dir_text(out_dir).c_str(), f.images.filename().c_str(),
                f.params.filename().c_str());
    return true;
}

bool capture_epc(vexa_device *dev, const epc_camera_facts &cam, const epc_capture_options &o,
                 std::string &err) {
    // The truth the decoded images are compared with: the synthetic scene's pixels, or the
    // physical scene's undistorted pixels (those beyond the unambiguous range, which wrap
    // around, and those without a surface are not compared).
    using pixel_kind = vexa_sim::tof_scene::pixel_kind;
    const bool physical = cam.physical != nullptr;
    vexa_sim::scene_truth truth;
    std::vector<pixel_kind> physical_kinds;
    vexa_pcl_intrinsics intr{};
    const float range_m =
        static_cast<float>(30000.0 / vexa_sim::metres_to_phase(1.0, cam.mod_freq_khz));
    if (physical) {
        if (vexa_lens_undistorted_intrinsics(&cam.physical->lens(), &intr) != 1) {
            err = "the camera's lens has no corrected camera matrix";
            return false;
        }
        truth = cam.physical->undistorted_truth({intr.cx, intr.cy, intr.fx, intr.fy});
        physical_kinds.resize(truth.pixels());
        for (size_t i = 0; i < truth.pixels(); ++i)
            physical_kinds[i] =
                truth.hit(i) && truth.dist_m[i] < range_m ? pixel_kind::normal : pixel_kind::dark;
    }
    const std::span<const float> truth_m =
        physical ? std::span<const float>(truth.dist_m) : cam.scene->distance_m();
    const std::span<const pixel_kind> kinds =
        physical ? std::span<const pixel_kind>(physical_kinds) : cam.scene->kinds();
    const size_t px = truth_m.size();
    const uint32_t scene_w = physical ? truth.width : cam.scene->width();
    const uint32_t scene_h = physical ? truth.height : cam.scene->height();

    // The selector picks the set whose files the open downloaded; with it on, every decode
    // corrects each pixel's distance response and the temperature drift.
    const int set = calibration_set(cam.version_text);
    uint8_t selector = static_cast<uint8_t>(set);
    const int32_t on = vexa_filter_enable(dev, VEXA_FILTER_CALIB, &selector, 1);
    if (on != 1) {
        err = "switching calibration correction on failed (" + std::to_string(on) + ")";
        return false;
    }
    std::printf("calibration correction: on (set %d: DRNU and temperature compensation)\n", set);
    int32_t min_amp = kMinAmplitude;
    const int32_t amp_on = vexa_filter_enable(dev, VEXA_FILTER_MIN_AMP, &min_amp, sizeof min_amp);
    if (amp_on != 1) {
        err = "setting the minimum amplitude failed (" + std::to_string(amp_on) + ")";
        return false;
    }
    std::printf("minimum amplitude: %" PRId32 " (darker pixels report 65.3)\n", min_amp);
    if (physical) {
        const int32_t lens_on = vexa_filter_enable(dev, VEXA_FILTER_LENS_UNDISTORT, nullptr, 0);
        if (lens_on != 1) {
            err = "switching lens undistortion on failed (" + std::to_string(lens_on) + ")";
            return false;
        }
        std::printf("lens undistortion: on (lens_param.txt from the calibration package)\n");
    }

    const auto zq_path = o.out_dir / "distance.zq";
    vexa_tool::file_descriptor zq(
        ::open(zq_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (zq.get() < 0) {
        err = "cannot create " + zq_path.string() + ": " + std::strerror(errno);
        return false;
    }

    std::vector<uint8_t> raw(kRawRoom);
    std::vector<float> dist(px);
    std::vector<float> amp(px);
    distance_stats stats;
    temporal_noise noise;
    uint32_t w = 0;
    uint32_t h = 0;
    uint32_t frames = 0;

    capture_session cap(dev);
    if (!cap.started()) {
        err = "capture start failed";
        return false;
    }
    // The capture time counts from the first frame on: before it the camera starts its
    // stream and encodes the scene for the first time, which says nothing about the rate.
    using clock = std::chrono::steady_clock;
    const auto t_start = clock::now();
    clock::time_point t_first{};
    clock::time_point t_last{};
    do {
        vexa_frame_meta info{};
        // One fetch waits about 2 s for a frame; a loaded machine (or a sanitizer build
        // rendering the physical scene) may take longer than that for one, so a few empty
        // waits in a row are ridden out before the camera counts as silent.
        int32_t got = 0;
        for (int32_t wait = 0; got == 0 && wait < kSilentWaits; ++wait)
            got = vexa_cap_get_frames(dev, 1, raw.data(), kRawRoom, &info);
        if (got != 1) {
            err = "no frame after " + std::to_string(frames) + " (" + std::to_string(got) + ")";
            return false;
        }
        t_last = clock::now();
        if (frames == 0) t_first = t_last;
        w = info.width;
        h = info.height;
        if (size_t{w} * h != px) {
            err = "frame " + std::to_string(info.frame_idx) + " is " + std::to_string(w) + " x " +
                  std::to_string(h) + ", the scene " + std::to_string(scene_w) + " x " +
                  std::to_string(scene_h);
            return false;
        }
        // A frame cut to the buffer keeps its full length in info and so fails its decode.
        const uint32_t held = std::min(info.frame_size, kRawRoom);
        const auto n = static_cast<int32_t>(px);
        if (vexa_frame_get_distance(dev, dist.data(), n, raw.data(), held, &info) != n ||
            vexa_frame_get_gray(dev, amp.data(), n, raw.data(), held, &info) != n) {
            err = "decoding frame " + std::to_string(info.frame_idx) +
                  " failed (see the library log)";
            return false;
        }
        stats.add(dist, truth_m, kinds);
        noise.add(dist);
        if (vexa_frame_save_distance(zq.get(), VEXA_FILE_FMT_F32, dist.data(), n,
                                     static_cast<int32_t>(w), static_cast<int32_t>(h)) != 1) {
            err = "appending frame " + std::to_string(info.frame_idx) + " to " + zq_path.string() +
                  " failed";
            return false;
        }
        ++frames;
    } while (clock::now() - t_first < std::chrono::duration<double>(o.seconds));
    using seconds_d = std::chrono::duration<double>;
    const double first_s = seconds_d(t_first - t_start).count();
    const double span_s = seconds_d(t_last - t_first).count();
    // Frame rate from arrival to arrival; one frame alone has none.
    const double fps = frames > 1 && span_s > 0.0 ? (frames - 1) / span_s : 0.0;
    if (!cap.stop()) {
        err = "capture stop failed";
        return false;
    }
    if (!zq.close()) {
        err = "cannot write " + zq_path.string() + ": " + std::strerror(errno);
        return false;
    }

    std::printf("capture: %" PRIu32 " frames of %" PRIu32 " x %" PRIu32
                " over %.1f s (%.1f fps; first frame after %.2f s), each decoded to distance "
                "and amplitude\n",
                frames, w, h, span_s, fps, first_s);
    std::printf(
        "distance: %.1f %% of pixels valid (below 65.3 m), mean absolute error %.2f mm "
        "against the scene (%" PRIu64 " pixels x %" PRIu32 " frames)\n",
        stats.valid_percent(), stats.mean_abs_error_mm(), stats.compared() / frames, frames);
    if (physical) {
        std::printf("noise: %.2f mm temporal standard deviation (median over the pixels, %" PRIu32
                    " frames)\n",
                    noise.median_std_mm(), frames);
        std::vector<float> xyz(3 * px);
        const int32_t points = vexa_frame_get_pcl(
            dev, xyz.data(), static_cast<int32_t>(xyz.size()), dist.data(),
            static_cast<int32_t>(px), static_cast<int32_t>(w), static_cast<int32_t>(h), &intr);
        xyz.resize(static_cast<size_t>(std::max(points, 0)) * 3);
        const point_error pe = point_error_of(xyz, dist, truth, range_m);
        std::printf(
            "points: %.2f mm mean 3-D error, %.2f mm 95th percentile, against the true "
            "surface points (%" PRIu64 " points of the last frame, undistorted)\n",
            pe.mean_mm, pe.p95_mm, pe.points);
    }
    if (!write_outputs(dev, o.out_dir, colour_range_max(truth_m, kinds), dist, amp, w, h,
                       physical ? &intr : nullptr, err))
        return false;
    std::printf("wrote %s (%" PRIu32 " frames, ZQ_DIST F32)\n", zq_path.c_str(), frames);
    return true;
}

}  // namespace vexa_demo
