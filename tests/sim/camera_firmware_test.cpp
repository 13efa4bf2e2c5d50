// SPDX-License-Identifier: Apache-2.0
// The virtual camera's firmware driven directly through its model interface, with a fake
// port in place of the usbfs emulation: control protocol, parameters, registers, resets,
// stream packetisation and the injected faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/le_bytes.h"
#include "sim/camera_firmware.h"
#include "sim/frame_source.h"
#include "sim/stream_packet.h"

namespace {

using vexa_sim::camera_firmware;
using vexa_sim::stream_hdr;
using vexa_sim::stream_options;
using vexa_sim::usb_reply;
using vexa_sim::usb_setup;

using bytes = std::vector<uint8_t>;

constexpr auto kDeadline = std::chrono::seconds(10);  // only ever reached on a failure

// Stands in for usbfs: counts what the model asks of it and lets a test wait for it.
class fake_port final : public vexa_sim::usb_port {
public:
    void pump() override { bump(pumps_); }
    void halt(uint8_t) override { bump(halts_); }
    void unplug() override { bump(unplugs_); }

    int pumps() const { return get(pumps_); }
    int unplugs() const { return get(unplugs_); }
    // True once the counter exceeds `than` (false after the deadline).
    bool wait_pumps_over(int than) { return wait(pumps_, than); }
    bool wait_unplugs_over(int than) { return wait(unplugs_, than); }

private:
    // Takes the counter by reference and locks inside, so callers must not hold mu_. The lock is
    // released before the notify, so a woken waiter does not block on it at once.
    void bump(int &c) {
        {
            std::lock_guard lk(mu_);
            ++c;
        }
        cv_.notify_all();
    }
    int get(const int &c) const {
        std::lock_guard lk(mu_);
        return c;
    }
    // The predicate is tested under the lock before sleeping, so a bump made before the call is
    // not missed: a caller that read 3 returns immediately if the count is already 4.
    bool wait(const int &c, int than) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, kDeadline, [&] { return c > than; });
    }

    // Guards the three counters, which the firmware's thread raises while the test reads them. It
    // is mutable because get() is const.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int pumps_ = 0;
    int halts_ = 0;
    int unplugs_ = 0;
};

struct status {
    uint8_t code = 0;
    uint8_t request = 0;
    uint8_t value = 0;
    std::string text;
    int32_t length = 0;  ///< bytes of the reply
};

// One stream packet as a receiver sees it.
struct parsed_packet {
    stream_hdr h;
    bool hdr_sum_ok = false;
    bytes payload;
};

// Reads the fields at their little-endian offsets. The sync bytes at 0 and 1 and the checksum at
// 34 are left to parse(), and b must hold at least 34 bytes.
stream_hdr decode_hdr(std::span<const uint8_t> b) {
    using namespace vexa::le;
    stream_hdr h;
    h.sidx = get_u16(b, 2);
    h.len = get_u32(b, 4);
    h.frlen = get_u32(b, 8);
    h.fridx = get_u16(b, 12);
    h.frfmt = get_u16(b, 14);
    h.width = get_u16(b, 16);
    h.height = get_u16(b, 18);
    h.sensor_temp = get_i16(b, 20);
    h.ib_temp = get_u16(b, 22);
    h.extra = get_u32(b, 24);
    h.data_sum = get_u32(b, 28);
    h.flags_a = b[32];
    h.flags_b = b[33];
    return h;
}

// Cuts stream bytes into packets; a trailing incomplete packet is left out.
std::vector<parsed_packet> parse(const bytes &s) {
    std::vector<parsed_packet> out;
    size_t at = 0;
    while (at + vexa_sim::kStreamHdrBytes <= s.size()) {
        const std::span<const uint8_t> hb(s.data() + at, vexa_sim::kStreamHdrBytes);
        EXPECT_EQ(hb[0], 0xFB) << "no sync at stream byte " << at;
        EXPECT_EQ(hb[1], 0x98) << "no sync at stream byte " << at;
        // Without the sync bytes the length field would be read from the wrong place, so parsing
        // stops here; the packets cut so far are still returned.
        if (hb[0] != 0xFB || hb[1] != 0x98) break;
        parsed_packet p;
        p.h = decode_hdr(hb);
        // The checksum covers the first 34 bytes of the header and is stored in the last two.
        p.hdr_sum_ok = vexa::le::get_u16(hb, 34) == vexa_sim::stream_fletcher16(hb.first(34));
        const size_t end = at + vexa_sim::kStreamHdrBytes + p.h.len;
        // The header is complete but its payload is not, so the packet is dropped like a partial
        // header.
        if (end > s.size()) break;
        p.payload.assign(s.begin() + static_cast<std::ptrdiff_t>(at + vexa_sim::kStreamHdrBytes),
                         s.begin() + static_cast<std::ptrdiff_t>(end));
        out.push_back(std::move(p));
        at = end;
    }
    return out;
}

// Drives a camera_firmware through fw_.control() and fw_.bulk_in() as a host would, with port_
// receiving its callbacks. Commands go out(), read_status() or command() fetches the result, and
// transfer() and stream() collect bulk data.
class Firmware : public ::testing::Test {
protected:
    void SetUp() override { fw_.attach(&port_); }
    void TearDown() override { fw_.attach(nullptr); }

    // The default type 0x22 is a class request to an endpoint, host to device; in() uses its
    // device-to-host counterpart 0xA2. The data is copied to last_, so the buffer handed to
    // control() stays in place until the next out().
    usb_reply out(uint8_t request, uint16_t value, const bytes &data, uint8_t type = 0x22) {
        last_ = data;
        const usb_setup s{type, request, value, 0, static_cast<uint16_t>(data.size())};
        return fw_.control(s, last_);
    }
    bytes in(uint8_t request, uint16_t value, uint16_t length, usb_reply *r = nullptr) {
        // Filled with 0xEE, so a byte the camera left untouched does not pass for a zero it sent.
        bytes d(length, 0xEE);
        const usb_reply got = fw_.control({0xA2, request, value, 0, length}, d);
        if (r) *r = got;
        // Cuts the buffer to the bytes answered, or to nothing when the request stalled or is
        // still pending. Callers needing the difference pass r.
        d.resize(got.what == usb_reply::kind::done ? static_cast<size_t>(got.bytes) : 0);
        return d;
    }
    // A status reply is the result code, the request and value it belongs to, and from byte 3 a
    // zero-terminated text. With fewer than three bytes only length is filled in, and the other
    // fields keep their defaults.
    status read_status() {
        usb_reply r;
        const bytes d = in(0xB0, 0, 63, &r);
        status s;
        s.length = r.bytes;
        if (d.size() >= 3) {
            s.code = d[0];
            s.request = d[1];
            s.value = d[2];
            const auto nul = std::find(d.begin() + 3, d.end(), 0);
            s.text.assign(d.begin() + 3, nul);
        }
        return s;
    }
    // A command with its status check, as the host runs it.
    bool command(uint8_t request, uint16_t value, const bytes &data) {
        // Succeeds only if the transfer completes, the code is 0 and the status names this very
        // command. The status carries one byte of the value, so only the low byte can be compared.
        const usb_reply r = out(request, value, data);
        if (r.what != usb_reply::kind::done) return false;
        const status s = read_status();
        return s.code == 0 && s.request == request && s.value == static_cast<uint8_t>(value);
    }

