// SPDX-License-Identifier: Apache-2.0
// The output file of one export: written under a temporary name beside the target and
// renamed over it when complete, so that the target is either the old file or the whole new
// one, never a part.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace vexa {

class export_file {
public:
    // fn: the exporter's name for log lines. Nothing is created until open().
    export_file(const char *fn, const char *path) noexcept : fn_(fn), path_(path) {}
    ~export_file();
    export_file(const export_file &) = delete;
    export_file &operator=(const export_file &) = delete;

    // Creates the temporary file (0666 less the umask) in path's directory. False (logged)
    // when path names something other than a regular file, or the directory takes no file.
    bool open();

    // The stream to write to; valid after a successful open() until commit().
    std::FILE *stream() const noexcept { return file_; }

    // Writes all bytes; false (logged) on a short write. Later calls after a failure do
    // nothing and fail again.
    bool write(std::span<const uint8_t> bytes);

    // Flushes, closes and renames the temporary file over path; false (logged) when any of
    // it fails, the temporary file then removed. Without commit the destructor removes it.
    bool commit();

    // Marks the file failed with a reason (a writer's own error, e.g. from libpng) so that
    // commit() does not happen; logged once.
    void fail(const char *reason);

private:
    void discard() noexcept;

    const char *fn_;
    const char *path_;
    std::string temp_;
    std::FILE *file_ = nullptr;
    bool failed_ = false;
};

}  // namespace vexa
