// The virtual camera's firmware model: the control protocol on endpoint 0, parameters,
// register spaces, resets, and the packetised image stream on bulk endpoint 0x81.
//
// Threads: usbfs callbacks (control, bulk_in, attach, halt_cleared) arrive with the
// emulation's lock held; the tests call the setters from their own threads; one camera
// thread of our own produces frames (pacing), runs USB-interface resets and pumps the port.
// Everything is guarded by impl::mu, which is never held while calling the port, the frame
// source or the bus hook (lock order: emulation -> mu; source_mu -> mu; hook_mu -> mu).
#include "sim/camera_firmware.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "core/le_bytes.h"
#include "sim/calib_package.h"
#include "sim/stream_packet.h"

namespace vexa_sim {

namespace {

constexpr uint8_t kTypeOut = 0x22;  // class request, endpoint recipient, host to camera
constexpr uint8_t kTypeIn = 0xA2;   // the same, camera to host
constexpr uint8_t kReqStatus = 0xB0;
constexpr uint8_t kReqDevice = 0xC0;
constexpr uint8_t kReqRegister = 0xC2;
constexpr uint8_t kReqFlash = 0xCC;
constexpr uint8_t kBulkEp = 0x81;

constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusBusy = 0xFE;
constexpr uint8_t kStatusFailed = 0xFF;
constexpr size_t kStatusBytes = 63;
constexpr size_t kStatusTextBytes = kStatusBytes - 3;  // including its terminating zero

constexpr size_t kItemBytes = 20;
constexpr size_t kItemValueBytes = 18;
constexpr size_t kMaxGetItems = 3;
constexpr size_t kRegHdrBytes = 7;
constexpr uint32_t kMaxReadRegs = 16;
constexpr uint32_t kSensorTarget = 1;
constexpr uint32_t kSensorRegs = 256;

constexpr uint8_t kParamDevMode = 0;
constexpr uint8_t kParamCalibInfo = 8;
constexpr uint8_t kParamFrameRate = 12;
constexpr uint8_t kParamIntgTime = 13;
constexpr uint8_t kModeDataUpload = 9;
constexpr uint16_t kFormatCalibData = 171;

// A payload limit that keeps every header acceptable and every packet word-aligned.
constexpr uint32_t kMaxPayloadAligned = kStreamMaxLen & ~3u;
// Requests kept for requests(); the oldest go first (a long flash transfer would otherwise
// hold every chunk it sent).
constexpr size_t kMaxRecords = 16384;
constexpr size_t kMaxParamWrites = 16384;
constexpr size_t kMaxSpareFrames = 16;

using clock = std::chrono::steady_clock;

// True while this thread is inside a pump() that the camera itself called: bulk_in then
// knows that the transfer is being offered again rather than submitted.
thread_local bool t_in_own_pump = false;

// Consumes one use of a fault counter (< 0: forever). False when the fault is not armed.
bool take(int &count) {
    if (count == 0) return false;
    if (count > 0) --count;
    return true;
}

struct command_fault {
    uint8_t request = 0;
    uint8_t value = 0;
    std::string text;
    int count = 0;
};

struct sized_fault {
    uint32_t bytes = 0;
    int count = 0;
};

struct queued_frame {
    sim_frame f;
    uint32_t index = 0;  ///< frames since the capture start
    uint32_t sum = 0;    ///< word sum of the frame, taken on the camera thread
};

// One piece of a packet's payload: bytes of a frame held by the stream state.
struct segment {
    const uint8_t *p = nullptr;
    uint32_t n = 0;
    bool ends_frame = false;  ///< the frame's last byte is the segment's last byte
};

// The packet being sent: its encoded header and payload pieces, and how far it went out.
struct packet {
    bool active = false;
    std::array<uint8_t, kStreamHdrBytes> hdr{};
    std::vector<segment> segs;
    uint64_t total = 0;  ///< header + payload bytes
    uint64_t pos = 0;    ///< bytes already sent
    size_t seg_i = 0;    ///< segment that byte `pos` is in (once past the header)
    uint32_t seg_off = 0;
    std::vector<sim_frame> owned;  ///< whole frames carried by this packet
    bool ends_split = false;       ///< carries the last piece of the split frame
};

std::vector<uint8_t> text_bytes(const std::string &s) {
    const size_t n = std::min(s.size(), kItemValueBytes);
    return {s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<uint8_t> words_bytes(const uint16_t (&w)[4]) {
    std::vector<uint8_t> v(8);
    for (size_t i = 0; i < 4; ++i)
        vexa::le::put_u16(v, 2 * i, w[i]);
    return v;
}

}  // namespace

struct camera_firmware::impl {
    explicit impl(const identity &ident);
    ~impl();

    // --- control protocol (mu held) ----------------------------------------------------
    usb_reply status_reply(std::span<uint8_t> d);
    usb_reply command_out(const usb_setup &s, std::span<const uint8_t> d);
    usb_reply command_in(const usb_setup &s, std::span<uint8_t> d);
    void remember(uint8_t request, uint8_t value);
    void fail(std::string text);
    bool injected_failure(uint8_t request, uint8_t value);
    void reset_cmd(std::span<const uint8_t> d);
    void param_set(std::span<const uint8_t> d);
    void param_get_ids(std::span<const uint8_t> d);
    void param_get_items(std::span<uint8_t> d);
    void reg_write(std::span<const uint8_t> d);
    void reg_read_hdr(std::span<const uint8_t> d);
    void reg_read_values(std::span<uint8_t> d);
    void start_stream(uint32_t arg);
    void stop_stream();
    void load_default_params();
    void restore_power_on(uint8_t target);
    uint32_t reg_value(uint32_t target, uint32_t reg) const;
    void push_record(control_record rec);

    // --- stream (mu held) ---------------------------------------------------------------
    usb_reply bulk_in_locked(uint8_t ep, std::span<uint8_t> buf);
    size_t fill(std::span<uint8_t> dst, bool stop_at_packet_end);
    bool can_fill(size_t n);
    bool build_packet();
    void finish_packet();
    void drop_stream_state();
    void recycle(sim_frame &&f);
    sim_frame take_spare();
    size_t lookahead() const;
    uint32_t frames_per_packet() const { return std::max<uint32_t>(1, opts.frames_per_packet); }
    uint32_t max_payload() const {
        return opts.max_payload == 0 ? kMaxPayloadAligned
                                     : std::min(opts.max_payload, kMaxPayloadAligned);
    }

    // --- camera thread -----------------------------------------------------------------
    void run();
    void usb_interface_reset(usb_reset_mode mode);
    void call_hook(bool back);
    // Calls pump() (or unplug()) on the port without mu held; attach(nullptr) waits for it.
    void with_port(std::unique_lock<std::mutex> &lk, bool pump);

    // Everything below up to the next group is guarded by mu.
    mutable std::mutex mu;
    std::condition_variable cv;       ///< wakes the camera thread
    std::condition_variable port_cv;  ///< borrowers dropped to 0
    usb_port *port = nullptr;
    int borrowers = 0;  ///< camera-side calls on `port` in progress
    bool stop = false;

    identity ident;
    std::map<uint8_t, std::vector<uint8_t>> params;
    std::map<uint32_t, std::map<uint32_t, uint32_t>> regs;
    std::map<uint32_t, std::map<uint32_t, uint32_t>> power_on;
    std::deque<control_record> records;
    std::deque<param_write> param_writes;  ///< the newest kMaxParamWrites
    std::map<uint32_t, uint32_t> reset_counts;
    usb_reset_mode reset_mode = usb_reset_mode::stay;
    std::deque<usb_reset_mode> usb_resets;  ///< interface resets to carry out, in order

    // The remembered last command and its result, as the status reply reports it.
    uint8_t last_request = 0;
    uint8_t last_value = 0;
    uint8_t last_status = kStatusOk;
    std::string last_text;
    std::vector<uint8_t> get_ids;  ///< ids of the pending parameter read
    bool get_pending = false;
    struct {
        bool pending = false;
        uint32_t target = 0;
        uint32_t first = 0;
        uint32_t n = 0;
    } reg_read;

    stream_options opts;
    bool streaming = false;
    uint32_t starts = 0;
    uint32_t start_argument = 0;
    uint64_t frames_sent = 0;
    uint64_t packets_sent = 0;
    uint64_t bytes_sent = 0;
    uint64_t epoch = 0;  ///< bumped at every start and stop: frames in production go stale
    uint32_t gen_index = 0;
    bool source_done = false;
    std::deque<queued_frame> ready;     ///< produced frames not yet put into a packet
    std::optional<queued_frame> split;  ///< the frame being cut into several packets
    uint32_t split_off = 0;             ///< its bytes already put into packets
    uint64_t ready_bytes = 0;           ///< payload bytes of the frames in `ready`
    // A transfer that must be filled in one go is waiting for this many stream bytes: the
    // camera thread produces past its usual lookahead until they are there.
    uint64_t want_bytes = 0;
    packet pkt;
    uint16_t next_sidx = 0;
    clock::time_point next_tick{};
    std::vector<sim_frame> spare;  ///< frame buffers kept for reuse

    int hang_control = 0;
    int busy = 0;
    std::vector<command_fault> fail_faults;
    std::optional<command_fault> echo_fault;  ///< status replies name this command instead
    sized_fault short_reply;
    sized_fault short_status;
    int bulk_stall = 0;
    int bulk_hang = 0;
    uint32_t hang_partial = 0;
    // The queue head was left hanging without data. The endpoint's queue is served head
    // first and a waiting head is shown again only at a pump(), which the camera leaves out
    // while this is set: any other offer means the host has cancelled the hung transfer.
    bool hung_head = false;
    sized_fault short_bulk;
    int corrupt_header = 0;
    int corrupt_data = 0;
    int skip_sidx = 0;
    bool unplug_armed = false;
    uint64_t unplug_at = 0;   ///< bytes_sent at which to leave the bus
    bool unplug_due = false;  ///< the camera thread is to leave the bus now

    std::mutex source_mu;  ///< guards source; held while the camera thread calls it
    std::unique_ptr<frame_source> source;

    std::mutex hook_mu;  ///< guards hook; held while it runs
    std::function<void(bool)> hook;

    flash_model flash;  ///< its own lock, taken inside mu (order: mu -> flash)

    // The calibration package in flash, shared with the camera thread's copy of it into the
    // upload frame (made without mu held); null or empty: none.
    std::shared_ptr<const std::vector<uint8_t>> package;
    std::vector<uint8_t> calib_info = std::vector<uint8_t>(kItemValueBytes, 0);  ///< param 8
    // The running capture started in data-upload mode: it carries the package, once.
    bool upload_capture = false;
    uint32_t uploads = 0;  ///< package frames whose last byte went out

    std::thread thread;
};

// --- construction --------------------------------------------------------------------

camera_firmware::impl::impl(const identity &id_in) : ident(id_in) {
    load_default_params();
    power_on[kSensorTarget] = sensor_power_on_registers();
    restore_power_on(kSensorTarget);
    source = std::make_unique<test_pattern_source>();
    thread = std::thread([this] { run(); });
}

camera_firmware::impl::~impl() {
    {
        std::lock_guard lk(mu);
        stop = true;
    }
    cv.notify_all();
    thread.join();
}

void camera_firmware::impl::load_default_params() {
    params.clear();
    params[0] = {0};
    params[2] = text_bytes(ident.param2_text);
    params[3] = text_bytes(ident.product);
    params[5].assign(ident.param5_raw.begin(),
                     ident.param5_raw.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                    ident.param5_raw.size(), kItemValueBytes)));
    params[6] = words_bytes(ident.version);
    params[7] = words_bytes(ident.chip_info);
    params[kParamCalibInfo] = calib_info;  // describes the flash, which a reset keeps
    std::vector<uint8_t> fps(4);
    vexa::le::put_u32(fps, 0, 30);
    params[kParamFrameRate] = fps;
    std::vector<uint8_t> intg(2);
    vexa::le::put_u16(intg, 0, 1000);
    params[13] = intg;
}

void camera_firmware::impl::restore_power_on(uint8_t target) {
    regs[target] = power_on[target];
}

uint32_t camera_firmware::impl::reg_value(uint32_t target, uint32_t reg) const {
    const auto t = regs.find(target);
    if (t == regs.end()) return 0;
    const auto r = t->second.find(reg);
    return r == t->second.end() ? 0 : r->second;
}

void camera_firmware::impl::push_record(control_record rec) {
    if (records.size() == kMaxRecords) records.pop_front();
    records.push_back(std::move(rec));
}

// --- control protocol ------------------------------------------------------------------

void camera_firmware::impl::remember(uint8_t request, uint8_t value) {
    last_request = request;
    last_value = value;
    last_status = kStatusOk;
    last_text.clear();
}

void camera_firmware::impl::fail(std::string text) {
    last_status = kStatusFailed;
    last_text = std::move(text);
}

bool camera_firmware::impl::injected_failure(uint8_t request, uint8_t value) {
    for (command_fault &f : fail_faults) {
        if (f.request == request && f.value == value && take(f.count)) {
            fail(f.text);
            return true;
        }
    }
    return false;
}

usb_reply camera_firmware::impl::status_reply(std::span<uint8_t> d) {
    std::array<uint8_t, kStatusBytes> st{};
    st[1] = last_request;
    st[2] = last_value;
    if (take(busy)) {
        st[0] = kStatusBusy;
    } else {
        st[0] = last_status;
        const size_t n = std::min(last_text.size(), kStatusTextBytes - 1);
        std::memcpy(st.data() + 3, last_text.data(), n);
    }
    if (echo_fault && take(echo_fault->count)) {
        st[1] = echo_fault->request;
        st[2] = echo_fault->value;
    }
    size_t n = std::min(d.size(), st.size());
    if (take(short_status.count)) n = std::min<size_t>(n, short_status.bytes);
    std::memcpy(d.data(), st.data(), n);
    return usb_reply::ok(static_cast<int32_t>(n));
}

usb_reply camera_firmware::impl::command_out(const usb_setup &s, std::span<const uint8_t> d) {
    const auto v8 = static_cast<uint8_t>(s.value);
    remember(s.request, v8);
    const auto done = usb_reply::ok(static_cast<int32_t>(d.size()));
    if (injected_failure(s.request, v8)) return done;
    switch (s.request) {
        case kReqDevice:
            switch (s.value) {
                case 0:
                    reset_cmd(d);
                    return done;
                case 3:
                    param_set(d);
                    return done;
                case 4:
                    param_get_ids(d);
                    return done;
                default:
                    break;
            }
            break;
        case kReqRegister:
            switch (s.value) {
                case 0:
                    reg_write(d);
                    return done;
                case 1:
                    reg_read_hdr(d);
                    return done;
                case 4:
                    if (d.size() != 4) {
                        fail("bad start command");
                        return done;
                    }
                    start_stream(vexa::le::get_u32(d, 0));
                    return done;
                case 5:
                    if (d.size() != 1 || d[0] != kReqRegister) {
                        fail("bad stop command");
                        return done;
                    }
                    stop_stream();
                    return done;
                default:
                    break;
            }
            break;
        case kReqFlash: {
            std::string error = "unknown flash action";
            if (s.value > 0xFF || !flash.out(v8, d, error)) fail(std::move(error));
            return done;
        }
        default:
            break;
    }
    fail("unknown command");
    return done;
}

usb_reply camera_firmware::impl::command_in(const usb_setup &s, std::span<uint8_t> d) {
    const auto v8 = static_cast<uint8_t>(s.value);
    remember(s.request, v8);
    std::fill(d.begin(), d.end(), 0);
    if (!injected_failure(s.request, v8)) {
        if (s.request == kReqDevice && s.value == 4) {
            param_get_items(d);
        } else if (s.request == kReqRegister && s.value == 1) {
            reg_read_values(d);
        } else if (s.request == kReqFlash) {
            std::string error = "unknown flash action";
            if (s.value > 0xFF || !flash.in(v8, d, error)) fail(std::move(error));
        } else {
            fail("unknown command");
        }
    }
    size_t n = d.size();
    if (take(short_reply.count)) n = std::min<size_t>(n, short_reply.bytes);
    return usb_reply::ok(static_cast<int32_t>(n));
}

void camera_firmware::impl::reset_cmd(std::span<const uint8_t> d) {
    if (d.size() != 4) {
        fail("bad reset command");
        return;
    }
    const uint32_t target = vexa::le::get_u32(d, 0);
    ++reset_counts[target];
    switch (target) {
        case 0:  // the board restarts: the stream stops, parameters come back as at power-on
            stop_stream();
            load_default_params();
            get_pending = false;
            reg_read.pending = false;
            break;
        case kSensorTarget:
            restore_power_on(kSensorTarget);
            break;
        case 3:
            // Leaving the bus from inside the control callback would pull the device away
            // under the emulation that is answering this very request.
            usb_resets.push_back(reset_mode);
            cv.notify_all();
            break;
        default:
            break;
    }
}

void camera_firmware::impl::param_set(std::span<const uint8_t> d) {
    if (d.size() % kItemBytes != 0) {
        fail("bad parameter block");
        return;
    }
    for (size_t off = 0; off < d.size(); off += kItemBytes) {
        const uint8_t id = d[off];
        const size_t len = std::min<size_t>(d[off + 1], kItemValueBytes);
        const auto value = d.subspan(off + 2, kItemValueBytes);
        param_write rec{id, d[off + 1], {}};
        std::copy(value.begin(), value.end(), rec.value.begin());
        if (param_writes.size() == kMaxParamWrites) param_writes.pop_front();
        param_writes.push_back(rec);
        if (id == kParamIntgTime) {
            // The integration time is a u16 to the camera whatever the length byte says: the
            // host's automatic integration time sends it with length 0.
            params[id].assign(value.begin(), value.begin() + 2);
            continue;
        }
        params[id].assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(len));
        if (id == kParamFrameRate && opts.follow_frame_rate_param) {
            // Bytes past the item's length count as zero.
            std::array<uint8_t, 4> w{};
            std::copy_n(value.begin(), std::min<size_t>(len, 4), w.begin());
            opts.fps = vexa::le::get_u32(w, 0);
            cv.notify_all();
        }
    }
}