    static bytes u32(uint32_t v) {
        bytes b(4);
        vexa::le::put_u32(b, 0, v);
        return b;
    }
    // Builds a 20-byte parameter item: id, length and 18 value bytes padded with zeros. A longer
    // value is cut to 18 bytes while the length byte still gives its full size.
    static bytes item(uint8_t id, bytes value) {
        bytes b(20, 0);
        b[0] = id;
        b[1] = static_cast<uint8_t>(value.size());
        std::copy_n(value.begin(), std::min<size_t>(value.size(), 18), b.begin() + 2);
        return b;
    }
    // Builds a register write: target, first register, the number of value bytes, then the values.
    // Two values make 15 bytes with a count of 8.
    static bytes reg_block(uint8_t target, uint32_t first, const std::vector<uint32_t> &values) {
        bytes b(7 + 4 * values.size());
        b[0] = target;
        vexa::le::put_u32(b, 1, first);
        vexa::le::put_u16(b, 5, static_cast<uint16_t>(4 * values.size()));
        for (size_t i = 0; i < values.size(); ++i)
            vexa::le::put_u32(b, 7 + 4 * i, values[i]);
        return b;
    }
    // Reading takes two requests: a command whose header names the range, then a data request with
    // the same request and value. If the header is refused the result is empty, and read_status()
    // still tells why.
    std::vector<uint32_t> read_regs(uint8_t target, uint32_t first, uint16_t n) {
        bytes hdr(7);
        hdr[0] = target;
        vexa::le::put_u32(hdr, 1, first);
        vexa::le::put_u16(hdr, 5, static_cast<uint16_t>(4 * n));
        if (!command(0xC2, 1, hdr)) return {};
        const bytes d = in(0xC2, 1, static_cast<uint16_t>(4 * n));
        std::vector<uint32_t> v;
        for (size_t i = 0; i + 4 <= d.size(); i += 4)
            v.push_back(vexa::le::get_u32(d, i));
        return v;
    }

    // Sets the options before the start command so they hold from the first packet. The ASSERT
    // leaves only this helper; a caller goes on after a failed start.
    void start(const stream_options &o, uint32_t arg = 0) {
        fw_.set_stream_options(o);
        ASSERT_TRUE(command(0xC2, 4, u32(arg)));
    }
    // One bulk transfer with room for `room` bytes, as the emulation offers it: a transfer
    // left waiting is offered again after the camera's next pump.
    usb_reply transfer(size_t room, bytes &got) {
        got.assign(room, 0);
        for (;;) {
            // Read before bulk_in(), so a pump that comes between the pending reply and the wait
            // still counts and the loop does not sleep through it.
            const int pumps = port_.pumps();
            const usb_reply r = fw_.bulk_in(0x81, got);
            // A pending reply that already carries bytes goes back to the caller too; that is how
            // an injected hang with partial data shows up.
            if (r.what != usb_reply::kind::pending || r.bytes > 0) {
                got.resize(static_cast<size_t>(r.bytes));
                return r;
            }
            if (!port_.wait_pumps_over(pumps)) {
                ADD_FAILURE() << "the camera sent nothing";
                got.clear();
                return r;
            }
        }
    }
    // Transfers until at least `n` stream bytes arrived; their lengths go to `sizes`.
    bytes stream(size_t n, size_t room, std::vector<size_t> *sizes = nullptr) {
        // Returns whole transfers, so the result can be longer than n. It ends early at a transfer
        // that is not done or is empty, and the bytes of a pending transfer are not added.
        bytes all;
        while (all.size() < n) {
            bytes got;
            const usb_reply r = transfer(room, got);
            if (r.what != usb_reply::kind::done || got.empty()) break;
            if (sizes) sizes->push_back(got.size());
            all.insert(all.end(), got.begin(), got.end());
        }
        return all;
    }

    fake_port port_;  // declared first: outlives the firmware's thread
    camera_firmware fw_;
    // The data of the latest out() call.
    bytes last_;
};

// --- control protocol ------------------------------------------------------------------

struct status_case {
    // One command and the status expected after it: code and text are what the camera has to
    // report.
    const char *name;
    uint8_t request;
    uint16_t value;
    bytes data;
    uint8_t code;
    const char *text;
};

class FirmwareStatus : public Firmware, public ::testing::WithParamInterface<status_case> {};

TEST_P(FirmwareStatus, ReportsTheLastCommandAndItsResult) {
    const status_case &c = GetParam();
    const usb_reply r = out(c.request, c.value, c.data);
    EXPECT_EQ(r.what, usb_reply::kind::done);  // the camera never stalls a command
    // Even a refused command is acknowledged with its full length; the refusal appears only in the
    // status.
    EXPECT_EQ(r.bytes, static_cast<int32_t>(c.data.size()));
    // Asking twice gives the same answer: the status request is not itself remembered.
    for (int i = 0; i < 2; ++i) {
        const status s = read_status();
        EXPECT_EQ(s.length, 63);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(s.request, c.request);
        // The status has room for one byte, so the case with value 0x0103 is reported as 3.
        EXPECT_EQ(s.value, static_cast<uint8_t>(c.value));
        EXPECT_EQ(s.text, c.text);
    }
}

