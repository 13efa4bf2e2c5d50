// SPDX-License-Identifier: Apache-2.0
// An owned file descriptor for the tools' image-file recordings, which the library reads and
// writes through descriptors the application opened.
#pragma once

#include <unistd.h>

namespace vexa_tool {

class file_descriptor {
public:
    explicit file_descriptor(int fd) : fd_(fd) {}
    ~file_descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    file_descriptor(const file_descriptor &) = delete;
    file_descriptor &operator=(const file_descriptor &) = delete;

    int get() const { return fd_; }
    // Closes now and reports whether the data reached the file.
    bool close() {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0;
    }

private:
    int fd_;
};

}  // namespace vexa_tool
