// SPDX-License-Identifier: Apache-2.0
// The recorder: a session tap on an open camera that queues every completed frame and every
// write, and a writer thread that turns them into chunks of the recording file. The camera's
// event thread only copies a frame into a queue slot (or counts it dropped when none is
// free); all file work happens on the writer thread.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <vexa/vexa_calibration.h>
#include <vexa/vexa_record.h>
#include "core/dev_ctx.h"
#include "core/file_ptr.h"
#include "core/le_bytes.h"
#include "core/log.h"
#include "core/path.h"
#include "core/session_tap.h"
#include "record/rec_file.h"
#include "record/rec_session.h"
#include "record/replay.h"

namespace vexa::rec {

namespace {

// Produces one chunked recording: a description of the camera, then frames and events in queue
// order, then an index and an end chunk. vexa_rec_start runs begin before it attaches the tap, so
// the description is on disk before the first callback can queue anything. The callbacks put items
// into one queue under mutex_, and _writer_main takes them out one by one and notes where each
// chunk starts. vexa_rec_stop detaches the tap and calls finish, which lets the queue run dry
// before the index is written. After a failed write no more chunks follow, but the counters stay
// readable.
constexpr uint32_t kDefaultQueueFrames = 64;
// Bounds the list of unfetched frames when an application fetches few or none; past 1024 entries
// the oldest one is forgotten.
constexpr size_t kUndeliveredKept = 1024;
constexpr int kDefaultZstdLevel = 1;
constexpr int kMaxZstdLevel = 19;
constexpr uint32_t kSensorRegs = 256;  // the EPC sensor's one-byte registers, target 1
constexpr uint8_t kSensorTarget = 1;
constexpr uint64_t kMaxCalibFileBytes = 64u << 20;
constexpr const char *kLensFile = "lens_param.txt";
// Parameters kept as the recorded state; 8 (the calibration package in flash) is not: a
// playback has no package to offer.
constexpr uint8_t kStateParams[] = {
    VEXA_PARAM_DEV_MODE,   VEXA_PARAM_2,         VEXA_PARAM_PRODUCT,
    VEXA_PARAM_5,          VEXA_PARAM_VERSION,   VEXA_PARAM_CHIP_INFO,
    VEXA_PARAM_FRAME_RATE, VEXA_PARAM_INTG_TIME, VEXA_PARAM_17};

// CPU time of the calling thread, so it must be called on the writer thread itself; time spent
// waiting for items does not count.
uint64_t _thread_cpu_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Wall-clock time, stored beside the monotonic start time so that the monotonic stamps of frames
// and events can be related to a date.
uint64_t _real_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The file's contents, or nothing when it is not a readable regular file of sensible size.
bool _read_file(const std::string &path, std::vector<uint8_t> &out) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > kMaxCalibFileBytes)
        return false;
    file_ptr f = open_regular_file(path.c_str());
    if (f == nullptr) return false;
    out.resize(static_cast<size_t>(st.st_size));
    // The size comes from the earlier stat, so a file that has become shorter since then fails
    // here. out may then hold partial data, which the caller must drop.
    return std::fread(out.data(), 1, out.size(), f.get()) == out.size();
}