// The refused cases sit just past a limit. Four parameter ids are 80 bytes, while three are
// accepted elsewhere. The mismatched write announces 8 value bytes and carries 4. The write past
// the sensor space starts at register 255 with two values. The read of 68 bytes asks for 17
// registers, one more than the 16 that can be read at once.
INSTANTIATE_TEST_SUITE_P(
    Commands, FirmwareStatus,
    ::testing::Values(
        status_case{"reset", 0xC0, 0, {2, 0, 0, 0}, 0x00, ""},
        status_case{"reset_short_data", 0xC0, 0, {2}, 0xFF, "bad reset command"},
        status_case{"param_set", 0xC0, 3, bytes(40, 0), 0x00, ""},
        status_case{"param_set_partial_item", 0xC0, 3, bytes(19, 0), 0xFF, "bad parameter block"},
        status_case{"param_get_four_ids", 0xC0, 4, bytes(80, 0), 0xFF, "bad parameter request"},
        status_case{"reg_write_count_mismatch",
                    0xC2,
                    0,
                    {1, 0, 0, 0, 0, 8, 0, 1, 2, 3, 4},
                    0xFF,
                    "bad register block"},
        status_case{"reg_write_past_sensor_space",
                    0xC2,
                    0,
                    {1, 0xFF, 0, 0, 0, 8, 0, 1, 0, 0, 0, 2, 0, 0, 0},
                    0xFF,
                    "register out of range"},
        status_case{
            "reg_read_seventeen", 0xC2, 1, {1, 0, 0, 0, 0, 68, 0}, 0xFF, "too many registers"},
        status_case{"stop_wrong_byte", 0xC2, 5, {0x00}, 0xFF, "bad stop command"},
        status_case{"stop", 0xC2, 5, {0xC2}, 0x00, ""},
        status_case{"flash_short_announcement", 0xCC, 1, {1, 2, 3}, 0xFF, "bad announcement"},
        status_case{"unknown_value", 0xC2, 9, {}, 0xFF, "unknown command"},
        status_case{"value_beyond_eight_bits", 0xC0, 0x0103, bytes(20, 0), 0xFF, "unknown command"},
        status_case{"unknown_request", 0xC7, 0, {1}, 0xFF, "unknown command"}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(Firmware, RequestsOfAnotherKindStallAndAreRecorded) {
    // 0x40 is a vendor request to the device, so it matches neither type the camera answers, and
    // the stall appears as EPIPE.
    EXPECT_EQ(out(0xB0, 0, {}, 0x40).error, EPIPE);
    const auto reqs = fw_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].request_type, 0x40);
    // Nothing was remembered: the status still describes the power-on state.
    const status s = read_status();
    EXPECT_EQ(s.request, 0);
    EXPECT_EQ(s.code, 0);
}

// The command runs once in spite of the busy answers: only the status reads return 0xFE, twice,
// before the third gives the result.
TEST_F(Firmware, BusyAnswersComeFirstThenTheResult) {
    fw_.fault_busy(2);
    ASSERT_EQ(out(0xC0, 0, u32(5)).what, usb_reply::kind::done);
    EXPECT_EQ(read_status().code, 0xFE);
    EXPECT_EQ(read_status().code, 0xFE);
    const status s = read_status();
    EXPECT_EQ(s.code, 0x00);
    EXPECT_EQ(s.request, 0xC0);
    EXPECT_EQ(fw_.resets(5), 1u);
}

// The fault is tied to one request and value and is used up by the first match. The command is not
// carried out, so parameter 12 keeps its power-on value of 30.
TEST_F(Firmware, InjectedFailureReportsItsTextAndSkipsTheCommand) {
    fw_.fault_fail_command(0xC0, 3, "parameter locked");
    ASSERT_EQ(out(0xC0, 3, item(12, u32(7))).what, usb_reply::kind::done);
    const status s = read_status();
    EXPECT_EQ(s.code, 0xFF);
    EXPECT_EQ(s.text, "parameter locked");
    EXPECT_EQ(fw_.param(12), u32(30));
    // Used up: the same command now goes through.
    EXPECT_TRUE(command(0xC0, 3, item(12, u32(7))));
    EXPECT_EQ(fw_.param(12), u32(7));
}

// Only the first status read names the wrong command; the next gives the true one, so a host that
// asks again gets the right answer.
TEST_F(Firmware, WrongEchoNamesAnotherCommandOnce) {
    fw_.fault_wrong_echo(0xC2, 1);
    ASSERT_EQ(out(0xC0, 3, item(12, u32(7))).what, usb_reply::kind::done);
    status s = read_status();
    EXPECT_EQ(s.request, 0xC2);
    EXPECT_EQ(s.value, 1);
    s = read_status();
    EXPECT_EQ(s.request, 0xC0);
    EXPECT_EQ(s.value, 3);
}

TEST_F(Firmware, ShortRepliesCutDataAndStatusSeparately) {
    fw_.fault_short_reply(6);
    // An item with an empty value serves as the request, as only its id matters when reading.
    ASSERT_TRUE(command(0xC0, 4, item(12, {})));  // the status reply stays whole
    const bytes d = in(0xC0, 4, 20);
    // Six bytes are the id, the length and the four value bytes of parameter 12, so the cut
    // removes only the padding.
    ASSERT_EQ(d.size(), 6u);
    EXPECT_EQ(d[0], 12);
    EXPECT_EQ(d[1], 4);
    EXPECT_EQ(d[2], 30);

    fw_.fault_short_status(10);
    // Applies to a single status reply; the second read is back at 63 bytes.
    EXPECT_EQ(read_status().length, 10);
    EXPECT_EQ(read_status().length, 63);
}

TEST_F(Firmware, HungControlTransferIsNeverAnsweredNorExecuted) {
    fw_.fault_hang_control(1);
    // A pending reply means the transfer got no answer, and the reset count shows that the command
    // was not carried out either.
    EXPECT_EQ(out(0xC0, 0, u32(2)).what, usb_reply::kind::pending);
    EXPECT_EQ(fw_.resets(2), 0u);
    EXPECT_TRUE(command(0xC0, 0, u32(2)));
    EXPECT_EQ(fw_.resets(2), 1u);
    const auto reqs = fw_.requests();
    // The hung command, its repetition and the status read inside command(). For a request to the
    // host, the log holds the data the camera returned.
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_FALSE(reqs[0].answered);
    EXPECT_EQ(reqs[0].data, u32(2));
    EXPECT_TRUE(reqs[1].answered);
    EXPECT_EQ(reqs[2].request, 0xB0);
    EXPECT_EQ(reqs[2].data.size(), 63u);  // what the camera answered
}

// --- registers and parameters ---------------------------------------------------------

