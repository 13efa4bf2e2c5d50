// SPDX-License-Identifier: Apache-2.0
// The recording commands (record, play, rec-info of record_cmd.h) under the tool's parser,
// with its source options and stop signals.
#include <filesystem>
#include <memory>
#include <string>

#include "cli.h"
#include "record_cmd.h"
#include "signals.h"
#include "source.h"

namespace vexa_tool {

namespace {

// Each subcommand binds its arguments to an options struct, and its parser callback only stores a
// closure in run. No file, library or camera is touched until the caller invokes run. Playing and
// inspecting first check the file and then start the library, while recording opens a camera
// session from the source options. kMaxCount is the upper limit of both --frames options.
constexpr int64_t kMaxCount = 100000000;

struct record_cmd_options {
    source_options src;
    record_options rec;
};

// The error_code overload returns false instead of throwing, so a missing path, a directory and a
// failed lookup all end in the same message.
void require_file(const std::string &path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) fail(kExitFile, "cannot read " + path);
}

int run_record(const global_options &g, record_cmd_options &o) {
    camera_session s = open_session(g, o.src);
    std::printf("%s: recording into %s\n", source_text(*s.cam, o.src).c_str(), o.rec.file.c_str());
    // Redirected output is usually block buffered; without the flush this line could stay unseen
    // until the recording ends.
    std::fflush(stdout);
    o.rec.stop_requested = stop_requested;
    return record_session(*s.cam, o.rec);
}

int run_play(const global_options &g, play_options &o) {
    require_file(o.file);
    const auto lib = start_library(g);
    o.stop_requested = stop_requested;
    return play_recording(*lib, o);
}

int run_rec_info(const global_options &g, const std::string &file) {
    require_file(file);
    // show_recording_info takes no library handle; lib is a named variable so that it lives until
    // the call has returned.
    const auto lib = start_library(g);
    return show_recording_info(file);
}

}  // namespace

void add_record_commands(CLI::App &app, const global_options &g, command_fn &run) {
    // The parser writes through references into this struct after this function has returned. The
    // lambdas' shared_ptr copies keep it alive until run is done.
    auto rec = std::make_shared<record_cmd_options>();
    auto *r = app.add_subcommand(
        "record",
        "record a camera session into FILE (default 100 frames), frames optionally "
        "compressed with zstd; Ctrl-C ends it with a whole file");
    r->add_option("FILE", rec->rec.file, "the recording to write")->required();
    auto *secs = add_real(r, "--seconds", rec->rec.seconds, "record for this long", 0.0, 1e7);
    secs->type_name("S");
    // Giving both limits is a parse error, so the recorder gets at most one of them from the
    // command line.
    add_number(r, "--frames", rec->rec.frames, "record this many frames", 1, kMaxCount)
        ->excludes(secs);
    r->add_flag("--compress", rec->rec.compress, "compress the frames (zstd)");
    add_source_options(r, rec->src);
    r->callback([&g, &run, rec] { run = [&g, rec] { return run_record(g, *rec); }; });

    auto play = std::make_shared<play_options>();
    auto *p = app.add_subcommand("play",
                                 "play a recording as a camera, one line of statistics per frame");
    p->add_option("FILE", play->file, "the recording")->required();
    p->add_option_function<std::string>(
         "--pace",
         [play](const std::string &v) {
             // The IsMember check runs before this function, so anything other than "max" is
             // "recorded" here.
             play->pace = v == "max" ? VEXA_PLAY_PACE_MAX : VEXA_PLAY_PACE_RECORDED;
         },
         "recorded (as received, the default) or max (as fast as taken)")
        ->check(CLI::IsMember({"recorded", "max"}));
    p->add_flag("--loop", play->loop, "start again at the end");
    add_number(p, "--frames", play->max_frames, "stop after this many frames", 1, kMaxCount);
    p->callback([&g, &run, play] { run = [&g, play] { return run_play(g, *play); }; });

    auto info_file = std::make_shared<std::string>();
    auto *i =
        app.add_subcommand("rec-info", "show a recording's camera, frames, duration and settings");
    i->add_option("FILE", *info_file, "the recording")->required();
    i->callback(
        [&g, &run, info_file] { run = [&g, info_file] { return run_rec_info(g, *info_file); }; });
}

}  // namespace vexa_tool
