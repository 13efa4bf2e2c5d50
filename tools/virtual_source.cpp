// SPDX-License-Identifier: Apache-2.0
// The tools' --virtual: re-execution under vexa-sim-run.
#include "virtual_source.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace vexa_tool {

namespace {

// Compared as whole words, so a shortened spelling such as "--virt" is not taken here and stays in
// argv for the parser.
constexpr std::string_view kVirtual = "--virtual";
constexpr std::string_view kFlashDir = "--virtual-flash-dir";
constexpr const char *kRunnerName = "vexa-sim-run";

bool executable(const std::filesystem::path &p) {
    std::error_code ec;
    // The file type is tested as well because a directory can pass X_OK too. is_regular_file
    // follows symbolic links, so a link to the runner is accepted.
    return std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

std::filesystem::path self_exe() {
    std::error_code ec;
    // Gives the running program's path however it was started, even by a bare name found on PATH.
    // An error becomes an empty path, which both callers test for.
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

std::string default_flash_dir() {
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/vexa/virtual-flash";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state/vexa/virtual-flash";
    // Empty when neither variable holds an absolute path; virtual_source_prepare then passes no
    // --flash-dir to the runner.
    return {};
}

}  // namespace

std::string sim_runner_path() {
    const char *env = std::getenv("VEXA_SIM_RUN_PATH");
    // Returned without a check, ahead of every search: a wrong path shows up only when execv
    // fails.
    if (env != nullptr && env[0] != '\0') return env;
    const std::filesystem::path exe = self_exe();
    if (!exe.empty()) {
        const std::filesystem::path dir = exe.parent_path();
        // Tried in this order, the first executable one wins. For a tool in /usr/bin the last
        // candidate is /usr/bin/../libexec/vexa/vexa-sim-run, which lexically_normal shortens to
        // /usr/libexec/vexa/vexa-sim-run.
        for (const std::filesystem::path &p : {dir / kRunnerName, dir / ".." / "sim" / kRunnerName,
                                               dir / ".." / "libexec" / "vexa" / kRunnerName}) {
            if (executable(p)) return p.lexically_normal().string();
        }
    }
    const char *path = std::getenv("PATH");
    for (std::string_view rest = path != nullptr ? path : ""; !rest.empty();) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        // Without a further colon rest becomes empty, which ends the loop: "/a:/b" gives "/a",
        // then "/b".
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        // An empty PATH entry stands for the current directory by convention; it is skipped, so no
        // runner is picked up from there.
        if (dir.empty()) continue;
        const std::filesystem::path p = std::filesystem::path(dir) / kRunnerName;
        if (executable(p)) return p.string();
    }
    return {};
}

bool virtual_source_prepare(int &argc, char **argv, std::string *error) {
    bool wanted = false;
    std::string flash_dir;
    bool flash_dir_given = false;
    // argv is compacted in place: out is where the next kept word goes and does not pass i, so no
    // unread word is overwritten. argv[0] stays where it is.
    int out = argc > 0 ? 1 : 0;
    for (int i = out; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--") {  // what follows is not ours
            // The "--" itself is copied along with the words after it, since the parser still
            // needs to see it.
            while (i < argc)
                argv[out++] = argv[i++];
            break;
        }
        if (a == kVirtual) {
            wanted = true;
        } else if (a == kFlashDir) {
            if (i + 1 >= argc) {
                if (error) *error = "--virtual-flash-dir wants a directory";
                return false;
            }
            // The next word is taken whatever it looks like, even if it starts with a dash. When
            // the option is repeated, the last directory wins.
            flash_dir = argv[++i];
            flash_dir_given = true;
        } else if (a.starts_with(std::string(kFlashDir) + "=")) {
            // The + 1 skips the equals sign: "--virtual-flash-dir=/tmp/f" gives "/tmp/f".
            flash_dir = std::string(a.substr(kFlashDir.size() + 1));
            flash_dir_given = true;
        } else if (a.starts_with("--virtual-")) {
            // Refused here, so a misspelt --virtual- option is named as unknown before anything is
            // started.
            if (error) *error = "unknown option " + std::string(a);
            return false;
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    // Keeps the closing null of an argv array after the shortening; the caller's array needs room
    // for it at argv[argc] even when no word was removed.
    argv[argc] = nullptr;
    if (!wanted) {
        if (flash_dir_given && error) *error = "--virtual-flash-dir needs --virtual";
        return !flash_dir_given;
    }
    // By now the source options are out of argv, so the caller can parse on and use the camera
    // without starting a second runner.
    if (std::getenv("VEXA_SIM_RUN") != nullptr) return true;  // the camera is there already

    const std::string runner = sim_runner_path();
    if (runner.empty()) {
        if (error)
            *error =
                "--virtual needs vexa-sim-run, which was found neither beside this program "
                "nor on PATH (or set VEXA_SIM_RUN_PATH)";
        return false;
    }
    const std::filesystem::path exe = self_exe();
    if (exe.empty()) {
        if (error) *error = "--virtual: cannot tell which program this is (/proc/self/exe)";
        return false;
    }
    if (!flash_dir_given) flash_dir = default_flash_dir();
    std::vector<std::string> args = {runner, "--quiet", "--cameras", "1", "--product", "epc"};
    if (!flash_dir.empty()) {
        args.emplace_back("--flash-dir");
        args.push_back(flash_dir);
    }
    // Separates the runner's options from the command it is to start. "vexa --virtual list" ends
    // as "... -- /usr/bin/vexa list" for a tool in /usr/bin; --virtual is already gone from the
    // copied words.
    args.emplace_back("--");
    args.push_back(exe.string());
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    std::vector<char *> cargs;
    // The pointers lead into the strings of args, so args must stay unchanged from here until
    // execv.
    cargs.reserve(args.size() + 1);
    for (std::string &s : args)
        cargs.push_back(s.data());
    cargs.push_back(nullptr);
    // Returns only on failure, so the lines below need no test. On success the runner takes over
    // this process with the same environment.
    execv(runner.c_str(), cargs.data());
    if (error) *error = "cannot start " + runner + ": " + std::strerror(errno);
    return false;
}

}  // namespace vexa_tool
