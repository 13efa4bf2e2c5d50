// SPDX-License-Identifier: Apache-2.0
// Playback: a recording opened as a camera. The playback transport answers parameter and
// register reads from the recorded state, accepts and logs writes, and on capture start runs
// a sender thread (the playback's event thread) that rebuilds the camera's byte stream from
// the recorded frames — one stream header per frame, as the camera sends them — and hands it
// to the capture callback at the recorded pace, as fast as the application takes it, or one
// frame per step credit.
#include "record/replay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <vexa/vexa_record.h>
#include <vexa/vexa_stream.h>
#include "core/le_bytes.h"
#include "core/log.h"
#include "core/path.h"
#include "record/rec_file.h"
#include "record/rec_session.h"

namespace vexa::rec {

namespace {

constexpr uint32_t kMaxPacketPayload = 0xFFFF0;  // below the stream header's length limit
constexpr size_t kFedKept = 1024;                // frames sent but not yet fetched, remembered
constexpr auto kReadyPoll = std::chrono::milliseconds(2);
constexpr uint32_t kNoFrame = 0xFFFFFFFFu;
// A state position past every event's place, also of a file whose last frames were lost.
constexpr uint32_t kEndOfRecording = 0xFFFFFFFFu;

using clock = std::chrono::steady_clock;

// Fletcher-16 of the header's first 34 bytes, both sums starting at 0.
uint16_t _fletcher16(std::span<const uint8_t> b) {
    uint32_t s1 = 0;
    uint32_t s2 = 0;
    for (uint8_t v : b) {
        s1 = (s1 + v) % 255;
        s2 = (s2 + s1) % 255;
    }
    return static_cast<uint16_t>(s1 + 256 * s2);
}

// Appends one stream packet (header + payload) describing frame bytes [at, at + n).
void _put_packet(std::vector<uint8_t> &out, uint16_t sidx, const zq_raw_frame_info &raw,
                 uint32_t frame_len, std::span<const uint8_t> payload, bool frame_start) {
    const size_t h = out.size();
    out.resize(h + ZQ_STREAM_HDR_BYTES, 0);
    std::span<uint8_t> hdr(out.data() + h, ZQ_STREAM_HDR_BYTES);
    hdr[0] = 0xFB;
    hdr[1] = 0x98;
    le::put_u16(hdr, 2, sidx);
    le::put_u32(hdr, 4, static_cast<uint32_t>(payload.size()));
    le::put_u32(hdr, 8, frame_len);
    le::put_u16(hdr, 12, raw.fridx);
    le::put_u16(hdr, 14, raw.frfmt);
    le::put_u16(hdr, 16, raw.width);
    le::put_u16(hdr, 18, raw.height);
    le::put_u16(hdr, 20, static_cast<uint16_t>(raw.sensor_temp));
    le::put_u16(hdr, 22, raw.ib_temp);
    le::put_u32(hdr, 24, raw.extra);
    hdr[32] = frame_start ? 1 : 0;  // no data checksum: flags B stay 0
    le::put_u16(hdr, 34, _fletcher16(hdr.first(34)));
    out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace

// One open playback; the record's priv. Threads: application threads (the transport slots
// other than the sender's, the vexa_play_* calls, the fetch holder's deliveries) and the
// sender thread; everything shared is under mutex.
struct player {
    int fd = -1;
    recording rec;
    std::string folder;  // where the calibration files went
    bool remove_folder = false;
    std::string prefix;  // folder + '/': the path prefix the driver's set-up saw
    vexa_device *dev = nullptr;
    vexa_dev_ctx *ctx = nullptr;
    bool keep_filters = false;

    std::mutex mutex;
    std::condition_variable cv;
    uint32_t next = 0;
    uint32_t loops = 0;
    vexa_play_pace pace = VEXA_PLAY_PACE_RECORDED;
    bool loop = false;
    uint64_t credits = 0;
    uint64_t generation = 0;  // bumped by every seek, pace change and start: pacing restarts
    uint32_t bad_chunks = 0;
    uint32_t last_fetched = kNoFrame;
    // The recorded state: parameters by id, registers by (target, number); as of state_next.
    std::map<uint8_t, param_item> params;
    std::map<std::pair<uint8_t, uint32_t>, uint32_t> regs;
    uint32_t state_next = 0;  // events before this frame are in the state
    size_t state_event = 0;   // first event not in the state
    std::deque<std::pair<uint32_t, zq_raw_frame_info>> fed;  // sent, not yet fetched

    // Sender thread.
    std::thread sender;
    bool stop = false;
    std::atomic<bool> aborted{false};
    vexa_ll_cap_cb cb = nullptr;
    void *cb_arg = nullptr;
    vexa_ll_dev *ll = nullptr;

    // Fetch holder only.
    std::vector<filter_setting> filters_applied;

    ~player() {
        if (fd >= 0) ::close(fd);
        if (remove_folder && !folder.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    }

    void reset_state() {
        params.clear();
        regs.clear();
        // The identification is in the session header too: a recording whose parameter chunk
        // lacks it (or was damaged) still names its camera.
        const auto text = [this](uint8_t id, const char *t, size_t cap) {
            param_item item{};
            item[0] = id;
            const size_t n = std::min({strnlen(t, cap), size_t{VEXA_PARAM_VAL_BYTES}});
            item[1] = static_cast<uint8_t>(n);
            std::memcpy(item.data() + 2, t, n);
            params[id] = item;
        };
        text(VEXA_PARAM_PRODUCT, rec.head.product, sizeof rec.head.product);
        text(VEXA_PARAM_2, rec.head.param2_text, sizeof rec.head.param2_text);
        param_item p5{};
        p5[0] = VEXA_PARAM_5;
        p5[1] = VEXA_PARAM_VAL_BYTES;
        std::memcpy(p5.data() + 2, rec.head.param5_raw, VEXA_PARAM_VAL_BYTES);
        params[VEXA_PARAM_5] = p5;
        param_item p6{};
        p6[0] = VEXA_PARAM_VERSION;
        p6[1] = 8;
        for (size_t w = 0; w < 4; ++w)
            le::put_u16(std::span<uint8_t>(p6.data() + 2, VEXA_PARAM_VAL_BYTES), 2 * w,
                        rec.head.version[w]);
        params[VEXA_PARAM_VERSION] = p6;
        for (const param_item &p : rec.params)
            params[p[0]] = p;
        for (const reg_block &r : rec.regs)
            for (size_t i = 0; i < r.values.size(); ++i)
                regs[{r.target, r.base + static_cast<uint32_t>(i)}] = r.values[i];
        state_next = 0;
        state_event = 0;
    }

    void apply_event(const event &e) {
        if (e.result != 1) return;
        const std::span<const uint8_t> b(e.body);
        if (e.kind == event_kind::param_set && b.size() >= 4) {
            const uint32_t n = le::get_u32(b, 0);
            for (uint32_t i = 0; i < n && 4 + (i + 1) * uint64_t{VEXA_PARAM_ITEM_BYTES} <= b.size();
                 ++i) {
                param_item item{};
                std::memcpy(item.data(), b.data() + 4 + i * VEXA_PARAM_ITEM_BYTES, item.size());
                params[item[0]] = item;
            }
        } else if (e.kind == event_kind::reg_write && b.size() >= 12) {
            const uint8_t target = b[0];
            const uint32_t base = le::get_u32(b, 4);
            const uint32_t n = le::get_u32(b, 8);
            for (uint32_t i = 0; i < n && 12 + (i + 1) * uint64_t{4} <= b.size(); ++i)
                regs[{target, base + i}] = le::get_u32(b, 12 + i * 4);
        }
    }

    // The recorded state as it was when frame `pos` was received; kEndOfRecording: the state
    // at the end, with the writes made after the last frame. Under mutex.
    void state_to(uint32_t pos) {
        if (pos < state_next) reset_state();
        // Parameter and register events are placed by the frames received, so their places
        // grow in file order; filter events in between are not state and are passed over.
        while (state_event < rec.events.size()) {
            const event &e = rec.events[state_event];
            if (e.kind == event_kind::filter) {
                ++state_event;
                continue;
            }
            if (e.before_frame > pos) break;
            apply_event(e);
            ++state_event;
        }
        state_next = pos;
    }

    std::vector<filter_setting> filters_at(uint32_t pos) const {
        std::vector<filter_setting> f = rec.filters;
        // Filter events are placed by the frames fetched, the others by the frames received:
        // in file order their places need not grow.
        for (const event &e : rec.events)
            if (e.kind == event_kind::filter && e.result == 1 && e.before_frame <= pos)
                filter_event_apply(f, e.body);
        return f;
    }

    uint32_t frames_ready() const {
        zq_stream_state st{};
        zq_stream_get_state(ctx->stream, &st);
        return st.frames_ready;
    }
    uint32_t ready_capacity() const {
        zq_stream_cfg cfg{};
        zq_stream_get_cfg(ctx->stream, &cfg);
        return cfg.max_frames;
    }

    void sender_main();
    void delivered(const zq_raw_frame_info &raw);
};

void player::sender_main() {
    uint64_t seen_generation = ~uint64_t{0};
    clock::time_point origin_at{};
    uint64_t origin_ns = 0;
    uint16_t sidx = 0;
    bool ended = false;
    frame_data frame;
    std::vector<uint8_t> stream;
    for (;;) {
        uint32_t pos = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (stop) break;
            if (aborted.load(std::memory_order_acquire) || ended) {
                cv.wait(lock);
                continue;
            }
            const auto count = static_cast<uint32_t>(rec.frames.size());
            if (next >= count) {
                // Past the last frame: writes placed after it (made while the application
                // was still fetching frames already received, or after the last frame came)
                // are the end state, in force before the end is reported.
                state_to(kEndOfRecording);
                if (loop && count > 0) {
                    next = 0;
                    ++loops;
                    ++generation;
                    continue;
                }
                // The end, like a camera that stopped sending: once the application has
                // taken the frames sent, the capture ends with the end code.
                if (frames_ready() > 0) {
                    cv.wait_for(lock, kReadyPoll);
                    continue;
                }
                ended = true;
                lock.unlock();
                ZQ_DBG("[%s] end of the recording\n", "vexa_play");
                cb(ll, VEXA_PLAY_ERR_END, nullptr, 0, cb_arg);
                continue;
            }
            if (generation != seen_generation) {
                seen_generation = generation;
                origin_at = clock::now();
                origin_ns = rec.frames[next].time_ns;
            }
            if (pace == VEXA_PLAY_PACE_RECORDED) {
                const uint64_t t = rec.frames[next].time_ns;
                const auto due =
                    origin_at + std::chrono::nanoseconds(t > origin_ns ? t - origin_ns : 0);
                if (clock::now() < due) {
                    cv.wait_until(lock, due);
                    continue;
                }
            } else if (pace == VEXA_PLAY_PACE_MAX) {
                if (frames_ready() >= ready_capacity()) {
                    cv.wait_for(lock, kReadyPoll);
                    continue;
                }
            } else if (credits == 0) {
                cv.wait(lock);
                continue;
            } else {
                --credits;
            }
            pos = next++;
            state_to(pos);
        }
        if (!reader(fd).read_frame(rec.frames[pos], frame, "vexa_play") || frame.bytes.empty()) {
            std::lock_guard<std::mutex> lock(mutex);
            ++bad_chunks;
            continue;
        }
        // One packet per frame as the camera sends them; frames beyond a header's length
        // limit continue in further packets.
        stream.clear();
        const auto len = static_cast<uint32_t>(frame.bytes.size());
        for (uint32_t at = 0; at < len; at += kMaxPacketPayload) {
            const uint32_t n = std::min(kMaxPacketPayload, len - at);
            _put_packet(stream, sidx++, frame.raw, len,
                        std::span<const uint8_t>(frame.bytes).subspan(at, n), at == 0);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            zq_raw_frame_info raw = frame.raw;
            raw.frlen = len;
            fed.emplace_back(pos, raw);
            if (fed.size() > kFedKept) fed.pop_front();
        }
        if (!aborted.load(std::memory_order_acquire))
            cb(ll, VEXA_LL_CAP_DATA, stream.data(), static_cast<int32_t>(stream.size()), cb_arg);
    }
    cb(ll, VEXA_LL_CAP_CANCELLED, nullptr, 0, cb_arg);
}

void player::delivered(const zq_raw_frame_info &raw) {
    uint32_t pos = kNoFrame;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Frames the ready list dropped were never fetched: skip past them.
        while (!fed.empty()) {
            const auto [p, r] = fed.front();
            fed.pop_front();
            if (same_raw(r, raw)) {
                pos = p;
                break;
            }
        }
        if (pos != kNoFrame) last_fetched = pos;
    }
    cv.notify_all();  // room in the ready list
    if (pos == kNoFrame || keep_filters) return;
    std::vector<filter_setting> want = filters_at(pos);
    const thread_path_prefix scope(prefix.c_str());
    apply_filters(dev, filters_applied, want);
    filters_applied = std::move(want);
}

namespace {

player *_player(vexa_ll_dev *dev) {
    return dev != nullptr ? static_cast<player *>(dev->priv) : nullptr;
}

void _stop_sender(player &p) {
    if (!p.sender.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.stop = true;
    }
    p.cv.notify_all();
    p.sender.join();
}

// ---- the transport table ----

uint8_t _init() {
    return 1;
}
void _uninit() {}
void _set_debug(uint32_t) {}

vexa_ll_dev *_open(vexa_ll_dev *dev) {
    if (_player(dev) == nullptr) {
        ZQ_ERR("[%s] no recording behind the record\n", "vexa_play_open");
        return nullptr;
    }
    dev->located = 1;
    return dev;
}

vexa_ll_dev *_open_by_fd(vexa_ll_dev *) {
    return nullptr;
}

void _close(vexa_ll_dev *dev) {
    player *p = _player(dev);
    if (p == nullptr) return;
    _stop_sender(*p);
    delete p;
    dev->priv = nullptr;
}

int32_t _list(vexa_ll_dev *, int32_t) {
    return 0;
}

uint8_t _exe_cmd(vexa_ll_dev *, uint8_t, uint8_t request, uint16_t value, uint8_t *, uint16_t,
                 uint32_t) {
    ZQ_ERR("[%s] request 0x%02X/%u needs a camera: not available on a recording\n", "vexa_play",
           request, value);
    return 0;
}

uint8_t _check_last_cmd(vexa_ll_dev *, uint8_t, uint8_t) {
    return 0;
}

void _cap_abort(vexa_ll_dev *dev) {
    player *p = _player(dev);
    if (p == nullptr) return;
    p->aborted.store(true, std::memory_order_release);
    p->cv.notify_all();
}

uint8_t _cap_start(vexa_ll_dev *dev, uint32_t, vexa_ll_cap_cb cb, void *cb_arg) {
    player *p = _player(dev);
    if (p == nullptr || cb == nullptr) return 0;
    _stop_sender(*p);
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->stop = false;
        p->cb = cb;
        p->cb_arg = cb_arg;
        p->ll = dev;
        p->fed.clear();
        ++p->generation;
        p->aborted.store(false, std::memory_order_release);
    }
    p->sender = std::thread([p] { p->sender_main(); });
    return 1;
}

uint8_t _cap_stop(vexa_ll_dev *dev) {
    player *p = _player(dev);
    if (p == nullptr) return 0;
    _stop_sender(*p);
    return 1;
}

uint8_t _reset(vexa_ll_dev *, uint8_t target) {
    ZQ_INF("[%s] read-only playback: reset of target %u accepted, not done\n", "vexa_play", target);
    return 1;
}

uint8_t _reg_write(vexa_ll_dev *, uint8_t target, uint32_t base, const uint32_t *, uint16_t n) {
    ZQ_DBG("[%s] read-only playback: %u registers of target %u from %u not written\n", "vexa_play",
           n, target, base);
    return 1;
}

uint8_t _reg_read(vexa_ll_dev *dev, uint8_t target, uint32_t base, uint32_t *values, uint16_t n) {
    player *p = _player(dev);
    if (p == nullptr || (values == nullptr && n > 0)) return 0;
    std::lock_guard<std::mutex> lock(p->mutex);
    for (uint16_t i = 0; i < n; ++i) {
        const auto it = p->regs.find({target, base + i});
        values[i] = it != p->regs.end() ? it->second : 0;
    }
    return 1;
}

uint8_t _param_set(vexa_ll_dev *, const uint8_t *items, int32_t count) {
    for (int32_t i = 0; i < count && items != nullptr; ++i)
        ZQ_INF("[%s] read-only playback: parameter %u not set\n", "vexa_play",
               items[static_cast<size_t>(i) * VEXA_PARAM_ITEM_BYTES]);
    return 1;
}

uint8_t _param_get(vexa_ll_dev *dev, uint8_t *items, int32_t count) {
    player *p = _player(dev);
    if (p == nullptr || (items == nullptr && count > 0)) return 0;
    std::lock_guard<std::mutex> lock(p->mutex);
    for (int32_t i = 0; i < count; ++i) {
        uint8_t *item = items + static_cast<size_t>(i) * VEXA_PARAM_ITEM_BYTES;
        const uint8_t id = item[0];
        std::memset(item + 1, 0, VEXA_PARAM_ITEM_BYTES - 1);
        // Parameter 8 is not kept: a playback has no calibration package to offer.
        const auto it = p->params.find(id);
        if (it != p->params.end() && id != VEXA_PARAM_CALIB_INFO)
            std::memcpy(item + 1, it->second.data() + 1, VEXA_PARAM_ITEM_BYTES - 1);
    }
    return 1;
}

// The playback's view of the session: deliveries tell it which frame the application has
// reached; the writes need nothing (the transport logs them).
class player_tap final : public session_tap {
public:
    explicit player_tap(player *p) : p_(p) {}
    void on_frame(std::span<const uint8_t>, const zq_raw_frame_info &) noexcept override {}
    void on_deliver(const zq_raw_frame_info &raw) noexcept override { p_->delivered(raw); }
    void on_param_set(const uint8_t *, int32_t, uint8_t) noexcept override {}
    void on_reg_write(uint8_t, uint32_t, const uint32_t *, uint16_t, uint8_t) noexcept override {}
    void on_reset(uint8_t, uint8_t) noexcept override {}
    void on_filter(int32_t, uint8_t, std::span<const uint8_t>, int32_t) noexcept override {}
    void on_close() noexcept override {}

private:
    player *p_;
};

// The playback behind an open device, or null (logged under who) when it is none.
player *_playback_of(const busy_mark &mark, const char *who) {
    vexa_dev_ctx *ctx = mark.ctx();
    if (!is_playback(ctx)) {
        ZQ_ERR("[%s] not a playback\n", who);
        return nullptr;
    }
    return static_cast<player *>(ctx->ll.priv);
}

bool _write_calib_files(const player &p) {
    for (const calib_file &f : p.rec.files) {
        const std::string path = p.prefix + f.name;
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            ZQ_ERR("[%s] cannot write %s: %s\n", "vexa_rec_open", path.c_str(),
                   std::strerror(errno));
            return false;
        }
        size_t done = 0;
        while (done < f.data.size()) {
            const ssize_t w = ::write(fd, f.data.data() + done, f.data.size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
        }
        ::close(fd);
        if (done != f.data.size()) {
            ZQ_ERR("[%s] cannot write %s\n", "vexa_rec_open", path.c_str());
            return false;
        }
    }
    return true;
}

bool _make_folder(player &p, const char *calib_dir) {
    if (calib_dir != nullptr) {
        std::error_code ec;
        std::filesystem::create_directories(calib_dir, ec);
        if (!std::filesystem::is_directory(calib_dir, ec)) {
            ZQ_ERR("[%s] cannot create folder %s\n", "vexa_rec_open", calib_dir);
            return false;
        }
        p.folder = calib_dir;
    } else {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vexa-play-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            ZQ_ERR("[%s] cannot create a folder in %s: %s\n", "vexa_rec_open", templ.c_str(),
                   std::strerror(errno));
            return false;
        }
        p.folder = templ;
        p.remove_folder = true;
    }
    p.prefix = p.folder;
    if (p.prefix.back() != '/') p.prefix += '/';
    if (p.prefix.size() >= VEXA_PATH_PREFIX_BYTES) {
        ZQ_ERR("[%s] folder name too long: %s\n", "vexa_rec_open", p.folder.c_str());
        return false;
    }
    return true;
}

}  // namespace

