// SPDX-License-Identifier: Apache-2.0
// Opens by name that never wait on what is found at the name.
#include "core/file_ptr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vexa {

namespace {

// A plain open of a FIFO waits for the other end for ever, and one of some devices waits
// for the device. With O_NONBLOCK the open returns at once (a write-only FIFO open without
// a reader fails with ENXIO); fstat on the very descriptor then decides, so nothing can be
// swapped in between. The flag is cleared again for the stdio reads and writes that follow.
file_ptr _open_regular(const char *path, int flags, const char *mode) noexcept {
    if (path == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    const int fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
    } else if (!S_ISREG(st.st_mode)) {
        err = ENXIO;
    } else {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) err = errno;
    }
    std::FILE *f = err == 0 ? ::fdopen(fd, mode) : nullptr;
    if (f == nullptr) {
        if (err == 0) err = errno;
        ::close(fd);
        errno = err;
    }
    return file_ptr(f);
}

}  // namespace

file_ptr open_regular_file(const char *path) noexcept {
    return _open_regular(path, O_RDONLY, "rb");
}

file_ptr create_regular_file(const char *path) noexcept {
    return _open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, "wb");
}

file_ptr update_regular_file(const char *path, bool create) noexcept {
    return _open_regular(path, O_RDWR | (create ? O_CREAT | O_TRUNC : 0), "r+b");
}

}  // namespace vexa
