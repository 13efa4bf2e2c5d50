// SPDX-License-Identifier: Apache-2.0
// The vexa command-line tool: list, inspect, configure and capture cameras, and work with
// their files. Uses the library's public API only; the commands are in cmd_*.cpp.
#include <vexa/vexa_log_sink.h>
#include "cli.h"

int main(int argc, char **argv) {
    // The library's console lines go to standard error: standard output is the tool's own.
    vexa_log_console_set(VEXA_LOG_CONSOLE_STDERR, nullptr, nullptr);
    return vexa_tool::tool_main(argc, argv);
}