void camera_firmware::impl::param_get_ids(std::span<const uint8_t> d) {
    get_pending = false;
    const size_t n = d.size() / kItemBytes;
    if (d.size() % kItemBytes != 0 || n == 0 || n > kMaxGetItems) {
        fail("bad parameter request");
        return;
    }
    get_ids.clear();
    for (size_t i = 0; i < n; ++i)
        get_ids.push_back(d[i * kItemBytes]);
    get_pending = true;
}

void camera_firmware::impl::param_get_items(std::span<uint8_t> d) {
    if (!get_pending || d.size() != get_ids.size() * kItemBytes) {
        fail(get_pending ? "bad parameter reply length" : "no parameter request");
        get_pending = false;
        return;
    }
    get_pending = false;
    for (size_t i = 0; i < get_ids.size(); ++i) {
        uint8_t *item = d.data() + i * kItemBytes;
        item[0] = get_ids[i];
        const auto p = params.find(get_ids[i]);
        if (p == params.end()) continue;  // unknown id: length 0, zero value
        item[1] = static_cast<uint8_t>(p->second.size());
        std::copy(p->second.begin(), p->second.end(), item + 2);
    }
}

void camera_firmware::impl::reg_write(std::span<const uint8_t> d) {
    if (d.size() < kRegHdrBytes) {
        fail("bad register block");
        return;
    }
    const uint8_t target = d[0];
    const uint32_t first = vexa::le::get_u32(d, 1);
    const uint16_t bytes = vexa::le::get_u16(d, 5);
    if (bytes % 4 != 0 || kRegHdrBytes + bytes != d.size()) {
        fail("bad register block");
        return;
    }
    const uint32_t n = bytes / 4u;
    if (target == kSensorTarget && static_cast<uint64_t>(first) + n > kSensorRegs) {
        fail("register out of range");
        return;
    }
    auto &space = regs[target];
    for (uint32_t i = 0; i < n; ++i)
        space[first + i] = vexa::le::get_u32(d, kRegHdrBytes + 4 * i);
}

