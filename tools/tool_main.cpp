// SPDX-License-Identifier: Apache-2.0
// The vexa tool's parser: the global options, the commands of cmd_*.cpp and the exit
// statuses of tool_main.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <vexa/vexa_info.h>
#include "cli.h"
#include "signals.h"
#include "virtual_source.h"

namespace vexa_tool {

namespace {

// The exit statuses are typed out here, not built from the kExit constants, so a change to one has
// to be made in both places.
constexpr const char *kFooter =
    "Numbers are decimal, or hexadecimal with 0x (--version 0x0130).\n"
    "Camera commands take --camera BUS-PORT (as `vexa list` prints it; default: the first "
    "camera found),\n"
    "--virtual (a virtual camera on the synthetic scene: the tool runs itself again under "
    "vexa-sim-run,\n"
    "no hardware needed) or --replay FILE (a recording).\n"
    "Ctrl-C (or SIGTERM) stops capture, stream, record and play cleanly: files are finished, "
    "the\n"
    "camera is closed, exit status 130; a second Ctrl-C exits at once.\n"
    "\n"
    "Exit status: 0 ok, 2 usage, 3 no camera (none found, none at the place, or unplugged),\n"
    "4 open failed, 5 file, 6 transfer, 7 no permission to open the camera (the message says "
    "how\n"
    "to grant it), 130 interrupted.";

// `vexa help [CMD]` as `vexa [CMD] --help`.
std::vector<std::string> words_of(int argc, char **argv) {
    // Works on a copy, so the rewriting leaves the caller's argv as it was.
    std::vector<std::string> words(argv, argv + argc);
    if (words.size() >= 2 && words[1] == "help") {
        // "vexa help capture" becomes "vexa capture --help", and a bare "vexa help" becomes "vexa
        // --help". Only the first word after the program name is looked at, so "help" further on
        // stays an ordinary argument.
        words.erase(words.begin() + 1);
        words.emplace_back("--help");
    }
    return words;
}

int run(int argc, char **argv) {
    std::vector<std::string> words = words_of(argc, argv);
    {
        std::vector<char *> ptrs;
        // One slot more than there are words, for the closing null that virtual_source_prepare
        // expects to be able to write at argv[argc]. The pointers lead into the strings of words,
        // so words must not grow or shrink while they are in use.
        ptrs.reserve(words.size() + 1);
        for (auto &w : words)
            ptrs.push_back(w.data());
        ptrs.push_back(nullptr);
        int n = static_cast<int>(words.size());
        std::string error;
        // Has to run before CLI11 parses: it takes the --virtual options out, lowers n to match
        // and, when a virtual camera must be started, replaces this process and does not return.
        if (!virtual_source_prepare(n, ptrs.data(), &error)) {
            // Either the runner is missing or a --virtual-* option came without --virtual.
            const bool asked = std::find(words.begin(), words.end(), "--virtual") != words.end();
            fail(asked ? kExitNoCamera : kExitUsage, asked ? "no virtual camera: " + error : error);
        }
        words.assign(ptrs.begin(), ptrs.begin() + n);
    }

    CLI::App app(
        "vexa: list, inspect, configure and capture time-of-flight depth cameras, "
        "and work with their files.",
        "vexa");
    app.set_version_flag("--version",
                         std::string("vexa ") + vexa_version(nullptr, nullptr, nullptr),
                         "print the version and exit");
    // Exactly one command is wanted, so a bare "vexa" is a parse error and ends with kExitUsage.
    app.require_subcommand(1);
    app.footer(kFooter);
    app.get_formatter()->column_width(34);
    // The options write into g during the parse, so g has to live until the command has run; the
    // same holds for command below.
    global_options g;
    app.add_option("--log-level", g.log_level,
                   "library log lines on stderr from this level: trace, debug, info, warn "
                   "(default), error, off")
        ->type_name("LEVEL");
    app.add_option("--log-file", g.log_file, "also write the library's log into FILE")
        ->type_name("FILE");
    command_fn command;
    add_device_commands(app, g, command);
    add_capture_commands(app, g, command);
    add_setting_commands(app, g, command);
    add_record_commands(app, g, command);
    add_flash_commands(app, g, command);
    add_file_commands(app, g, command);

    // rend() - 1 leaves out the program name: {"vexa", "list", "--virtual-x"} would give
    // {"--virtual-x", "list"}, last word first.
    std::vector<std::string> args(words.rbegin(), words.rend() - 1);  // CLI11 takes them reversed
    try {
        app.parse(args);
    } catch (const CLI::ParseError &e) {
        // CLI11 also throws for --help and --version, with exit code 0; app.exit prints the text
        // asked for. Real parse errors get the tool's own message and status instead of CLI11's
        // code.
        if (e.get_exit_code() == 0) return app.exit(e);
        std::fprintf(stderr, "vexa: %s\n", e.what());
        std::fprintf(stderr, "run 'vexa --help' or 'vexa COMMAND --help' for the usage\n");
        return kExitUsage;
    }
    // Installed only after the parse, so until here Ctrl-C keeps the action the process started
    // with, and a command starts with a cleared stop flag.
    install_stop_signals();
    return command ? command() : kExitUsage;
}

}  // namespace

// Every failure a command expects ends it with a message and an exit status; what is left
// (no memory, a camera call no command looks after) ends the tool the same way.
int tool_main(int argc, char **argv) {
    try {
        // Handlers are tried in order, so the general std::exception one has to stay last. A
        // tool_error brings its own status, a stray vexa::error counts as a transfer failure, and
        // the rest give 1, a status the footer does not list.
        return run(argc, argv);
    } catch (const tool_error &e) {
        std::fprintf(stderr, "vexa: %s\n", e.what());
        return e.status();
    } catch (const vexa::error &e) {
        std::fprintf(stderr, "vexa: the camera did not do what was asked: %s\n", e.what());
        return kExitTransfer;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "vexa: %s\n", e.what());
        return 1;
    }
}

}  // namespace vexa_tool
