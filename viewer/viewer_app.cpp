// SPDX-License-Identifier: Apache-2.0
// The window loop, the panels and the views, and the runner of scripted sessions.
#include "viewer/viewer_app.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <epoxy/gl.h>

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "viewer/gl_views.h"
#include "viewer/png_file.h"
#include "viewer/script.h"

namespace vexa_viewer {

namespace {

// Runs the window on one thread while a capture worker supplies frames and carries out commands.
// Each pass of the loop copies the worker's status, takes over the newest frame, collects answers
// to commands, advances the script by at most one step and then draws. Panels and script steps
// never touch the camera themselves: they post commands, get a ticket back and look for its answer
// in later passes. The GL objects need the window's context, so they are built after it and
// released before it.
constexpr float kPanelWidth_px = 340.0f;
constexpr float kBarWidth_px = 18.0f;
constexpr float kBarLabels_px = 56.0f;
// The window draws at most this often; new frames and input wake it earlier.
constexpr std::chrono::milliseconds kMinDrawInterval{16};
// The longest the loop sleeps without an event. New frames post an event but the worker's other
// status changes do not, so this bounds how late a new state, a command's answer or a script
// timeout is noticed to about a quarter of a second.
constexpr double kIdleWait_s = 0.25;
// A script step that has not finished by then fails the session instead of hanging it.
constexpr std::chrono::seconds kStepLimit{120};
constexpr float kOrbitDegPerPx = 0.4f;
constexpr float kZoomPerWheel = 0.9f;

// ImGui's OpenGL back-end takes the texture name as its pointer-sized texture id.
ImTextureID tex_id(GLuint tex) {
    return reinterpret_cast<ImTextureID>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<std::uintptr_t>(tex));
}

// Largest size with the aspect ratio of w x h that fits into room: 320 x 240 in 700 x 400 scales
// by min(2.19, 1.67) and gives about 533 x 400. Neither side goes below one pixel, and empty input
// gives 1 x 1, so callers can divide by the result.
ImVec2 fit(float w, float h, ImVec2 room) {
    if (w <= 0.0f || h <= 0.0f || room.x <= 0.0f || room.y <= 0.0f) return {1.0f, 1.0f};
    const float s = std::min(room.x / w, room.y / h);
    return {std::max(1.0f, w * s), std::max(1.0f, h * s)};
}

// Accepts exactly "on" and "off"; with any other word *on keeps its old value.
bool parse_on_off(const std::string &word, bool *on) {
    if (word == "on") {
        *on = true;
    } else if (word == "off") {
        *on = false;
    } else {
        return false;
    }
    return true;
}

// The whole word has to be a number: "12" passes, while "12ms" and an empty word fail. *out is
// written even on failure, so callers must look at the return value first.
bool parse_number(const std::string &word, double *out) {
    char *end = nullptr;
    *out = std::strtod(word.c_str(), &end);
    return end != word.c_str() && *end == '\0';
}

const char *state_text(source_state s) {
    switch (s) {
        case source_state::searching:
            return "searching";
        case source_state::opening:
            return "opening";
        case source_state::streaming:
            return "streaming";
        case source_state::stalled:
            return "stalled";
        default:
            return "failed";
    }
}

enum class layout { all, distance, amplitude, cloud };

// Holds all state of one viewer session, used from the window thread. The worker is reached
// through post(), result(), status() and latest(), and what comes back is kept in status_ and
// frame_, so everything drawn in one pass agrees.
class app {
public:
    explicit app(viewer_options o) : opts_(std::move(o)) {}
    int run();

private:
    // --- the loop -------------------------------------------------------------------------
    bool open_window();
    void close_window();
    void take_new_frame();
    void draw();

    // --- panels and views -----------------------------------------------------------------
    void draw_controls();
    void draw_source();
    void draw_settings();
    void draw_stats();
    void draw_camera();
    void draw_view_options();
    void draw_capture_files();
    void draw_views();
    void draw_image(bool distance, ImVec2 room);
    void draw_cloud(ImVec2 room);
    void hover_tooltip(uint32_t u, uint32_t v);
    void send(command c);
    void collect_results();

    // --- scripted sessions ----------------------------------------------------------------
    enum class step_state { running, done, failed };
    // Called once per pass for the current step until it returns something other than running, so
    // it must not block: a waiting step keeps its progress in the step_ fields.
    step_state run_step(const script_step &s);
    step_state settle(uint64_t ticket);
    bool setting_command(const script_step &s, command *c);
    bool write_stats(const std::string &path);

    viewer_options opts_;
    GLFWwindow *window_ = nullptr;
    // Empty until the window is open, and reset before the window goes, because its frame callback
    // posts events to GLFW.
    std::optional<capture_worker> worker_;
    // Replaced once per pass before anything reads it, so tests made twice within a draw, such as
    // those around BeginDisabled and EndDisabled, give the same answer.
    status_snapshot status_;
    // Shared with the worker: holding the pointer keeps the images alive while newer sets are
    // published. Null until the first frame, which draw_views checks before calling the views that
    // dereference it.
    std::shared_ptr<const frame_set> frame_;
    // Frames taken over by the window, not frames received by the camera; the script's waits count
    // on this number, and reset-stats sets it to zero.
    uint64_t frames_shown_ = 0;
    clock::time_point first_shown_{};
    clock::time_point last_shown_{};
    clock::time_point shown_window_start_{};
    uint64_t shown_in_window_ = 0;
    double display_fps_ = 0.0;

    // GL objects; released while the context is still current.
    struct gl_objects {
        image_texture dist_tex;
        image_texture amp_tex;
        image_texture bar_tex;
        cloud_view cloud;
    };
    // Optional so that construction and destruction can be timed by hand: filled once the context
    // is current, emptied in close_window while it still is.
    std::optional<gl_objects> gl_;
    // Set by a new frame or a change of point colour and cleared by draw_cloud, so points are
    // loaded only when they changed and the cloud is on screen.
    bool cloud_dirty_ = true;