void camera_firmware::impl::reg_read_hdr(std::span<const uint8_t> d) {
    reg_read.pending = false;
    if (d.size() != kRegHdrBytes || vexa::le::get_u16(d, 5) % 4 != 0) {
        fail("bad register read header");
        return;
    }
    const uint8_t target = d[0];
    const uint32_t first = vexa::le::get_u32(d, 1);
    const uint32_t n = vexa::le::get_u16(d, 5) / 4u;
    if (n > kMaxReadRegs) {
        fail("too many registers");
        return;
    }
    if (target == kSensorTarget && static_cast<uint64_t>(first) + n > kSensorRegs) {
        fail("register out of range");
        return;
    }
    reg_read = {true, target, first, n};
}

void camera_firmware::impl::reg_read_values(std::span<uint8_t> d) {
    if (!reg_read.pending || d.size() != 4 * static_cast<size_t>(reg_read.n)) {
        fail(reg_read.pending ? "bad register reply length" : "no register read");
        reg_read.pending = false;
        return;
    }
    reg_read.pending = false;
    for (uint32_t i = 0; i < reg_read.n; ++i)
        vexa::le::put_u32(d, 4 * i, reg_value(reg_read.target, reg_read.first + i));
}

void camera_firmware::impl::start_stream(uint32_t arg) {
    drop_stream_state();
    streaming = true;
    const auto mode = params.find(kParamDevMode);
    upload_capture =
        mode != params.end() && !mode->second.empty() && mode->second[0] == kModeDataUpload;
    ++starts;
    start_argument = arg;
    next_tick = clock::now();
    cv.notify_all();
}

