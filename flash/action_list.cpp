// SPDX-License-Identifier: Apache-2.0
// The action-list handshake: record encoding, the CRC-16/XMODEM chunk checksum, and one
// action per call over request 0xCC, each transfer confirmed by the camera's status reply.
#include "flash/action_list.h"

#include <array>
#include <cstring>

#include "core/le_bytes.h"
#include "core/log.h"

namespace vexa::flash {

namespace {

// Time-outs per transfer. The host's own wait for a control transfer is bounded at about a
// second whatever these say; slow flash work shows up as busy status replies instead.
constexpr uint32_t kInfoTimeout_ms = 1000;
constexpr uint32_t kAnnounceTimeout_ms = 10000;
// Applies to action 4 only when it is sent as a plain record; fetching an acknowledgement goes
// through al_data_read_action_info and uses kReadTimeout_ms for both of its phases.
constexpr uint32_t kAckOutTimeout_ms = 1000;
constexpr uint32_t kReadTimeout_ms = 5000;
constexpr uint32_t kChunkTimeout_ms = 1000;
constexpr uint32_t kEraseTimeout_ms = 10000;
constexpr uint32_t kPayloadTimeout_ms = 1000;

}  // namespace

// The offsets are wire positions, not the struct's own layout. Clearing first makes the gaps, byte
// 1 and bytes 12..15, go out as zero.
void encode(const al_data_info &r, std::span<uint8_t, kDataInfoBytes> out) noexcept {
    std::memset(out.data(), 0, out.size());
    out[0] = r.type;
    le::put_u16(out, 2, r.version);
    le::put_u32(out, 4, r.size);
    le::put_u32(out, 8, r.addr);
}

// Byte 1 and bytes 12..15 are skipped. The size is passed on unchecked, so the caller has to
// compare it with kNoData before using it as a length.
al_data_info decode_data_info(std::span<const uint8_t, kDataInfoBytes> in) noexcept {
    al_data_info r;
    r.type = in[0];
    r.version = le::get_u16(in, 2);
    r.size = le::get_u32(in, 4);
    r.addr = le::get_u32(in, 8);
    return r;
}

void encode(const al_announce &r, std::span<uint8_t, kAnnounceBytes> out) noexcept {
    std::memset(out.data(), 0, out.size());
    out[0] = r.type;
    le::put_u16(out, 2, r.version);
    le::put_u32(out, 4, r.size);
}

// No padding follows the type here, so the size starts at byte 1 and the chunk size at byte 5:
// 1018 (0x3FA) becomes FA 03 00 00 in bytes 5..8. Bytes 9..12 stay zero.
void encode(const al_erase &r, std::span<uint8_t, kEraseBytes> out) noexcept {
    std::memset(out.data(), 0, out.size());
    out[0] = r.type;
    le::put_u32(out, 1, r.size);
    le::put_u32(out, 5, r.chunk_size);
}

al_ack decode_ack(std::span<const uint8_t, kAckBytes> in) noexcept {
    return {le::get_u32(in, 0), in[4]};
}

// Needs no clearing, since the two fields fill all 6 bytes.
void encode(const al_chunk_hdr &r, std::span<uint8_t, kChunkHdrBytes> out) noexcept {
    le::put_u16(out, 0, r.crc);
    le::put_u32(out, 2, r.len);
}

}  // namespace vexa::flash

namespace fl = vexa::flash;

namespace {

// One command transfer of request 0xCC and its status check.
bool _action_xfer(vexa_ll_dev *dev, uint8_t dir, uint8_t action, uint8_t *data, uint16_t len,
                  uint32_t timeout_ms) {
    // The status request is made only after the transfer itself succeeded, and it names the same
    // action, so it has to follow directly before another action is sent.
    return vexa_ll_exe_cmd(dev, dir, fl::kReqFlash, action, data, len, timeout_ms) == 1 &&
           vexa_ll_check_last_cmd(dev, fl::kReqFlash, action) == 1;
}

}  // namespace

