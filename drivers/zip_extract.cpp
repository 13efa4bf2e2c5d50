// SPDX-License-Identifier: Apache-2.0
// ZIP extraction on libzip for the calibration package: every member is written below one
// folder, and nothing an archive says can make it write anywhere else or without bound.
#include "drivers/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/path.h"

namespace vexa {

namespace {

constexpr const char *kLogName = "zip_extract";
constexpr size_t kCopyBytes = 64 * 1024;

// File type bits of the Unix mode that archivers keep in the upper half of the external
// attributes (the values of the ZIP format, not of the host).
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixRegular = 0100000;
constexpr uint32_t kUnixDirectory = 0040000;
constexpr uint32_t kUnixSymlink = 0120000;
// MS-DOS attribute byte: directory.
constexpr uint32_t kDosDirectory = 0x10;

struct zip_discarder {
    void operator()(zip_t *za) const noexcept { zip_discard(za); }
};
using zip_ptr = std::unique_ptr<zip_t, zip_discarder>;

struct zip_file_closer {
    void operator()(zip_file_t *zf) const noexcept { zip_fclose(zf); }
};
using zip_file_ptr = std::unique_ptr<zip_file_t, zip_file_closer>;

struct fd_closer {
    int fd = -1;
    fd_closer(const fd_closer &) = delete;
    fd_closer &operator=(const fd_closer &) = delete;
    explicit fd_closer(int f) noexcept : fd(f) {}
    ~fd_closer() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now; false when the close reports a failed write-back.
    bool close_now() noexcept {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }
};

bool _is_separator(char c) noexcept {
    return c == '/' || c == '\\';
}

// Splits a member name into the components of its path below the folder. Returns null, or
// why the name is refused. Empty and "." components are dropped.
const char *_member_components(std::string_view name, std::vector<std::string> *out) {
    if (name.empty()) return "empty name";
    if (_is_separator(name[0])) return "absolute name";
    // A drive ("C:"), which would leave the folder on Windows and is never a relative name.
    if (name.size() >= 2 && name[1] == ':') return "absolute name";
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !_is_separator(name[end]))
            ++end;
        const std::string_view comp = name.substr(start, end - start);
        if (comp == "..") return "name leaves the folder";
        if (!comp.empty() && comp != ".") out->emplace_back(comp);
        start = end + 1;
    }
    return nullptr;
}

std::string _join(const std::string &base, const std::vector<std::string> &comps, size_t count) {
    std::string path = base;
    for (size_t k = 0; k < count; ++k) {
        if (k > 0) path += '/';
        path += comps[k];
    }
    return path;
}

// Creates the first `count` components below base as folders. An existing component must
// be a real folder: a symbolic link (or a file) in the way would take the member elsewhere.
const char *_make_folders(const std::string &base, const std::vector<std::string> &comps,
                          size_t count) {
    for (size_t k = 1; k <= count; ++k) {
        const std::string path = _join(base, comps, k);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return "folder cannot be examined";
            if (::mkdir(path.c_str(), 0777) == 0) continue;
            if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0) return "folder cannot be made";
        }
        if (!S_ISDIR(st.st_mode)) return "path holds something other than a folder";
    }
    return nullptr;
}

// A fresh regular file at path: whatever stood there is removed first, so that neither a
// symbolic link nor a hard link planted under the folder redirects the write.
int _create_file(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return -1;
        if (::unlink(path.c_str()) != 0) return -1;
    }
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool _write_all(int fd, const uint8_t *data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

struct member_kind {
    bool directory = false;
    const char *refused = nullptr;
};

member_kind _member_kind(zip_t *za, zip_uint64_t idx, std::string_view name) {
    member_kind k;
    k.directory = _is_separator(name.back());
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, idx, 0, &opsys, &attr) != 0) return k;
    if (opsys == ZIP_OPSYS_UNIX) {
        const uint32_t type = (attr >> 16) & kUnixTypeMask;
        if (type == kUnixSymlink) {
            k.refused = "symbolic link";
        } else if (type == kUnixDirectory) {
            k.directory = true;
        } else if (type != 0 && type != kUnixRegular) {
            k.refused = "neither a regular file nor a folder";
        }
    } else if (opsys == ZIP_OPSYS_DOS && (attr & kDosDirectory) != 0) {
        k.directory = true;
    }
    return k;
}

