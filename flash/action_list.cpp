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
constexpr uint32_t k_info_timeout_ms = 1000;
constexpr uint32_t k_announce_timeout_ms = 10000;
constexpr uint32_t k_ack_out_timeout_ms = 1000;
constexpr uint32_t k_read_timeout_ms = 5000;
constexpr uint32_t k_chunk_timeout_ms = 1000;
constexpr uint32_t k_erase_timeout_ms = 10000;
constexpr uint32_t k_payload_timeout_ms = 1000;

}  // namespace

void encode(const al_data_info &r, std::span<uint8_t, k_data_info_bytes> out) noexcept {
    std::memset(out.data(), 0, out.size());
    out[0] = r.type;
    le::put_u16(out, 2, r.version);
    le::put_u32(out, 4, r.size);
    le::put_u32(out, 8, r.addr);
}

al_data_info decode_data_info(std::span<const uint8_t, k_data_info_bytes> in) noexcept {
    al_data_info r;
    r.type = in[0];
    r.version = le::get_u16(in, 2);
    r.size = le::get_u32(in, 4);
    r.addr = le::get_u32(in, 8);
    return r;
}

void encode(const al_announce &r, std::span<uint8_t, k_announce_bytes> out) noexcept {
    std::memset(out.data(), 0, out.size());
    out[0] = r.type;
    le::put_u16(out, 2, r.version);
    le::put_u32(out, 4, r.size);
}

void encode(const al_erase &r, std::span<uint8_t, k_erase_bytes> out) noexcept {
    std::memset(out.data(), 0, out.size());
    out[0] = r.type;
    le::put_u32(out, 1, r.size);
    le::put_u32(out, 5, r.chunk_size);
}

al_ack decode_ack(std::span<const uint8_t, k_ack_bytes> in) noexcept {
    return {le::get_u32(in, 0), in[4]};
}

void encode(const al_chunk_hdr &r, std::span<uint8_t, k_chunk_hdr_bytes> out) noexcept {
    le::put_u16(out, 0, r.crc);
    le::put_u32(out, 2, r.len);
}

}  // namespace vexa::flash

namespace fl = vexa::flash;

namespace {

// One command transfer of request 0xCC and its status check.
bool _action_xfer(vexa_ll_dev *dev, uint8_t dir, uint8_t action, uint8_t *data, uint16_t len,
                  uint32_t timeout_ms) {
    return vexa_ll_exe_cmd(dev, dir, fl::k_req_flash, action, data, len, timeout_ms) == 1 &&
           vexa_ll_check_last_cmd(dev, fl::k_req_flash, action) == 1;
}

}  // namespace

extern "C" {

uint16_t al_data_calc_crc(const uint8_t *data, uint16_t length) {
    if (data == nullptr) return 0;
    uint16_t crc = 0;
    for (uint16_t i = 0; i < length; ++i) {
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
    switch (action) {
        case fl::k_act_announce: {
            if (record.size() < fl::k_announce_bytes) break;
            std::array<uint8_t, fl::k_announce_bytes> rec{};
            std::memcpy(rec.data(), record.data(), rec.size());
            ZQ_INF("[%s] type = %hu, version = %hu, size = %d\n", "al_data_send_action_info",
                   static_cast<unsigned short>(rec[0]), vexa::le::get_u16(rec, 2),
                   static_cast<int>(vexa::le::get_u32(rec, 4)));
            return _action_xfer(dev, 1, action, rec.data(), rec.size(), fl::k_announce_timeout_ms)
                       ? 1
                       : -1;
        }
        case fl::k_act_ack:
        case fl::k_act_erase: {
            static_assert(fl::k_ack_bytes == fl::k_erase_bytes);
            if (record.size() < fl::k_erase_bytes) break;
            std::array<uint8_t, fl::k_erase_bytes> rec{};
            std::memcpy(rec.data(), record.data(), rec.size());
            const uint32_t timeout_ms =
                action == fl::k_act_ack ? fl::k_ack_out_timeout_ms : fl::k_erase_timeout_ms;
            return _action_xfer(dev, 1, action, rec.data(), rec.size(), timeout_ms) ? 1 : -1;
        }
        case fl::k_act_chunk: {
            if (record.size() < fl::k_chunk_hdr_bytes) break;
            const uint16_t crc = vexa::le::get_u16(record, 0);
            const uint32_t n = vexa::le::get_u32(record, 2);
            // n comes with the record: it must fit a chunk and the data really handed in.
            if (n == 0 || n > fl::k_chunk_bytes || n > data.size()) break;
            std::array<uint8_t, fl::k_chunk_hdr_bytes + fl::k_chunk_bytes> chunk{};
            fl::encode(fl::al_chunk_hdr{crc, n}, std::span<uint8_t, fl::k_chunk_hdr_bytes>(
                                                     chunk.data(), fl::k_chunk_hdr_bytes));
            std::memcpy(chunk.data() + fl::k_chunk_hdr_bytes, data.data(), n);
            return _action_xfer(dev, 1, action, chunk.data(),
                                static_cast<uint16_t>(fl::k_chunk_hdr_bytes + n),
                                fl::k_chunk_timeout_ms)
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
    if (action == fl::k_act_ack) {
        bytes = fl::k_ack_bytes;
    } else if (action == fl::k_act_short) {
        bytes = fl::k_short_bytes;
    } else {
        return 1;
    }
    if (out.size() < bytes) {
        ZQ_ERR("[%s] record of %zu bytes does not hold action %u\n", "al_data_read_action_info",
               out.size(), unsigned{action});
        return 0;
    }
    std::array<uint8_t, fl::k_ack_bytes> rec{};
    const auto len = static_cast<uint16_t>(bytes);
    if (!_action_xfer(dev, 1, action, rec.data(), len, fl::k_read_timeout_ms)) {
        ZQ_ERR("[%s] Write phase failed\n", "al_data_read_action_info");
        return 0;
    }
    if (!_action_xfer(dev, 0, action, rec.data(), len, fl::k_read_timeout_ms)) {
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
    if (!_action_xfer(dev, 1, action, record.data(), size, fl::k_info_timeout_ms)) {
        ZQ_ERR("[%s] write phase failed\n", "al_get_data_info");
        return 0;
    }
    if (!_action_xfer(dev, 0, action, record.data(), size, fl::k_info_timeout_ms)) {
        ZQ_ERR("[%s] read phase failed\n", "al_get_data_info");
        return 0;
    }
    return 1;
}

int32_t al_get_data_payload(vexa_ll_dev *dev, std::span<uint8_t> buffer, uint16_t length) {
    if (buffer.size() < fl::k_payload_req_bytes || buffer.size() < length) {
        ZQ_ERR("[%s] write phase failed\n", "al_get_data_payload");
        return 0;
    }
    std::memset(buffer.data(), 0, fl::k_payload_req_bytes);
    vexa::le::put_u32(buffer, 4, length);
    if (!_action_xfer(dev, 1, fl::k_act_payload, buffer.data(), fl::k_payload_req_bytes,
                      fl::k_payload_timeout_ms)) {
        ZQ_ERR("[%s] write phase failed\n", "al_get_data_payload");
        return 0;
    }
    if (!_action_xfer(dev, 0, fl::k_act_payload, buffer.data(), length, fl::k_payload_timeout_ms)) {
        ZQ_ERR("[%s] read phase failed\n", "al_get_data_payload");
        return 0;
    }
    return 1;
}
