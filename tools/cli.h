// SPDX-License-Identifier: Apache-2.0
// What every command of the vexa tool shares: exit statuses, the error that carries one,
// numbers in decimal or 0x-hexadecimal, the library session with the tool's log settings,
// and whether standard output is a terminal.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <vexa/vexa.hpp>

namespace vexa_tool {

// Exit statuses of the tool (listed in --help and the README).
constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;
constexpr int kExitNoCamera = 3;  // none found, none at the place asked for, or unplugged
constexpr int kExitOpen = 4;
constexpr int kExitFile = 5;
constexpr int kExitTransfer = 6;
constexpr int kExitNoPermission = 7;
constexpr int kExitInterrupted = 130;

// A failure a command expects: its exit status and a one-line cause for standard error.
class tool_error : public std::runtime_error {
public:
    tool_error(int status, const std::string &cause) : std::runtime_error(cause), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

[[noreturn]] inline void fail(int status, const std::string &cause) {
    throw tool_error(status, cause);
}

// Whole numbers: decimal, or hexadecimal after 0x; a leading 0 is not octal. False when the
// text is not such a number or lies outside lo .. hi.
bool parse_integer(std::string_view text, int64_t lo, int64_t hi, int64_t &out);
// A finite decimal number (no hexadecimal floats).
bool parse_real(std::string_view text, double &out);

// The check of add_number, for options and positionals declared otherwise.
CLI::Validator integer_check(int64_t lo, int64_t hi);

template <typename T>
struct number_of {
    using type = T;
};
template <typename T>
struct number_of<std::optional<T>> {
    using type = T;
};

// An option holding a whole number within lo .. hi (of type T or std::optional<T>), written
// as parse_integer takes it; CLI11 reports anything else as a usage error naming the option.
template <typename Target>
CLI::Option *add_number(CLI::App *app, const std::string &name, Target &value,
                        const std::string &description, int64_t lo, int64_t hi) {
    auto *opt = app->add_option_function<std::string>(
        name,
        [&value, lo, hi](const std::string &text) {
            int64_t v = 0;
            parse_integer(text, lo, hi, v);
            value = static_cast<typename number_of<Target>::type>(v);
        },
        description);
    opt->check(integer_check(lo, hi))->type_name("N");
    return opt;
}

// An option holding a real number above lo (and at most hi).
CLI::Option *add_real(CLI::App *app, const std::string &name, double &value,
                      const std::string &description, double lo, double hi);

// Options of the whole tool, given before the command.
struct global_options {
    std::string log_level;  // empty: warnings and errors on standard error
    std::string log_file;   // empty: no log file
};

// The library started for one command with the tool's log settings: console lines on
// standard error from the level asked for, the log file only when one was named
// (default_log_file: the command's own default, empty for none).
std::unique_ptr<vexa::library> start_library(const global_options &g,
                                             const std::string &default_log_file = {});

// Whether standard output is a terminal (progress and status lines redrawn in place).
bool stdout_is_tty();

// The command to run once parsing succeeded; each command's callback sets it.
using command_fn = std::function<int()>;

// The whole tool: parses argv, runs the command, prints its failure; returns the exit
// status.
int tool_main(int argc, char **argv);

// Registers the commands of one group under app; the chosen command's callback stores
// what to run in run.
void add_file_commands(CLI::App &app, const global_options &g, command_fn &run);
void add_device_commands(CLI::App &app, const global_options &g, command_fn &run);
void add_capture_commands(CLI::App &app, const global_options &g, command_fn &run);
void add_setting_commands(CLI::App &app, const global_options &g, command_fn &run);
void add_flash_commands(CLI::App &app, const global_options &g, command_fn &run);
void add_record_commands(CLI::App &app, const global_options &g, command_fn &run);

}  // namespace vexa_tool