void camera_firmware::impl::stop_stream() {
    // Transfers the host has queued stay pending; what was cut off is not continued.
    streaming = false;
    drop_stream_state();
    cv.notify_all();
}

// --- stream ---------------------------------------------------------------------------

void camera_firmware::impl::recycle(sim_frame &&f) {
    if (spare.size() < kMaxSpareFrames) spare.push_back(std::move(f));
}

sim_frame camera_firmware::impl::take_spare() {
    if (spare.empty()) return {};
    sim_frame f = std::move(spare.back());
    spare.pop_back();
    return f;
}

void camera_firmware::impl::drop_stream_state() {
    ++epoch;
    gen_index = 0;
    source_done = false;
    next_sidx = 0;
    for (queued_frame &q : ready)
        recycle(std::move(q.f));
    ready.clear();
    ready_bytes = 0;
    want_bytes = 0;
    if (split) recycle(std::move(split->f));
    split.reset();
    split_off = 0;
    for (sim_frame &f : pkt.owned)
        recycle(std::move(f));
    pkt = packet{};
    hung_head = false;
}

size_t camera_firmware::impl::lookahead() const {
    // Paced: the sensor runs at most two frames (or one multi-frame packet) ahead of the
    // host. Unpaced: enough frames in hand that the camera thread keeps up with the host.
    const size_t k = frames_per_packet();
    return opts.fps > 0 ? std::max<size_t>(2, k) : std::max<size_t>(4, 2 * k);
}