TEST_F(Firmware, SensorRegistersRoundTripInBlocksOfSixteen) {
    std::vector<uint32_t> values(20);
    for (uint32_t i = 0; i < values.size(); ++i)
        values[i] = 0xA0000000u + i;
    // 20 values from register 236 end exactly at 255, the last register of the sensor space. A
    // write may exceed 16 registers, unlike a read.
    ASSERT_TRUE(command(0xC2, 0, reg_block(1, 236, values)));  // up to the last register
    EXPECT_EQ(fw_.reg(1, 255), 0xA0000013u);
    // Register 240 is the fifth one written, so the values start at 0xA0000004.
    const auto got = read_regs(1, 240, 16);
    ASSERT_EQ(got.size(), 16u);
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(got[i], 0xA0000004u + i) << i;
    // A read reaching past register 255 is refused at its header.
    EXPECT_TRUE(read_regs(1, 250, 8).empty());
    EXPECT_EQ(read_status().text, "register out of range");
}

TEST_F(Firmware, OtherTargetsAreSparseOverAllRegisterNumbers) {
    // For targets other than the sensor, register numbers use the full 32 bits, and those not
    // written read as 0.
    ASSERT_TRUE(command(0xC2, 0, reg_block(7, 0xFFFFFFFEu, {11})));
    EXPECT_EQ(fw_.reg(7, 0xFFFFFFFEu), 11u);
    EXPECT_EQ(read_regs(7, 0xFFFFFFFEu, 1), std::vector<uint32_t>{11});
    EXPECT_EQ(read_regs(7, 0x10000, 2), (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(fw_.reg(1, 0xFFFFFFFEu), 0u);  // the sensor space was not touched
}

TEST_F(Firmware, RegisterReadWithoutHeaderFails) {
    // The data request itself succeeds and returns zeros in place of the 0xEE filling; only the
    // status shows that no header came first.
    EXPECT_EQ(in(0xC2, 1, 8), bytes(8, 0));
    EXPECT_EQ(read_status().code, 0xFF);
}

TEST_F(Firmware, ParametersKeepTheirIdsAndUnknownOnesReadEmpty) {
    bytes block = item(40, {1, 2, 3});
    const bytes long_value = item(41, bytes(18, 0x77));
    block.insert(block.end(), long_value.begin(), long_value.end());
    // Byte 21 is the length byte of the second item. It claims 30 bytes, but an item has room for
    // 18, and that is what is stored.
    block[20 + 1] = 30;  // a length beyond the value area keeps 18 bytes
    ASSERT_TRUE(command(0xC0, 3, block));
    EXPECT_EQ(fw_.param(40), (bytes{1, 2, 3}));
    EXPECT_EQ(fw_.param(41), bytes(18, 0x77));

    // The reply keeps the order of the request with 20 bytes per id: parameter 3 starts at 0, the
    // unknown 99 at 20 and parameter 40 at 40.
    bytes ids = item(3, {});
    for (uint8_t id : {uint8_t{99}, uint8_t{40}}) {
        const bytes i = item(id, {});
        ids.insert(ids.end(), i.begin(), i.end());
    }
    ASSERT_TRUE(command(0xC0, 4, ids));
    const bytes d = in(0xC0, 4, 60);
    ASSERT_EQ(d.size(), 60u);
    EXPECT_EQ(d[0], 3);
    // The length counts the nine characters of the text compared below, without a terminator.
    EXPECT_EQ(d[1], 9);
    EXPECT_EQ(std::string(d.begin() + 2, d.begin() + 11), "VX-T0-1.0");
    EXPECT_EQ(bytes(d.begin() + 20, d.begin() + 40), item(99, {}));  // unknown: length 0
    EXPECT_EQ(bytes(d.begin() + 40, d.end()), item(40, {1, 2, 3}));
    EXPECT_EQ(read_status().code, 0);
}

TEST_F(Firmware, FrameRateParameterSetsThePacingWhenFollowed) {
    stream_options o;
    o.fps = 0;
    fw_.set_stream_options(o);
    // With the default options the parameter overrides the rate: 0 becomes 25.
    ASSERT_TRUE(command(0xC0, 3, item(12, u32(25))));
    EXPECT_EQ(fw_.stream_opts().fps, 25u);
    o.follow_frame_rate_param = false;
    fw_.set_stream_options(o);
    // The parameter is still stored, but the stream options keep the rate of 0 set just before.
    ASSERT_TRUE(command(0xC0, 3, item(12, u32(5))));
    EXPECT_EQ(fw_.stream_opts().fps, 0u);
    EXPECT_EQ(fw_.param(12), u32(5));
}

// --- resets ---------------------------------------------------------------------------

TEST_F(Firmware, BoardResetStopsTheStreamAndRestoresParameters) {
    ASSERT_TRUE(command(0xC0, 3, item(12, u32(5))));
    // Changes a parameter and a register from the host side, to show that a board reset restores
    // the first and leaves the second.
    fw_.set_param(0, {9});
    fw_.set_reg(1, 3, 44);
    start({});
    ASSERT_TRUE(command(0xC0, 0, u32(0)));
    EXPECT_FALSE(fw_.streaming());
    EXPECT_EQ(fw_.param(12), u32(30));
    EXPECT_EQ(fw_.param(0), bytes{0});
    EXPECT_EQ(fw_.reg(1, 3), 44u);
    EXPECT_EQ(fw_.resets(0), 1u);
}

TEST_F(Firmware, SensorResetRestoresPowerOnRegistersOnly) {
    // Setting the power-on values also puts them into the registers at once, without a reset.
    fw_.set_power_on_regs(1, {{5, 0x42}});
    EXPECT_EQ(fw_.reg(1, 5), 0x42u);
    // Writes registers 5 and 6. After the reset 5 returns to 0x42, while 6 has no power-on value
    // and reads 0. Target 2 is outside the sensor reset and keeps its 8.
    ASSERT_TRUE(command(0xC2, 0, reg_block(1, 5, {7, 9})));
    ASSERT_TRUE(command(0xC2, 0, reg_block(2, 5, {8})));
    // Two resets, to check the count as well as the effect.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(command(0xC0, 0, u32(1)));
    EXPECT_EQ(fw_.reg(1, 5), 0x42u);
    EXPECT_EQ(fw_.reg(1, 6), 0u);
    EXPECT_EQ(fw_.reg(2, 5), 8u);
    EXPECT_EQ(fw_.resets(1), 2u);
    EXPECT_EQ(fw_.resets(0), 0u);
}

// Records the bus hook's calls and lets the test wait for them.
struct hook_log {
    // Guards calls, which the hook appends to while the test waits or reads.
    std::mutex mu;
    std::condition_variable cv;
    // One entry per hook call: false when the camera leaves the bus, true when it comes back.
    std::vector<bool> calls;
    bool wait_for(size_t n) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, kDeadline, [&] { return calls.size() >= n; });
    }
    std::vector<bool> get() {
        std::lock_guard lk(mu);
        return calls;
    }
};

