// SPDX-License-Identifier: Apache-2.0
// The virtual camera's firmware: the control protocol (commands and the 0xB0 status reply),
// device parameters, sensor registers, resets, and the bulk image stream of stream packets,
// with switchable faults. Knows nothing of usbfs or umockdev beyond usb_model.h.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/flash_model.h"
#include "sim/frame_source.h"
#include "sim/sensor_model.h"
#include "sim/usb_model.h"

namespace vexa_sim {

// One control request as the camera received it (for tests that check the wire).
struct control_record {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    std::vector<uint8_t> data;  ///< OUT: the data stage; IN: what the camera answered
    bool answered = true;       ///< false: left pending by a fault
};

// What the camera does after the host asks for a USB-interface reset (reset target 3).
enum class usb_reset_mode : uint8_t {
    stay,         ///< nothing visible on the bus: the host's reopen finds it at once
    reenumerate,  ///< leaves the bus and comes back at the same place with a new address
    vanish        ///< leaves the bus for good
};

// Frame rates the camera accepts in parameter 12 from the host; a write outside them is
// refused through the status reply (0xFF, "frame rate out of range") and changes nothing.
inline constexpr uint32_t kMinFrameRate_fps = 1;
inline constexpr uint32_t kMaxFrameRate_fps = 60;
// Parameter 12 at power-on and the pacing of the stream from its first frame.
inline constexpr uint32_t kDefaultFrameRate_fps = 30;

// Stream packetisation and pacing.
struct stream_options {
    // Frames per second. The camera starts out at its power-on frame rate (identity), the rate
    // parameter 12 reports. 0 = free running: as fast as the host takes them, whatever the
    // camera reports (benchmarks, and tests that need speed) until the host sets parameter 12
    // while follow_frame_rate_param holds.
    uint32_t fps = kDefaultFrameRate_fps;
    bool follow_frame_rate_param = true;  ///< fps follows parameter 12 when the host sets it
    uint32_t max_payload = 0;             ///< split frames into packets of at most this; 0 = whole
    uint32_t frames_per_packet = 1;       ///< > 1: that many whole frames share one packet
    bool data_checksum = true;            ///< flags B bit 0 and the payload word sum
    // A transfer ends short at the end of every packet (the camera's packets end with a short
    // USB packet); false packs the stream into full transfers.
    bool short_at_packet_end = true;
};

class camera_firmware final : public usb_device_model {
public:
    struct identity {
        std::string product = "VX-T0-1.0";     ///< parameter 3: "<a>-<driver code>-<b>"
        std::string param2_text = "VEXA SIM";  ///< parameter 2
        std::vector<uint8_t> param5_raw{0x56, 0x53, 0x01, 0x00};  ///< parameter 5
        uint16_t version[4] = {1, 0x0120, 0, 0};              ///< parameter 6; [1] firmware version
        uint16_t chip_info[4] = {0x0635, 0x1234, 0x0042, 0};  ///< parameter 7
        // Parameter 12 at power-on and after a board reset, and the stream's pacing until
        // the host sets another rate (kMinFrameRate_fps..kMaxFrameRate_fps).
        uint32_t frame_rate_fps = kDefaultFrameRate_fps;
    };

    camera_firmware();
    explicit camera_firmware(const identity &id);
    ~camera_firmware() override;

    // --- usb_device_model -------------------------------------------------------------
    // attach(nullptr) waits until the camera's own threads no longer use the port. An owner
    // that destroys the device may call it first, holding no emulation lock, so that the
    // wait cannot meet a pump() blocked on that lock (virtual_camera does).
    void attach(usb_port *port) override;
    usb_reply control(const usb_setup &setup, std::span<uint8_t> data) override;
    usb_reply bulk_in(uint8_t ep, std::span<uint8_t> buf) override;
    void halt_cleared(uint8_t ep) override;