std::string _base_name(const std::string &path) {
    // Accepts both kinds of separator: "a/b.txt" gives "b.txt". A path that ends in a separator
    // gives an empty name, which _calib_files rejects.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One queued item: a frame (bytes) or an event.
struct item {
    bool is_frame = false;
    uint32_t number = 0;
    uint64_t time_ns = 0;
    zq_raw_frame_info raw{};
    // Keeps its capacity while the item waits in spare_, so a later frame of the same size is
    // copied without a new allocation.
    std::vector<uint8_t> bytes;
    event ev;
};

// begin starts the writer thread and finish joins it. The fields fall into three groups: those
// under mutex_, those the writer thread owns while it runs, and atomics that stats may read at any
// time.
class recorder final : public session_tap {
public:
    recorder(std::string path, const vexa_rec_options &o) : path_(std::move(path)), opts_(o) {
        queue_cap_ = o.queue_frames != 0 ? o.queue_frames : kDefaultQueueFrames;
        // Zero and negative levels give the default of 1, and larger ones are capped: 25 becomes
        // 19.
        level_ = o.compress_level > 0 ? std::min<int>(o.compress_level, kMaxZstdLevel)
                                      : kDefaultZstdLevel;
    }
    ~recorder() override {
        // The writer thread uses fd_, so it must be joined before the descriptor is closed. After
        // an earlier finish this call does nothing more.
        finish();
        if (fd_ >= 0) ::close(fd_);
    }
    recorder(const recorder &) = delete;
    recorder &operator=(const recorder &) = delete;

    // Creates the file and writes the session's description; false (logged) when it fails.
    bool begin(vexa_device *dev) {
        // An existing file at this path is emptied here, before it is known whether the later
        // steps succeed.
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            ZQ_ERR("[%s] cannot create %s: %s\n", "vexa_rec_start", path_.c_str(),
                   std::strerror(errno));
            return false;
        }
        chunk_builder b;
        put_file_header(b);
        head_info h;
        h.start_real_ns = _real_ns();
        h.start_mono_ns = mono_ns();
        std::memcpy(h.product, dev->product, sizeof h.product);
        std::memcpy(h.param2_text, dev->param2_text, sizeof h.param2_text);
        std::memcpy(h.param5_raw, dev->param5_raw, sizeof h.param5_raw);
        std::memcpy(h.version, dev->version, sizeof h.version);
        put_head(b, h);
        put_params(b, _read_params(dev));
        reg_block regs;
        regs.target = kSensorTarget;
        regs.values.assign(kSensorRegs, 0);
        // The register block goes into the file only when the read succeeds; otherwise it is left
        // out instead of being stored as zeros.
        if (vexa_reg_batch_read(dev, kSensorTarget, 0, regs.values.data(),
                                static_cast<uint16_t>(kSensorRegs)) == 1)
            put_regs(b, regs);
        put_filters(b, filter_snapshot(dev));
        for (const calib_file &f : _calib_files(dev))
            put_file(b, f);
        // The whole description is one write, made before the writer thread exists, so the file
        // position needs no lock.
        if (!_write_all(b.bytes())) {
            ZQ_ERR("[%s] cannot write %s: %s\n", "vexa_rec_start", path_.c_str(),
                   std::strerror(write_errno_));
            return false;
        }
        good_end_ = b.bytes().size();
        if (opts_.compress != 0) {
            cctx_ = ZSTD_createCCtx();
            if (cctx_ == nullptr) return false;
        }
        accepting_.store(true, std::memory_order_release);
        writer_ = std::thread([this] { _writer_main(); });
        return true;
    }

    // Ends the recording: drains the queue, writes the index; true when the file is whole.
    bool finish() {
        // No thread to join means that begin did not get as far as starting it, or that finish ran
        // before. The second call then returns the first result, which lets on_close,
        // vexa_rec_stop and the destructor all call it.
        if (!writer_.joinable()) return index_ok_;
        // New items are turned away first, so that the queue the writer has to drain stops
        // growing.
        accepting_.store(false, std::memory_order_release);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Set under the mutex, so the change cannot fall between the writer's test of its
            // condition and its wait, where the notification would be lost.
            stopping_ = true;
        }
        cv_.notify_all();
        writer_.join();
        // The writer compresses with this context until it ends, so it may be freed only after the
        // join.
        if (cctx_ != nullptr) ZSTD_freeCCtx(cctx_);
        cctx_ = nullptr;
        vexa_rec_stats s{};
        stats(s);
        const int level = s.frames_dropped > 0 || s.write_error != 0 ? ZQ_LOG_WRN : ZQ_LOG_INF;
        zq_log(level, level == ZQ_LOG_WRN ? "WRN" : "INF",
               "[%s] %s: %u frames written, %u dropped (queue full), %u events, %llu bytes\n",
               "vexa_rec_stop", path_.c_str(), s.frames_written, s.frames_dropped, s.events_written,
               static_cast<unsigned long long>(s.bytes_written));
        return index_ok_;
    }

    // Each counter is loaded by itself, so during a recording the numbers need not belong to the
    // same moment. running turns 0 on a stop and also after a write error.
    void stats(vexa_rec_stats &s) const {
        s = vexa_rec_stats{};
        s.frames_seen = frames_seen_.load(std::memory_order_relaxed);
        s.frames_written = frames_written_.load(std::memory_order_relaxed);
        s.frames_dropped = frames_dropped_.load(std::memory_order_relaxed);
        s.events_written = events_written_.load(std::memory_order_relaxed);
        s.bytes_written = bytes_written_.load(std::memory_order_relaxed);
        s.raw_bytes = raw_bytes_.load(std::memory_order_relaxed);
        s.stored_bytes = stored_bytes_.load(std::memory_order_relaxed);
        s.writer_cpu_ns = writer_cpu_ns_.load(std::memory_order_relaxed);
        s.write_error = write_error_.load(std::memory_order_relaxed);
        s.running = accepting_.load(std::memory_order_relaxed) ? 1 : 0;
    }

    // ---- session_tap ----

    void on_frame(std::span<const uint8_t> data, const zq_raw_frame_info &raw) noexcept override {
        if (!accepting_.load(std::memory_order_acquire)) return;
        const uint32_t seen = frames_seen_.fetch_add(1, std::memory_order_relaxed) + 1;
        // The limit counts frames seen, not frames written. With max_frames at 3 the fourth frame
        // is ignored, and if one of the first three was dropped the file holds two.
        if (opts_.max_frames != 0 && seen > opts_.max_frames) return;
        // Taken before the lock, so waiting for the mutex does not shift the frame's time.
        const uint64_t now = mono_ns();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The count includes the frame being written, because the writer lowers it only
            // afterwards. With a capacity of 64, 63 waiting frames and one in work are full.
            if (frames_queued_ >= queue_cap_) {
                frames_dropped_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            std::unique_ptr<item> it;
            if (!spare_.empty()) {
                it = std::move(spare_.back());
                spare_.pop_back();
            } else {
                // This function is noexcept, so an exception leaving it would end the process; a
                // failed allocation becomes a dropped frame instead.
                it.reset(new (std::nothrow) item);
            }
            if (it == nullptr) {
                frames_dropped_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            try {
                it->bytes.assign(data.begin(), data.end());
            } catch (const std::bad_alloc &) {
                frames_dropped_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            it->is_frame = true;
            // The number is taken only after the copy has succeeded. Dropped frames use none, so
            // the numbers of queued frames run on without gaps.
            it->number = next_number_++;
            undelivered_.emplace_back(it->number, raw);
            if (undelivered_.size() > kUndeliveredKept) undelivered_.pop_front();
            it->time_ns = now;
            it->raw = raw;
            ++frames_queued_;
            queue_.push_back(std::move(it));
        }
        // Notified after the lock is released, so the woken writer does not at once block on the
        // mutex.
        cv_.notify_one();
    }

    // The fetched frame comes without its recording number, so it is found again by its raw info.
    void on_deliver(const zq_raw_frame_info &raw) noexcept override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Frames the ready list dropped before this one were never fetched.
        const auto match = std::find_if(undelivered_.begin(), undelivered_.end(),
                                        [&raw](const auto &f) { return same_raw(f.second, raw); });
        // Removes the match and everything older: with 5, 6 and 7 unfetched, delivering 6 leaves
        // 7. A frame that is not in the list, such as one dropped on a full queue, changes
        // nothing.
        if (match != undelivered_.end()) undelivered_.erase(undelivered_.begin(), match + 1);
    }

    void on_param_set(const uint8_t *items, int32_t count, uint8_t result) noexcept override {
        // A negative count would turn into a huge size in the multiplication below.
        if (count <= 0 || items == nullptr) return;
        chunk_builder b;
        b.u32(static_cast<uint32_t>(count));
        b.raw(std::span<const uint8_t>(items, static_cast<size_t>(count) * VEXA_PARAM_ITEM_BYTES));
        _push_event(event_kind::param_set, result, std::move(b.bytes()));
    }

    void on_reg_write(uint8_t target, uint32_t reg_base, const uint32_t *values, uint16_t count,
                      uint8_t result) noexcept override {
        chunk_builder b;
        b.u8(target);
        // Padding after the one-byte target, so that base, count and values start at multiples of
        // 4. Two values make a body of 12 + 8 = 20 bytes.
        b.zeros(3);
        b.u32(reg_base);
        b.u32(count);
        for (uint16_t i = 0; i < count && values != nullptr; ++i)
            b.u32(values[i]);
        _push_event(event_kind::reg_write, result, std::move(b.bytes()));
    }

    void on_reset(uint8_t target, uint8_t result) noexcept override {
        _push_event(event_kind::reset, result, std::vector<uint8_t>{target});
    }

    void on_filter(int32_t filter_id, uint8_t enable, std::span<const uint8_t> arg,
                   int32_t result) noexcept override {
        // This layout must stay in step with filter_event_apply, which reads the id at 0, the flag
        // at 4, the length at 5 and the argument from 8.
        chunk_builder b;
        b.u32(static_cast<uint32_t>(filter_id));
        b.u8(enable);
        // The stored length and the copied bytes use the same limit, so the body is as long as its
        // length byte says.
        b.u8(static_cast<uint8_t>(std::min(arg.size(), kMaxFilterArg)));
        b.u16(0);
        b.raw(arg.first(std::min(arg.size(), kMaxFilterArg)));
        // A switch changes the decodes after it: its place is before the first frame the
        // application had not fetched yet.
        _push_event(event_kind::filter, static_cast<uint8_t>(result), std::move(b.bytes()), true);
    }

    void on_close() noexcept override {
        ZQ_INF("[%s] camera closes while recording: recording ends\n", "vexa_dev_close");
        // Only ends the writing; the object and its counters live on until the owner of the tap
        // deletes it.
        finish();
    }

private:
    std::vector<param_item> _read_params(vexa_device *dev) {
        std::vector<param_item> out;
        for (uint8_t id : kStateParams) {
            vexa_param_entry e{};
            e.param_id = id;
            // One parameter per call, so that one the camera refuses is left out without costing
            // the others.
            if (vexa_param_batch_get(dev, &e, 1) != 1) continue;
            param_item item{};
            item[0] = id;
            item[1] = e.param_len;
            std::memcpy(item.data() + 2, e.param_val, VEXA_PARAM_VAL_BYTES);
            out.push_back(item);
        }
        return out;
    }

    std::vector<calib_file> _calib_files(vexa_device *dev) {
        std::vector<calib_file> out;
        const auto add = [&out](file_role role, const std::string &path) {
            calib_file f;
            f.role = role;
            f.name = _base_name(path);
            // A calibration file that is missing, too large or unreadable is skipped, and the
            // recording starts without it.
            if (f.name.empty() || !_read_file(path, f.data)) return;
            out.push_back(std::move(f));
        };
        vexa_calib_status st{};
        if (vexa_dev_get_calib_status(dev, &st) == 1 && st.set >= 0) {
            add(file_role::drnu_param, st.param_path);
            add(file_role::drnu_images, st.images_path);
        }
        add(file_role::lens, path_in_prefix(dev->path_prefix, kLensFile));
        return out;
    }

    // Events are not held to the frame capacity and do not raise frames_queued_, so a full queue
    // still takes them. Running out of memory loses the event but not the recording.
    void _push_event(event_kind kind, uint8_t result, std::vector<uint8_t> body,
                     bool at_fetch = false) noexcept {
        if (!accepting_.load(std::memory_order_acquire)) return;
        try {
            auto it = std::make_unique<item>();
            it->ev.time_ns = mono_ns();
            it->ev.kind = kind;
            it->ev.result = result;
            it->ev.body = std::move(body);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Read under the same lock as the push, so the number agrees with the event's
                // place in the queue. With frames up to 9 queued and 7 to 9 unfetched, a register
                // write is marked as before frame 10, a filter switch as before frame 7.
                it->ev.before_frame =
                    at_fetch && !undelivered_.empty() ? undelivered_.front().first : next_number_;
                queue_.push_back(std::move(it));
            }
            cv_.notify_one();
        } catch (const std::bad_alloc &) {
            ZQ_WRN("[%s] no memory: event left out of the recording\n", "vexa_rec");
        }
    }

    bool _write_all(std::span<const uint8_t> b) {
        // iovec has no const form; the cast is sound because writev only reads the bytes.
        iovec v{const_cast<uint8_t *>(b.data()), b.size()};
        return _writev(&v, 1);
    }

    // Writes the pieces whole at the end of the file; on failure the file is cut back to the
    // end of the last whole chunk, so that it replays up to there.
    bool _writev(iovec *v, int n) {
        size_t total = 0;
        for (int i = 0; i < n; ++i)
            total += v[i].iov_len;
        size_t done = 0;
        while (done < total) {
            const ssize_t w = ::writev(fd_, v, n);
            // A signal that arrived before anything was written is no failure; the same pieces are
            // tried again.
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // Saved at once, since ftruncate and lseek may change errno. A write of 0 bytes
                // sets no errno, so it is reported as a full disk.
                write_errno_ = w < 0 ? errno : ENOSPC;
                // good_end_ has not moved yet, so the cut removes whatever part of this chunk got
                // out.
                if (ftruncate(fd_, static_cast<off_t>(good_end_)) == 0)
                    lseek(fd_, static_cast<off_t>(good_end_), SEEK_SET);
                return false;
            }
            done += static_cast<size_t>(w);
            size_t left = static_cast<size_t>(w);
            // Steps over the pieces a short write has finished. If 50 bytes went out of pieces of
            // 8, 40 and 1000, left falls to 42 and then 2, and the third piece goes on 2 bytes in
            // with 998 to go. The caller's array is changed by this.
            while (n > 0 && left >= v[0].iov_len) {
                left -= v[0].iov_len;
                ++v;
                --n;
            }
            if (n > 0) {
                v[0].iov_base = static_cast<uint8_t *>(v[0].iov_base) + left;
                v[0].iov_len -= left;
            }
        }
        // Moves only when all pieces are out, which is what makes it a valid cut point for the
        // next failure.
        good_end_ += total;
        bytes_written_.store(good_end_, std::memory_order_relaxed);
        return true;
    }

    bool _write_frame(item &it) {
        std::span<const uint8_t> stored(it.bytes);
        encoding enc = encoding::raw;
        if (cctx_ != nullptr) {
            // With room for the worst case, compression cannot fail for lack of space. The buffer
            // is kept between frames to save allocations.
            zbuf_.resize(ZSTD_compressBound(it.bytes.size()));
            const size_t n = ZSTD_compressCCtx(cctx_, zbuf_.data(), zbuf_.size(), it.bytes.data(),
                                               it.bytes.size(), level_);
            // A payload that does not shrink is kept raw.
            if (ZSTD_isError(n) == 0 && n < it.bytes.size()) {
                stored = std::span<const uint8_t>(zbuf_.data(), n);
                enc = encoding::zstd;
            }
        }
        // The fixed part stays uncompressed ahead of the payload and carries the encoding and the
        // original size that unpacking needs.
        std::vector<uint8_t> fixed;
        put_frame_fixed(fixed, it.number, it.time_ns, it.raw, enc,
                        static_cast<uint32_t>(it.bytes.size()));
        const size_t len = fixed.size() + stored.size();
        uint8_t head[kChunkHeadBytes];
        le::put_u32(head, 0, kTypeFrame);
        le::put_u32(head, 4, static_cast<uint32_t>(len));
        // The checksum runs over head, fixed part and stored payload in file order, so it covers
        // the compressed bytes when there are any. It must follow the order of the pieces in v.
        uLong crc = crc32(0L, Z_NULL, 0);
        crc = crc32(crc, head, sizeof head);
        crc = crc32(crc, fixed.data(), static_cast<uInt>(fixed.size()));
        crc = crc32(crc, stored.data(), static_cast<uInt>(stored.size()));
        uint8_t tail[kChunkCrcBytes];
        le::put_u32(tail, 0, static_cast<uint32_t>(crc));
        // Writing from four pieces avoids copying the payload into one buffer.
        iovec v[4] = {{head, sizeof head},
                      {fixed.data(), fixed.size()},
                      {const_cast<uint8_t *>(stored.data()), stored.size()},
                      {tail, sizeof tail}};
        // The start of the chunk has to be noted before the write, which moves good_end_ past it.
        const uint64_t at = good_end_;
        if (!_writev(v, 4)) return false;
        // Reached only after a complete write, so the index lists no frame that was cut off again.
        frames_.push_back(frame_ref{at, it.time_ns});
        frames_written_.fetch_add(1, std::memory_order_relaxed);
        raw_bytes_.fetch_add(it.bytes.size(), std::memory_order_relaxed);
        stored_bytes_.fetch_add(stored.size(), std::memory_order_relaxed);
        return true;
    }

    bool _write_event(const item &it) {
        chunk_builder b;
        put_event(b, it.ev);
        const uint64_t at = good_end_;
        if (!_write_all(b.bytes())) return false;
        // Like frames_, this takes only positions of events that were written whole.
        events_.push_back(at);
        events_written_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    void _fail() {
        write_error_.store(write_errno_, std::memory_order_relaxed);
        // Stops the callbacks from queueing more. The tap stays attached, so vexa_rec_get_stats
        // can still report the error.
        accepting_.store(false, std::memory_order_release);
        ZQ_ERR(
            "[%s] writing %s failed (%s): recording stopped after %u frames; the file "
            "replays up to there\n",
            "vexa_rec_writer", path_.c_str(), std::strerror(write_errno_),
            frames_written_.load(std::memory_order_relaxed));
    }

    void _writer_main() {
        bool failed = false;
        for (;;) {
            std::unique_ptr<item> it;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                // The wait ends with an empty queue only when stopping, so items queued before the
                // stop are still handled.
                if (queue_.empty()) break;
                it = std::move(queue_.front());
                queue_.pop_front();
            }
            // After a failure the loop goes on taking items without writing them, which empties
            // the queue until finish asks the thread to end.
            if (!failed) {
                const bool ok = it->is_frame ? _write_frame(*it) : _write_event(*it);
                if (!ok) {
                    failed = true;
                    _fail();
                }
            }
            writer_cpu_ns_.store(_thread_cpu_ns(), std::memory_order_relaxed);
            std::lock_guard<std::mutex> lock(mutex_);
            if (it->is_frame) {
                --frames_queued_;
                // A slot returns only once its frame is done with. New slots are made only when
                // none is spare, so frame slots in use and spare together stay within queue_cap_.
                // Event items are freed instead.
                spare_.push_back(std::move(it));
            }
        }
        // After a failed write no index is added, index_ok_ stays false, and finish reports the
        // file as not whole.
        if (!failed) {
            chunk_builder b;
            const uint64_t index_at = good_end_;
            put_index(b, frames_, events_);
            // The end chunk gets the index position, taken before the index was added, and the
            // number of frames.
            put_end(b, index_at, static_cast<uint32_t>(frames_.size()));
            index_ok_ = _write_all(b.bytes());
            if (!index_ok_) _fail();
        }
        writer_cpu_ns_.store(_thread_cpu_ns(), std::memory_order_relaxed);
        spare_.clear();
    }

    std::string path_;
    vexa_rec_options opts_;
    uint32_t queue_cap_ = kDefaultQueueFrames;
    int level_ = kDefaultZstdLevel;
    int fd_ = -1;
    // Null means that frames are stored raw; it is created only when compression was asked for.
    ZSTD_CCtx *cctx_ = nullptr;
    std::thread writer_;

    // Guarded by mutex_ (queue, spare slots, numbering); the event thread holds it only to
    // copy one frame in, the writer only to take one item out.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<item>> queue_;
    std::vector<std::unique_ptr<item>> spare_;
    // Frames waiting plus the one being written; events are not counted.
    uint32_t frames_queued_ = 0;
    uint32_t next_number_ = 0;
    bool stopping_ = false;
    // Frames queued (by number) that the application has not fetched yet, oldest first.
    std::deque<std::pair<uint32_t, zq_raw_frame_info>> undelivered_;

    // Writer thread only (read by finish after the join).
    uint64_t good_end_ = 0;  // end of the last whole chunk
    // Kept apart from write_error_, which is published for stats only in _fail.
    int write_errno_ = 0;
    std::vector<frame_ref> frames_;
    std::vector<uint64_t> events_;
    std::vector<uint8_t> zbuf_;
    bool index_ok_ = false;

    std::atomic<bool> accepting_{false};
    std::atomic<uint32_t> frames_seen_{0};
    std::atomic<uint32_t> frames_written_{0};
    std::atomic<uint32_t> frames_dropped_{0};
    std::atomic<uint32_t> events_written_{0};
    std::atomic<uint64_t> bytes_written_{0};
    std::atomic<uint64_t> raw_bytes_{0};
    std::atomic<uint64_t> stored_bytes_{0};
    std::atomic<uint64_t> writer_cpu_ns_{0};
    std::atomic<int32_t> write_error_{0};
};

}  // namespace

}  // namespace vexa::rec