TEST_F(Firmware, InterfaceResetLeavesAndReturnsThroughTheBusHookPerMode) {
    // The hook holds a reference to the local h, so it has to be removed before the test ends; the
    // last line does that.
    hook_log h;
    fw_.set_bus_hook([&h](bool back) {
        {
            std::lock_guard lk(h.mu);
            h.calls.push_back(back);
        }
        h.cv.notify_all();
    });
    // The camera carries resets out in order, each with the mode it had when it came in;
    // "stay" shows nothing on the bus.
    for (auto mode : {vexa_sim::usb_reset_mode::stay, vexa_sim::usb_reset_mode::reenumerate,
                      vexa_sim::usb_reset_mode::vanish}) {
        // The mode may be changed before the previous reset has been carried out, since each reset
        // keeps the mode it arrived with.
        fw_.set_usb_reset_mode(mode);
        ASSERT_TRUE(command(0xC0, 0, u32(3)));  // answered before the camera leaves
    }
    ASSERT_TRUE(h.wait_for(3));
    // Staying makes no call, re-enumerating gives false then true, and vanishing gives a single
    // false, hence three calls for three resets.
    EXPECT_EQ(h.get(), (std::vector<bool>{false, true, false}));
    EXPECT_EQ(fw_.resets(3), 3u);
    fw_.set_bus_hook({});
}

// --- stream ---------------------------------------------------------------------------

TEST_F(Firmware, CaptureStartsAndStops) {
    bytes got;
    // No capture is running, so the transfer stays pending. The buffer is assigned afresh in the
    // call to give it room for 64 bytes.
    EXPECT_EQ(fw_.bulk_in(0x81, got = bytes(64)).what, usb_reply::kind::pending);
    start({}, 0x1234);
    EXPECT_TRUE(fw_.streaming());
    EXPECT_EQ(fw_.capture_starts(), 1u);
    EXPECT_EQ(fw_.start_arg(), 0x1234u);
    EXPECT_EQ(transfer(64, got).what, usb_reply::kind::done);
    ASSERT_TRUE(command(0xC2, 5, {0xC2}));
    EXPECT_FALSE(fw_.streaming());
    EXPECT_EQ(fw_.bulk_in(0x81, got = bytes(64)).what, usb_reply::kind::pending);
    // A new capture starts over at the first frame; the cut-off one is not continued.
    start({}, 7);
    EXPECT_EQ(fw_.capture_starts(), 2u);
    EXPECT_EQ(fw_.start_arg(), 7u);
    ASSERT_EQ(transfer(64, got).what, usb_reply::kind::done);
    // Fatal, because the header is decoded and byte 36, the first byte after it, is read below.
    ASSERT_EQ(got.size(), 64u);
    const stream_hdr h = decode_hdr(got);
    EXPECT_EQ(h.sidx, 0);
    EXPECT_EQ(h.fridx, 0);
    EXPECT_EQ(h.flags_a, vexa_sim::kStreamFlagFrameStart);
    EXPECT_EQ(got[36], vexa_sim::test_pattern_byte(0, 0));
}

// Describes how frames are cut into packets and packets into transfers. A max_payload of 0 means
// no limit.
struct layout_case {
    const char *name;
    uint32_t frame_bytes;
    uint32_t max_payload;
    uint32_t frames_per_packet;
    bool data_checksum;
    bool short_at_packet_end;
    size_t room;  ///< bytes per bulk transfer
};

class FirmwareLayout : public Firmware, public ::testing::WithParamInterface<layout_case> {};

