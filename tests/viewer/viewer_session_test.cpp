// SPDX-License-Identifier: Apache-2.0
// Scripted viewer sessions on a virtual camera, drawn by Mesa's software OpenGL on a virtual
// X display: what the window shows (screenshots), and what reached the camera.
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vexa/vexa.h>
#include "sim/epc_camera.h"
#include "support/temp_dir.h"

namespace {

constexpr int kWidth_px = 1280;
constexpr int kHeight_px = 800;
// The controls panel on the left; the views take the rest of the window.
constexpr int kViewsLeft_px = 350;
constexpr float kRangeMin_m = 0.5f;
constexpr float kRangeMax_m = 7.0f;
constexpr int kPaletteSteps = 651;  // one entry per centimetre of the range

struct rgb_image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t *at(uint32_t x, uint32_t y) const {
        return &rgb[(std::size_t{y} * width + x) * 3];
    }
};

rgb_image read_png(const std::filesystem::path &path) {
    rgb_image out;
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&img, path.c_str()) == 0) return out;
    img.format = PNG_FORMAT_RGB;
    out.rgb.resize(PNG_IMAGE_SIZE(img));
    if (png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr) == 0) {
        png_image_free(&img);
        out.rgb.clear();
        return out;
    }
    out.width = img.width;
    out.height = img.height;
    return out;
}

// Runs argv to its end with the extra environment entries (in place of inherited ones of the
// same names); its exit status, or 128 + signal.
int run(const std::vector<std::string> &args, const std::vector<std::string> &env_extra) {
    std::vector<std::string> env(env_extra);
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(env_extra.begin(), env_extra.end(),
                         [&](const std::string &x) { return x.starts_with(name); }))
            env.emplace_back(entry);
    }
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    envp.reserve(env.size() + 1);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A virtual X display of its own (Xvfb picks a free display number and tells it), so that
// sessions of parallel test cases never meet.
class ViewerSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(VEXA_XVFB, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const std::string fd_text = std::to_string(fds[1]);
        const std::string screen =
            std::to_string(kWidth_px) + "x" + std::to_string(kHeight_px) + "x24";
        std::vector<const char *> argv = {VEXA_XVFB,   "-displayfd", fd_text.c_str(),
                                          "-screen",   "0",          screen.c_str(),
                                          "-nolisten", "tcp",        nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const int rc = posix_spawn(&xvfb_, VEXA_XVFB, &fa, nullptr,
                                   const_cast<char *const *>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        ASSERT_EQ(rc, 0);
        // Xvfb writes the display number once it accepts connections.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        display_ = "DISPLAY=:" + number;
    }

    void TearDown() override {
        if (xvfb_ > 0) {
            kill(xvfb_, SIGTERM);
            waitpid(xvfb_, nullptr, 0);
        }
    }

    // Runs the viewer with the script on the virtual camera; extra are the host's checks.
    int session(const std::string &script, const std::vector<std::string> &host_checks = {},
                const std::vector<std::string> &viewer_args = {}) {
        std::ofstream(dir_.path() / "session.txt") << script;
        std::vector<std::string> args = {VEXA_VIEWER_SIM_HOST};
        args.insert(args.end(), host_checks.begin(), host_checks.end());
        const std::string size = std::to_string(kWidth_px) + "x" + std::to_string(kHeight_px);
        for (const char *a : {"--", "--script", "session.txt", "--calib-dir", "calib/", "--size"})
            args.emplace_back(a);
        args.push_back(size);
        args.insert(args.end(),
                    {"--range", std::to_string(kRangeMin_m), std::to_string(kRangeMax_m)});
        args.insert(args.end(), viewer_args.begin(), viewer_args.end());
        // Mesa's software renderer, whatever the machine has.
        return run(args, {display_, "LIBGL_ALWAYS_SOFTWARE=1"});
    }

    // The installed way: vexa-viewer --virtual runs itself under vexa-sim-run with one
    // virtual camera on the demo scene.
    int virtual_session(const std::string &script) {
        std::ofstream(dir_.path() / "session.txt") << script;
        const std::vector<std::string> args = {VEXA_VIEWER,
                                               "--virtual",
                                               "--virtual-flash-dir",
                                               "flash/",
                                               "--script",
                                               "session.txt",
                                               "--calib-dir",
                                               "calib/",
                                               "--range",
                                               std::to_string(kRangeMin_m),
                                               std::to_string(kRangeMax_m)};
        // Mesa's software driver unloads itself at exit with a few allocations still held,
        // which LeakSanitizer would blame on the viewer; the host sessions hold the driver
        // loaded and check the viewer's leaks.
        return run(args, {display_, "LIBGL_ALWAYS_SOFTWARE=1",
                          "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"});
    }

    rgb_image shot(const char *name) { return read_png(dir_.path() / name); }

    vexa_test::TempDir dir_;
    pid_t xvfb_ = 0;
    std::string display_;
};

// A screenshot that shows something: many colours, none covering nearly all of it.
void expect_not_blank(const rgb_image &img) {
    ASSERT_EQ(img.width, static_cast<uint32_t>(kWidth_px));
    ASSERT_EQ(img.height, static_cast<uint32_t>(kHeight_px));
    std::map<uint32_t, uint32_t> counts;
    for (std::size_t i = 0; i + 2 < img.rgb.size(); i += 3)
        ++counts[img.rgb[i] | (img.rgb[i + 1] << 8) | (img.rgb[i + 2] << 16)];
    uint32_t most = 0;
    for (const auto &[colour, n] : counts)
        most = std::max(most, n);
    EXPECT_GT(counts.size(), 10u);
    EXPECT_LT(most, img.width * img.height * 9 / 10);
}

// The library's palette over the session's range, one entry per centimetre.
std::vector<std::array<uint8_t, 3>> palette() {
    vexa_init("/dev/null");
    std::vector<float> d(kPaletteSteps);
    for (int i = 0; i < kPaletteSteps; ++i)
        d[static_cast<std::size_t>(i)] =
            kRangeMin_m + (kRangeMax_m - kRangeMin_m) * i / (kPaletteSteps - 1);
    std::vector<uint8_t> rgb(d.size() * 3);
    vexa_cmap_float(rgb.data(), static_cast<int32_t>(rgb.size()), d.data(), kPaletteSteps,
                    VEXA_CMAP_PIX_RGB24, kRangeMin_m, kRangeMax_m);
    vexa_uninit();
    std::vector<std::array<uint8_t, 3>> out(d.size());
    for (std::size_t i = 0; i < d.size(); ++i)
        out[i] = {rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]};
    return out;
}