// Streams one member into path, never more than limit bytes. Returns what failed, empty
// when nothing did; a failed member's file is removed. The text is a copy: libzip's error
// text of a member goes with the member's handle, closed on the way out.
std::string _extract_file(zip_t *za, zip_uint64_t idx, const std::string &path, uint64_t limit,
                          bool size_known, std::vector<uint8_t> &buf, uint64_t *written) {
    *written = 0;
    zip_file_ptr zf(zip_fopen_index(za, idx, 0));
    if (zf == nullptr) return zip_strerror(za);
    fd_closer out(_create_file(path));
    if (out.fd < 0) return "file cannot be created";
    std::string failure;
    for (;;) {
        const zip_int64_t got = zip_fread(zf.get(), buf.data(), buf.size());
        if (got < 0) {
            failure = zip_file_strerror(zf.get());
            break;
        }
        if (got == 0) break;
        const auto n = static_cast<uint64_t>(got);
        if (n > limit - *written) {
            failure = size_known ? "data runs past the declared size" : "data past the size cap";
            break;
        }
        if (!_write_all(out.fd, buf.data(), static_cast<size_t>(n))) {
            failure = "write failed";
            break;
        }
        *written += n;
    }
    if (failure.empty() && size_known && *written != limit) failure = "data shorter than declared";
    if (!out.close_now() && failure.empty()) failure = "write failed";
    if (!failure.empty()) ::unlink(path.c_str());
    return failure;
}

}  // namespace

int zip_extract(const char *archive_path, const char *folder, zip_entry_fn on_entry,
                void *arg) noexcept {
    if (archive_path == nullptr || folder == nullptr) return -1;
    int open_err = 0;
    zip_ptr za(zip_open(archive_path, ZIP_RDONLY, &open_err));
    if (za == nullptr) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, open_err);
        ZQ_ERR("[%s] %s open failed: %s\n", kLogName, archive_path, zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return -1;
    }
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (count < 0) return -1;
    if (static_cast<uint64_t>(count) > kMaxZipEntries) {
        ZQ_ERR("[%s] %s holds %lld entries, more than %llu\n", kLogName, archive_path,
               static_cast<long long>(count), static_cast<unsigned long long>(kMaxZipEntries));
        return -1;
    }

    // An empty folder stands for the working directory: no separator, or "" would become "/".
    std::string base = path_in_prefix(folder, "");
    if (!base.empty() && !_is_separator(base.back())) base += '/';

    std::vector<uint8_t> buf(kCopyBytes);
    uint64_t total = 0;
    bool failed = false;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za.get(), i, ZIP_FL_ENC_RAW, &st) != 0 ||
            (st.valid & ZIP_STAT_NAME) == 0) {
            ZQ_ERR("[%s] member %llu: %s\n", kLogName, static_cast<unsigned long long>(i),
                   zip_strerror(za.get()));
            failed = true;
            continue;
        }
        const std::string_view name(st.name);
        std::vector<std::string> comps;
        const char *refused = _member_components(name, &comps);
        member_kind kind{};
        if (refused == nullptr) {
            kind = _member_kind(za.get(), i, name);
            refused = kind.refused;
        }
        if (refused == nullptr && comps.empty() && !kind.directory) refused = "empty name";
        const bool size_known = (st.valid & ZIP_STAT_SIZE) != 0;
        if (refused == nullptr && !kind.directory && size_known) {
            if (st.size > kMaxZipMemberBytes)
                refused = "declared size above the member cap";
            else if (st.size > kMaxZipTotalBytes - total)
                refused = "archive total above the cap";
        }
        if (refused == nullptr)
            refused = _make_folders(base, comps, kind.directory ? comps.size() : comps.size() - 1);
        if (refused != nullptr) {
            ZQ_ERR("[%s] refused member %s: %s\n", kLogName, st.name, refused);
            failed = true;
            continue;
        }

        const std::string path = base + _join("", comps, comps.size());
        if (!kind.directory) {
            const uint64_t limit = size_known ? st.size : kMaxZipTotalBytes - total;
            uint64_t written = 0;
            const std::string failure =
                _extract_file(za.get(), i, path, limit, size_known, buf, &written);
            total += written;
            if (!failure.empty()) {
                ZQ_ERR("[%s] member %s not extracted: %s\n", kLogName, st.name, failure.c_str());
                failed = true;
                continue;
            }
        }
        if (on_entry != nullptr && on_entry(path.c_str(), arg) < 0) return -2;
    }
    return failed ? -2 : 0;
}

}  // namespace vexa