// Reassembles frames from the packets the way a receiver must, checking every header
// field and every payload byte against the test pattern.
TEST_P(FirmwareLayout, StreamParsesBackIntoTheFrames) {
    const layout_case &c = GetParam();
    // The temperatures, format and size are distinctive values, including a negative one, so
    // swapped or unsigned header fields would be noticed.
    vexa_sim::test_pattern_source::options po;
    po.bytes = c.frame_bytes;
    po.width = 20;
    po.height = 10;
    po.sensor_temp_dC = -55;
    po.ib_temp_dC = 412;
    po.frfmt = 0x3FF;
    fw_.set_frame_source(std::make_unique<vexa_sim::test_pattern_source>(po));
    stream_options o;
    o.max_payload = c.max_payload;
    o.frames_per_packet = c.frames_per_packet;
    o.data_checksum = c.data_checksum;
    o.short_at_packet_end = c.short_at_packet_end;
    start(o);

    constexpr uint32_t kFrames = 7;
    std::vector<size_t> sizes;
    // Packets per frame, rounded up: 1000 bytes at 400 per packet give (1000 + 399) / 400 = 3.
    const size_t per_frame =
        c.max_payload == 0 ? 1 : (c.frame_bytes + c.max_payload - 1) / c.max_payload;
    // Asks for enough bytes for seven frames with their headers: 7 * (1000 + 36 * 3) = 7756 in the
    // three-packet case. When a packet holds several frames there are fewer headers, so this asks
    // for a little more than needed.
    const bytes s = stream(size_t{kFrames} * (c.frame_bytes + 36 * per_frame), c.room, &sizes);
    const auto pkts = parse(s);

    const uint32_t frlen = c.frame_bytes;
    uint32_t started = 0;   // frames begun so far: the index the next frame start must carry
    uint32_t cont_off = 0;  // offset in frame started - 1 that a continuation picks up at
    uint64_t packet_bytes = 0;
    std::vector<uint64_t> packet_ends;
    for (size_t i = 0; i < pkts.size(); ++i) {
        const parsed_packet &p = pkts[i];
        SCOPED_TRACE("packet " + std::to_string(i));
        EXPECT_TRUE(p.hdr_sum_ok);
        // Packets are numbered across frames, and the number is compared in 16 bits as the header
        // stores it.
        EXPECT_EQ(p.h.sidx, static_cast<uint16_t>(i));
        EXPECT_EQ(p.h.frlen, frlen);
        EXPECT_EQ(p.h.frfmt, 0x3FF);
        EXPECT_EQ(p.h.width, 20);
        EXPECT_EQ(p.h.height, 10);
        EXPECT_EQ(p.h.sensor_temp, -55);
        EXPECT_EQ(p.h.ib_temp, 412);
        EXPECT_EQ(p.h.flags_b, c.data_checksum ? vexa_sim::kStreamFlagDataSum : 0);
        EXPECT_EQ(p.h.data_sum, c.data_checksum ? vexa_sim::stream_word_sum(p.payload) : 0u);
        if (c.max_payload != 0) {
            EXPECT_LE(p.h.len, c.max_payload);
        }

        uint32_t first = 0;  // frame index of payload byte 0
        uint32_t off = 0;    // and its offset in that frame
        if (p.h.flags_a == vexa_sim::kStreamFlagFrameStart) {
            // A new frame may only start once the previous one is complete, which is when cont_off
            // is back at 0.
            EXPECT_EQ(cont_off, 0u) << "the previous frame was cut short";
            EXPECT_EQ(p.h.fridx, static_cast<uint16_t>(started));
            EXPECT_EQ(p.h.extra, started);
            // Either part of one frame or whole frames only.
            if (p.h.len > frlen) {
                EXPECT_EQ(p.h.len % frlen, 0u);
            }
            first = started;
            // Rounds up, so a partial frame counts as started: 400 of 1000 bytes is one frame, 600
            // bytes of 200-byte frames are three.
            started += (p.h.len + frlen - 1) / frlen;
            // Only a payload shorter than the frame leaves something to continue. For 1000 bytes
            // in packets of 400, the offset goes 400, 800 and back to 0.
            cont_off = p.h.len < frlen ? p.h.len : 0;
        } else {
            EXPECT_EQ(p.h.flags_a, 0);
            ASSERT_NE(cont_off, 0u) << "continuation without a frame in progress";
            // A continuation carries the index of the frame begun last, which is one less than the
            // count.
            EXPECT_EQ(p.h.fridx, static_cast<uint16_t>(started - 1));
            EXPECT_LE(cont_off + p.h.len, frlen);
            first = started - 1;
            off = cont_off;
            cont_off = cont_off + p.h.len == frlen ? 0 : cont_off + p.h.len;
        }
        for (uint32_t b = 0; b < p.payload.size(); ++b) {
            // Position counted from the start of frame first, so one packet may span several: with
            // 200-byte frames, byte 450 is byte 50 of frame first + 2.
            const uint32_t at = off + b;
            if (p.payload[b] != vexa_sim::test_pattern_byte(first + at / frlen, at % frlen)) {
                ADD_FAILURE() << "frame " << first + at / frlen << " byte " << at % frlen;
                // One mismatch per packet is enough; a shifted payload would otherwise report
                // nearly every byte.
                break;
            }
        }
        packet_bytes += vexa_sim::kStreamHdrBytes + p.payload.size();
        // Running offsets in the stream at which packets end, compared below with the transfer
        // boundaries.
        packet_ends.push_back(packet_bytes);
    }
    EXPECT_GE(started, kFrames);

    // How the transfers cut the stream: each ends at the first packet end it reaches (or
    // is full), or they are all full.
    uint64_t at = 0;
    // The last transfer is left out, as it has no successor to show where the stream went on.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
        const uint64_t from = at;
        at += sizes[i];
        // Looks for a packet end strictly inside the transfer, which would mean the transfer ran
        // on past it.
        const auto inside = std::find_if(packet_ends.begin(), packet_ends.end(),
                                         [&](uint64_t e) { return e > from && e < at; });
        const bool at_end =
            std::find(packet_ends.begin(), packet_ends.end(), at) != packet_ends.end();
        if (c.short_at_packet_end) {
            EXPECT_TRUE(inside == packet_ends.end()) << "transfer " << i;
            // A transfer may end early only at a packet end; anywhere else it has to be full.
            EXPECT_TRUE(at_end || sizes[i] == c.room) << "transfer " << i;
        } else {
            EXPECT_EQ(sizes[i], c.room) << "transfer " << i;
        }
    }
    EXPECT_EQ(fw_.stream_bytes_sent(), s.size());
    // The camera counts the packets and frames it sent, while parse() drops an incomplete one at
    // the end, so its counts can be higher.
    EXPECT_GE(fw_.packets_sent(), pkts.size());
    EXPECT_GE(fw_.frames_sent(), kFrames);
}

// With three 200-byte frames allowed per packet but a limit of 500 bytes, at most two fit. A
// packet of 5000 data bytes makes 5036, which takes one full transfer of 4096 and one of 940. The
// packed case sends 512-byte transfers without regard to packet ends.
INSTANTIATE_TEST_SUITE_P(
    Packets, FirmwareLayout,
    ::testing::Values(layout_case{"one_frame_per_packet", 1000, 0, 1, true, true, 4096},
                      layout_case{"frame_over_three_packets", 1000, 400, 1, true, true, 4096},
                      layout_case{"three_frames_per_packet", 200, 0, 3, true, true, 4096},
                      layout_case{"multi_frame_limited_by_payload", 200, 500, 3, true, true, 4096},
                      layout_case{"packet_larger_than_transfer", 5000, 0, 1, true, true, 4096},
                      layout_case{"packed_into_full_transfers", 1000, 300, 1, true, false, 512},
                      layout_case{"without_data_checksum", 1000, 0, 1, false, true, 4096},
                      layout_case{"odd_frame_length", 997, 0, 2, true, true, 4096}),
    [](const auto &tp) { return std::string(tp.param.name); });

TEST_F(Firmware, SourceEndingStopsTheStream) {
    class two_frames final : public vexa_sim::frame_source {
    public:
        // Index 2 gets data too, but returning false tells the camera that the source has ended.
        bool next(uint32_t index, vexa_sim::sim_frame &out) override {
            out.data.assign(8, static_cast<uint8_t>(index));
            return index < 2;
        }
    };
    fw_.set_frame_source(std::make_unique<two_frames>());
    start({});
    // Each packet is 36 header bytes plus 8 of data, 44 together.
    EXPECT_EQ(parse(stream(2 * 44, 4096)).size(), 2u);
    // Nothing more comes: the camera stops producing without pumping again.
    bytes got(64);
    // Calls bulk_in() directly, since transfer() would wait for a pump that does not come and
    // report a failure at its deadline.
    EXPECT_EQ(fw_.bulk_in(0x81, got).what, usb_reply::kind::pending);
    EXPECT_EQ(fw_.frames_sent(), 2u);
}

// --- stream faults ---------------------------------------------------------------------

struct stream_fault_case {
    const char *name;
    std::function<void(camera_firmware &)> arm;  ///< after the first packet went out
    std::function<void(const std::vector<parsed_packet> &)> check;  ///< packets 1..3
};