const vexa_ll_op kReplayOps = {
    .init = _init,
    .uninit = _uninit,
    .set_debug = _set_debug,
    .dev_open = _open,
    .dev_open_by_fd = _open_by_fd,
    .dev_close = _close,
    .dev_list = _list,
    .exe_cmd = _exe_cmd,
    .check_last_cmd = _check_last_cmd,
    .cap_abort = _cap_abort,
    .cap_start = _cap_start,
    .cap_stop = _cap_stop,
    .dev_reset = _reset,
    .reg_write = _reg_write,
    .reg_read = _reg_read,
    .param_set = _param_set,
    .param_get = _param_get,
};

}  // namespace vexa::rec

using vexa::rec::player;

extern "C" {

vexa_device *vexa_rec_open(const char *path, const vexa_play_options *opts) {
    if (path == nullptr) {
        ZQ_ERR("[%s] null path\n", "vexa_rec_open");
        return nullptr;
    }
    const vexa_play_options o = opts != nullptr ? *opts : vexa_play_options{};
    if (o.pace < VEXA_PLAY_PACE_RECORDED || o.pace > VEXA_PLAY_PACE_STEP) {
        ZQ_ERR("[%s] unknown pace %d\n", "vexa_rec_open", o.pace);
        return nullptr;
    }
    auto p = std::make_unique<player>();
    p->fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (p->fd < 0) {
        ZQ_ERR("[%s] cannot open %s: %s\n", "vexa_rec_open", path, std::strerror(errno));
        return nullptr;
    }
    std::string why;
    if (!vexa::rec::reader(p->fd).open(p->rec, &why)) {
        ZQ_ERR("[%s] %s refused: %s\n", "vexa_rec_open", path, why.c_str());
        return nullptr;
    }
    if (!vexa::rec::_make_folder(*p, o.calib_dir) || !vexa::rec::_write_calib_files(*p))
        return nullptr;
    p->pace = o.pace;
    p->loop = o.loop != 0;
    p->keep_filters = o.keep_filters != 0;
    p->bad_chunks = p->rec.bad_chunks;
    p->reset_state();

    vexa_device *dev = o.record;
    if (dev != nullptr && vexa::is_open(dev)) {
        ZQ_ERR("[%s] the record given is open\n", "vexa_rec_open");
        return nullptr;
    }
    const bool own_record = dev == nullptr;
    if (own_record) dev = static_cast<vexa_device *>(std::calloc(1, sizeof(vexa_device)));
    auto *ctx = new (std::nothrow) vexa_dev_ctx{};
    if (dev == nullptr || ctx == nullptr) {
        if (own_record) std::free(dev);
        delete ctx;
        return nullptr;
    }
    *dev = vexa_device{};
    dev->free_on_close = own_record ? 1 : 0;
    dev->located = 1;
    ctx->ll.ops = &vexa::rec::kReplayOps;
    ctx->ll.located = 1;
    ctx->ll.priv = p.get();
    dev->ctx = ctx;
    player *pl = p.release();  // the transport's from here: its close releases it
    {
        // The driver's set-up finds the recorded calibration, not the user's files.
        const vexa::thread_path_prefix scope(pl->prefix.c_str());
        if (vexa_dev_open(dev) == nullptr) return nullptr;
    }
    pl->dev = dev;
    pl->ctx = dev->ctx;
    auto tap = std::make_unique<vexa::rec::player_tap>(pl);
    // The slot owns the tap once attached (vexa_dev_close deletes it).
    if (pl->ctx->tap.attach(tap.get())) {
        vexa::session_tap *owned = tap.release();
        (void)owned;
    }
    if (!pl->keep_filters) {
        const vexa::thread_path_prefix scope(pl->prefix.c_str());
        vexa::rec::apply_filters(dev, vexa::rec::filter_snapshot(dev), pl->rec.filters);
        pl->filters_applied = pl->rec.filters;
    }
    ZQ_INF("[%s] %s: %u frames, product %s\n", "vexa_rec_open", path,
           static_cast<uint32_t>(pl->rec.frames.size()), dev->product);
    return dev;
}

uint8_t vexa_play_seek_frame(vexa_device *dev, uint32_t index) {
    if (dev == nullptr) return 0;
    const vexa::busy_mark mark(dev);
    player *p = vexa::rec::_playback_of(mark, "vexa_play_seek_frame");
    if (p == nullptr) return 0;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        if (index >= p->rec.frames.size()) {
            ZQ_ERR("[%s] frame %u out of range (%u frames)\n", "vexa_play_seek_frame", index,
                   static_cast<uint32_t>(p->rec.frames.size()));
            return 0;
        }
        p->next = index;
        ++p->generation;
        p->state_to(index);
    }
    p->cv.notify_all();
    return 1;
}

