// SPDX-License-Identifier: Apache-2.0
// The virtual camera firmware's control protocol on endpoint 0: commands and the 0xB0 status
// reply, parameters, register spaces, resets, capture start and stop.
#include <cstring>

#include "core/le_bytes.h"
#include "sim/camera_firmware_impl.h"

namespace vexa_sim {

using namespace firmware_detail;

// --- control protocol ------------------------------------------------------------------

namespace {

// The u32 value of a 20-byte parameter item; bytes past the item's length count as zero.
uint32_t item_u32(std::span<const uint8_t> item) {
    // The zeroed array supplies the bytes that the length leaves out: length 1 with value bytes 3C
    // 01 00 00 gives 60, not 316. Lengths above 4 count as 4. The span must hold at least six
    // bytes, which param_set() ensures by passing whole items.
    std::array<uint8_t, 4> w{};
    std::copy_n(item.begin() + 2, std::min<size_t>(item[1], 4), w.begin());
    return vexa::le::get_u32(w, 0);
}

// Both bounds are included. Since 0 is refused, the host cannot select free running through
// parameter 12; only set_stream_options() can.
bool frame_rate_ok(uint32_t fps) {
    return fps >= kMinFrameRate_fps && fps <= kMaxFrameRate_fps;
}

}  // namespace

// Each command starts out as successful, and fail() overwrites that if something goes wrong.
// Status requests do not come through here, so repeated polls keep describing the same command.
void camera_firmware::impl::remember(uint8_t request, uint8_t value) {
    last_request = request;
    last_value = value;
    last_status = kStatusOk;
    last_text.clear();
}

// Leaves last_request and last_value as remember() set them, so the status still names the command
// that failed.
void camera_firmware::impl::fail(std::string text) {
    last_status = kStatusFailed;
    last_text = std::move(text);
}

bool camera_firmware::impl::injected_failure(uint8_t request, uint8_t value) {
    for (command_fault &f : fail_faults) {
        // take() stands last in the condition so that only a matching command uses up the count.
        // Spent entries stay in the list until fault_clear(), and the search goes on to later
        // ones.
        if (f.request == request && f.value == value && take(f.count)) {
            fail(f.text);
            return true;
        }
    }
    return false;
}

// Reply layout: status in byte 0, the command's request and value in bytes 1 and 2, text from byte
// 3. A busy answer carries no text and leaves the stored outcome untouched, so a later poll still
// gets it.
usb_reply camera_firmware::impl::status_reply(std::span<uint8_t> d) {
    std::array<uint8_t, kStatusBytes> st{};
    st[1] = last_request;
    st[2] = last_value;
    if (take(busy)) {
        st[0] = kStatusBusy;
    } else {
        st[0] = last_status;
        // One byte is held back so that the longest text still ends in a zero from the cleared
        // array.
        const size_t n = std::min(last_text.size(), kStatusTextBytes - 1);
        std::memcpy(st.data() + 3, last_text.data(), n);
    }
    // Applied after the branch above, so busy replies name the wrong command too.
    if (echo_fault && take(echo_fault->count)) {
        st[1] = echo_fault->request;
        st[2] = echo_fault->value;
    }
    size_t n = std::min(d.size(), st.size());
    if (take(short_status.count)) n = std::min<size_t>(n, short_status.bytes);
    std::memcpy(d.data(), st.data(), n);
    return usb_reply::ok(static_cast<int32_t>(n));
}

// The transfer completes with its full length whether or not the command succeeds; the host learns
// of a failure only by asking for the status.
usb_reply camera_firmware::impl::command_out(const usb_setup &s, std::span<const uint8_t> d) {
    // The status and the fault matching use the low byte alone, while the switches below test all
    // 16 bits: 0x0103 is remembered as 3 but does not set parameters.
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
                    // The stop command carries one byte, which must repeat the request code.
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
            // The range test comes first because v8 has lost the high byte: without it, 0x0101
            // would run flash action 1. The preset text serves when the flash model is not called.
            if (s.value > 0xFF || !flash.out(v8, d, error)) fail(std::move(error));
            return done;
        }
        default:
            break;
    }
    // Reached by every unknown request and by unknown values of the known ones, through the breaks
    // above.
    fail("unknown command");
    return done;
}

