// SPDX-License-Identifier: Apache-2.0
// The vexa tool's recording commands (record, play, rec-info).
#include "record_cmd.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <optional>

#include <vexa/vexa_record.h>

namespace vexa_tool {

namespace {

// Records a camera into a file, plays a recording back and prints its metadata, each ending in an
// exit status. Recording and playback both pull frames one at a time through vexa_cap_get_frames.
// While recording, the fetched data is not used and the loop watches the recorder's counters to
// decide when to end; playback turns each frame into distances and statistics. Once capture has
// started, both end in a tail that stops it and prints a summary.
constexpr uint32_t kDefaultRecordFrames = 100;
// A recording reports how far it has come this often (a line on standard output).
constexpr std::chrono::seconds kProgressEvery{1};
constexpr uint32_t kPixels = 320 * 240;
constexpr float kStatusMin_m = 65.0f;  // 65.3 and 65.5 mark invalid pixels

}  // namespace

int record_session(vexa::camera &cam, const record_options &o) {
    vexa_rec_options ro{};
    ro.compress = o.compress ? 1 : 0;
    // With only a time limit this stays 0, which switches off the count check in the loop: seconds
    // 5 and frames 0 give 0, while neither set gives 100.
    const uint32_t frames = o.frames != 0 || o.seconds > 0 ? o.frames : kDefaultRecordFrames;
    ro.max_frames = frames;
    vexa_device *dev = cam.native_handle();
    if (vexa_rec_start(dev, o.file.c_str(), &ro) != 1) {
        std::fprintf(stderr, "vexa: cannot record into %s\n", o.file.c_str());
        return kRecExitFile;
    }
    if (vexa_cap_start(dev) != 1) {
        // The recording was opened before the stream, so a failed capture start must still end it.
        vexa_rec_stop(dev, nullptr);
        std::fprintf(stderr, "vexa: the camera does not stream\n");
        return kRecExitTransfer;
    }
    const auto t0 = std::chrono::steady_clock::now();
    // With no time limit given, 1e7 seconds (about 115 days) takes its place; that still fits a
    // nanosecond clock, which a far larger value would overflow.
    const auto deadline = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(o.seconds > 0 ? o.seconds : 1e7));
    std::vector<uint8_t> buf(std::size_t{4} << 20);
    vexa_rec_stats st{};
    int rc = kRecExitOk;
    auto next_progress = t0 + kProgressEvery;
    for (;;) {
        vexa_frame_meta meta{};
        // Frames are taken so that the live stream flows; the recording sees every one.
        const int32_t n =
            vexa_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &meta);
        // Polled on every pass, even when no frame came (n is 0), so a write error or a reached
        // limit is noticed without waiting for the next frame.
        vexa_rec_get_stats(dev, &st);
        if (n < 0) {
            std::fprintf(stderr, "vexa: capture ended (%s)\n", vexa_error_name(n));
            rc = kRecExitTransfer;
            break;
        }
        if (st.write_error != 0) {
            rc = kRecExitFile;
            break;
        }
        // Dropped frames count towards the limit: with a limit of 100, 97 written and 3 dropped
        // end the loop.
        if (frames != 0 && st.frames_written + st.frames_dropped >= frames) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        if (now >= next_progress) {
            std::printf("%s: %u frames recorded so far, %" PRIu64 " bytes\n", o.file.c_str(),
                        st.frames_written, st.bytes_written);
            std::fflush(stdout);
            // Counted from now rather than from the missed due time, so a long fetch is followed
            // by one line and not a burst.
            next_progress = now + kProgressEvery;
        }
        if (o.stop_requested != nullptr && o.stop_requested()) {
            rc = kRecExitInterrupted;
            break;
        }
    }
    // Every way out of the loop comes through here. vexa_rec_stop is given st again, so the
    // summary shows the closing counts and not the last polled ones.
    vexa_cap_stop(dev);
    const bool whole = vexa_rec_stop(dev, &st) == 1;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s: %u frames recorded, %u dropped, %u events, %" PRIu64 " bytes in %.2f s\n",
                o.file.c_str(), st.frames_written, st.frames_dropped, st.events_written,
                st.bytes_written, s);
    if (st.raw_bytes > 0 && o.compress)
        std::printf("  compression %.2f : 1\n",
                    static_cast<double>(st.raw_bytes) / static_cast<double>(st.stored_bytes));
    // A failure to finish the file only replaces success; an earlier cause, such as an
    // interruption, keeps its status.
    if (!whole && rc == kRecExitOk) rc = kRecExitFile;
    return rc;
}