using vexa::rec::recorder;

extern "C" {

uint8_t vexa_rec_start(vexa_device *dev, const char *path, const vexa_rec_options *opts) {
    if (dev == nullptr || path == nullptr) {
        ZQ_ERR("[%s] null device or path\n", "vexa_rec_start");
        return 0;
    }
    vexa::busy_mark mark(dev);
    vexa_dev_ctx *ctx = mark.ctx();
    if (ctx == nullptr) {
        ZQ_ERR("[%s]  Device handler Is NULL!\r\n", "vexa_rec_start");
        return 0;
    }
    if (vexa::rec::is_playback(ctx)) {
        ZQ_ERR("[%s] a playback cannot be recorded\n", "vexa_rec_start");
        return 0;
    }
    // Checked before begin, because begin empties the file at path, which could be the one the
    // running recording is writing.
    if (!ctx->tap.empty()) {
        ZQ_ERR("[%s] the camera is recording already\n", "vexa_rec_start");
        return 0;
    }
    // Without options the zeroed ones apply: no compression, no frame limit and the default queue.
    const vexa_rec_options o = opts != nullptr ? *opts : vexa_rec_options{};
    auto rec = std::make_unique<recorder>(path, o);
    if (!rec->begin(dev)) return 0;
    // Another start may have attached its tap since the check above. The recorder is then still
    // owned here, and its destructor joins the writer and closes the file.
    if (!ctx->tap.attach(rec.get())) {
        ZQ_ERR("[%s] the camera is recording already\n", "vexa_rec_start");
        return 0;
    }
    // The slot owns it now: vexa_rec_stop or vexa_dev_close deletes it.
    vexa::session_tap *owned = rec.release();
    (void)owned;
    ZQ_INF("[%s] recording into %s%s\n", "vexa_rec_start", path, o.compress != 0 ? " (zstd)" : "");
    return 1;
}

uint8_t vexa_rec_stop(vexa_device *dev, vexa_rec_stats *stats_out) {
    if (dev == nullptr) return 0;
    vexa::busy_mark mark(dev);
    vexa_dev_ctx *ctx = mark.ctx();
    if (ctx == nullptr || vexa::rec::is_playback(ctx)) {
        ZQ_ERR("[%s] the camera is not recording\n", "vexa_rec_stop");
        return 0;
    }
    // From here the tap belongs to this call, so the recorder is deleted and its file closed on
    // return.
    std::unique_ptr<vexa::session_tap> tap(ctx->tap.detach());
    // The cast of a null pointer is null, so this also covers a camera without a tap.
    auto *rec = dynamic_cast<recorder *>(tap.get());
    if (rec == nullptr) {
        ZQ_ERR("[%s] the camera is not recording\n", "vexa_rec_stop");
        return 0;
    }
    const bool whole = rec->finish();
    // Filled after finish, so the numbers are final, and also when the result is 0 because writing
    // failed.
    if (stats_out != nullptr) rec->stats(*stats_out);
    return whole ? 1 : 0;
}

// stats_out is left untouched when the result is 0. After a write error the recorder is still
// found, with running at 0 and write_error set.
uint8_t vexa_rec_get_stats(vexa_device *dev, vexa_rec_stats *stats_out) {
    if (dev == nullptr || stats_out == nullptr) return 0;
    vexa::busy_mark mark(dev);
    vexa_dev_ctx *ctx = mark.ctx();
    if (ctx == nullptr) return 0;
    bool found = false;
    // The recorder is used only inside the call and no pointer to it is kept, since a stop may
    // delete it later.
    ctx->tap.call([&](vexa::session_tap &tap) {
        if (auto *rec = dynamic_cast<recorder *>(&tap); rec != nullptr) {
            rec->stats(*stats_out);
            found = true;
        }
    });
    return found ? 1 : 0;
}

}  // extern "C"
