// SPDX-License-Identifier: Apache-2.0
// The library's path prefix (vexa_path_cfg, vexa_path_get), the directories it names, and
// file names formed from it.
#include "core/path.h"

#include <sys/stat.h>

#include <cstring>

#include <vexa/vexa.h>
#include "core/log.h"

namespace {

// Always NUL-terminated. Changed only by vexa_init and vexa_path_cfg, which run while no other
// library call is in progress; everybody else only reads it.
char g_path_prefix[VEXA_PATH_PREFIX_BYTES];

// The prefix of this thread while a thread_path_prefix lives on it; null otherwise.
thread_local const char *t_path_prefix = nullptr;

bool _path_exists(const char *path) noexcept {
    struct stat st {};
    return stat(path, &st) == 0;
}

bool _is_separator(char c) noexcept {
    return c == '/' || c == '\\';
}

}  // namespace

namespace vexa {

void reset_path_prefix() noexcept {
    // The historical default is the Windows spelling of the working directory; file names
    // formed from it translate the backslash (see path_in_prefix).
    std::memset(g_path_prefix, 0, sizeof g_path_prefix);
    g_path_prefix[0] = '.';
    g_path_prefix[1] = '\\';
}

std::string path_in_prefix(const char *prefix, const char *file_name) {
    std::string path = prefix != nullptr ? prefix : "";
#ifndef _WIN32
    for (char &c : path)
        if (c == '\\') c = '/';
#endif
    if (file_name != nullptr) path += file_name;
    return path;
}

thread_path_prefix::thread_path_prefix(const char *prefix) noexcept : saved_(t_path_prefix) {
    t_path_prefix = prefix;
}

thread_path_prefix::~thread_path_prefix() {
    t_path_prefix = saved_;
}

std::string path_in_prefix(const char *file_name) {
    return path_in_prefix(vexa_path_get(), file_name);
}

}  // namespace vexa

extern "C" {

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
    return t_path_prefix != nullptr ? t_path_prefix : g_path_prefix;
}

}  // extern "C"
