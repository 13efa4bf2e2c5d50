// SPDX-License-Identifier: Apache-2.0
// The C API's values of a recording's frames, for the Python tests to compare theirs with:
//   vexa_py_rec_reference RECORDING OUT_DIR
// plays the recording as fast as it goes and, for every frame in order, decodes the distance
// image, then the amplitude image, then the packed point cloud (the order the Python test
// asks a frame for them: the decode's pixel hysteresis follows the order of the decodes).
// Writes into OUT_DIR: distance.f32, amplitude.f32 (width x height floats per frame, one
// frame after the other), points.f32 (3 floats per point) and frames.txt, one line per frame:
// "index format width height bytes points sensor_c illumination_c".
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_record.h>

namespace {

constexpr uint32_t kFrameRoom = 4u << 20;
constexpr int32_t kNotCapturing = -2;

struct out_file {
    std::FILE *f = nullptr;
    explicit out_file(const std::string &path) : f(std::fopen(path.c_str(), "wb")) {}
    ~out_file() {
        if (f != nullptr) std::fclose(f);
    }
    out_file(const out_file &) = delete;
    out_file &operator=(const out_file &) = delete;
    bool put(const std::vector<float> &v, std::size_t n) const {
        return std::fwrite(v.data(), sizeof(float), n, f) == n;
    }
};

int run(const char *recording, const std::string &dir) {
    vexa_play_options opts{};
    opts.pace = VEXA_PLAY_PACE_MAX;
    vexa_device *dev = vexa_rec_open(recording, &opts);
    if (dev == nullptr) {
        std::fprintf(stderr, "cannot open the recording %s\n", recording);
        return 1;
    }
    const out_file dist_out(dir + "/distance.f32");
    const out_file amp_out(dir + "/amplitude.f32");
    const out_file pts_out(dir + "/points.f32");
    const out_file list(dir + "/frames.txt");
    int rc = 0;
    if (dist_out.f == nullptr || amp_out.f == nullptr || pts_out.f == nullptr ||
        list.f == nullptr || vexa_cap_start(dev) != 1) {
        std::fprintf(stderr, "cannot write into %s or start the playback\n", dir.c_str());
        rc = 1;
    }
    std::vector<uint8_t> raw(kFrameRoom);
    std::vector<float> dist;
    std::vector<float> amp;
    std::vector<float> pts;
    while (rc == 0) {
        vexa_frame_meta meta{};
        const int32_t got = vexa_cap_get_frames(dev, 1, raw.data(), kFrameRoom, &meta);
        if (got == VEXA_PLAY_ERR_END || got == kNotCapturing) break;
        if (got < 0) {
            std::fprintf(stderr, "the playback failed: %d\n", got);
            rc = 1;
            break;
        }
        if (got == 0) continue;  // nothing yet
        const double sensor_c = temperatureGetTemperatureByFrameHeader() / 10.0;
        const double illum_c = temperatureGetIbTemperatureByFrameHeader() / 10.0;
        const auto pixels = static_cast<int32_t>(meta.width * meta.height);
        dist.resize(static_cast<std::size_t>(pixels));
        amp.resize(static_cast<std::size_t>(pixels));
        pts.resize(static_cast<std::size_t>(pixels) * 3);
        if (vexa_frame_get_distance(dev, dist.data(), pixels, raw.data(), meta.frame_size, &meta) !=
                pixels ||
            vexa_frame_get_gray(dev, amp.data(), pixels, raw.data(), meta.frame_size, &meta) !=
                pixels) {
            std::fprintf(stderr, "frame %u did not decode\n", meta.frame_idx);
            rc = 1;
            break;
        }
        const int32_t n = vexa_frame_get_pcl(dev, pts.data(), pixels * 3, dist.data(), pixels,
                                             static_cast<int32_t>(meta.width),
                                             static_cast<int32_t>(meta.height), nullptr);
        const auto floats = static_cast<std::size_t>(pixels);
        if (!dist_out.put(dist, floats) || !amp_out.put(amp, floats) ||
            !pts_out.put(pts, static_cast<std::size_t>(n) * 3) ||
            std::fprintf(list.f, "%u %u %u %u %u %d %.1f %.1f\n", meta.frame_idx, meta.frame_format,
                         meta.width, meta.height, meta.frame_size, n, sensor_c, illum_c) < 0) {
            std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
            rc = 1;
        }
    }
    vexa_dev_close(dev);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vexa_py_rec_reference RECORDING OUT_DIR\n");
        return 2;
    }
    vexa_init("rec_reference.log");
    const int rc = run(argv[1], argv[2]);
    vexa_uninit();
    return rc;
}