class FirmwareStreamFault : public Firmware,
                            public ::testing::WithParamInterface<stream_fault_case> {};

// With 64-byte frames a packet is exactly 100 bytes, so the stream can be taken in whole packets.
// The first is read before the fault is armed, which makes packet 1 the one hit and lets the check
// see that later packets are as usual.
TEST_P(FirmwareStreamFault, HitsTheNextPacketOnly) {
    vexa_sim::test_pattern_source::options po;
    po.bytes = 64;
    fw_.set_frame_source(std::make_unique<vexa_sim::test_pattern_source>(po));
    start({});
    ASSERT_EQ(parse(stream(100, 4096)).size(), 1u);
    GetParam().arm(fw_);
    const auto pkts = parse(stream(3 * 100, 4096));
    ASSERT_EQ(pkts.size(), 3u);
    GetParam().check(pkts);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FirmwareStreamFault,
    ::testing::Values(
        stream_fault_case{"corrupt_header", [](camera_firmware &f) { f.fault_corrupt_header(); },
                          [](const auto &p) {
                              // Only the header checksum is wrong. The data sum still matches, so
                              // a receiver can tell damage to the header from damage to the
                              // payload.
                              EXPECT_FALSE(p[0].hdr_sum_ok);
                              EXPECT_TRUE(p[1].hdr_sum_ok);
                              EXPECT_EQ(p[0].h.data_sum, vexa_sim::stream_word_sum(p[0].payload));
                          }},
        stream_fault_case{"corrupt_data", [](camera_firmware &f) { f.fault_corrupt_data(); },
                          [](const auto &p) {
                              EXPECT_TRUE(p[0].hdr_sum_ok);
                              // The header is intact and carries the sum of the undamaged data,
                              // which the received payload no longer matches.
                              EXPECT_NE(p[0].h.data_sum, vexa_sim::stream_word_sum(p[0].payload));
                              EXPECT_EQ(p[1].h.data_sum, vexa_sim::stream_word_sum(p[1].payload));
                          }},
        stream_fault_case{"skip_sidx", [](camera_firmware &f) { f.fault_skip_sidx(); },
                          [](const auto &p) {
                              EXPECT_TRUE(p[0].hdr_sum_ok);
                              // Packet 1 carries number 2, and the next goes on with 3. The frame
                              // index does not jump, so a receiver sees a lost packet but no lost
                              // frame.
                              EXPECT_EQ(p[0].h.sidx, 2);
                              EXPECT_EQ(p[1].h.sidx, 3);
                              EXPECT_EQ(p[1].h.fridx, 2);
                          }}),
    [](const auto &tp) { return std::string(tp.param.name); });

class FirmwareBulk : public Firmware {
protected:
    void SetUp() override {
        // The base attaches the port first, then the source is set, and only then does the capture
        // start. Frames of 1000 bytes make packets of 1036.
        Firmware::SetUp();
        vexa_sim::test_pattern_source::options po;
        po.bytes = 1000;
        fw_.set_frame_source(std::make_unique<vexa_sim::test_pattern_source>(po));
        start({});
    }
    // The stream bytes a camera without faults sends first.
    static bytes clean_stream(size_t n) {
        // A second camera with the same source and its own port, so its bytes can be compared with
        // what fw_ sends under a fault.
        camera_firmware ref;
        fake_port p;
        ref.attach(&p);
        vexa_sim::test_pattern_source::options po;
        po.bytes = 1000;
        ref.set_frame_source(std::make_unique<vexa_sim::test_pattern_source>(po));
        bytes start_arg(4, 0);
        // The start command is sent without a status check, because the helpers of the fixture
        // work on fw_ only.
        ref.control({0x22, 0xC2, 4, 0, 4}, start_arg);
        bytes all;
        while (all.size() < n) {
            // Offers room for just the missing bytes, so the result has n bytes, or fewer if the
            // camera falls silent; the comparison in the test then fails.
            bytes got(n - all.size());
            const int pumps = p.pumps();
            const usb_reply r = ref.bulk_in(0x81, got);
            if (r.what == usb_reply::kind::done) {
                all.insert(all.end(), got.begin(), got.begin() + r.bytes);
            } else if (!p.wait_pumps_over(pumps)) {
                break;
            }
        }
        // The port is declared after the camera and is destroyed first, so the camera has to be
        // detached before the function returns.
        ref.attach(nullptr);
        return all;
    }
};

TEST_F(FirmwareBulk, StallLosesNoStreamBytes) {
    fw_.fault_bulk_stall(1);
    bytes got(4096);
    const usb_reply r = fw_.bulk_in(0x81, got);
    EXPECT_EQ(r.what, usb_reply::kind::error);
    EXPECT_EQ(r.error, EPIPE);
    // The host's side of recovering from a stall, done before further transfers are offered.
    fw_.halt_cleared(0x81);
    const bytes s = stream(3000, 4096);
    EXPECT_EQ(s, clean_stream(s.size()));
}

TEST_F(FirmwareBulk, HangWithPartialBytesHoldsThemAndTheStreamGoesOn) {
    // Two transfers take 100 bytes each and then stay pending. transfer() hands them back because
    // they carry bytes, and the stream has to go on at byte 200.
    fw_.fault_bulk_hang(2, 100);
    bytes a;
    bytes b;
    usb_reply r = transfer(4096, a);
    EXPECT_EQ(r.what, usb_reply::kind::pending);
    EXPECT_EQ(r.bytes, 100);
    r = transfer(4096, b);
    EXPECT_EQ(r.bytes, 100);
    a.insert(a.end(), b.begin(), b.end());
    const bytes rest = stream(2000, 4096);
    a.insert(a.end(), rest.begin(), rest.end());
    const bytes want = clean_stream(a.size());
    EXPECT_EQ(a, want);
}

TEST_F(FirmwareBulk, HangWithoutBytesEndsWhenTheHostMovesOn) {
    fw_.fault_bulk_hang(1);
    bytes got(4096);
    // Offered directly, because transfer() would offer again after a pending reply and so end the
    // hang unseen.
    EXPECT_EQ(fw_.bulk_in(0x81, got).what, usb_reply::kind::pending);
    // The next transfer offered (the hung one was cancelled) gets the stream from its start.
    EXPECT_EQ(stream(1036, 4096), clean_stream(1036));
}