uint8_t vexa_play_seek_time(vexa_device *dev, uint64_t time_ns) {
    if (dev == nullptr) return 0;
    uint32_t index = 0;
    {
        const vexa::busy_mark mark(dev);
        player *p = vexa::rec::_playback_of(mark, "vexa_play_seek_time");
        if (p == nullptr) return 0;
        const auto &frames = p->rec.frames;
        if (frames.empty()) return 0;
        const uint64_t t0 = frames.front().time_ns;
        const auto at =
            std::partition_point(frames.begin(), frames.end(), [&](const vexa::rec::frame_ref &f) {
                return (f.time_ns > t0 ? f.time_ns - t0 : 0) < time_ns;
            });
        index = static_cast<uint32_t>(
            std::min<size_t>(static_cast<size_t>(at - frames.begin()), frames.size() - 1));
    }
    return vexa_play_seek_frame(dev, index);
}

uint8_t vexa_play_get_position(vexa_device *dev, vexa_play_position *out) {
    if (dev == nullptr || out == nullptr) return 0;
    const vexa::busy_mark mark(dev);
    player *p = vexa::rec::_playback_of(mark, "vexa_play_get_position");
    if (p == nullptr) return 0;
    std::lock_guard<std::mutex> lock(p->mutex);
    *out = vexa_play_position{};
    const auto &frames = p->rec.frames;
    out->next_frame = p->next;
    out->last_fetched = p->last_fetched;
    out->frame_count = static_cast<uint32_t>(frames.size());
    out->loops = p->loops;
    out->bad_chunks = p->bad_chunks;
    if (!frames.empty()) {
        const uint64_t t0 = frames.front().time_ns;
        const auto since = [t0](uint64_t t) { return t > t0 ? t - t0 : 0; };
        out->duration_ns = since(frames.back().time_ns);
        out->position_ns =
            p->next < frames.size() ? since(frames[p->next].time_ns) : out->duration_ns;
    }
    return 1;
}