bool camera_firmware::impl::build_packet() {
    pkt = packet{};
    stream_hdr h;
    const sim_frame *f0 = nullptr;
    uint32_t index = 0;
    const uint32_t limit = max_payload();
    bool frames_sum = false;  // h.data_sum already holds the payload's word sum

    if (split && split_off < split->f.data.size()) {
        // Continuation of a frame larger than one packet.
        const auto size = static_cast<uint32_t>(split->f.data.size());
        const uint32_t take_n = std::min(limit, size - split_off);
        const bool last = split_off + take_n == size;
        pkt.segs.push_back({split->f.data.data() + split_off, take_n, last});
        pkt.ends_split = last;
        split_off += take_n;
        f0 = &split->f;
        index = split->index;
    } else {
        if (ready.empty()) return false;
        const size_t size0 = ready.front().f.data.size();
        const size_t k = frames_per_packet();
        size_t n = 1;
        if (k > 1 && size0 <= limit) {
            // Whole frames of one length share the packet, as many as fit.
            const size_t want = std::min<size_t>(k, limit / size0);
            size_t run = 0;
            while (run < ready.size() && run < want && ready[run].f.data.size() == size0)
                ++run;
            // Wait for the rest of the group unless it cannot come (end of the stream, or
            // the next frame has another length).
            if (run < want && run == ready.size() && !source_done) return false;
            n = run;
        }
        if (size0 <= limit) {
            index = ready.front().index;
            // Whole frames: their sums add up to the payload's while every frame but the
            // last ends on a word boundary.
            frames_sum = size0 % 4 == 0 || n == 1;
            for (size_t i = 0; i < n; ++i) {
                ready_bytes -= ready.front().f.data.size();
                h.data_sum += ready.front().sum;
                pkt.owned.push_back(std::move(ready.front().f));
                ready.pop_front();
            }
            for (const sim_frame &f : pkt.owned)
                pkt.segs.push_back({f.data.data(), static_cast<uint32_t>(f.data.size()), true});
            f0 = &pkt.owned.front();
        } else {
            ready_bytes -= ready.front().f.data.size();
            split = std::move(ready.front());
            ready.pop_front();
            split_off = limit;
            pkt.segs.push_back({split->f.data.data(), limit, false});
            f0 = &split->f;
            index = split->index;
        }
        h.flags_a = kStreamFlagFrameStart;
        cv.notify_all();  // room in the lookahead: the camera thread may produce again
    }

    uint64_t len = 0;
    for (const segment &s : pkt.segs)
        len += s.n;
    if (take(skip_sidx)) ++next_sidx;
    h.sidx = next_sidx++;
    h.len = static_cast<uint32_t>(len);
    h.frlen = static_cast<uint32_t>(f0->data.size());
    h.fridx = static_cast<uint16_t>(index);
    h.frfmt = f0->frfmt;
    h.width = f0->width;
    h.height = f0->height;
    h.sensor_temp = f0->sensor_temp_dC;
    h.ib_temp = f0->ib_temp_dC;
    h.extra = f0->extra;
    if (!opts.data_checksum) {
        h.data_sum = 0;
    } else if (!frames_sum) {
        h.data_sum = 0;
        bool aligned = true;
        for (size_t i = 0; i + 1 < pkt.segs.size(); ++i)
            aligned = aligned && pkt.segs[i].n % 4 == 0;
        if (aligned) {
            for (const segment &s : pkt.segs)
                h.data_sum += stream_word_sum({s.p, s.n});
        } else {
            // Frames whose length is no multiple of 4 share the payload's words.
            std::vector<uint8_t> joined;
            for (const segment &s : pkt.segs)
                joined.insert(joined.end(), s.p, s.p + s.n);
            h.data_sum = stream_word_sum(joined);
        }
    }
    if (opts.data_checksum) h.flags_b = kStreamFlagDataSum;
    if (take(corrupt_data)) h.data_sum ^= 0x5A5A5A5Au;
    pkt.hdr = encode_stream_hdr(h, take(corrupt_header) ? 0x0101 : 0);
    pkt.total = kStreamHdrBytes + len;
    pkt.active = true;
    return true;
}

void camera_firmware::impl::finish_packet() {
    ++packets_sent;
    for (sim_frame &f : pkt.owned)
        recycle(std::move(f));
    if (pkt.ends_split && split) {
        recycle(std::move(split->f));
        split.reset();
        split_off = 0;
    }
    pkt = packet{};
}

size_t camera_firmware::impl::fill(std::span<uint8_t> dst, bool stop_at_packet_end) {
    size_t room = dst.size();
    if (unplug_armed) room = static_cast<size_t>(std::min<uint64_t>(room, unplug_at - bytes_sent));
    size_t done = 0;
    while (done < room) {
        if (!pkt.active && !build_packet()) break;
        // Copy from the packet: header bytes first, then the payload segments in turn.
        while (done < room && pkt.pos < pkt.total) {
            size_t k = 0;
            if (pkt.pos < kStreamHdrBytes) {
                k = std::min<size_t>(kStreamHdrBytes - pkt.pos, room - done);
                std::memcpy(dst.data() + done, pkt.hdr.data() + pkt.pos, k);
            } else {
                const segment &s = pkt.segs[pkt.seg_i];
                k = std::min<size_t>(s.n - pkt.seg_off, room - done);
                std::memcpy(dst.data() + done, s.p + pkt.seg_off, k);
                pkt.seg_off += static_cast<uint32_t>(k);
                if (pkt.seg_off == s.n) {
                    if (s.ends_frame) {
                        ++frames_sent;
                        if (upload_capture) ++uploads;  // such a capture sends nothing else
                    }
                    ++pkt.seg_i;
                    pkt.seg_off = 0;
                }
            }
            pkt.pos += k;
            done += k;
            bytes_sent += k;
        }
        if (pkt.pos == pkt.total) {
            finish_packet();
            if (stop_at_packet_end) break;
        }
    }
    if (unplug_armed && bytes_sent >= unplug_at) {
        // The transfer still goes out whole (usbfs drops the answer of a callback that
        // unplugs), then the camera thread pulls the plug; nothing is streamed meanwhile.
        unplug_armed = false;
        unplug_due = true;
        streaming = false;
        drop_stream_state();
        cv.notify_all();
    }
    return done;
}