TEST_F(FirmwareBulk, ForeverHangLastsUntilCleared) {
    // -1 sets no limit on the number of transfers that hang; each one takes 10 bytes.
    fw_.fault_bulk_hang(-1, 10);
    bytes held;
    for (int i = 0; i < 3; ++i) {
        bytes got;
        const usb_reply r = transfer(4096, got);
        EXPECT_EQ(r.what, usb_reply::kind::pending);
        EXPECT_EQ(r.bytes, 10);
        held.insert(held.end(), got.begin(), got.end());
    }
    fw_.fault_clear();
    const bytes rest = stream(1, 4096);
    // The three hung transfers took 30 of the first packet's 1036 bytes, which leaves 1006.
    EXPECT_EQ(rest.size(), 1006u);  // the rest of the first packet
    held.insert(held.end(), rest.begin(), rest.end());
    EXPECT_EQ(held, clean_stream(held.size()));
}

TEST_F(FirmwareBulk, ShortTransfersEndAfterTheirBytes) {
    // Two transfers end after 10 bytes although they have room for 4096. They complete normally,
    // unlike the hung ones, so stream() collects them.
    fw_.fault_short_bulk(10, 2);
    std::vector<size_t> sizes;
    const bytes s = stream(3000, 4096, &sizes);
    ASSERT_GE(sizes.size(), 3u);
    EXPECT_EQ(sizes[0], 10u);
    EXPECT_EQ(sizes[1], 10u);
    // 1036 - 2 * 10 = 1016: the short transfers shift the cuts and lose nothing.
    EXPECT_EQ(sizes[2], 1016u);  // up to the end of the first packet
    EXPECT_EQ(s, clean_stream(s.size()));
}

TEST_F(FirmwareBulk, UnplugAfterDeliversUpToTheMarkThenLeavesTheBus) {
    // Taken first, so the wait below sees an unplug even if it happens while the bytes are still
    // being read.
    const int before = port_.unplugs();
    // The mark lies inside the second packet, 464 bytes after the first ends at 1036, so the cut
    // does not fall on a packet end.
    fw_.fault_unplug_after(1500);
    const bytes s = stream(1500, 4096);
    EXPECT_EQ(s.size(), 1500u);
    EXPECT_EQ(s, clean_stream(1500));
    EXPECT_TRUE(port_.wait_unplugs_over(before));
    EXPECT_FALSE(fw_.streaming());
    bytes more(4096);
    EXPECT_EQ(fw_.bulk_in(0x81, more).what, usb_reply::kind::pending);
    EXPECT_EQ(fw_.stream_bytes_sent(), 1500u);
    // The camera leaves the bus once; a further transfer offered afterwards does not unplug it
    // again.
    EXPECT_EQ(port_.unplugs(), before + 1);
}

TEST_F(FirmwareBulk, OnlyTheStreamEndpointAnswers) {
    bytes got(64);
    EXPECT_EQ(fw_.bulk_in(0x82, got).error, EPIPE);
}

// --- frame source and encoding ---------------------------------------------------------

TEST(TestPattern, FramesMatchThePatternAndNeverHoldTheSyncByte) {
    vexa_sim::test_pattern_source::options po;
    // 189020 bytes, three full periods of 251 * 251 and a remainder.
    po.bytes = 3 * 251 * 251 + 17;  // past the point where the block phase wraps
    vexa_sim::test_pattern_source src(po);
    vexa_sim::sim_frame f;
    // 250 and 251 lie on either side of a multiple of 251, and 0xFFFFFFFF is the largest index.
    for (uint32_t index : {0u, 1u, 250u, 251u, 0xFFFFFFFFu}) {
        ASSERT_TRUE(src.next(index, f));
        ASSERT_EQ(f.data.size(), po.bytes);
        for (uint32_t off = 0; off < po.bytes; ++off) {
            ASSERT_EQ(f.data[off], vexa_sim::test_pattern_byte(index, off)) << index << "@" << off;
            // 0xFB is the first sync byte of a packet header, so a receiver looking for the next
            // header cannot find one inside the test data.
            ASSERT_NE(f.data[off], 0xFB);
        }
        EXPECT_EQ(f.extra, index);
    }
    // Neighbouring frames differ everywhere, also when one is shifted by a byte.
    for (uint32_t off = 0; off < 600; ++off) {
        ASSERT_NE(vexa_sim::test_pattern_byte(4, off), vexa_sim::test_pattern_byte(5, off));
        ASSERT_NE(vexa_sim::test_pattern_byte(4, off + 1), vexa_sim::test_pattern_byte(5, off));
        ASSERT_NE(vexa_sim::test_pattern_byte(5, off + 1), vexa_sim::test_pattern_byte(4, off));
    }
    po.bytes = 0;
    // A source set to zero bytes delivers no frame, rather than an empty one.
    EXPECT_FALSE(vexa_sim::test_pattern_source(po).next(0, f));
}

TEST(StreamEncoding, ChecksumsMatchKnownValues) {
    const std::string abcde = "abcde";
    EXPECT_EQ(vexa_sim::stream_fletcher16({reinterpret_cast<const uint8_t *>(abcde.data()), 5}),
              0xC8F0);
    // The first four bytes form the little-endian word 0x80000001, and the two sevens do not fill
    // another word.
    const bytes six{1, 0, 0, 0x80, 7, 7};
    EXPECT_EQ(vexa_sim::stream_word_sum(six), 0x80000001u);  // trailing bytes left out
    // 0xFFFFFFFF + 2 wraps in 32 bits to 1.
    const bytes wrap{0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
    EXPECT_EQ(vexa_sim::stream_word_sum(wrap), 1u);

    stream_hdr h;
    // The two bytes of 0x0102 differ, as do the four of the length, so a wrong byte order would
    // show in the checks below.
    h.sidx = 0x0102;
    h.len = 0x0A0B0C0D;
    h.sensor_temp = -2;
    h.flags_a = 1;
    const auto b = vexa_sim::encode_stream_hdr(h);
    EXPECT_EQ(b[2], 0x02);
    EXPECT_EQ(b[4], 0x0D);
    EXPECT_EQ(b[7], 0x0A);
    // -2 is 0xFFFE in 16 bits, with the low byte first.
    EXPECT_EQ(b[20], 0xFE);
    EXPECT_EQ(b[21], 0xFF);
    EXPECT_EQ(b[32], 1);
    const auto bad = vexa_sim::encode_stream_hdr(h, 0x0101);
    // The second argument is XORed into the checksum, so the stored value differs from the right
    // one in exactly those bits.
    EXPECT_EQ(vexa::le::get_u16(bad, 34) ^ vexa::le::get_u16(b, 34), 0x0101);
}

}  // namespace