uint8_t vexa_play_set_pace(vexa_device *dev, vexa_play_pace pace) {
    if (dev == nullptr) return 0;
    const vexa::busy_mark mark(dev);
    player *p = vexa::rec::_playback_of(mark, "vexa_play_set_pace");
    if (p == nullptr) return 0;
    if (pace < VEXA_PLAY_PACE_RECORDED || pace > VEXA_PLAY_PACE_STEP) {
        ZQ_ERR("[%s] unknown pace %d\n", "vexa_play_set_pace", pace);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->pace = pace;
        ++p->generation;
    }
    p->cv.notify_all();
    return 1;
}

uint8_t vexa_play_set_loop(vexa_device *dev, uint8_t loop) {
    if (dev == nullptr) return 0;
    const vexa::busy_mark mark(dev);
    player *p = vexa::rec::_playback_of(mark, "vexa_play_set_loop");
    if (p == nullptr) return 0;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->loop = loop != 0;
    }
    p->cv.notify_all();
    return 1;
}

uint8_t vexa_play_step(vexa_device *dev, uint32_t frames) {
    if (dev == nullptr) return 0;
    const vexa::busy_mark mark(dev);
    player *p = vexa::rec::_playback_of(mark, "vexa_play_step");
    if (p == nullptr) return 0;
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->credits += frames;
    }
    p->cv.notify_all();
    return 1;
}

}  // extern "C"
