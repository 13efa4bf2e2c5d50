// SPDX-License-Identifier: Apache-2.0
// Library start and end: the log, the path prefix's default, the transports and the shared
// colour map; and the default camera record.
#include "device/lifecycle.h"

#include <cstdio>
#include <ctime>

#include <vexa/vexa_cmap.h>
#include <vexa/vexa_ll.h>
#include "core/log.h"
#include "core/path.h"

namespace {

vexa_device g_default_device;

}  // namespace

namespace vexa {

vexa_device &default_device() noexcept {
    return g_default_device;
}

}  // namespace vexa

extern "C" {

void vexa_init(const char *log_file_name) {
    zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_WRN, nullptr);
    vexa::reset_path_prefix();

    char dated_name[64];
    if (log_file_name == nullptr) {
        const time_t t = time(nullptr);
        struct tm tm {};
        localtime_r(&t, &tm);
        snprintf(dated_name, sizeof dated_name, "vexa_%04u%02u%02u.log",
                 static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
                 static_cast<unsigned>(tm.tm_mday));
        log_file_name = dated_name;
    }
    zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, log_file_name);
    ZQ_INF("[%s]  --- %s %s(compile at %s %s) log start -----\n", "vexa_init", "VEXA", "v1.32",
           __DATE__, __TIME__);

    vexa_ll_init();
    // A second vexa_init without vexa_uninit must not leak the previous palette.
    zq_cmap_uninit(&g_vexa_cmap);
    zq_cmap_init(&g_vexa_cmap, 30000);
}

void vexa_uninit(void) {
    ZQ_DBG("[%s] ----- AL log END ----\n\n", "vexa_uninit");
    zq_cmap_uninit(&g_vexa_cmap);
    zq_log_disable();
    vexa_ll_uninit();
}

}  // extern "C"
