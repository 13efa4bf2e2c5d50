// SPDX-License-Identifier: Apache-2.0
// The C++ consumer: the installed headers compile as C++20, and the C++ wrapper runs a
// session, lists the cameras and reports a failing call as vexa::error.
#include <cstdio>
#include <string>

#include <vexa/vexa.h>
#include <vexa/vexa_log.h>
#include <vexa/vexa.hpp>

int main() {
    vexa::library lib("consumer.log");
    lib.set_log_levels(ZQ_LOG_SILENT, ZQ_LOG_DBG, ZQ_LOG_SILENT);  // standard output is the result
    const size_t found = lib.cameras().size();
    const char *name = vexa_error_name(-1);
    // Without a camera the open fails; with one it opens and closes again.
    std::string open = "opened";
    try {
        lib.open_first();
    } catch (const vexa::error &e) {
        open = std::string(e.call()) + "/" + std::to_string(e.code());
    }
    std::printf("cameras=%zu error(-1)=%s open=%s\n", found, name != nullptr ? name : "(null)",
                open.c_str());
    return name != nullptr && (found > 0 || open == "vexa_dev_open/0") ? 0 : 1;
}
