// SPDX-License-Identifier: Apache-2.0
// Test support: what may stand at the name of a data file instead of the file. A FIFO that
// nobody writes to blocks a plain open for ever, so a reader that still opens such names
// without care hangs its case until the ctest time-out.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <system_error>

namespace vexa_test {

enum class stand_in { missing, fifo, directory };

// Everything a reader must answer exactly as it answers a missing file.
inline constexpr stand_in kStandIns[] = {stand_in::missing, stand_in::fifo, stand_in::directory};
// The same without the missing file itself.
inline constexpr stand_in kNonRegular[] = {stand_in::fifo, stand_in::directory};

inline const char *name_of(stand_in k) {
    switch (k) {
        case stand_in::missing:
            return "missing";
        case stand_in::fifo:
            return "fifo";
        default:
            return "directory";
    }
}

inline std::ostream &operator<<(std::ostream &os, stand_in k) {
    return os << name_of(k);
}

// Puts k at p in place of whatever was there; false when the file system refuses.
inline bool place(const std::filesystem::path &p, stand_in k) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
    switch (k) {
        case stand_in::missing:
            return !std::filesystem::exists(p, ec);
        case stand_in::fifo:
            return ::mkfifo(p.c_str(), 0644) == 0;
        default:
            return std::filesystem::create_directory(p, ec);
    }
}

// What is at p now, told apart the same way (anything else counts as missing).
inline stand_in kind_at(const std::filesystem::path &p) {
    std::error_code ec;
    const auto type = std::filesystem::symlink_status(p, ec).type();
    if (type == std::filesystem::file_type::fifo) return stand_in::fifo;
    if (type == std::filesystem::file_type::directory) return stand_in::directory;
    return stand_in::missing;
}

}  // namespace vexa_test
