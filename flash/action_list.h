// SPDX-License-Identifier: Apache-2.0
// The action-list handshake with the camera's flash: the wire records of each action, the
// chunk checksum, and the functions that send or receive one action (request 0xCC) each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <vexa/vexa_export.h>
#include <vexa/vexa_ll.h>

namespace vexa::flash {

constexpr uint8_t kReqFlash = 0xCC;  // request code that carries every action

// Action numbers (the command value of request 0xCC).
constexpr uint8_t kActDataInfo = 0;  // data information exchange
constexpr uint8_t kActAnnounce = 1;  // announce a new image
constexpr uint8_t kActAck = 4;       // acknowledgement
constexpr uint8_t kActShort = 5;     // short status record
constexpr uint8_t kActChunk = 6;     // one chunk of the image
constexpr uint8_t kActErase = 7;     // erase for a new image
constexpr uint8_t kActPayload = 17;  // read stored data

// Record sizes on the wire, bytes.
constexpr size_t kDataInfoBytes = 16;
constexpr size_t kAnnounceBytes = 12;
constexpr size_t kEraseBytes = 13;
constexpr size_t kAckBytes = 13;
constexpr size_t kShortBytes = 9;
constexpr size_t kChunkHdrBytes = 6;
constexpr size_t kPayloadReqBytes = 12;

constexpr uint32_t kChunkBytes = 1018;    // data bytes of every chunk but the last
constexpr uint32_t kNoData = 0xFFFFFFFF;  // stored size when a type holds nothing valid

// Acknowledgement status values the host acts on.
constexpr uint8_t kAckErased = 1;     // erase finished, ready for chunks (next 0)
constexpr uint8_t kAckAnnounced = 3;  // announcement accepted (next 0)
constexpr uint8_t kAckErasing = 4;    // erase in progress: ask again

// Data information record (action 0, 16 bytes, both directions). In a request only `type`
// is set.
struct al_data_info {
    uint8_t type = 0;
    uint16_t version = 0;
    uint32_t size = 0;  ///< bytes; kNoData: nothing valid stored
    uint32_t addr = 0;  ///< flash address of the stored data
};

// Announcement record (action 1, 12 bytes).
struct al_announce {
    uint8_t type = 0;
    uint16_t version = 0;
    uint32_t size = 0;  ///< image bytes
};

// Erase record (action 7, 13 bytes, fields packed without padding).
struct al_erase {
    uint8_t type = 0;
    uint32_t size = 0;                  ///< image bytes
    uint32_t chunk_size = kChunkBytes;  ///< always 1018
};

// Acknowledgement record (action 4, 13 bytes, camera to host); bytes 5..12 are not used.
struct al_ack {
    uint32_t next = 0;  ///< index of the chunk the camera expects next
    uint8_t status = 0;
};

// Chunk header (action 6): checksum of the n data bytes, then n.
struct al_chunk_hdr {
    uint16_t crc = 0;
    uint32_t len = 0;  ///< data bytes, 1..1018
};

// Field-by-field little-endian encoders and decoders. Each writes or reads exactly its
// record's size; the span must hold at least that.
void encode(const al_data_info &r, std::span<uint8_t, kDataInfoBytes> out) noexcept;
al_data_info decode_data_info(std::span<const uint8_t, kDataInfoBytes> in) noexcept;
void encode(const al_announce &r, std::span<uint8_t, kAnnounceBytes> out) noexcept;
void encode(const al_erase &r, std::span<uint8_t, kEraseBytes> out) noexcept;
al_ack decode_ack(std::span<const uint8_t, kAckBytes> in) noexcept;
void encode(const al_chunk_hdr &r, std::span<uint8_t, kChunkHdrBytes> out) noexcept;

}  // namespace vexa::flash

VEXA_BEGIN_DECLS

/** CRC-16/XMODEM (polynomial 0x1021, MSB first, initial value 0, no reflection, no final
 *  xor) of length bytes at data. 0 for length 0 or a null data pointer. Any thread. */
VEXA_API uint16_t al_data_calc_crc(const uint8_t *data, uint16_t length);

VEXA_END_DECLS

// One host-to-camera action and its status check. record: action 1 its 12 bytes, 4 and 7
// their 13 bytes, 6 the 6-byte chunk header (checksum, n) whose n data bytes are taken from
// `data`. Refuses, without any transfer, other actions, a record shorter than its action's,
// a chunk length of 0 or above 1018, and a chunk whose n exceeds `data`. Returns 1, or -1
// when refused or when the transfer or its check fails.
int32_t al_data_send_action_info(vexa_ll_dev *dev, uint8_t action, std::span<const uint8_t> record,
                                 std::span<const uint8_t> data = {});

// One camera-to-host record: 13 bytes for action 4, 9 for action 5, each after a zero-filled
// request record of that size. Returns 1 (also, with nothing sent, for any other action);
// 0 when the request or its check fails ("Write phase failed"), or `out` is too small; -1
// when the answer or its check fails ("Read phase failed"). Below 1 is failure.
int32_t al_data_read_action_info(vexa_ll_dev *dev, uint8_t action, std::span<uint8_t> out);

// Sends `size` bytes of `record` under `action`, checks them, then fetches `size` bytes into
// the same record and checks them. Returns 1, or 0 on failure or when size exceeds record.
int32_t al_get_data_info(vexa_ll_dev *dev, uint8_t action, std::span<uint8_t> record, uint8_t size);

// Stores `length` into the 12-byte payload request at the start of `buffer`, sends it
// (action 17), then fetches `length` bytes into `buffer`. The buffer must hold at least 12
// and at least `length` bytes, else nothing is sent. Returns 1, or 0 on failure.
int32_t al_get_data_payload(vexa_ll_dev *dev, std::span<uint8_t> buffer, uint16_t length);