    layout layout_ = layout::all;
    orbit eye_;
    // False makes take_new_frame aim eye_ at the next cloud that has valid points; true leaves the
    // user's own orbit alone.
    bool eye_centred_ = false;
    cloud_colour cloud_colour_ = cloud_colour::distance;
    float point_size_px_ = 2.0f;
    float range_[2] = {0.3f, 4.0f};
    // The values the sliders show and change. draw_controls overwrites them whenever the worker
    // reports settings that differ from seen_settings_, so a slider being dragged is not reset in
    // each draw.
    camera_settings edit_;
    camera_settings seen_settings_;
    bool have_seen_settings_ = false;
    char record_path_[256] = "vexa-recording.vxr";
    char snapshot_prefix_[256] = "vexa-snapshot";
    // Tickets of commands sent from the panels. Script steps keep theirs in step_ticket_ instead,
    // so collect_results does not handle the answers a step is waiting for.
    std::vector<uint64_t> pending_;
    std::string action_message_;

    std::vector<script_step> script_;
    std::size_t step_ = 0;
    bool step_started_ = false;
    clock::time_point step_began_{};
    uint64_t step_ticket_ = 0;
    // The value frames_shown_ has to reach before a waiting step is done; fixed in the step's
    // first pass.
    uint64_t step_target_ = 0;
    bool step_acked_ = false;
    std::string screenshot_path_;
    bool screenshot_taken_ = false;
    // Reason for a failed step, cleared when a step starts. draw() also writes it when a
    // screenshot cannot be saved, and the step reads it in the following pass.
    std::string script_error_;
    bool quit_ = false;
};

bool app::open_window() {
    // The two failures before a window exists clean up here and leave window_ null; a failure
    // after that leaves window_ set, and run() then does the teardown.
    if (glfwInit() == GLFW_FALSE) {
        std::fprintf(stderr, "vexa-viewer: cannot start GLFW (is there a display?)\n");
        return false;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    // macOS gives out core contexts only when they are forward compatible.
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    // A scripted session draws the same pixels whatever the desktop does with the window.
    if (!script_.empty()) glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    window_ = glfwCreateWindow(opts_.width_px, opts_.height_px, "vexa-viewer", nullptr, nullptr);
    if (window_ == nullptr) {
        std::fprintf(stderr, "vexa-viewer: cannot open an OpenGL 3.3 core window\n");
        glfwTerminate();
        return false;
    }
    glfwMakeContextCurrent(window_);
    // The loop paces itself (a new frame or input wakes it), so a display without vertical
    // sync does not spin.
    glfwSwapInterval(0);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;  // no imgui.ini in the working directory
    ImGui::StyleColorsDark();
    // Passing true lets ImGui install its own GLFW input callbacks on the window, which is how the
    // mouse and keyboard reach the panels.
    ImGui_ImplGlfw_InitForOpenGL(window_, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    std::string err;
    // Has to follow glfwMakeContextCurrent, as init builds shaders and needs a current context.
    gl_.emplace();
    if (!gl_->cloud.init(opts_.renderer, &err)) {
        std::fprintf(stderr, "vexa-viewer: %s\n", err.c_str());
        return false;
    }
    return true;
}

void app::close_window() {
    // Textures and buffers are deleted first, while the context is current; the back-ends then
    // shut down before the ImGui context they are attached to. Also runs after a failed cloud
    // init, so it relies on nothing but what open_window had set up by then.
    gl_.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
}

int app::run() {
    // The script is parsed before the window opens: a mistake in it ends the run without a window,
    // and open_window needs to know whether there is a script to fix the window's size.
    if (!opts_.script_path.empty()) {
        std::string err;
        if (!parse_script(opts_.script_path, &script_, &err)) {
            std::fprintf(stderr, "vexa-viewer: %s: %s\n", opts_.script_path.c_str(), err.c_str());
            return 1;
        }
    }
    // Start the range control at the values the worker begins with, so that the panel and the
    // first coloured frame agree.
    range_[0] = opts_.worker.range_min_m;
    range_[1] = opts_.worker.range_max_m;
    const bool opened = open_window();
    int rc = opened ? 0 : 1;
    if (opened) {
        worker_options wo = opts_.worker;
        // Wakes glfwWaitEventsTimeout as soon as a frame is ready. glfwPostEmptyEvent is one of
        // the few GLFW calls allowed from any thread, so the callback needs no locking.
        wo.on_frame = [] { glfwPostEmptyEvent(); };
        worker_.emplace(std::move(wo));
        worker_->start();
        clock::time_point last_draw{};
        while (glfwWindowShouldClose(window_) == GLFW_FALSE && !quit_) {
            glfwWaitEventsTimeout(kIdleWait_s);
            const clock::time_point now = clock::now();
            // Sleep away the rest of the interval, so a burst of events ends in one draw: if the
            // last one began 5 ms ago, this waits 11 ms more. last_draw is read again afterwards
            // because the sleep itself takes time.
            if (now - last_draw < kMinDrawInterval)
                std::this_thread::sleep_for(kMinDrawInterval - (now - last_draw));
            last_draw = clock::now();
            status_ = worker_->status();
            // Comes before the script step, which compares frames_shown_ with its target, and
            // before draw(), which shows the same frame that was counted.
            take_new_frame();
            collect_results();
            // Once the steps run out the loop simply goes on, so a script without quit leaves the
            // window open for use.
            if (step_ < script_.size()) {
                const step_state s = run_step(script_[step_]);
                if (s == step_state::failed) {
                    std::fprintf(stderr, "vexa-viewer: %s line %d (%s): %s\n",
                                 opts_.script_path.c_str(), script_[step_].line,
                                 script_[step_].verb.c_str(), script_error_.c_str());
                    rc = 1;
                    // Leaves the loop without another draw; the worker and the window are still
                    // taken down below in the usual order.
                    break;
                }
                if (s == step_state::done) {
                    // Moving on clears step_started_, which is what makes run_step treat its next
                    // call as the first pass of a new step. Without that, the step would reuse the
                    // old ticket and target.
                    ++step_;
                    step_started_ = false;
                    glfwPostEmptyEvent();  // the next step starts without waiting for a frame
                }
            }
            draw();
        }
        // The worker ends (camera and library closed) before the window and its context.
        worker_.reset();
    }
    // window_ is null only if open_window failed early, and in that case GLFW has already been
    // shut down or never started.
    if (window_ != nullptr) {
        close_window();
        glfwDestroyWindow(window_);
        glfwTerminate();
    }
    return rc;
}

void app::take_new_frame() {
    std::shared_ptr<const frame_set> f = worker_->latest();
    // seq tells a new set from the one already shown, so passes woken by input or the timeout
    // neither upload nor count again. If the worker published two sets since the last pass, only
    // the newer one is shown and counted.
    if (!f || (frame_ && f->seq == frame_->seq)) return;
    frame_ = std::move(f);
    gl_->dist_tex.upload(frame_->dist_rgb, frame_->width, frame_->height, false);
    gl_->amp_tex.upload(frame_->amp_gray, frame_->width, frame_->height, true);
    // The bar is drawn upright: far at the top.
    std::vector<uint8_t> bar(frame_->bar_rgb.size());
    // Row 0 of the texture is drawn at the top, so it takes the last palette step: i = 0 copies
    // step 255 and i = 255 copies step 0. bar_rgb must hold all kBarSteps x 3 bytes.
    for (int i = 0; i < kBarSteps; ++i)
        std::copy_n(&frame_->bar_rgb[static_cast<std::size_t>(kBarSteps - 1 - i) * 3], 3,
                    &bar[static_cast<std::size_t>(i) * 3]);
    gl_->bar_tex.upload(bar, 1, kBarSteps, false);
    cloud_dirty_ = true;
    if (!eye_centred_) {
        // Look at the middle of the first cloud from a little behind the camera.
        double z = 0.0;
        std::size_t n = 0;
        // z is the third float of each point, hence the start at 2 and the stride of 3. Invalid
        // pixels are NaN, and a single one added to the sum would make the mean NaN.
        for (std::size_t i = 2; i < frame_->xyz.size(); i += 3)
            if (!std::isnan(frame_->xyz[i])) {
                z += frame_->xyz[i];
                ++n;
            }
        // With a mean depth of 1.5 m the target sits at 1.5 m and the eye 2.0 m away from it. A
        // cloud without one valid point leaves eye_centred_ false, and the next frame tries again.
        if (n > 0) {
            eye_.target[2] = static_cast<float>(z / static_cast<double>(n));
            eye_.distance_m = eye_.target[2] + 0.5f;
            eye_centred_ = true;
        }
    }
    const clock::time_point now = clock::now();
    // The first frame, also the first after reset-stats, starts both clocks; the mean rate in
    // write_stats is measured from first_shown_.
    if (frames_shown_++ == 0) {
        first_shown_ = now;
        shown_window_start_ = now;
    }
    last_shown_ = now;
    ++shown_in_window_;
    // Divides by the time that really passed, not by one second: 31 frames in 1.03 s give 30.1
    // fps. This runs only when a frame arrives, so the figure stands still while none do.
    if (now - shown_window_start_ >= std::chrono::seconds(1)) {
        display_fps_ = static_cast<double>(shown_in_window_) /
                       std::chrono::duration<double>(now - shown_window_start_).count();
        shown_window_start_ = now;
        shown_in_window_ = 0;
    }
}

void app::draw() {
    // The back-ends' NewFrame calls have to precede ImGui::NewFrame, which uses the display size,
    // time and input they set.
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    draw_controls();
    draw_views();
    ImGui::Render();
    int fb_w = 0;
    int fb_h = 0;
    // Asked for in pixels in each draw, since on high-density displays the framebuffer is larger
    // than the window's own coordinates say, and the window may have been resized.
    glfwGetFramebufferSize(window_, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // Read after the draw data is rendered and before the swap, because the back buffer's content
    // is undefined once swapped. screenshot_taken_ is set on failure too, so the waiting step ends
    // instead of retrying in each draw.
    if (!screenshot_path_.empty() && !screenshot_taken_) {
        const auto w = static_cast<uint32_t>(fb_w);
        const auto h = static_cast<uint32_t>(fb_h);
        std::string err;
        if (!write_png_rgb(screenshot_path_, read_back_buffer(w, h), w, h, &err))
            script_error_ = err;
        screenshot_taken_ = true;
    }
    glfwSwapBuffers(window_);
}

// --- panels -------------------------------------------------------------------------------

void app::draw_controls() {
    const ImGuiViewport *vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->WorkPos);
    ImGui::SetNextWindowSize(ImVec2(kPanelWidth_px, vp->WorkSize.y));
    ImGui::Begin(
        "controls", nullptr,
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    // Adopt the camera's settings only when they changed since last seen. Copying them in each
    // draw would pull a slider back to the old value while it is being dragged.
    if (!have_seen_settings_ || seen_settings_ != status_.settings) {
        edit_ = status_.settings;
        seen_settings_ = status_.settings;
        have_seen_settings_ = true;
    }
    ImGui::PushItemWidth(kPanelWidth_px * 0.5f);
    draw_source();
    draw_settings();
    draw_stats();
    draw_camera();
    draw_view_options();
    draw_capture_files();
    ImGui::PopItemWidth();
    if (!action_message_.empty()) {
        ImGui::Separator();
        ImGui::TextWrapped("%s", action_message_.c_str());
    }
    ImGui::End();
}

void app::draw_source() {
    if (!ImGui::CollapsingHeader("Source", ImGuiTreeNodeFlags_DefaultOpen)) return;
    ImGui::Text("state: %s", state_text(status_.state));
    if (status_.cameras.empty()) ImGui::TextDisabled("no camera on the buses");
    for (std::size_t i = 0; i < status_.cameras.size(); ++i) {
        // The entry of the open camera is highlighted, and clicking it again does nothing, so a
        // stream is not restarted by accident.
        const bool open = status_.has_camera && status_.selected == static_cast<int>(i);
        if (ImGui::Selectable(status_.cameras[i].c_str(), open) && !open) {
            command c;
            c.kind = command_kind::open_camera;
            c.value = static_cast<int64_t>(i);
            send(c);
        }
    }
    const replay_state &r = status_.replay;
    if (r.active) {
        ImGui::Separator();
        if (ImGui::Button(r.paused ? "play" : "pause")) {
            command c;
            c.kind = command_kind::play_pause;
            // The flag is the wanted paused state, not a toggle: while playing, r.paused is false
            // and the click sends true.
            c.flag = !r.paused;
            send(c);
        }
        ImGui::SameLine();
        if (ImGui::Button("step")) send(command{command_kind::play_step});
        ImGui::SameLine();
        bool loop = r.loop;
        if (ImGui::Checkbox("loop", &loop)) {
            command c;
            c.kind = command_kind::play_loop;
            c.flag = loop;
            send(c);
        }
        int pos = static_cast<int>(r.position);
        const int last = static_cast<int>(r.frames > 0 ? r.frames - 1 : 0);
        ImGui::SliderInt("frame", &pos, 0, last);
        if (ImGui::IsItemDeactivatedAfterEdit()) {
            command c;
            c.kind = command_kind::play_seek;
            c.value = pos;
            send(c);
        }
    }
}

void app::draw_settings() {
    if (!ImGui::CollapsingHeader("Camera settings", ImGuiTreeNodeFlags_DefaultOpen)) return;
    // Without a camera the controls stay visible but grey and send nothing.
    if (!status_.has_camera) ImGui::BeginDisabled();
    int fps = static_cast<int>(edit_.frame_rate_fps);
    ImGui::SliderInt("frame rate", &fps, 1, 60, "%d fps");
    // The dragged value goes back into edit_ in each draw, so it is still there in the draw where
    // the mouse is released. Only then is the command sent, which spares the camera a change for
    // each pixel of the drag. The other sliders here work the same way.
    edit_.frame_rate_fps = static_cast<uint32_t>(fps);
    if (ImGui::IsItemDeactivatedAfterEdit()) send(command{command_kind::frame_rate, false, fps});
    int intg = edit_.intg_time_us;
    ImGui::SliderInt("integration", &intg, 10, 4000, "%d us");
    edit_.intg_time_us = static_cast<uint16_t>(intg);
    if (ImGui::IsItemDeactivatedAfterEdit()) send(command{command_kind::intg_time, false, intg});
    // A local copy: the click sends the wanted state but leaves edit_ alone, so the tick changes
    // when the camera's settings come back with it.
    bool on = edit_.min_amp_on;
    if (ImGui::Checkbox("##minamp", &on))
        send(command{command_kind::min_amplitude, on, edit_.min_amp});
    ImGui::SameLine();
    int min_amp = edit_.min_amp;
    ImGui::SliderInt("min amplitude", &min_amp, 0, 1000);
    edit_.min_amp = min_amp;
    // Releasing this slider also switches the threshold on, as the command carries true. The
    // auto-integration slider below differs: it sends only when that function is already on.
    if (ImGui::IsItemDeactivatedAfterEdit())
        send(command{command_kind::min_amplitude, true, min_amp});
    // The switches share one pattern: show the reported value, send the new one as the command's
    // flag, and leave the display to follow the camera.
    const auto toggle = [this](const char *label, bool value, command_kind kind) {
        bool v = value;
        if (ImGui::Checkbox(label, &v)) send(command{kind, v});
    };
    toggle("HDR", edit_.hdr, command_kind::hdr);
    toggle("lens undistortion", edit_.undistort, command_kind::undistort);
    toggle("calibration correction", edit_.calib, command_kind::calibration);
    toggle("DCS check", edit_.dcs_check, command_kind::dcs_check);
    bool auto_on = edit_.auto_intg;
    if (ImGui::Checkbox("##autointg", &auto_on))
        send(command{command_kind::auto_intg, auto_on, edit_.auto_intg_permille});
    ImGui::SameLine();
    int permille = edit_.auto_intg_permille;
    ImGui::SliderInt("auto integration", &permille, 1, 200, "%d per mille");
    edit_.auto_intg_permille = static_cast<uint16_t>(permille);
    if (ImGui::IsItemDeactivatedAfterEdit() && edit_.auto_intg)
        send(command{command_kind::auto_intg, true, permille});
    if (!status_.has_camera) ImGui::EndDisabled();
}

void app::draw_stats() {
    if (!ImGui::CollapsingHeader("Statistics", ImGuiTreeNodeFlags_DefaultOpen)) return;
    const camera_stats &s = status_.stats;
    ImGui::Text("camera: %.1f fps   display: %.1f fps", s.fps, display_fps_);
    ImGui::Text("frames %" PRIu64 "   lost %" PRIu64 "   errors %" PRIu64, s.frames, s.lost,
                s.errors);
    ImGui::Text("valid pixels: %.1f %%", s.valid_share * 100.0);
    if (s.has_temps)
        ImGui::Text("sensor %.1f C   illumination %.1f C", s.sensor_temp_c, s.ib_temp_c);
    if (frame_) ImGui::Text("frame %u: %u x %u", frame_->frame_idx, frame_->width, frame_->height);
}

void app::draw_camera() {
    if (!ImGui::CollapsingHeader("Camera")) return;
    if (!status_.has_camera) {
        ImGui::TextDisabled("no camera open");
        return;
    }
    const camera_info &c = status_.info;
    ImGui::Text("product: %s", c.product.c_str());
    ImGui::Text("text: %s", c.param2.c_str());
    ImGui::Text("firmware: %u (version %u.%u.%u.%u)", c.version[1], c.version[0], c.version[1],
                c.version[2], c.version[3]);
    ImGui::Text("driver: %s", c.driver.c_str());
    ImGui::Text("place: %s", c.place.c_str());
    // The three words are indexed below, so a shorter answer from the camera shows no chip line.
    if (c.chip_words.size() >= 3)
        ImGui::Text("chip: part 0x%04x  id %u  wafer %u", c.chip_words[0], c.chip_words[1],
                    c.chip_words[2]);
    ImGui::TextWrapped("calibration: %s", c.calibration.c_str());
    if (c.has_lens) {
        ImGui::Text("lens: cx %.1f cy %.1f fx %.1f fy %.1f", c.cx, c.cy, c.fx, c.fy);
        ImGui::Text("k1 %.4f k2 %.4f p1 %.4f", c.dist_coeff[0], c.dist_coeff[1], c.dist_coeff[2]);
        ImGui::Text("p2 %.4f k3 %.4f", c.dist_coeff[3], c.dist_coeff[4]);
    }
}

void app::draw_view_options() {
    if (!ImGui::CollapsingHeader("View", ImGuiTreeNodeFlags_DefaultOpen)) return;
    // ImGui's radio buttons work on an int, so the enum makes a round trip through one; the cast
    // back is valid because the buttons write only enumerator values.
    int l = static_cast<int>(layout_);
    ImGui::RadioButton("all", &l, static_cast<int>(layout::all));
    ImGui::SameLine();
    ImGui::RadioButton("distance", &l, static_cast<int>(layout::distance));
    ImGui::SameLine();
    ImGui::RadioButton("amplitude", &l, static_cast<int>(layout::amplitude));
    ImGui::SameLine();
    ImGui::RadioButton("3-D", &l, static_cast<int>(layout::cloud));
    layout_ = static_cast<layout>(l);
    ImGui::DragFloatRange2("range", &range_[0], &range_[1], 0.01f, 0.0f, 60.0f, "%.2f m", "%.2f m",
                           ImGuiSliderFlags_AlwaysClamp);
    // The worker colours the distance image, so it needs the range, but just once the drag is
    // over. Until a frame with the new range arrives, the image and its bar keep the old one.
    if (ImGui::IsItemDeactivatedAfterEdit()) {
        command c;
        c.kind = command_kind::colour_range;
        c.a = range_[0];
        c.b = range_[1];
        send(c);
    }
    int colour = static_cast<int>(cloud_colour_);
    ImGui::Text("points:");
    ImGui::SameLine();
    ImGui::RadioButton("by distance", &colour, static_cast<int>(cloud_colour::distance));
    ImGui::SameLine();
    ImGui::RadioButton("by amplitude", &colour, static_cast<int>(cloud_colour::amplitude));
    // Marks the cloud for loading only on a real change; setting the flag in each draw would load
    // all the points again each time.
    if (colour != static_cast<int>(cloud_colour_)) {
        cloud_colour_ = static_cast<cloud_colour>(colour);
        cloud_dirty_ = true;
    }
    ImGui::SliderFloat("point size", &point_size_px_, 1.0f, 8.0f, "%.0f px");
    // Puts the default orbit back at once; the next frame taken over then centres it on its cloud.
    if (ImGui::Button("reset 3-D view")) {
        eye_ = orbit{};
        eye_centred_ = false;
    }
    ImGui::TextDisabled("3-D: drag to orbit, right-drag to pan, wheel to zoom");
}

void app::draw_capture_files() {
    if (!ImGui::CollapsingHeader("Record and snapshot", ImGuiTreeNodeFlags_DefaultOpen)) return;
    // The buffers are member arrays, so sizeof gives their 256 bytes; ImGui keeps the text
    // zero-terminated within that, leaving room for 255 bytes of path.
    ImGui::InputText("file", record_path_, sizeof record_path_);
    if (status_.recording) {
        if (ImGui::Button("stop recording")) send(command{command_kind::record_stop});
        ImGui::SameLine();
        ImGui::Text("recording %s", status_.recording_path.c_str());
    } else if (ImGui::Button("record")) {
        command c;
        c.kind = command_kind::record_start;
        c.text = record_path_;
        send(c);
    }
    ImGui::InputText("prefix", snapshot_prefix_, sizeof snapshot_prefix_);
    if (ImGui::Button("snapshot (PNG, PLY, PCD)")) {
        command c;
        c.kind = command_kind::snapshot;
        c.text = snapshot_prefix_;
        send(c);
    }
}

void app::send(command c) {
    // Returns without waiting for the camera, so drawing goes on; the ticket is kept until
    // collect_results finds its answer.
    pending_.push_back(worker_->post(std::move(c)));
}

void app::collect_results() {
    // Tickets without an answer stay for the next pass. Answered ones are dropped, and a refusal
    // puts its message at the foot of the control panel.
    std::erase_if(pending_, [this](uint64_t t) {
        const std::optional<command_result> r = worker_->result(t);
        if (!r) return false;
        if (!r->ok) action_message_ = r->message;
        return true;
    });
}

// --- views --------------------------------------------------------------------------------

void app::draw_views() {
    const ImGuiViewport *vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + kPanelWidth_px, vp->WorkPos.y));
    ImGui::SetNextWindowSize(ImVec2(vp->WorkSize.x - kPanelWidth_px, vp->WorkSize.y));
    ImGui::Begin("views", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoBackground);
    // A message counts as trouble even while streaming, so a notice from the worker takes the
    // place of the product line. Without a message the bare state is shown.
    const bool trouble = status_.state != source_state::streaming || !status_.message.empty();
    if (trouble) {
        ImGui::TextColored(
            ImVec4(1.0f, 0.75f, 0.3f, 1.0f), "%s",
            status_.message.empty() ? state_text(status_.state) : status_.message.c_str());
    } else {
        ImGui::Text("%s   %s", status_.info.product.c_str(), status_.info.place.c_str());
    }
    // The views below dereference frame_, so stop here without one. ImGui wants an End for every
    // Begin, on this path as well.
    if (!frame_) {
        ImGui::TextDisabled("no frame yet");
        ImGui::End();
        return;
    }
    const ImVec2 room = ImGui::GetContentRegionAvail();
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    switch (layout_) {
        case layout::distance:
            draw_image(true, room);
            break;
        case layout::amplitude:
            draw_image(false, room);
            break;
        case layout::cloud:
            draw_cloud(room);
            break;
        default: {
            // Distance and amplitude side by side above the cloud.
            const ImVec2 half((room.x - gap) / 2.0f, (room.y - gap) / 2.0f);
            // Child regions give each view its own cursor and remaining space, so the colour bar
            // beside the distance image does not upset the layout of its neighbour. EndChild is
            // due whatever BeginChild returns.
            ImGui::BeginChild("distance", half);
            draw_image(true, ImGui::GetContentRegionAvail());
            ImGui::EndChild();
            ImGui::SameLine();
            ImGui::BeginChild("amplitude", half);
            draw_image(false, ImGui::GetContentRegionAvail());
            ImGui::EndChild();
            ImGui::BeginChild("cloud", ImVec2(room.x, half.y));
            draw_cloud(ImGui::GetContentRegionAvail());
            ImGui::EndChild();
            break;
        }
    }
    ImGui::End();
}

void app::draw_image(bool distance, ImVec2 room) {
    // Room for the bar and its labels, 74 px, is set aside before fitting, or a wide image would
    // push them out of the pane.
    const float bar = distance ? kBarWidth_px + kBarLabels_px : 0.0f;
    const ImVec2 size = fit(static_cast<float>(frame_->width), static_cast<float>(frame_->height),
                            ImVec2(room.x - bar, room.y));
    // Taken before the image is placed, as drawing it moves the cursor; the mouse position is
    // measured from here.
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::Image(tex_id(distance ? gl_->dist_tex.id() : gl_->amp_tex.id()), size);
    if (ImGui::IsItemHovered()) {
        const ImVec2 m = ImGui::GetIO().MousePos;
        // Scales the mouse offset back to camera pixels: 101 px into a 320-pixel row drawn 640 px
        // wide is 50.5, so pixel 50. The clamp to width - 1 keeps the far edge from indexing past
        // the row in hover_tooltip.
        const auto u = static_cast<uint32_t>(
            std::clamp((m.x - origin.x) / size.x * static_cast<float>(frame_->width), 0.0f,
                       static_cast<float>(frame_->width - 1)));
        const auto v = static_cast<uint32_t>(
            std::clamp((m.y - origin.y) / size.y * static_cast<float>(frame_->height), 0.0f,
                       static_cast<float>(frame_->height - 1)));
        hover_tooltip(u, v);
    }
    if (!distance) return;
    ImGui::SameLine();
    const ImVec2 bar_pos = ImGui::GetCursorScreenPos();
    ImGui::Image(tex_id(gl_->bar_tex.id()), ImVec2(kBarWidth_px, size.y));
    ImDrawList *dl = ImGui::GetWindowDrawList();
    const float text_h = ImGui::GetTextLineHeight();
    const float x = bar_pos.x + kBarWidth_px + 4.0f;
    // Five labels from far at the top to near at the bottom: for a range of 0.3 to 4.0 m they
    // start at 4.00, pass 2.15 in the middle and end at 0.30.
    for (int i = 0; i <= 4; ++i) {
        const float t = static_cast<float>(i) / 4.0f;
        const float d = frame_->range_max_m - t * (frame_->range_max_m - frame_->range_min_m);
        // Each label is centred on its height in the bar; the clamp moves the first and last
        // inwards, where half of the text would otherwise stick out.
        const float y = std::clamp(bar_pos.y + t * size.y - text_h / 2.0f, bar_pos.y,
                                   bar_pos.y + size.y - text_h);
        char label[32];
        std::snprintf(label, sizeof label, "%.2f m", static_cast<double>(d));
        dl->AddText(ImVec2(x, y), IM_COL32(220, 220, 220, 255), label);
    }
}

void app::hover_tooltip(uint32_t u, uint32_t v) {
    // Row-major index, for which u and v must lie inside the frame. At 320 pixels per row, pixel
    // (10, 2) is entry 650 of dist_m and amp, and its point starts at float 1950 of xyz.
    const std::size_t i = std::size_t{v} * frame_->width + u;
    const float d = frame_->dist_m[i];
    ImGui::BeginTooltip();
    ImGui::Text("pixel (%u, %u)", u, v);
    // An empty text is taken to mean a measured distance; otherwise the number is a status code,
    // and showing it as millimetres or as a point would mislead.
    const char *meaning = status_meaning(d);
    if (*meaning == '\0') {
        ImGui::Text("distance %.0f mm", static_cast<double>(d) * 1000.0);
        ImGui::Text("x %.3f  y %.3f  z %.3f m", static_cast<double>(frame_->xyz[i * 3]),
                    static_cast<double>(frame_->xyz[i * 3 + 1]),
                    static_cast<double>(frame_->xyz[i * 3 + 2]));
    } else {
        ImGui::Text("status %.1f: %s", static_cast<double>(d), meaning);
    }
    ImGui::Text("amplitude %.0f", static_cast<double>(frame_->amp[i]));
    ImGui::EndTooltip();
}

void app::draw_cloud(ImVec2 room) {
    // At least one pixel each way, so a pane squeezed to nothing still asks for a valid render
    // target.
    const auto w = static_cast<uint32_t>(std::max(room.x, 1.0f));
    const auto h = static_cast<uint32_t>(std::max(room.y, 1.0f));
    if (cloud_dirty_) {
        if (cloud_colour_ == cloud_colour::distance)
            gl_->cloud.set_points(frame_->xyz, frame_->dist_rgb, false);
        else
            gl_->cloud.set_points(frame_->xyz, frame_->amp_gray, true);
        cloud_dirty_ = false;
    }
    // Rendered in each draw even when the points are unchanged, since the orbit, the point size or
    // the pane may have changed.
    gl_->cloud.render(w, h, eye_, point_size_px_);
    // The target's rows run bottom-up: flip the texture coordinates.
    ImGui::Image(tex_id(gl_->cloud.texture()), ImVec2(static_cast<float>(w), static_cast<float>(h)),
                 ImVec2(0.0f, 1.0f), ImVec2(1.0f, 0.0f));
    if (!ImGui::IsItemHovered() && !ImGui::IsMouseDragging(ImGuiMouseButton_Left) &&
        !ImGui::IsMouseDragging(ImGuiMouseButton_Right))
        return;
    const ImGuiIO &io = ImGui::GetIO();
    // One notch forward multiplies by 0.9 and two by 0.81; a notch back gives 1 / 0.9, about 1.11,
    // so equal turns in both directions cancel out.
    if (ImGui::IsItemHovered() && io.MouseWheel != 0.0f)
        eye_.zoom(std::pow(kZoomPerWheel, io.MouseWheel));
    if (ImGui::IsItemHovered() || ImGui::IsItemActive()) {
        // The delta covers just the movement since the last draw. Dragging 50 px to the right
        // turns the yaw by -20 degrees.
        if (ImGui::IsMouseDown(ImGuiMouseButton_Left) && ImGui::IsItemHovered())
            eye_.turn(-io.MouseDelta.x * kOrbitDegPerPx, io.MouseDelta.y * kOrbitDegPerPx);
        if (ImGui::IsMouseDown(ImGuiMouseButton_Right) && ImGui::IsItemHovered())
            eye_.pan(io.MouseDelta.x, io.MouseDelta.y, static_cast<float>(h));
    }
}

// --- scripted sessions --------------------------------------------------------------------

app::step_state app::settle(uint64_t ticket) {
    // Asks once and returns at once: no answer yet means running, so the step is asked again in
    // the next pass.
    const std::optional<command_result> r = worker_->result(ticket);
    if (!r) return step_state::running;
    if (!r->ok) {
        script_error_ = r->message;
        return step_state::failed;
    }
    return step_state::done;
}

bool app::setting_command(const script_step &s, command *c) {
    // Both arguments exist because parse_script accepts set with exactly two.
    const std::string &name = s.args[0];
    const std::string &word = s.args[1];
    double number = 0.0;
    const bool is_number = parse_number(word, &number);
    // Fractions are cut off, so 30.9 becomes 30. For words such as on or off the value is 0 and
    // the flag carries the meaning.
    c->value = static_cast<int64_t>(number);
    if (name == "frame-rate" && is_number) {
        c->kind = command_kind::frame_rate;
    } else if (name == "integration-time" && is_number) {
        c->kind = command_kind::intg_time;
    } else if (name == "min-amplitude" || name == "auto-integration") {
        c->kind = name == "min-amplitude" ? command_kind::min_amplitude : command_kind::auto_intg;
        // Anything but off switches the function on and then has to be a number, so min-amplitude
        // 0 is on with a threshold of zero, not off.
        c->flag = word != "off";
        if (c->flag && !is_number) return false;
    } else {
        static const std::pair<const char *, command_kind> kSwitches[] = {
            {"hdr", command_kind::hdr},
            {"undistortion", command_kind::undistort},
            {"calibration", command_kind::calibration},
            {"dcs-check", command_kind::dcs_check}};
        for (const auto &[n, kind] : kSwitches)
            if (name == n) {
                c->kind = kind;
                return parse_on_off(word, &c->flag);
            }
        // Reached by unknown names, and by frame-rate or integration-time with a value that is not
        // a number, since their branches above ask for one.
        return false;
    }
    return true;
}

app::step_state app::run_step(const script_step &s) {
    const bool first = !step_started_;
    // Everything a step leaves behind is cleared here. A leftover screenshot path, acknowledgement
    // or error text would otherwise decide the outcome of the next step.
    if (first) {
        step_started_ = true;
        step_began_ = clock::now();
        step_ticket_ = 0;
        step_acked_ = false;
        screenshot_path_.clear();
        screenshot_taken_ = false;
        script_error_.clear();
    } else if (clock::now() - step_began_ > kStepLimit) {
        script_error_ = "did not finish within " + std::to_string(kStepLimit.count()) + " s";
        return step_state::failed;
    }
    const auto &a = s.args;
    double x = 0.0;
    double y = 0.0;
    const auto numbers = [&](std::size_t count) {
        // The count is tested first, so a[1] is not touched for verbs with one argument;
        // parse_script has made sure that the arguments asked for exist.
        if (!parse_number(a[0], &x) || (count > 1 && !parse_number(a[1], &y))) {
            script_error_ = "not a number";
            return false;
        }
        return true;
    };
    const auto post_once = [&](command c) {
        // The command is built again in each pass but posted only in the first; later passes
        // merely ask after the same ticket. Posting each time would repeat the action until the
        // first answer came.
        if (first) step_ticket_ = worker_->post(std::move(c));
        return settle(step_ticket_);
    };
    // As post_once, for steps that wait on after the worker's answer: the answer is taken once.
    const auto acked = [&](command c) {
        if (step_acked_) return step_state::done;
        const step_state st = post_once(std::move(c));
        step_acked_ = st == step_state::done;
        return st;
    };
    // Streaming alone is not enough: a frame must have reached the window as well, so the steps
    // that follow have something to draw.
    if (s.verb == "wait-camera")
        return status_.state == source_state::streaming && frame_ ? step_state::done
                                                                  : step_state::running;
    if (s.verb == "wait-frames") {
        if (!numbers(1)) return step_state::failed;
        // Counts on from the frames already shown, including one taken over in this same pass:
        // with 120 shown, wait-frames 30 ends at 150.
        if (first) step_target_ = frames_shown_ + static_cast<uint64_t>(x);
        return frames_shown_ >= step_target_ ? step_state::done : step_state::running;
    }
    if (s.verb == "view") {
        static const std::pair<const char *, layout> kViews[] = {{"all", layout::all},
                                                                 {"distance", layout::distance},
                                                                 {"amplitude", layout::amplitude},
                                                                 {"cloud", layout::cloud}};
        for (const auto &[n, l] : kViews)
            if (a[0] == n) {
                layout_ = l;
                return step_state::done;
            }
        script_error_ = "no view " + a[0];
        return step_state::failed;
    }
    if (s.verb == "orbit" || s.verb == "pan") {
        if (!numbers(2)) return step_state::failed;
        // The mouse passes the height of the cloud's pane, whereas a script passes half of the
        // window height it was started with, so its pan does not depend on the chosen view.
        if (s.verb == "orbit")
            eye_.turn(static_cast<float>(x), static_cast<float>(y));
        else
            eye_.pan(static_cast<float>(x), static_cast<float>(y),
                     static_cast<float>(opts_.height_px) / 2.0f);
        return step_state::done;
    }
    if (s.verb == "zoom") {
        if (!numbers(1) || x <= 0.0) return step_state::failed;
        eye_.zoom(static_cast<float>(x));
        return step_state::done;
    }
    if (s.verb == "colour-by") {
        if (a[0] != "distance" && a[0] != "amplitude") {
            script_error_ = "colour by distance or amplitude";
            return step_state::failed;
        }
        cloud_colour_ = a[0] == "distance" ? cloud_colour::distance : cloud_colour::amplitude;
        cloud_dirty_ = true;
        return step_state::done;
    }
    if (s.verb == "point-size") {
        if (!numbers(1)) return step_state::failed;
        // Held to the same 1 to 8 px as the slider in the view options.
        point_size_px_ = std::clamp(static_cast<float>(x), 1.0f, 8.0f);
        return step_state::done;
    }
    if (s.verb == "range") {
        if (!numbers(2)) return step_state::failed;
        // The arguments may come in either order; the panel's copy is kept with the smaller value
        // first, and the frames are compared with that copy below.
        range_[0] = static_cast<float>(std::min(x, y));
        range_[1] = static_cast<float>(std::max(x, y));
        command c;
        c.kind = command_kind::colour_range;
        c.a = x;
        c.b = y;
        const step_state st = acked(c);
        // Done once a frame coloured over the new range is on screen.
        if (st != step_state::done) return st;
        // An exact float comparison: it holds because range_ was rounded from the script's doubles
        // to float, and it needs the frame to carry the same rounded values.
        return frame_ && frame_->range_min_m == range_[0] && frame_->range_max_m == range_[1]
                   ? step_state::done
                   : step_state::running;
    }
    if (s.verb == "set") {
        command c;
        if (!setting_command(s, &c)) {
            script_error_ = "unknown setting or value";
            return step_state::failed;
        }
        return post_once(c);
    }
    if (s.verb == "expect-param") {
        double id = 0.0;
        double want = 0.0;
        if (!parse_number(a[0], &id) || !parse_number(a[1], &want)) return step_state::failed;
        command c;
        c.kind = command_kind::read_param;
        c.value = static_cast<int64_t>(id);
        // Posts by hand instead of through post_once, whose settle() passes on success or failure
        // but not the value needed here.
        if (first) step_ticket_ = worker_->post(c);
        const std::optional<command_result> r = worker_->result(step_ticket_);
        if (!r) return step_state::running;
        if (!r->ok) {
            script_error_ = r->message;
            return step_state::failed;
        }
        // Both sides are compared as whole numbers. The expected one was parsed as a double, which
        // is exact up to 2^53.
        if (r->value != static_cast<int64_t>(want)) {
            script_error_ = "the camera reports " + std::to_string(r->value);
            return step_state::failed;
        }
        return step_state::done;
    }
    if (s.verb == "screenshot") {
        // The first pass only names the file. draw(), later in the same pass, renders and writes
        // it, and the next pass finds screenshot_taken_ set and judges by script_error_.
        if (first) {
            screenshot_path_ = a[0];
            return step_state::running;
        }
        if (!screenshot_taken_) return step_state::running;
        return script_error_.empty() ? step_state::done : step_state::failed;
    }
    if (s.verb == "snapshot" || s.verb == "record") {
        command c;
        c.kind = s.verb == "snapshot" ? command_kind::snapshot : command_kind::record_start;
        c.text = a[0];
        return post_once(c);
    }
    if (s.verb == "record-stop") return post_once(command{command_kind::record_stop});
    if (s.verb == "play" || s.verb == "pause")
        return post_once(command{command_kind::play_pause, s.verb == "pause"});
    // A step and a seek are done once a frame has been shown after them: paused, the
    // playback sends no other, so a wait-frames after them would wait for ever.
    if (s.verb == "step" || s.verb == "seek") {
        if (s.verb == "seek" && !numbers(1)) return step_state::failed;
        // Fixed before the command is posted, so a frame that arrives ahead of the worker's answer
        // still counts: with 40 frames shown, the step ends at 41.
        if (first) step_target_ = frames_shown_ + 1;
        const step_state st = acked(
            s.verb == "step" ? command{command_kind::play_step}
                             : command{command_kind::play_seek, false, static_cast<int64_t>(x)});
        if (st != step_state::done) return st;
        return frames_shown_ >= step_target_ ? step_state::done : step_state::running;
    }
    if (s.verb == "loop") {
        bool on = false;
        if (!parse_on_off(a[0], &on)) return step_state::failed;
        return post_once(command{command_kind::play_loop, on});
    }
    if (s.verb == "stats") {
        if (!write_stats(a[0])) {
            script_error_ = "cannot write " + a[0];
            return step_state::failed;
        }
        return step_state::done;
    }
    if (s.verb == "reset-stats") {
        const step_state st = post_once(command{command_kind::reset_stats});
        // The window's own counters follow only after the worker has confirmed. With frames_shown_
        // at zero, the next frame also restarts the clocks in take_new_frame.
        if (st == step_state::done) {
            frames_shown_ = 0;
            shown_in_window_ = 0;
        }
        return st;
    }
    if (s.verb == "quit") {
        // The loop tests this at its top, so the current pass still draws once before the session
        // ends.
        quit_ = true;
        return step_state::done;
    }
    // Only a verb added to the parser's table without a branch above gets this far.
    script_error_ = "not carried out by this build";
    return step_state::failed;
}

bool app::write_stats(const std::string &path) {
    std::ofstream out(path);
    // Camera figures come from the status copied at the start of this pass; points is the size of
    // the cloud last loaded by draw_cloud.
    const camera_stats &s = status_.stats;
    // Between the first and the last frame shown since the start (or reset-stats).
    const double shown_s = std::chrono::duration<double>(last_shown_ - first_shown_).count();
    out << "camera_fps " << s.fps << "\n"
        << "display_fps " << display_fps_ << "\n"
        << "display_fps_mean "
        << (shown_s > 0 ? static_cast<double>(frames_shown_ - 1) / shown_s : 0.0) << "\n"
        << "frames_shown " << frames_shown_ << "\n"
        << "frames " << s.frames << "\n"
        << "frames_lost " << s.lost << "\n"
        << "errors " << s.errors << "\n"
        << "valid_share " << s.valid_share << "\n"
        << "points " << gl_->cloud.points() << "\n";
    return static_cast<bool>(out);
}

}  // namespace

int run_viewer(const viewer_options &options) {
    app a(options);
    return a.run();
}

}  // namespace vexa_viewer