constexpr float kBin_m = 0.25f;
constexpr int kBins = static_cast<int>((kRangeMax_m - kRangeMin_m) / kBin_m) + 1;

std::vector<double> normalised(std::vector<double> h) {
    double sum = 0.0;
    for (double v : h)
        sum += v;
    for (double &v : h)
        v = sum > 0.0 ? v / sum : 0.0;
    return h;
}

// Coarse histogram of the distances the views region shows in palette colours: every pixel
// whose colour is (nearly) a palette entry counts at that entry's distance.
std::vector<double> screen_histogram(const rgb_image &img) {
    const auto pal = palette();
    std::map<uint32_t, int> nearest;  // colour word -> palette index, or -1
    std::vector<double> h(kBins, 0.0);
    for (uint32_t y = 0; y < img.height; ++y)
        for (uint32_t x = kViewsLeft_px; x < img.width; ++x) {
            const uint8_t *p = img.at(x, y);
            const uint32_t word = p[0] | (p[1] << 8) | (p[2] << 16);
            auto it = nearest.find(word);
            if (it == nearest.end()) {
                int best = -1;
                int best_d2 = 3 * 6 * 6;  // texture sampling may move a channel by a few units
                for (std::size_t i = 0; i < pal.size(); ++i) {
                    int d2 = 0;
                    for (int c = 0; c < 3; ++c)
                        d2 += (p[c] - pal[i][c]) * (p[c] - pal[i][c]);
                    if (d2 < best_d2) {
                        best_d2 = d2;
                        best = static_cast<int>(i);
                    }
                }
                it = nearest.emplace(word, best).first;
            }
            if (it->second < 0) continue;
            const float d =
                kRangeMin_m + (kRangeMax_m - kRangeMin_m) * it->second / (kPaletteSteps - 1);
            ++h[static_cast<std::size_t>((d - kRangeMin_m) / kBin_m)];
        }
    return normalised(h);
}

// The same histogram of the scene's truth, over the pixels that carry a distance.
std::vector<double> scene_histogram(
    const std::shared_ptr<vexa_sim::tof_scene> &scene = vexa_sim::banded_scene()) {
    std::vector<double> h(kBins, 0.0);
    for (std::size_t i = 0; i < scene->pixels(); ++i) {
        if (scene->kinds()[i] != vexa_sim::tof_scene::pixel_kind::normal) continue;
        const float d = std::clamp(scene->distance_m()[i], kRangeMin_m, kRangeMax_m);
        ++h[static_cast<std::size_t>((d - kRangeMin_m) / kBin_m)];
    }
    return normalised(h);
}

