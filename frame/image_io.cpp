// SPDX-License-Identifier: Apache-2.0
// Image files through handles: each open file keeps its own header and reads and writes at
// explicit offsets (pread / pwrite), so no state is shared between handles or with the
// descriptor calls of image_file.cpp.
#include <vexa/vexa_image_io.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "core/file_ptr.h"
#include "core/log.h"
#include "frame/image_format.h"

using vexa::zq::file_kind;

// Owned by the application between open and close; used by one thread at a time.
struct vexa_image_file {
    vexa::file_ptr file;   // owns the descriptor; only fd is read and written, never stdio
    int fd;                // fileno(file)
    file_kind kind;        // from the header line
    vexa::zq::header hdr;  // geometry and format, fixed for the file's life
    int64_t header_bytes;  // offset of frame 0
    int64_t frame_bytes;   // bytes per frame
    bool writable;         // opened by create or open_append
    char name[256];        // the path as opened (cut to fit), for messages
};

namespace {

// Samples converted per step of a read or an append: the conversion buffer stays on the
// stack (16 KiB at most), whatever size the header announces.
constexpr size_t kChunkSamples = 4096;

const char *_errno_name(int err) {
    const char *name = strerrorname_np(err);
    return name != nullptr ? name : "unknown error";
}

// Reads until len bytes, the end of the file or an error. Returns the bytes read, -1 when
// an error came first.
ssize_t _pread_full(int fd, uint8_t *data, size_t len, int64_t off) {
    size_t got = 0;
    while (got < len) {
        const ssize_t ret = pread(fd, data + got, len - got, static_cast<off_t>(off + got));
        if (ret < 0 && errno == EINTR) continue;
        if (ret < 0) return got > 0 ? static_cast<ssize_t>(got) : -1;
        if (ret == 0) break;
        got += static_cast<size_t>(ret);
    }
    return static_cast<ssize_t>(got);
}

// Writes all len bytes (a regular file may take fewer per call when the disk fills up).
bool _pwrite_full(int fd, const uint8_t *data, size_t len, int64_t off) {
    size_t done = 0;
    while (done < len) {
        const ssize_t ret = pwrite(fd, data + done, len - done, static_cast<off_t>(off + done));
        if (ret < 0 && errno == EINTR) continue;
        if (ret <= 0) return false;
        done += static_cast<size_t>(ret);
    }
    return true;
}

// Whole frames in the file now, or -1 when fstat fails.
int64_t _frames_in(const vexa_image_file &f) {
    struct stat st {};
    if (fstat(f.fd, &st) != 0) return -1;
    const int64_t data = static_cast<int64_t>(st.st_size) - f.header_bytes;
    return data > 0 ? data / f.frame_bytes : 0;
}

// The arguments every open checks first; false (logged) when one is wrong.
bool _open_args_ok(const char *fn, const char *path, vexa_image_kind kind, bool any_allowed) {
    if (path == nullptr) {
        ZQ_ERR("[%s] no file name\n", fn);
        return false;
    }
    if (kind != VEXA_IMAGE_DISTANCE && kind != VEXA_IMAGE_GRAY &&
        !(any_allowed && kind == VEXA_IMAGE_ANY)) {
        ZQ_ERR("[%s] wrong image kind: %d\n", fn, kind);
        return false;
    }
    return true;
}

file_kind _file_kind(vexa_image_kind kind) {
    return kind == VEXA_IMAGE_GRAY ? file_kind::gray : file_kind::distance;
}

const char *_kind_text(vexa_image_kind kind) {
    switch (kind) {
        case VEXA_IMAGE_DISTANCE:
            return "ZQ_DIST";
        case VEXA_IMAGE_GRAY:
            return "ZQ_GRAY";
        default:
            return "ZQ_DIST or ZQ_GRAY";
    }
}

// A handle for an opened file whose header is known; null when memory is short.
vexa_image_file *_make_handle(vexa::file_ptr file, const char *path, file_kind kind,
                              const vexa::zq::header &hdr, size_t header_bytes, bool writable) {
    auto *f = new (std::nothrow) vexa_image_file{};
    if (f == nullptr) return nullptr;
    f->fd = fileno(file.get());
    f->file = std::move(file);
    f->kind = kind;
    f->hdr = hdr;
    f->header_bytes = static_cast<int64_t>(header_bytes);
    // geometry_ok bounds this to 256 MiB.
    f->frame_bytes = static_cast<int64_t>(hdr.width) * hdr.height *
                     static_cast<int64_t>(vexa::zq::sample_bytes(hdr.fmt));
    f->writable = writable;
    std::snprintf(f->name, sizeof f->name, "%s", path);
    return f;
}

// vexa_image_open and vexa_image_open_append: the file, its header line, the handle.
vexa_image_file *_open_existing(const char *fn, const char *path, vexa_image_kind kind,
                                bool writable) {
    if (!_open_args_ok(fn, path, kind, true)) return nullptr;
    vexa::file_ptr file =
        writable ? vexa::update_regular_file(path, false) : vexa::open_regular_file(path);
    if (!file) {
        ZQ_ERR("[%s] %s open failed: %s\n", fn, path, _errno_name(errno));
        return nullptr;
    }

    uint8_t first[vexa::zq::kHeaderBytes];
    const ssize_t got = _pread_full(fileno(file.get()), first, sizeof first, 0);
    vexa::zq::header hdr{};
    size_t header_bytes = 0;
    bool has_lf = false;
    file_kind found = _file_kind(kind);
    bool parsed = false;
    if (got > 0) {
        const std::span<const uint8_t> text(first, static_cast<size_t>(got));
        for (const file_kind k : {file_kind::distance, file_kind::gray}) {
            if (kind != VEXA_IMAGE_ANY && k != _file_kind(kind)) continue;
            if (vexa::zq::parse_header(k, text, &hdr, &header_bytes, &has_lf)) {
                found = k;
                parsed = true;
                break;
            }
        }
    }
    if (!parsed) {
        ZQ_ERR("[%s] %s: no %s header line\n", fn, path, _kind_text(kind));
        return nullptr;
    }
    if (writable && !has_lf) {
        ZQ_ERR("[%s] %s: header line without line feed, frames cannot be added\n", fn, path);
        return nullptr;
    }
    vexa_image_file *f = _make_handle(std::move(file), path, found, hdr, header_bytes, writable);
    if (f == nullptr) ZQ_ERR("[%s] malloc failed!\n", fn);
    return f;
}

}  // namespace

