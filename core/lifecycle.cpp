// Library start and end, the path prefix under which data files are looked for and written,
// and the names of the capture error codes.
#include "core/lifecycle.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/log.h"
#include "vexa_cmap.h"
#include "vexa_ll.h"

std::atomic<uint32_t> g_vexa_fps{0};

namespace {

// Always NUL-terminated. Changed only by vexa_init and vexa_path_cfg, which run while no other
// library call is in progress; everybody else only reads it.
char g_path_prefix[VEXA_PATH_PREFIX_BYTES];

vexa_device g_default_device;

bool _path_exists(const char *path) noexcept {
    struct stat st {};
    return stat(path, &st) == 0;
}

bool _is_separator(char c) noexcept {
    return c == '/' || c == '\\';
}

// Names indexed by code + 10; the codes between the named ones have no meaning.
constexpr const char *k_unknown = "**UNKNOWN**";
constexpr const char *k_error_names[14] = {
    "VEXA_ERR_CAP_UNKNOWN",        // -10
    k_unknown,                     // -9
    "VEXA_ERR_CAP_ERROR",          // -8
    "VEXA_ERR_CAP_STALL",          // -7
    k_unknown,                     // -6
    "VEXA_ERR_CAP_TIMEOUT",        // -5
    k_unknown,                     // -4
    k_unknown,                     // -3
    k_unknown,                     // -2
    k_unknown,                     // -1
    "OK",                          // 0
    k_unknown,                     // 1
    k_unknown,                     // 2
    "VEXA_ERR_CAP_FRAME_DISCARD",  // 3
};

}  // namespace

namespace vexa {

vexa_device &default_device() noexcept {
    return g_default_device;
}

}  // namespace vexa

extern "C" {

void vexa_init(const char *log_file_name) {
    zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_WRN, nullptr);

    // The historical default is the Windows spelling of the working directory; file names
    // formed from it translate the backslash (see path_in_prefix).
    std::memset(g_path_prefix, 0, sizeof g_path_prefix);
    g_path_prefix[0] = '.';
    g_path_prefix[1] = '\\';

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

int32_t vexa_path_cfg(const char *path) {
    if (path == nullptr) return -1;
    // At most 255 characters of text are kept. memmove, since the caller may hand back
    // (part of) vexa_path_get() itself.
    const size_t keep = strnlen(path, sizeof g_path_prefix - 1);
    std::memmove(g_path_prefix, path, keep);
    std::memset(g_path_prefix + keep, 0, sizeof g_path_prefix - keep);
    ZQ_DBG("[%s] PATH_PREIFX: %s\n", "vexa_path_cfg", g_path_prefix);

    char dir[VEXA_PATH_PREFIX_BYTES];
    std::memcpy(dir, g_path_prefix, sizeof dir);
    size_t len = std::strlen(dir);
    if (len > 0 && _is_separator(dir[len - 1])) dir[--len] = '\0';

    // Create every ancestor first; their failures show up in the final creation anyway.
    for (size_t i = 0; i < len; ++i) {
        if (!_is_separator(dir[i])) continue;
        dir[i] = '\0';
        if (!_path_exists(dir)) mkdir(dir, 0777);
        dir[i] = '/';
    }
    if (_path_exists(dir)) return 0;
    return mkdir(dir, 0777) == 0 ? 0 : -1;
}

const char *vexa_path_get(void) {
    return g_path_prefix;
}

const char *vexa_error_name(int32_t code) {
    // Compared before adding, so codes near the ends of the range cannot overflow.
    if (code < -10 || code > 3) return k_unknown;
    return k_error_names[code + 10];
}

}  // extern "C"
