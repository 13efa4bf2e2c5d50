// SPDX-License-Identifier: Apache-2.0
// The library's path prefix and the file paths formed from it.
#pragma once

#include <string>

namespace vexa {

// Sets the prefix back to its default ".\" without touching the file system. Same callers
// and threads as vexa_path_cfg.
void reset_path_prefix() noexcept;

// Prefix + file_name by plain concatenation (no separator is added). On POSIX every
// backslash of the prefix becomes '/', so the default prefix ".\" names the working
// directory rather than files literally called ".\name".
std::string path_in_prefix(const char *prefix, const char *file_name);

// While an object of this class lives, vexa_path_get() on the thread that made it (and so
// every file name formed from the prefix there) answers `prefix` instead of the library's
// prefix: a recording opened as a camera reads its recorded calibration from a folder of its
// own. prefix must outlive the object and stay unchanged while it lives.
class thread_path_prefix {
public:
    explicit thread_path_prefix(const char *prefix) noexcept;
    ~thread_path_prefix();
    thread_path_prefix(const thread_path_prefix &) = delete;
    thread_path_prefix &operator=(const thread_path_prefix &) = delete;

private:
    const char *saved_;
};

// The same with the library's current prefix (vexa_path_get()).
std::string path_in_prefix(const char *file_name);

}  // namespace vexa