extern "C" {

vexa_image_file *vexa_image_open(const char *path, vexa_image_kind kind) {
    return _open_existing("vexa_image_open", path, kind, false);
}

vexa_image_file *vexa_image_open_append(const char *path, vexa_image_kind kind) {
    return _open_existing("vexa_image_open_append", path, kind, true);
}

vexa_image_file *vexa_image_create(const char *path, vexa_image_kind kind, vexa_file_fmt fmt,
                                   int32_t width, int32_t height) {
    constexpr const char *kFn = "vexa_image_create";
    if (!_open_args_ok(kFn, path, kind, false)) return nullptr;
    const file_kind k = _file_kind(kind);
    if (!vexa::zq::fmt_ok(k, fmt)) {
        ZQ_ERR("[%s] wrong %s format: %d\n", kFn, vexa::zq::magic(k), fmt);
        return nullptr;
    }
    if (!vexa::zq::geometry_ok(width, height)) {
        ZQ_ERR("[%s] wrong image size: %d x %d\n", kFn, width, height);
        return nullptr;
    }
    vexa::file_ptr file = vexa::update_regular_file(path, true);
    if (!file) {
        ZQ_ERR("[%s] %s open failed: %s\n", kFn, path, _errno_name(errno));
        return nullptr;
    }
    char line[vexa::zq::kHeaderBytes + 1];
    const size_t len = vexa::zq::format_header(k, fmt, width, height, line);
    const int fd = fileno(file.get());
    if (len == 0 || !_pwrite_full(fd, reinterpret_cast<const uint8_t *>(line), len, 0)) {
        ZQ_ERR("[%s] %s: header write failed: %s\n", kFn, path, _errno_name(errno));
        (void)ftruncate(fd, 0);
        return nullptr;
    }
    vexa_image_file *f =
        _make_handle(std::move(file), path, k, vexa::zq::header{width, height, fmt}, len, true);
    if (f == nullptr) ZQ_ERR("[%s] malloc failed!\n", kFn);
    return f;
}

int32_t vexa_image_get_header(const vexa_image_file *file, vexa_image_header *out) {
    if (file == nullptr || out == nullptr) {
        ZQ_ERR("[%s] null %s\n", "vexa_image_get_header", file == nullptr ? "file" : "out");
        return 0;
    }
    *out = vexa_image_header{
        .kind = file->kind == file_kind::gray ? VEXA_IMAGE_GRAY : VEXA_IMAGE_DISTANCE,
        .fmt = file->hdr.fmt,
        .width = file->hdr.width,
        .height = file->hdr.height,
        .sample_bytes = static_cast<int32_t>(vexa::zq::sample_bytes(file->hdr.fmt)),
        .header_bytes = static_cast<int32_t>(file->header_bytes),
        .frame_bytes = file->frame_bytes,
    };
    return 1;
}

int64_t vexa_image_frame_count(const vexa_image_file *file) {
    constexpr const char *kFn = "vexa_image_frame_count";
    if (file == nullptr) {
        ZQ_ERR("[%s] null file\n", kFn);
        return -1;
    }
    const int64_t n = _frames_in(*file);
    if (n < 0) ZQ_ERR("[%s] %s: size unknown: %s\n", kFn, file->name, _errno_name(errno));
    return n;
}

int32_t vexa_image_read_frame(const vexa_image_file *file, int64_t index, float *dst,
                              int32_t dst_len) {
    constexpr const char *kFn = "vexa_image_read_frame";
    if (file == nullptr || dst == nullptr || dst_len <= 0 || index < 0) {
        ZQ_ERR("[%s] wrong arguments: file %s, dst %s, dst_len %d, index %lld\n", kFn,
               file == nullptr ? "null" : file->name, dst == nullptr ? "null" : "set", dst_len,
               static_cast<long long>(index));
        return -1;
    }
    const int64_t frames = _frames_in(*file);
    if (frames < 0) {
        ZQ_ERR("[%s] %s: size unknown: %s\n", kFn, file->name, _errno_name(errno));
        return -1;
    }
    if (index >= frames) {
        ZQ_DBG("[%s] %s: end of file: no frame %lld (%lld frames)\n", kFn, file->name,
               static_cast<long long>(index), static_cast<long long>(frames));
        return 0;
    }

    const size_t sample = vexa::zq::sample_bytes(file->hdr.fmt);
    const size_t samples = static_cast<size_t>(file->hdr.width) * file->hdr.height;
    const size_t n = std::min(static_cast<size_t>(dst_len), samples);
    // index < frames, so the frame lies inside the file size just read.
    const int64_t start = file->header_bytes + index * file->frame_bytes;
    uint8_t buf[kChunkSamples * 4];
    for (size_t done = 0; done < n;) {
        const size_t m = std::min(kChunkSamples, n - done);
        const size_t bytes = m * sample;
        const ssize_t got =
            _pread_full(file->fd, buf, bytes, start + static_cast<int64_t>(done * sample));
        if (got < 0 || static_cast<size_t>(got) != bytes) {
            ZQ_ERR("[%s] %s: read of frame %lld failed: %lld of %lld bytes\n", kFn, file->name,
                   static_cast<long long>(index),
                   static_cast<long long>(done * sample + (got > 0 ? got : 0)),
                   static_cast<long long>(n * sample));
            return -1;
        }
        vexa::zq::decode(file->kind, file->hdr.fmt, std::span<const uint8_t>(buf, bytes),
                         std::span<float>(dst + done, m));
        done += m;
    }
    return static_cast<int32_t>(n);
}

int32_t vexa_image_append(vexa_image_file *file, const float *src, int32_t src_len) {
    constexpr const char *kFn = "vexa_image_append";
    if (file == nullptr || src == nullptr) {
        ZQ_ERR("[%s] null %s\n", kFn, file == nullptr ? "file" : "src");
        return -1;
    }
    if (!file->writable) {
        ZQ_ERR("[%s] %s: opened for reading only\n", kFn, file->name);
        return -1;
    }
    const int64_t samples = static_cast<int64_t>(file->hdr.width) * file->hdr.height;
    if (src_len <= 0 || src_len % samples != 0) {
        ZQ_ERR("[%s] %s: %d samples are not whole %d x %d frames\n", kFn, file->name, src_len,
               file->hdr.width, file->hdr.height);
        return -1;
    }
    const int64_t frames = _frames_in(*file);
    if (frames < 0) {
        ZQ_ERR("[%s] %s: size unknown: %s\n", kFn, file->name, _errno_name(errno));
        return -1;
    }

    const size_t sample = vexa::zq::sample_bytes(file->hdr.fmt);
    const int64_t start = file->header_bytes + frames * file->frame_bytes;
    const auto n = static_cast<size_t>(src_len);
    uint8_t buf[kChunkSamples * 4];
    for (size_t done = 0; done < n;) {
        const size_t m = std::min(kChunkSamples, n - done);
        const size_t bytes = m * sample;
        vexa::zq::encode(file->kind, file->hdr.fmt, std::span<const float>(src + done, m),
                         std::span<uint8_t>(buf, bytes));
        if (!_pwrite_full(file->fd, buf, bytes, start + static_cast<int64_t>(done * sample))) {
            const int err = errno;
            // Keep the file a whole number of frames, as it was before the call.
            (void)ftruncate(file->fd, static_cast<off_t>(start));
            ZQ_ERR("[%s] %s: write of %lld frames failed: %s\n", kFn, file->name,
                   static_cast<long long>(src_len / samples), _errno_name(err));
            return -1;
        }
        done += m;
    }
    return static_cast<int32_t>(src_len / samples);
}

int32_t vexa_image_close(vexa_image_file *file) {
    if (file == nullptr) return 1;
    const int ret = std::fclose(file->file.release());
    if (ret != 0)
        ZQ_ERR("[%s] %s: close failed: %s\n", "vexa_image_close", file->name, _errno_name(errno));
    delete file;
    return ret == 0 ? 1 : 0;
}

}  // extern "C"