int play_recording(const vexa::library &lib, const play_options &o) {
    vexa_play_options po{};
    po.pace = o.pace;
    po.loop = o.loop ? 1 : 0;
    // Optional because the camera is made inside the try block but has to outlive it.
    std::optional<vexa::camera> cam;
    try {
        cam.emplace(lib.open_recording(o.file, po));
    } catch (const std::exception &) {
        std::fprintf(stderr, "vexa: cannot open the recording %s\n", o.file.c_str());
        return kRecExitOpen;
    }
    vexa_device *dev = cam->native_handle();
    if (vexa_cap_start(dev) != 1) return kRecExitTransfer;
    std::vector<uint8_t> buf(std::size_t{4} << 20);
    std::vector<float> dist(kPixels);
    uint32_t count = 0;
    const auto t0 = std::chrono::steady_clock::now();
    int32_t n = 0;
    bool stopped = false;
    while (o.max_frames == 0 || count < o.max_frames) {
        if (o.stop_requested != nullptr && o.stop_requested()) {
            stopped = true;
            break;
        }
        vexa_frame_meta meta{};
        n = vexa_cap_get_frames(dev, 1, buf.data(), static_cast<uint32_t>(buf.size()), &meta);
        // A fetch waiting when the end comes returns 0; the next one tells the end.
        if (n == 0 && o.pace != VEXA_PLAY_PACE_STEP) continue;
        // A 0 gets this far only in step pace, where it ends playback instead of being retried.
        if (n != 1) break;
        const int32_t px = vexa_frame_get_distance(dev, dist.data(), static_cast<int32_t>(kPixels),
                                                   buf.data(), meta.frame_size, &meta);
        uint32_t valid = 0;
        double sum = 0;
        for (int32_t i = 0; i < px; ++i) {
            // Status markers stay out of the mean: 1.0, 3.0 and 65.5 give 2 valid pixels and a
            // mean of 2.000. A NaN fails the comparison too and is left out.
            if (dist[static_cast<size_t>(i)] < kStatusMin_m) {
                ++valid;
                sum += dist[static_cast<size_t>(i)];
            }
        }
        std::printf("frame %6u idx %5u  %7u bytes fmt %u %ux%u  valid %6u  mean %.3f m\n", count,
                    static_cast<unsigned>(meta.frame_idx), meta.frame_size,
                    static_cast<unsigned>(meta.frame_format), meta.width, meta.height, valid,
                    valid > 0 ? sum / valid : 0.0);
        ++count;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    vexa_play_position pos{};
    vexa_play_get_position(dev, &pos);
    vexa_cap_stop(dev);
    // The interruption is tested first because n may still hold 1 from the last good frame.
    // Without a stop, an n of 1 means the loop condition ended playback, so max_frames was
    // reached.
    std::printf("%s: %u frames in %.2f s (%.1f fps), %u bad chunks, ended by %s\n", o.file.c_str(),
                count, s, s > 0 ? count / s : 0.0, pos.bad_chunks,
                stopped                  ? "an interruption"
                : n == VEXA_PLAY_ERR_END ? "the end of the recording"
                : n == 1                 ? "the frame limit"
                                         : vexa_error_name(n));
    if (stopped) return kRecExitInterrupted;
    return n == 1 || n == VEXA_PLAY_ERR_END ? kRecExitOk : kRecExitTransfer;
}

// Damage does not make this fail: as long as vexa_rec_info_read returns 1, a missing index, bad
// chunks or lost bytes are only printed and the status is kRecExitOk.
int show_recording_info(const std::string &file) {
    vexa_rec_info info{};
    if (vexa_rec_info_read(file.c_str(), &info) != 1) {
        std::fprintf(stderr, "vexa: cannot read the recording %s\n", file.c_str());
        return kRecExitFile;
    }
    std::printf("%s: format %u, %" PRIu64 " bytes%s%s\n", file.c_str(), info.format_version,
                info.file_bytes, info.indexed != 0 ? "" : ", no intact index (scanned)",
                info.compressed != 0 ? ", zstd" : "");
    std::printf("  camera     %s (%s), firmware %u\n", info.product, info.param2_text,
                info.version[1]);
    std::printf("  frames     %u over %.3f s, %ux%u format %u\n", info.frame_count,
                static_cast<double>(info.duration_ns) / 1e9, info.width, info.height,
                info.frame_format);
    std::printf("  settings   %u fps, integration time %u us\n", info.frame_rate,
                info.intg_time_us);
    std::printf("  contents   %u events, %u calibration files\n", info.event_count,
                info.calib_files);
    if (info.bad_chunks != 0 || info.lost_bytes != 0)
        std::printf("  damage     %u bad chunks, %" PRIu64 " bytes lost at the end\n",
                    info.bad_chunks, info.lost_bytes);
    return kRecExitOk;
}

}  // namespace vexa_tool
