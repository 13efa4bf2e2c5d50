// SPDX-License-Identifier: Apache-2.0
// Export output files: a temporary file beside the target, renamed over it when complete.
#include "frame/export_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace vexa {

namespace {

// Gives the symbolic name, such as ENOSPC, and covers numbers for which the library returns null.
const char *_errno_text(int err) {
    const char *name = strerrorname_np(err);
    return name != nullptr ? name : "unknown error";
}

// Distinguishes the temporary names of exports running at once in this process; the pid
// those of other processes.
std::atomic<uint32_t> g_export_serial{0};

constexpr int kNameAttempts = 16;

}  // namespace

export_file::~export_file() {
    discard();
}

// Creates the temporary file in the target's own directory, since rename cannot cross file
// systems. The target stays untouched until commit.
bool export_file::open() {
    struct stat st {};
    // A target that does not exist fails stat and passes.
    if (::stat(path_, &st) == 0 && !S_ISREG(st.st_mode)) {
        ZQ_ERR("[%s] %s is not a regular file; not replaced\n", fn_, path_);
        return false;
    }
    const std::string target(path_);
    const size_t slash = target.rfind('/');
    // The slash stays in dir: out/a.ply splits into out/ and a.ply, giving out/.a.ply.tmp-PID-0
    // for serial 0. A path ending in a slash leaves base empty.
    const std::string dir =
        slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) {
        ZQ_ERR("[%s] %s names a directory\n", fn_, path_);
        return false;
    }
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        temp_ = dir;
        temp_ += '.';
        temp_ += base;
        temp_ += ".tmp-";
        temp_ += std::to_string(::getpid());
        temp_ += '-';
        temp_ += std::to_string(g_export_serial.fetch_add(1, std::memory_order_relaxed));
        // O_EXCL refuses an existing name, so no other file is overwritten; EEXIST alone leads to
        // another try, with the next serial.
        fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        ZQ_ERR("[%s] cannot create a file beside %s: %s\n", fn_, path_, _errno_text(errno));
        temp_.clear();
        return false;
    }
    // On success file_ owns fd, and fclose closes both; on failure fd must be closed separately.
    file_ = ::fdopen(fd, "wb");
    if (file_ == nullptr) {
        ZQ_ERR("[%s] %s: %s\n", fn_, path_, _errno_text(errno));
        ::close(fd);
        discard();
        return false;
    }
    return true;
}

bool export_file::write(std::span<const uint8_t> bytes) {
    if (failed_ || file_ == nullptr) return false;
    if (bytes.empty()) return true;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        ZQ_ERR("[%s] writing %s failed: %s\n", fn_, path_, _errno_text(errno));
        // Sticky: later writes return false at once and commit discards the file.
        failed_ = true;
        return false;
    }
    return true;
}

void export_file::fail(const char *reason) {
    if (!failed_) ZQ_ERR("[%s] writing %s failed: %s\n", fn_, path_, reason);
    failed_ = true;
}

bool export_file::commit() {
    if (failed_ || file_ == nullptr) {
        discard();
        return false;
    }
    const bool flushed = std::fflush(file_) == 0 && std::ferror(file_) == 0;
    // Saved because fclose may change errno.
    const int flush_err = errno;
    std::FILE *f = file_;
    // Cleared before fclose, which ends the stream even when it fails, so discard cannot close it
    // twice.
    file_ = nullptr;
    const bool closed = std::fclose(f) == 0;
    if (!flushed || !closed) {
        ZQ_ERR("[%s] writing %s failed: %s\n", fn_, path_,
               _errno_text(flushed ? errno : flush_err));
        discard();
        return false;
    }
    // Replaces the target in one step: readers see the old file or the complete new one.
    if (std::rename(temp_.c_str(), path_) != 0) {
        ZQ_ERR("[%s] %s cannot be replaced: %s\n", fn_, path_, _errno_text(errno));
        discard();
        return false;
    }
    // The name is gone after the rename; clearing it leaves the destructor nothing to unlink.
    temp_.clear();
    return true;
}

// Can be called repeatedly, as each member is reset once released.
void export_file::discard() noexcept {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

}  // namespace vexa