// True when `n` stream bytes can go out now (counting payload only, so the headers make it
// an underestimate), or when no more will come. Otherwise asks the camera thread for them.
bool camera_firmware::impl::can_fill(size_t n) {
    uint64_t have = ready_bytes;
    if (pkt.active) have += pkt.total - pkt.pos;
    if (split) have += split->f.data.size() - split_off;
    if (have >= n || source_done) {
        want_bytes = 0;
        return true;
    }
    if (want_bytes < n) {
        want_bytes = n;
        cv.notify_all();
    }
    return false;
}

usb_reply camera_firmware::impl::bulk_in_locked(uint8_t ep, std::span<uint8_t> buf) {
    if (ep != kBulkEp) return usb_reply::fail(EPIPE);
    // Faults apply to the stream only, so that one armed before the capture start hits the
    // capture rather than the transfers the host queues ahead of the start command.
    if (!streaming) return usb_reply::wait();
    if (hung_head) {
        if (t_in_own_pump) return usb_reply::wait();  // shown again: still hanging
        hung_head = false;
    }
    if (take(bulk_stall)) return usb_reply::fail(EPIPE);
    if (bulk_hang != 0) {
        if (hang_partial == 0) {
            take(bulk_hang);
            hung_head = true;
            return usb_reply::wait();
        }
        const size_t want = std::min<size_t>(hang_partial, buf.size());
        if (!can_fill(want)) return usb_reply::wait();
        const size_t n = fill(buf.first(want), false);
        if (n == 0) return usb_reply::wait();  // nothing to hand over yet; offered again
        take(bulk_hang);
        return usb_reply::wait(static_cast<int32_t>(n));
    }
    size_t limit = buf.size();
    const bool cut = short_bulk.count != 0;
    if (cut) {
        limit = std::min<size_t>(limit, short_bulk.bytes);
        if (limit == 0) {  // a zero-length packet
            take(short_bulk.count);
            return usb_reply::ok(0);
        }
    }
    // Without short packets at packet ends a transfer completes only when full (or the
    // stream ends): it waits until the camera holds enough stream to fill it at once.
    if (!opts.short_at_packet_end && !can_fill(limit)) return usb_reply::wait();
    const size_t n = fill(buf.first(limit), opts.short_at_packet_end);
    if (n == 0) return usb_reply::wait();
    if (cut) take(short_bulk.count);
    return usb_reply::ok(static_cast<int32_t>(n));
}

// --- camera thread ------------------------------------------------------------------------

void camera_firmware::impl::with_port(std::unique_lock<std::mutex> &lk, bool pump) {
    usb_port *p = port;
    if (p == nullptr) return;
    ++borrowers;
    lk.unlock();
    if (pump) {
        t_in_own_pump = true;
        p->pump();
        t_in_own_pump = false;
    } else {
        p->unplug();
    }
    lk.lock();
    if (--borrowers == 0) port_cv.notify_all();
}

void camera_firmware::impl::call_hook(bool back) {
    std::lock_guard lk(hook_mu);
    if (hook) hook(back);
}

void camera_firmware::impl::usb_interface_reset(usb_reset_mode mode) {
    if (mode == usb_reset_mode::stay) return;
    {
        std::lock_guard lk(mu);
        streaming = false;
        drop_stream_state();
    }
    call_hook(false);
    if (mode != usb_reset_mode::reenumerate) return;
    {
        std::unique_lock lk(mu);
        const auto back_at = clock::now() + std::chrono::milliseconds(100);
        if (cv.wait_until(lk, back_at, [this] { return stop; })) return;
    }
    call_hook(true);
}

