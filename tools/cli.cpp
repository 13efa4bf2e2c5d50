// SPDX-License-Identifier: Apache-2.0
// The vexa tool's shared pieces: number parsing, the library session, terminal detection.
#include "cli.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vexa/vexa_log_sink.h>

namespace vexa_tool {

namespace {

// Turns option text into checked numbers and starts the library with the log levels and file the
// user chose. parse_integer and parse_real do the strict parsing and write their result only on
// success; integer_check and add_real wrap them as CLI11 validators, so bad text is refused during
// command-line parsing. start_library uses parse_integer too, for a numeric --log-level, and
// settles its options before it creates the library, throwing through fail when one is unusable.
struct level_name {
    const char *name;
    uint32_t level;
};
// The library's thresholds, 0 trace .. 4 error, 5 silent.
constexpr std::array<level_name, 6> kLevels = {
    {{"trace", 0}, {"debug", 1}, {"info", 2}, {"warn", 3}, {"error", 4}, {"off", 5}}};
constexpr uint32_t kDefaultConsoleLevel = 3;
constexpr uint32_t kDefaultFileLevel = 1;

}  // namespace

// The sign is taken off first so that a prefix can follow it: "-0x10" gives -16, and "010" gives
// 10.
bool parse_integer(std::string_view text, int64_t lo, int64_t hi, int64_t &out) {
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    const bool hex =
        digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    const std::string body(hex ? digits.substr(2) : digits);
    // strtoull would itself accept a sign or a leading space here, so "--5" and "0x-5" have to be
    // refused before the call.
    if (body.empty() || body.front() == '-' || body.front() == '+' || body.front() == ' ')
        return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long magnitude = std::strtoull(body.c_str(), &end, hex ? 16 : 10);
    // The cap of 2^62 keeps the magnitude inside int64_t, so the cast and the negation below
    // cannot overflow.
    if (*end != '\0' || errno == ERANGE || magnitude > (uint64_t{1} << 62)) return false;
    const int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
    if (v < lo || v > hi) return false;
    out = v;
    return true;
}

bool parse_real(std::string_view text, double &out) {
    const std::string s(text);
    // strtod also reads hexadecimal floats, so their letters x and p are refused beforehand.
    if (s.empty() || s.find_first_of("xXpP") != std::string::npos) return false;
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

CLI::Validator integer_check(int64_t lo, int64_t hi) {
    // CLI11 takes an empty string as acceptance and other text as the error message.
    return {[lo, hi](std::string &text) {
                int64_t v = 0;
                if (parse_integer(text, lo, hi, v)) return std::string();
                return "wants a whole number (decimal, or hexadecimal with 0x) from " +
                       std::to_string(lo) + " to " + std::to_string(hi) + ", not '" + text + "'";
            },
            ""};
}

CLI::Option *add_real(CLI::App *app, const std::string &name, double &value,
                      const std::string &description, double lo, double hi) {
    // The result of parse_real can be ignored because CLI11 runs the check below before this
    // callback.
    auto *opt = app->add_option_function<std::string>(
        name, [&value](const std::string &text) { parse_real(text, value); }, description);
    opt->check(CLI::Validator(
        [lo, hi](std::string &text) {
            double v = 0.0;
            // The lower bound is excluded: with lo 0, "0" is refused, so a caller can keep 0.0 to
            // mean that the option was not given.
            if (parse_real(text, v) && v > lo && v <= hi) return std::string();
            return "wants a number above " + CLI::detail::to_string(lo) + " and at most " +
                   CLI::detail::to_string(hi) + ", not '" + text + "'";
        },
        ""));
    opt->type_name("X");
    return opt;
}

std::unique_ptr<vexa::library> start_library(const global_options &g,
                                             const std::string &default_log_file) {
    uint32_t console = kDefaultConsoleLevel;
    if (!g.log_level.empty()) {
        bool known = false;
        for (const auto &l : kLevels) {
            if (g.log_level == l.name) {
                console = l.level;
                known = true;
            }
        }
        int64_t n = 0;
        // Names are tried first, then digits: "warn" and "3" both select level 3.
        if (!known && parse_integer(g.log_level, 0, 5, n)) {
            console = static_cast<uint32_t>(n);
            known = true;
        }
        if (!known)
            fail(kExitUsage,
                 "--log-level wants trace, debug, info, warn, error, off or 0 .. 5, "
                 "not '" +
                     g.log_level + "'");
    }
    if (!g.log_file.empty()) {
        // Append mode proves that the file can be written without truncating what it holds; it
        // also creates a missing file.
        std::FILE *probe = std::fopen(g.log_file.c_str(), "ab");
        if (probe == nullptr)
            fail(kExitFile,
                 "cannot write the log file " + g.log_file + ": " + std::strerror(errno));
        std::fclose(probe);
    }
    // A file named by the user wins over the command's default, and /dev/null takes the log when
    // neither is set.
    const std::string file = !g.log_file.empty()         ? g.log_file
                             : !default_log_file.empty() ? default_log_file
                                                         : std::string("/dev/null");
    auto lib = std::make_unique<vexa::library>(file);
    lib->log_console_to_stderr();
    // A lower number logs more, so the file gets debug or finer: console 3 gives min(3, 1) = 1,
    // and console 0 gives 0. Even with the console off, a named file logs at 1.
    const uint32_t file_level = std::min(console, kDefaultFileLevel);
    lib->set_log_levels(console, file == "/dev/null" ? 5u : file_level, console);
    return lib;
}

bool stdout_is_tty() {
    return isatty(STDOUT_FILENO) == 1;
}

}  // namespace vexa_tool