    // --- state the tests read and set (all thread safe) ---------------------------------
    // Parameters by id: value bytes (at most 18). Defaults: 0 mode 0, 2, 3, 5, 6, 7 from the
    // identity, 8 calibration information (zeros, or the package's description), 12 frame
    // rate (u32, the identity's power-on rate), 13 integration time (u16 microseconds, 1000).
    // Unknown ids read back with length 0. A host write keeps as many value bytes as its
    // length byte says, except for parameter 13, which always keeps its u16 (the host's
    // automatic integration time sends it with length 0). A host write of parameter 12
    // outside kMinFrameRate_fps..kMaxFrameRate_fps refuses the whole command. set_param()
    // stores what it is given, unchecked, and leaves the pacing alone.
    void set_param(uint8_t id, std::vector<uint8_t> value);
    std::vector<uint8_t> param(uint8_t id) const;
    // Register spaces by target; target 1 is the sensor: 256 eight-bit registers carried as
    // 32-bit values, back to their power-on values at a sensor reset (target 1). The sensor
    // powers on with sensor_power_on_registers() (sim/sensor_model.h).
    void set_reg(uint8_t target, uint32_t reg, uint32_t value);
    uint32_t reg(uint8_t target, uint32_t reg) const;
    sensor_regs sensor_registers() const;  ///< the whole sensor space, taken at one instant
    // As if powered on with them: the values also take effect at once.
    void set_power_on_regs(uint8_t target, std::map<uint32_t, uint32_t> values);

    // Every parameter the host set, oldest first (the newest 16384): the id, the length byte
    // and all 18 value bytes as they travelled, whatever the length byte says. Items of a
    // command the camera refused (a malformed block, fault_fail_command) are not recorded;
    // requests() still shows them.
    struct param_write {
        uint8_t id = 0;
        uint8_t len = 0;
        std::array<uint8_t, 18> value{};
    };
    std::vector<param_write> param_writes() const;
    void clear_param_writes();
    // The calibration package in flash (empty: none). While parameter 0 holds 9 (data
    // upload), the next capture start streams the package as one frame of format 171 and
    // then nothing; parameter 8 describes the package (zeros when there is none). The
    // description can be overridden afterwards with set_param(8, ...).
    void set_calibration_package(std::vector<uint8_t> package);
    uint32_t package_uploads() const;  ///< package frames sent so far

    std::vector<control_record> requests() const;  ///< the newest 16384, oldest first
    void clear_requests();
    uint32_t resets(uint8_t target) const;  ///< reset commands received per target
    flash_model &flash();  ///< the flash behind request 0xCC (thread safe on its own)
    void set_usb_reset_mode(usb_reset_mode m);
    // Called (on a camera thread, no lock held) when the camera should leave the bus for a
    // USB-interface reset, and again with `back` true when it should return.
    void set_bus_hook(std::function<void(bool back)> hook);

    // --- stream -------------------------------------------------------------------------
    void set_frame_source(std::unique_ptr<frame_source> src);  ///< default: test pattern
    void set_stream_options(const stream_options &o);
    stream_options stream_opts() const;
    bool streaming() const;
    uint32_t capture_starts() const;
    uint32_t start_arg() const;    ///< argument of the last capture start
    uint64_t frames_sent() const;  ///< frames whose last byte went out
    uint64_t packets_sent() const;
    uint64_t stream_bytes_sent() const;

    // --- faults (each armed until used up; counts < 0 mean "forever") --------------------
    // Stream faults act only while the camera streams, so one armed before the capture start
    // hits the capture, not the transfers the host queues ahead of the start command.
    void fault_hang_control(int count);  ///< next control transfers never complete
    void fault_busy(int count);          ///< status replies answer 0xFE
    void fault_fail_command(uint8_t request, uint8_t value, std::string text, int count = 1);
    void fault_wrong_echo(uint8_t request, uint8_t value, int count = 1);  ///< status names these
    void fault_short_reply(uint16_t bytes, int count = 1);   ///< IN data replies cut to bytes
    void fault_short_status(uint16_t bytes, int count = 1);  ///< 0xB0 status replies cut to bytes
    void fault_bulk_stall(int count);                        ///< next bulk transfers stall
    // Bulk transfers stop completing (the host's time-out ends them); each first receives
    // `partial_bytes` stream bytes. count < 0: until fault_clear().
    // Without partial bytes the hung transfer heads the host's queue until cancelled; the
    // camera does not pump meanwhile (someone else's pump() would serve it again).
    void fault_bulk_hang(int count, uint32_t partial_bytes = 0);
    void fault_short_bulk(uint32_t bytes, int count = 1);  ///< next transfers end after bytes
    void fault_corrupt_header(int count = 1);              ///< next packet headers: bad Fletcher-16
    void fault_corrupt_data(int count = 1);                ///< next packets: bad data checksum
    void fault_skip_sidx(int count = 1);                   ///< next packets: sequence number + 2
    // Counted from now. The transfer that reaches the mark still completes (cut at the
    // mark); then the camera thread unplugs, and the stream stops.
    void fault_unplug_after(uint64_t stream_bytes);
    void fault_clear();  ///< disarms every fault

    struct impl;

private:
    std::unique_ptr<impl> impl_;
};

}  // namespace vexa_sim