void camera_firmware::impl::run() {
    std::unique_lock lk(mu);
    while (!stop) {
        if (unplug_due) {
            unplug_due = false;
            with_port(lk, false);
            continue;
        }
        if (!usb_resets.empty()) {
            const usb_reset_mode mode = usb_resets.front();
            usb_resets.pop_front();
            lk.unlock();
            usb_interface_reset(mode);
            lk.lock();
            continue;
        }
        const bool producing =
            streaming && !source_done && (ready.size() < lookahead() || ready_bytes < want_bytes);
        const auto now = clock::now();
        if (!producing) {
            cv.wait(lk);
            continue;
        }
        if (opts.fps > 0 && now < next_tick) {
            cv.wait_until(lk, next_tick);
            continue;
        }

        const uint64_t ep = epoch;
        const uint32_t index = gen_index++;
        sim_frame f = take_spare();
        const bool upload = upload_capture;
        const std::shared_ptr<const std::vector<uint8_t>> pkg = package;
        lk.unlock();
        bool ok = false;
        if (upload) {
            // Data upload: the package as one calibration-data frame, then the end of the
            // stream (nothing more until the next capture start). No package, no frame.
            ok = index == 0 && pkg && !pkg->empty();
            if (ok) {
                f.frfmt = kFormatCalibData;
                f.width = 0;
                f.height = 0;
                f.sensor_temp_dC = 0;
                f.ib_temp_dC = 0;
                f.extra = 0;
                f.data.assign(pkg->begin(), pkg->end());
            }
        } else {
            std::lock_guard src(source_mu);
            ok = source && source->next(index, f);
        }
        // Summed here, off the lock that the emulation's callbacks wait for.
        const uint32_t sum = ok ? stream_word_sum(f.data) : 0;
        lk.lock();
        if (ep != epoch) {  // a start or stop came in meanwhile
            recycle(std::move(f));
            continue;
        }
        if (!ok || f.data.empty() || f.data.size() > kStreamMaxFrlen) {
            source_done = true;
            recycle(std::move(f));
            continue;
        }
        ready_bytes += f.data.size();
        ready.push_back({std::move(f), index, sum});
        if (opts.fps > 0) {
            const auto period = std::chrono::nanoseconds(1'000'000'000ull / opts.fps);
            // After a stall (the host took nothing) pacing restarts from now: no burst.
            next_tick = next_tick + period <= now ? now + period : next_tick + period;
        }
        // A hung head would only be shown again; the host's cancel moves the queue on.
        if (!hung_head) with_port(lk, true);
    }
}

// --- camera_firmware ------------------------------------------------------------------

camera_firmware::camera_firmware() : camera_firmware(identity{}) {}

camera_firmware::camera_firmware(const identity &id) : impl_(std::make_unique<impl>(id)) {}

camera_firmware::~camera_firmware() = default;

void camera_firmware::attach(usb_port *port) {
    std::unique_lock lk(impl_->mu);
    if (port != nullptr) {
        impl_->port = port;
        return;
    }
    impl_->port = nullptr;
    impl_->port_cv.wait(lk, [this] { return impl_->borrowers == 0; });
    // Off the bus the stream ends; a later plug-in starts idle.
    impl_->streaming = false;
    impl_->drop_stream_state();
}

usb_reply camera_firmware::control(const usb_setup &setup, std::span<uint8_t> data) {
    std::lock_guard lk(impl_->mu);
    const std::span<uint8_t> stage = data.first(std::min<size_t>(data.size(), setup.length));
    const bool in = (setup.request_type & 0x80) != 0;
    control_record rec{
        setup.request_type, setup.request, setup.value, setup.index, setup.length, {}, true};
    if (!in) rec.data.assign(stage.begin(), stage.end());

    usb_reply r;
    if (take(impl_->hang_control)) {
        rec.answered = false;
        r = usb_reply::wait();
    } else if (setup.request_type != kTypeOut && setup.request_type != kTypeIn) {
        r = usb_reply::fail(EPIPE);  // not this camera's kind of request at all
    } else if (in && setup.request == kReqStatus) {
        r = impl_->status_reply(stage);
    } else if (in) {
        r = impl_->command_in(setup, stage);
    } else {
        r = impl_->command_out(setup, stage);
    }
    if (in && r.what == usb_reply::kind::done)
        rec.data.assign(stage.begin(), stage.begin() + r.bytes);
    impl_->push_record(std::move(rec));
    return r;
}

usb_reply camera_firmware::bulk_in(uint8_t ep, std::span<uint8_t> buf) {
    std::lock_guard lk(impl_->mu);
    return impl_->bulk_in_locked(ep, buf);
}

void camera_firmware::halt_cleared(uint8_t /*ep*/) {
    // The stream simply goes on with the next transfer the host submits.
}

void camera_firmware::set_param(uint8_t id, std::vector<uint8_t> value) {
    if (value.size() > kItemValueBytes) value.resize(kItemValueBytes);
    std::lock_guard lk(impl_->mu);
    impl_->params[id] = std::move(value);
}

std::vector<uint8_t> camera_firmware::param(uint8_t id) const {
    std::lock_guard lk(impl_->mu);
    const auto p = impl_->params.find(id);
    return p == impl_->params.end() ? std::vector<uint8_t>{} : p->second;
}

void camera_firmware::set_reg(uint8_t target, uint32_t reg, uint32_t value) {
    if (target == kSensorTarget && reg >= kSensorRegs) return;
    std::lock_guard lk(impl_->mu);
    impl_->regs[target][reg] = value;
}

uint32_t camera_firmware::reg(uint8_t target, uint32_t reg) const {
    std::lock_guard lk(impl_->mu);
    return impl_->reg_value(target, reg);
}

sensor_regs camera_firmware::sensor_registers() const {
    sensor_regs out{};
    std::lock_guard lk(impl_->mu);
    const auto t = impl_->regs.find(kSensorTarget);
    if (t == impl_->regs.end()) return out;
    for (const auto &[r, v] : t->second)
        out[r] = v;  // the sensor space never holds a register beyond kSensorRegs
    return out;
}

void camera_firmware::set_power_on_regs(uint8_t target, std::map<uint32_t, uint32_t> values) {
    if (target == kSensorTarget)
        std::erase_if(values, [](auto &kv) { return kv.first >= kSensorRegs; });
    std::lock_guard lk(impl_->mu);
    // As if the camera had been powered on with them: they take effect now as well.
    for (const auto &[r, v] : values)
        impl_->regs[target][r] = v;
    impl_->power_on[target] = std::move(values);
}

std::vector<camera_firmware::param_write> camera_firmware::param_writes() const {
    std::lock_guard lk(impl_->mu);
    return {impl_->param_writes.begin(), impl_->param_writes.end()};
}

void camera_firmware::clear_param_writes() {
    std::lock_guard lk(impl_->mu);
    impl_->param_writes.clear();
}

void camera_firmware::set_calibration_package(std::vector<uint8_t> package) {
    std::vector<uint8_t> info = calib_info_value(package);
    auto pkg = std::make_shared<const std::vector<uint8_t>>(std::move(package));
    std::lock_guard lk(impl_->mu);
    impl_->package = std::move(pkg);
    impl_->params[kParamCalibInfo] = info;
    impl_->calib_info = std::move(info);
}

uint32_t camera_firmware::package_uploads() const {
    std::lock_guard lk(impl_->mu);
    return impl_->uploads;
}

std::vector<control_record> camera_firmware::requests() const {
    std::lock_guard lk(impl_->mu);
    return {impl_->records.begin(), impl_->records.end()};
}

void camera_firmware::clear_requests() {
    std::lock_guard lk(impl_->mu);
    impl_->records.clear();
}

flash_model &camera_firmware::flash() {
    return impl_->flash;
}

uint32_t camera_firmware::resets(uint8_t target) const {
    std::lock_guard lk(impl_->mu);
    const auto r = impl_->reset_counts.find(target);
    return r == impl_->reset_counts.end() ? 0 : r->second;
}

void camera_firmware::set_usb_reset_mode(usb_reset_mode m) {
    std::lock_guard lk(impl_->mu);
    impl_->reset_mode = m;
}

void camera_firmware::set_bus_hook(std::function<void(bool back)> hook) {
    // Waits for a hook that is running right now, so that its owner may go away after this.
    std::lock_guard lk(impl_->hook_mu);
    impl_->hook = std::move(hook);
}

void camera_firmware::set_frame_source(std::unique_ptr<frame_source> src) {
    std::unique_ptr<frame_source> old;
    {
        std::lock_guard s(impl_->source_mu);
        old = std::exchange(impl_->source, std::move(src));
    }
    std::lock_guard lk(impl_->mu);
    impl_->source_done = false;
    impl_->cv.notify_all();
}

void camera_firmware::set_stream_options(const stream_options &o) {
    std::lock_guard lk(impl_->mu);
    impl_->opts = o;
    impl_->cv.notify_all();
}

stream_options camera_firmware::stream_opts() const {
    std::lock_guard lk(impl_->mu);
    return impl_->opts;
}

bool camera_firmware::streaming() const {
    std::lock_guard lk(impl_->mu);
    return impl_->streaming;
}

uint32_t camera_firmware::capture_starts() const {
    std::lock_guard lk(impl_->mu);
    return impl_->starts;
}

uint32_t camera_firmware::start_arg() const {
    std::lock_guard lk(impl_->mu);
    return impl_->start_argument;
}

uint64_t camera_firmware::frames_sent() const {
    std::lock_guard lk(impl_->mu);
    return impl_->frames_sent;
}

uint64_t camera_firmware::packets_sent() const {
    std::lock_guard lk(impl_->mu);
    return impl_->packets_sent;
}

uint64_t camera_firmware::stream_bytes_sent() const {
    std::lock_guard lk(impl_->mu);
    return impl_->bytes_sent;
}

void camera_firmware::fault_hang_control(int count) {
    std::lock_guard lk(impl_->mu);
    impl_->hang_control = count;
}

void camera_firmware::fault_busy(int count) {
    std::lock_guard lk(impl_->mu);
    impl_->busy = count;
}

void camera_firmware::fault_fail_command(uint8_t request, uint8_t value, std::string text,
                                         int count) {
    std::lock_guard lk(impl_->mu);
    impl_->fail_faults.push_back({request, value, std::move(text), count});
}

void camera_firmware::fault_wrong_echo(uint8_t request, uint8_t value, int count) {
    std::lock_guard lk(impl_->mu);
    impl_->echo_fault = command_fault{request, value, {}, count};
}

void camera_firmware::fault_short_reply(uint16_t bytes, int count) {
    std::lock_guard lk(impl_->mu);
    impl_->short_reply = {bytes, count};
}

void camera_firmware::fault_short_status(uint16_t bytes, int count) {
    std::lock_guard lk(impl_->mu);
    impl_->short_status = {bytes, count};
}

void camera_firmware::fault_bulk_stall(int count) {
    std::lock_guard lk(impl_->mu);
    impl_->bulk_stall = count;
}

void camera_firmware::fault_bulk_hang(int count, uint32_t partial_bytes) {
    std::lock_guard lk(impl_->mu);
    impl_->bulk_hang = count;
    impl_->hang_partial = partial_bytes;
}

void camera_firmware::fault_short_bulk(uint32_t bytes, int count) {
    std::lock_guard lk(impl_->mu);
    impl_->short_bulk = {bytes, count};
}

void camera_firmware::fault_corrupt_header(int count) {
    std::lock_guard lk(impl_->mu);
    impl_->corrupt_header = count;
}

void camera_firmware::fault_corrupt_data(int count) {
    std::lock_guard lk(impl_->mu);
    impl_->corrupt_data = count;
}

void camera_firmware::fault_skip_sidx(int count) {
    std::lock_guard lk(impl_->mu);
    impl_->skip_sidx = count;
}

void camera_firmware::fault_unplug_after(uint64_t stream_bytes) {
    std::lock_guard lk(impl_->mu);
    impl_->unplug_armed = true;
    impl_->unplug_at = impl_->bytes_sent + stream_bytes;
}

void camera_firmware::fault_clear() {
    std::unique_lock lk(impl_->mu);
    impl_->hang_control = 0;
    impl_->busy = 0;
    impl_->fail_faults.clear();
    impl_->echo_fault.reset();
    impl_->short_reply = {};
    impl_->short_status = {};
    impl_->bulk_stall = 0;
    impl_->bulk_hang = 0;
    impl_->hang_partial = 0;
    impl_->hung_head = false;
    impl_->short_bulk = {};
    impl_->corrupt_header = 0;
    impl_->corrupt_data = 0;
    impl_->skip_sidx = 0;
    impl_->unplug_armed = false;
    // Transfers left hanging without data get the stream again.
    impl_->with_port(lk, true);
}

}  // namespace vexa_sim