usb_reply camera_firmware::impl::command_in(const usb_setup &s, std::span<uint8_t> d) {
    const auto v8 = static_cast<uint8_t>(s.value);
    remember(s.request, v8);
    // Cleared up front, so a failed command answers with zeros at full length instead of whatever
    // the buffer held, and handlers need to write only what they have.
    std::fill(d.begin(), d.end(), 0);
    // An injected failure skips the handler, so a pending parameter or register read is not used
    // up and the host can repeat the IN request.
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
    // Counted for unknown targets as well; those do nothing else and still report success.
    ++reset_counts[target];
    switch (target) {
        case 0:  // the board restarts: the stream stops, parameters come back as at power-on
            stop_stream();
            load_default_params();
            // A paced stream comes back at the power-on rate that parameter 12 reports again.
            if (opts.follow_frame_rate_param && opts.fps != 0) opts.fps = ident.frame_rate_fps;
            // A read announced before the reset cannot be collected after it. Register spaces are
            // not touched by a board reset; the sensor has its own target for that.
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
    // An empty block passes this test and succeeds without setting anything.
    if (d.size() % kItemBytes != 0) {
        fail("bad parameter block");
        return;
    }
    // A rate the sensor cannot run refuses the whole block, before any item takes effect.
    for (size_t off = 0; off < d.size(); off += kItemBytes) {
        if (d[off] == kParamFrameRate && !frame_rate_ok(item_u32(d.subspan(off, kItemBytes)))) {
            fail("frame rate out of range");
            return;
        }
    }
    for (size_t off = 0; off < d.size(); off += kItemBytes) {
        const uint8_t id = d[off];
        // Only the stored length is capped. With length byte 200, the parameter gets
        // kItemValueBytes bytes while the write log keeps 200.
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
        // Items apply in order, so the last one wins if an id appears twice in a block.
        params[id].assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(len));
        if (id == kParamFrameRate && opts.follow_frame_rate_param) {
            // Decoded by the same function as the check above, so the new rate lies within the
            // accepted range. The notification lets a thread waiting on cv pick it up.
            opts.fps = item_u32(d.subspan(off, kItemBytes));
            cv.notify_all();
        }
    }
}

// First half of a parameter read: it notes which ids param_get_items() must answer. Only the first
// byte of each item is used.
void camera_firmware::impl::param_get_ids(std::span<const uint8_t> d) {
    // Cleared before the checks, so a malformed request also cancels an earlier one that was not
    // collected.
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
    // The reply must have exactly one item per requested id: three ids need 60 bytes. Either way
    // the request is used up, and a second read needs a new request.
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
        // Relies on stored values being no longer than kItemValueBytes; a longer one would run
        // into the next item.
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
    // The byte count in the header must be whole 32-bit values and match the data that follows:
    // two registers mean a count of 8 and a block of kRegHdrBytes + 8.
    if (bytes % 4 != 0 || kRegHdrBytes + bytes != d.size()) {
        fail("bad register block");
        return;
    }
    const uint32_t n = bytes / 4u;
    // Added in 64 bits, because first 0xFFFFFFFF plus one register would wrap to 0 in 32 bits and
    // pass. With 256 registers, first 255 and n 1 is accepted, n 2 is refused.
    if (target == kSensorTarget && static_cast<uint64_t>(first) + n > kSensorRegs) {
        fail("register out of range");
        return;
    }
    // Creates the space if this target has not been written before, so any target number is
    // accepted.
    auto &space = regs[target];
    for (uint32_t i = 0; i < n; ++i)
        space[first + i] = vexa::le::get_u32(d, kRegHdrBytes + 4 * i);
}

void camera_firmware::impl::reg_read_hdr(std::span<const uint8_t> d) {
    // As with parameters, a new header cancels the previous one even when it turns out to be
    // invalid.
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
    // The host must ask for exactly four bytes per announced register. The values are looked up
    // now, not when the header came, so a write in between is visible.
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
    // A start while already streaming is allowed: it drops what was in progress, begins afresh and
    // counts as another start.
    drop_stream_state();
    streaming = true;
    const auto mode = params.find(kParamDevMode);
    // Decided once per capture: changing parameter 0 while streaming has no effect until the next
    // start.
    upload_capture =
        mode != params.end() && !mode->second.empty() && mode->second[0] == kModeDataUpload;
    ++starts;
    start_argument = arg;
    // Makes the first frame due at once instead of one frame period later.
    next_tick = clock::now();
    cv.notify_all();
}

void camera_firmware::impl::stop_stream() {
    // Transfers the host has queued stay pending; what was cut off is not continued.
    streaming = false;
    drop_stream_state();
    cv.notify_all();
}

}  // namespace vexa_sim
