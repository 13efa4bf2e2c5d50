// SPDX-License-Identifier: Apache-2.0
// The virtual camera's flash: stored images by data type and the firmware side of the
// action-list handshake (request 0xCC), with switchable faults for the host's error paths.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vexa_sim {

// One image held under a data type.
struct flash_image {
    uint16_t version = 0;
    uint32_t address = 0;
    std::vector<uint8_t> content;
};

// One action as the flash received it, for tests that check the exchange.
struct flash_action {
    uint8_t action = 0;
    bool in = false;            ///< camera to host
    std::vector<uint8_t> data;  ///< OUT: what the host sent; IN: what the camera answered
};

// What the host's acknowledgement read after a given chunk gets instead of the truth.
enum class chunk_ack_fault : uint8_t {
    same_index,  ///< next = the index just sent, and the chunk is not taken
    wrong_next,  ///< next = the given value (the chunk is taken)
    fail,        ///< the acknowledgement read fails (status 0xFF); the chunk is taken
};

// Which acknowledgement a status fault replaces.
enum class ack_stage : uint8_t {
    announce,  ///< the answer to the announcement (normally 3)
    erase,     ///< the answer that ends the erase (normally 1)
};

// Thread safe; the firmware calls out() and in() with its own lock held (lock order:
// firmware -> flash), tests call the rest from their threads.
class flash_model {
public:
    static constexpr uint32_t kChunkBytes = 1018;
    static constexpr uint32_t kNoData = 0xFFFFFFFF;
    static constexpr uint8_t kAckChunk = 0;  ///< status of a chunk's acknowledgement
    static constexpr uint8_t kAckErased = 1;
    static constexpr uint8_t kAckRefused = 2;  ///< announcement not taken (old version, size)
    static constexpr uint8_t kAckAnnounced = 3;
    static constexpr uint8_t kAckErasing = 4;

    // A host-to-camera action with its data stage. False with the text for the status
    // reply (status 0xFF) when the camera refuses it.
    bool out(uint8_t action, std::span<const uint8_t> data, std::string &error);
    // A camera-to-host action: fills data (all of it). False with the text on refusal.
    bool in(uint8_t action, std::span<uint8_t> data, std::string &error);

    // --- state the tests set and read ---------------------------------------------------
    void store(uint8_t type, flash_image image);
    std::optional<flash_image> image(uint8_t type) const;  ///< nullopt: nothing valid stored
    // Status-4 answers to the acknowledgement reads after an erase before status 1 (default 2).
    void set_erase_acks(uint32_t n);
    std::vector<flash_action> actions() const;  ///< the newest 65536, oldest first
    void clear_actions();
    // Data lengths of the chunks received (taken or not), in order.
    std::vector<uint32_t> chunk_lengths() const;
    // Sizes asked for by the payload requests, in order.
    std::vector<uint32_t> piece_requests() const;

    // --- faults (each used up once it hit) ----------------------------------------------
    void fault_chunk_ack(uint32_t chunk, chunk_ack_fault kind, uint32_t next = 0);
    void fault_ack_status(ack_stage stage, uint8_t status);
    void fault_erase_forever();                ///< the erase never finishes (status 4)
    void fault_corrupt_chunk(uint32_t chunk);  ///< a bit flips on the way: the CRC is wrong
    void fault_fail_piece(uint32_t piece);     ///< the piece-th payload reply (from 0) fails
    void fault_report_size(uint32_t size);     ///< the information reply claims this size
    void fault_clear();

private:
    enum class phase : uint8_t { idle, announced, erasing, receiving };

    struct ack_word {
        uint32_t next = 0;
        uint8_t status = 0;
    };

    bool out_locked(uint8_t action, std::span<const uint8_t> d, std::string &error);
    bool in_locked(uint8_t action, std::span<uint8_t> d, std::string &error);
    bool announce(std::span<const uint8_t> d, std::string &error);
    bool erase(std::span<const uint8_t> d, std::string &error);
    bool chunk(std::span<const uint8_t> d, std::string &error);
    ack_word answer_ack();
    void record(uint8_t action, bool in, std::span<const uint8_t> d);

    mutable std::mutex mu_;
    std::map<uint8_t, flash_image> images_;
    std::deque<flash_action> actions_;
    std::vector<uint32_t> chunk_lengths_;
    std::vector<uint32_t> piece_requests_;
    uint32_t erase_acks_ = 2;

    phase phase_ = phase::idle;
    uint8_t new_type_ = 0;
    uint16_t new_version_ = 0;
    uint32_t new_size_ = 0;
    std::vector<uint8_t> new_content_;
    uint32_t next_ = 0;
    uint32_t erase_left_ = 0;
    ack_word ack_{};                    ///< what the next acknowledgement read answers
    bool ack_asked_ = false;            ///< an acknowledgement request (action 4 OUT) came first
    bool short_asked_ = false;          ///< a short status request (action 5 OUT) came first
    bool fail_ack_ = false;             ///< the next acknowledgement read fails
    std::optional<uint8_t> info_type_;  ///< type of the pending information request
    std::optional<uint8_t> read_type_;  ///< type being read since the information exchange
    uint32_t read_pos_ = 0;
    uint32_t pieces_ = 0;                ///< payload requests since the information exchange
    std::optional<uint32_t> piece_len_;  ///< size of the pending payload request

    struct {
        std::optional<uint32_t> chunk;
        chunk_ack_fault kind = chunk_ack_fault::same_index;
        uint32_t next = 0;
    } chunk_ack_fault_;
    std::optional<std::pair<ack_stage, uint8_t>> status_fault_;
    bool erase_forever_ = false;
    std::optional<uint32_t> corrupt_chunk_;
    std::optional<uint32_t> fail_piece_;
    std::optional<uint32_t> report_size_;
};

// The camera's own CRC-16/XMODEM (table driven; the host's is computed bit by bit).
uint16_t flash_crc16(std::span<const uint8_t> data);

}  // namespace vexa_sim
