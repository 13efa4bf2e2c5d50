// SPDX-License-Identifier: Apache-2.0
// An owned C stdio stream, closed when the owner goes out of scope, and the opens by name
// that the library's data files go through.
#pragma once

#include <cstdio>
#include <memory>

namespace vexa {

struct file_closer {
    void operator()(std::FILE *f) const noexcept { std::fclose(f); }
};

// Release it first (fclose(f.release())) where the result of the close matters.
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Opens path (links followed) for binary reading when it names a regular file. The open
// itself never waits: a FIFO without a writer, a device or a directory gives null just like
// a missing file, so callers answer all of them with their missing-file message. Null sets
// errno: that of the failed open, EISDIR for a directory, ENXIO for any other kind of file.
// Any thread.
file_ptr open_regular_file(const char *path) noexcept;

// Creates or truncates path (links followed) for binary writing, for the files the library
// writes in order to read them back by name. Like open_regular_file, refuses anything but a
// regular file without waiting (a FIFO without a reader included), with the same errno
// values; a FIFO or device found at path is left as it is. Any thread.
file_ptr create_regular_file(const char *path) noexcept;

// Opens path (links followed) for reading and writing, creating and truncating it first
// when create is set, with the same refusal of anything but a regular file and the same
// errno values. For files the library both reads and extends in place (image files opened
// for appending). Any thread.
file_ptr update_regular_file(const char *path, bool create) noexcept;

}  // namespace vexa