extern "C" {

uint16_t al_data_calc_crc(const uint8_t *data, uint16_t length) {
    if (data == nullptr) return 0;
    uint16_t crc = 0;
    // The counter has the type of length and stops at 65535 at the latest, so it cannot wrap round
    // and loop forever.
    for (uint16_t i = 0; i < length; ++i) {
        // Each byte enters at the top of the register because bits are taken MSB first. For the
        // single byte 0x01 the register becomes 0x0100, seven shifts make it 0x8000, and the
        // eighth pushes the set bit out and leaves 0x1021.
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

}  // extern "C"

int32_t al_data_send_action_info(vexa_ll_dev *dev, uint8_t action, std::span<const uint8_t> record,
                                 std::span<const uint8_t> data) {
    // A break out of any case leads to the shared -1 at the end, before anything is sent.
    switch (action) {
        case fl::kActAnnounce: {
            if (record.size() < fl::kAnnounceBytes) break;
            // The record is read-only while the transfer takes a mutable pointer, so it is copied.
            // Bytes beyond the action's own size are ignored.
            std::array<uint8_t, fl::kAnnounceBytes> rec{};
            std::memcpy(rec.data(), record.data(), rec.size());
            ZQ_INF("[%s] type = %hu, version = %hu, size = %d\n", "al_data_send_action_info",
                   static_cast<unsigned short>(rec[0]), vexa::le::get_u16(rec, 2),
                   static_cast<int>(vexa::le::get_u32(rec, 4)));
            return _action_xfer(dev, 1, action, rec.data(), rec.size(), fl::kAnnounceTimeout_ms)
                       ? 1
                       : -1;
        }
        case fl::kActAck:
        case fl::kActErase: {
            // Both actions share one size check and one buffer, which holds only while their
            // records are equally long.
            static_assert(fl::kAckBytes == fl::kEraseBytes);
            if (record.size() < fl::kEraseBytes) break;
            std::array<uint8_t, fl::kEraseBytes> rec{};
            std::memcpy(rec.data(), record.data(), rec.size());
            const uint32_t timeout_ms =
                action == fl::kActAck ? fl::kAckOutTimeout_ms : fl::kEraseTimeout_ms;
            return _action_xfer(dev, 1, action, rec.data(), rec.size(), timeout_ms) ? 1 : -1;
        }
        case fl::kActChunk: {
            if (record.size() < fl::kChunkHdrBytes) break;
            const uint16_t crc = vexa::le::get_u16(record, 0);
            const uint32_t n = vexa::le::get_u32(record, 2);
            // n comes with the record: it must fit a chunk and the data really handed in.
            if (n == 0 || n > fl::kChunkBytes || n > data.size()) break;
            // Header and data travel in a single transfer, so they are joined here. The buffer
            // fits the largest chunk, 6 + 1018 = 1024 bytes, but only 6 + n are sent: the last
            // chunk of a 2000-byte image has n = 982 and sends 988. The checksum is forwarded as
            // given, not recomputed.
            std::array<uint8_t, fl::kChunkHdrBytes + fl::kChunkBytes> chunk{};
            fl::encode(fl::al_chunk_hdr{crc, n},
                       std::span<uint8_t, fl::kChunkHdrBytes>(chunk.data(), fl::kChunkHdrBytes));
            std::memcpy(chunk.data() + fl::kChunkHdrBytes, data.data(), n);
            return _action_xfer(dev, 1, action, chunk.data(),
                                static_cast<uint16_t>(fl::kChunkHdrBytes + n), fl::kChunkTimeout_ms)
                       ? 1
                       : -1;
        }
        default:
            break;
    }
    return -1;
}

int32_t al_data_read_action_info(vexa_ll_dev *dev, uint8_t action, std::span<uint8_t> out) {
    size_t bytes = 0;
    if (action == fl::kActAck) {
        bytes = fl::kAckBytes;
    } else if (action == fl::kActShort) {
        bytes = fl::kShortBytes;
    } else {
        return 1;
    }
    if (out.size() < bytes) {
        ZQ_ERR("[%s] record of %zu bytes does not hold action %u\n", "al_data_read_action_info",
               out.size(), unsigned{action});
        return 0;
    }
    // Sized for the longer of the two records. Working in a local buffer leaves the caller's `out`
    // untouched unless both phases succeed.
    std::array<uint8_t, fl::kAckBytes> rec{};
    const auto len = static_cast<uint16_t>(bytes);
    if (!_action_xfer(dev, 1, action, rec.data(), len, fl::kReadTimeout_ms)) {
        ZQ_ERR("[%s] Write phase failed\n", "al_data_read_action_info");
        return 0;
    }
    // The answer overwrites the zero-filled request in the same buffer.
    if (!_action_xfer(dev, 0, action, rec.data(), len, fl::kReadTimeout_ms)) {
        ZQ_ERR("[%s] Read phase failed\n", "al_data_read_action_info");
        return -1;
    }
    std::memcpy(out.data(), rec.data(), bytes);
    return 1;
}

int32_t al_get_data_info(vexa_ll_dev *dev, uint8_t action, std::span<uint8_t> record,
                         uint8_t size) {
    if (size > record.size()) {
        ZQ_ERR("[%s] write phase failed\n", "al_get_data_info");
        return 0;
    }
    if (!_action_xfer(dev, 1, action, record.data(), size, fl::kInfoTimeout_ms)) {
        ZQ_ERR("[%s] write phase failed\n", "al_get_data_info");
        return 0;
    }
    // Fetches straight into the caller's record, so after a failure it may still hold the request
    // or part of an answer; callers must go by the return value.
    if (!_action_xfer(dev, 0, action, record.data(), size, fl::kInfoTimeout_ms)) {
        ZQ_ERR("[%s] read phase failed\n", "al_get_data_info");
        return 0;
    }
    return 1;
}

int32_t al_get_data_payload(vexa_ll_dev *dev, std::span<uint8_t> buffer, uint16_t length) {
    if (buffer.size() < fl::kPayloadReqBytes || buffer.size() < length) {
        ZQ_ERR("[%s] write phase failed\n", "al_get_data_payload");
        return 0;
    }
    // Clears just the request area; the rest of the buffer keeps its old content until the answer
    // arrives.
    std::memset(buffer.data(), 0, fl::kPayloadReqBytes);
    // The length is the only field filled in, at bytes 4..7: 450 (0x1C2) becomes C2 01 00 00. No
    // offset is sent, so consecutive pieces depend on the order of the calls.
    vexa::le::put_u32(buffer, 4, length);
    if (!_action_xfer(dev, 1, fl::kActPayload, buffer.data(), fl::kPayloadReqBytes,
                      fl::kPayloadTimeout_ms)) {
        ZQ_ERR("[%s] write phase failed\n", "al_get_data_payload");
        return 0;
    }
    // The answer lands at byte 0, over the request, which is why the request is rebuilt on every
    // call.
    if (!_action_xfer(dev, 0, fl::kActPayload, buffer.data(), length, fl::kPayloadTimeout_ms)) {
        ZQ_ERR("[%s] read phase failed\n", "al_get_data_payload");
        return 0;
    }
    return 1;
}