TEST_F(ViewerSessionTest, LiveSessionShowsTheSceneAndSetsTheCamera) {
    const std::string script =
        "wait-camera\n"
        "wait-frames 3\n"
        "view distance\n"
        "wait-frames 1\n"
        "screenshot distance.png\n"
        "view cloud\n"
        "wait-frames 1\n"
        "screenshot cloud0.png\n"
        "orbit 35 20\n"
        "zoom 1.3\n"
        "screenshot cloud1.png\n"
        "colour-by amplitude\n"
        "point-size 3\n"
        "view all\n"
        "set integration-time 500\n"
        "expect-param 13 500\n"
        "set hdr on\n"
        "set min-amplitude 40\n"
        "wait-frames 2\n"
        "screenshot all.png\n"
        "quit\n";
    ASSERT_EQ(session(script, {"--expect-write", "13:500"}), 0);

    for (const char *name : {"distance.png", "cloud0.png", "cloud1.png", "all.png"}) {
        SCOPED_TRACE(name);
        expect_not_blank(shot(name));
    }

    // The distance panel's colours stand for the scene's distances.
    const std::vector<double> seen = screen_histogram(shot("distance.png"));
    const std::vector<double> truth = scene_histogram();
    double apart = 0.0;
    for (int i = 0; i < kBins; ++i)
        apart += std::fabs(seen[static_cast<std::size_t>(i)] - truth[static_cast<std::size_t>(i)]);
    EXPECT_LT(apart / 2.0, 0.1) << "share of the distance view in the wrong distance bins";

    // The orbit changes the 3-D view.
    const rgb_image a = shot("cloud0.png");
    const rgb_image b = shot("cloud1.png");
    ASSERT_EQ(a.rgb.size(), b.rgb.size());
    std::size_t changed = 0;
    std::size_t views = 0;
    for (uint32_t y = 0; y < a.height; ++y)
        for (uint32_t x = kViewsLeft_px; x < a.width; ++x, ++views) {
            const uint8_t *p = a.at(x, y);
            const uint8_t *q = b.at(x, y);
            if (std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]) > 30)
                ++changed;
        }
    EXPECT_GT(changed, views / 10);
}

// A recording made with the record button plays back in the viewer: paused, moved to a frame
// and stepped, it shows the scene as the live camera did.
TEST_F(ViewerSessionTest, RecordsAndReplaysWithTheTimeline) {
    ASSERT_EQ(session("wait-camera\n"
                      "set frame-rate 30\n"
                      "record session.vxr\n"
                      "wait-frames 12\n"
                      "record-stop\n"
                      "quit\n"),
              0);
    ASSERT_TRUE(std::filesystem::exists(dir_.path() / "session.vxr"));
    ASSERT_EQ(session("wait-camera\n"
                      "wait-frames 2\n"
                      "pause\n"
                      "seek 5\n"
                      "step\n"
                      "loop on\n"
                      "view distance\n"
                      "screenshot replay.png\n"
                      "quit\n",
                      {}, {"--replay", "session.vxr"}),
              0);
    const rgb_image replay = shot("replay.png");
    expect_not_blank(replay);
    const std::vector<double> seen = screen_histogram(replay);
    const std::vector<double> truth = scene_histogram();
    double apart = 0.0;
    for (int i = 0; i < kBins; ++i)
        apart += std::fabs(seen[static_cast<std::size_t>(i)] - truth[static_cast<std::size_t>(i)]);
    EXPECT_LT(apart / 2.0, 0.1);
}

// vexa-viewer --virtual: the viewer under the virtual-camera runner, as a user starts it.
TEST_F(ViewerSessionTest, VirtualSourceShowsTheDemoScene) {
    ASSERT_EQ(virtual_session("wait-camera\n"
                              "wait-frames 3\n"
                              "set frame-rate 25\n"
                              "expect-param 12 25\n"
                              "view distance\n"
                              "wait-frames 1\n"
                              "screenshot distance.png\n"
                              "quit\n"),
              0);
    const rgb_image img = shot("distance.png");
    expect_not_blank(img);
    const std::vector<double> seen = screen_histogram(img);
    const std::vector<double> truth = scene_histogram(vexa_sim::demo_scene());
    double apart = 0.0;
    for (int i = 0; i < kBins; ++i)
        apart += std::fabs(seen[static_cast<std::size_t>(i)] - truth[static_cast<std::size_t>(i)]);
    EXPECT_LT(apart / 2.0, 0.1);
}

// A failing step ends the session with status 1; a camera answering another value than
// expected is such a step, as is a setting the host never saw.
TEST_F(ViewerSessionTest, FailedChecksEndTheSession) {
    EXPECT_EQ(session("wait-camera\nexpect-param 13 4321\nquit\n"), 1);
    EXPECT_EQ(session("wait-camera\nquit\n", {"--expect-write", "12:7"}), 1);
    EXPECT_EQ(session("no-such-command\n"), 1);
}

}  // namespace
