// SPDX-License-Identifier: Apache-2.0
// What the virtual camera firmware's parts share: its state (camera_firmware::impl), the
// protocol constants and the stream's packet records. Private to sim/camera_firmware*.cpp:
// the control protocol (camera_firmware_control.cpp), the stream (camera_firmware_stream.cpp),
// the camera thread (camera_firmware_thread.cpp) and the public face (camera_firmware.cpp).
//
// Threads: usbfs callbacks (control, bulk_in, attach, halt_cleared) arrive with the
// emulation's lock held; the tests call the setters from their own threads; one camera
// thread of our own produces frames (pacing), runs USB-interface resets and pumps the port.
// Everything is guarded by impl::mu, which is never held while calling the port, the frame
// source or the bus hook (lock order: emulation -> mu; source_mu -> mu; hook_mu -> mu).
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/camera_firmware.h"
#include "sim/stream_packet.h"

namespace vexa_sim {

namespace firmware_detail {

inline constexpr uint8_t kTypeOut = 0x22;  // class request, endpoint recipient, host to camera
inline constexpr uint8_t kTypeIn = 0xA2;   // the same, camera to host
inline constexpr uint8_t kReqStatus = 0xB0;
inline constexpr uint8_t kReqDevice = 0xC0;
inline constexpr uint8_t kReqRegister = 0xC2;
inline constexpr uint8_t kReqFlash = 0xCC;
inline constexpr uint8_t kBulkEp = 0x81;

inline constexpr uint8_t kStatusOk = 0x00;
inline constexpr uint8_t kStatusBusy = 0xFE;
inline constexpr uint8_t kStatusFailed = 0xFF;
inline constexpr size_t kStatusBytes = 63;
inline constexpr size_t kStatusTextBytes = kStatusBytes - 3;  // including its terminating zero

inline constexpr size_t kItemBytes = 20;
inline constexpr size_t kItemValueBytes = 18;
inline constexpr size_t kMaxGetItems = 3;
inline constexpr size_t kRegHdrBytes = 7;
inline constexpr uint32_t kMaxReadRegs = 16;
inline constexpr uint32_t kSensorTarget = 1;
inline constexpr uint32_t kSensorRegs = 256;

inline constexpr uint8_t kParamDevMode = 0;
inline constexpr uint8_t kParamCalibInfo = 8;
inline constexpr uint8_t kParamFrameRate = 12;
inline constexpr uint8_t kParamIntgTime = 13;
inline constexpr uint8_t kModeDataUpload = 9;
inline constexpr uint16_t kFormatCalibData = 171;

// A payload limit that keeps every header acceptable and every packet word-aligned.
inline constexpr uint32_t kMaxPayloadAligned = kStreamMaxLen & ~3u;
// Requests kept for requests(); the oldest go first (a long flash transfer would otherwise
// hold every chunk it sent).
inline constexpr size_t kMaxRecords = 16384;
inline constexpr size_t kMaxParamWrites = 16384;
inline constexpr size_t kMaxSpareFrames = 16;

using clock = std::chrono::steady_clock;

// True while this thread is inside a pump() that the camera itself called: bulk_in then
// knows that the transfer is being offered again rather than submitted.
inline thread_local bool t_in_own_pump = false;

// Consumes one use of a fault counter (< 0: forever). False when the fault is not armed.
inline bool take(int &count) {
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

}  // namespace firmware_detail

struct camera_firmware::impl {
    explicit impl(identity id_in);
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
        return opts.max_payload == 0
                   ? firmware_detail::kMaxPayloadAligned
                   : std::min(opts.max_payload, firmware_detail::kMaxPayloadAligned);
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
    uint8_t last_status = firmware_detail::kStatusOk;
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
    std::deque<firmware_detail::queued_frame> ready;  ///< produced frames not yet put into a packet
    std::optional<firmware_detail::queued_frame>
        split;                 ///< the frame being cut into several packets
    uint32_t split_off = 0;    ///< its bytes already put into packets
    uint64_t ready_bytes = 0;  ///< payload bytes of the frames in `ready`
    // A transfer that must be filled in one go is waiting for this many stream bytes: the
    // camera thread produces past its usual lookahead until they are there.
    uint64_t want_bytes = 0;
    firmware_detail::packet pkt;
    uint16_t next_sidx = 0;
    firmware_detail::clock::time_point next_tick{};
    std::vector<sim_frame> spare;  ///< frame buffers kept for reuse

    int hang_control = 0;
    int busy = 0;
    std::vector<firmware_detail::command_fault> fail_faults;
    std::optional<firmware_detail::command_fault>
        echo_fault;  ///< status replies name this command instead
    firmware_detail::sized_fault short_reply;
    firmware_detail::sized_fault short_status;
    int bulk_stall = 0;
    int bulk_hang = 0;
    uint32_t hang_partial = 0;
    // The queue head was left hanging without data. The endpoint's queue is served head
    // first and a waiting head is shown again only at a pump(), which the camera leaves out
    // while this is set: any other offer means the host has cancelled the hung transfer.
    bool hung_head = false;
    firmware_detail::sized_fault short_bulk;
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
    std::vector<uint8_t> calib_info =
        std::vector<uint8_t>(firmware_detail::kItemValueBytes, 0);  ///< param 8
    // The running capture started in data-upload mode: it carries the package, once.
    bool upload_capture = false;
    uint32_t uploads = 0;  ///< package frames whose last byte went out

    std::thread thread;
};

}  // namespace vexa_sim
