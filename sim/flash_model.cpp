// SPDX-License-Identifier: Apache-2.0
// The virtual camera's flash and its side of the action-list handshake: information
// exchange, announcement, erase with busy acknowledgements, checksummed chunks, and stored
// data served piece by piece from its beginning.
#include "sim/flash_model.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/le_bytes.h"

namespace vexa_sim {

namespace {

// Answers a host's numbered flash actions: out() takes a request or a block of data, and in()
// returns the reply that the request before it asked for. A write moves through phase_: announce()
// checks version and size, erase() drops the old image, acknowledgement reads count the erase down
// in answer_ack(), and chunk() gathers content until the last one puts the image into images_. A
// read starts with an information exchange that picks the type and rewinds, then alternates
// payload requests and replies. Public methods take mu_; the private helpers run with it held.
// Faults are armed beforehand and consulted at the step they disturb.
constexpr uint8_t kActInfo = 0;
constexpr uint8_t kActAnnounce = 1;
constexpr uint8_t kActAck = 4;
constexpr uint8_t kActShort = 5;
constexpr uint8_t kActChunk = 6;
constexpr uint8_t kActErase = 7;
constexpr uint8_t kActPayload = 17;

constexpr size_t kInfoBytes = 16;
constexpr size_t kAnnounceBytes = 12;
constexpr size_t kEraseBytes = 13;
constexpr size_t kAckBytes = 13;
constexpr size_t kShortBytes = 9;
constexpr size_t kChunkHdrBytes = 6;
constexpr size_t kPayloadReqBytes = 12;

constexpr uint32_t kMaxImageBytes = 16u << 20;  // the flash area one type may take
constexpr uint32_t kMaxPieceBytes = 4096;       // largest piece a payload request may ask for
// Type 2 gets 0x02100000. The highest type, 255, gets 0xFF100000, so the sum still fits 32 bits.
constexpr uint32_t kBaseAddress = 0x00100000;   // type t lives at base + t * area
constexpr size_t kMaxActions = 65536;

// Entry i is the remainder of byte i shifted through the polynomial 0x1021, top bit first. Bits
// that move above bit 15 are not masked in the loop, since the test looks at bit 15 alone and the
// final cast drops them. Entry 1: 0x0100 becomes 0x8000 after seven shifts, and the eighth gives
// 0x11021, stored as 0x1021.
constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 8;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x8000) != 0 ? (c << 1) ^ 0x1021 : c << 1;
        t[i] = static_cast<uint16_t>(c);
    }
    return t;
}

constexpr std::array<uint16_t, 256> kCrcTable = make_crc_table();

// Rounds up, so a partial last chunk counts: 1018 bytes make 1 chunk, 1019 make 2. The addition
// cannot wrap because announce() limits the size to 16 MiB.
uint32_t chunk_count(uint32_t size) {
    return (size + flash_model::kChunkBytes - 1) / flash_model::kChunkBytes;
}

}  // namespace

// Starts from 0, so empty data yields 0 and the single byte 0x01 yields table entry 1, 0x1021.
uint16_t flash_crc16(std::span<const uint8_t> data) {
    uint16_t crc = 0;
    for (uint8_t b : data)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

bool flash_model::out(uint8_t action, std::span<const uint8_t> data, std::string &error) {
    std::lock_guard lk(mu_);
    // Recorded before it is judged, so refused requests appear in the log too.
    record(action, false, data);
    return out_locked(action, data, error);
}

bool flash_model::in(uint8_t action, std::span<uint8_t> data, std::string &error) {
    std::lock_guard lk(mu_);
    // Replies write only the bytes they have a value for; the rest must read as zero. Refusals
    // return before writing anything, so they are logged as all zeros.
    std::fill(data.begin(), data.end(), 0);
    const bool ok = in_locked(action, data, error);
    record(action, true, data);
    return ok;
}

void flash_model::record(uint8_t action, bool in, std::span<const uint8_t> d) {
    // A long image would otherwise keep every chunk it sent.
    if (actions_.size() == kMaxActions) actions_.pop_front();
    actions_.push_back({action, in, {d.begin(), d.end()}});
}

// Expects mu_ to be held: the mutex is not recursive, so calling a public method from here would
// deadlock.
bool flash_model::out_locked(uint8_t action, std::span<const uint8_t> d, std::string &error) {
    switch (action) {
        case kActInfo:
            // Dropping the old request first means a malformed one leaves nothing pending for the
            // reply to answer.
            info_type_.reset();
            if (d.size() != kInfoBytes) {
                error = "bad data information request";
                return false;
            }
            info_type_ = d[0];
            return true;
        case kActAnnounce:
            return announce(d, error);
        case kActAck:
            ack_asked_ = d.size() == kAckBytes;
            if (!ack_asked_) error = "bad acknowledgement request";
            return ack_asked_;
        case kActShort:
            short_asked_ = d.size() == kShortBytes;
            if (!short_asked_) error = "bad status request";
            return short_asked_;
        case kActChunk:
            return chunk(d, error);
        case kActErase:
            return erase(d, error);
        case kActPayload: {
            piece_len_.reset();
            if (d.size() != kPayloadReqBytes) {
                error = "bad payload request";
                return false;
            }
            // read_type_ is set by the information reply, not by its request, so the host must
            // finish both halves before asking for content.
            if (!read_type_) {
                error = "no data information exchange before the read";
                return false;
            }
            const uint32_t n = vexa::le::get_u32(d, 4);
            if (n == 0 || n > kMaxPieceBytes) {
                error = "bad piece size";
                return false;
            }
            piece_requests_.push_back(n);
            // The reply must have exactly this length. The request's other bytes are not used: the
            // position comes from read_pos_, so pieces are sequential.
            piece_len_ = n;
            return true;
        }
        default:
            error = "unknown flash action";
            return false;
    }
}

bool flash_model::in_locked(uint8_t action, std::span<uint8_t> d, std::string &error) {
    switch (action) {
        case kActInfo: {
            if (!info_type_ || d.size() != kInfoBytes) {
                error = info_type_ ? "bad data information length" : "no information request";
                info_type_.reset();
                return false;
            }
            const uint8_t type = *info_type_;
            // A request is good for one reply; a second read needs a new request.
            info_type_.reset();
            d[0] = type;
            // For a type with nothing stored the reply still succeeds, with this size and with
            // version and address left at zero.
            uint32_t size = kNoData;
            const auto it = images_.find(type);
            if (it != images_.end()) {
                vexa::le::put_u16(d, 2, it->second.version);
                vexa::le::put_u32(d, 8, it->second.address);
                size = static_cast<uint32_t>(it->second.content.size());
            }
            // Changes only the reported size. Payload reads stay bounded by the stored content.
            if (report_size_) size = *std::exchange(report_size_, std::nullopt);
            vexa::le::put_u32(d, 4, size);
            // The stored data is served from its beginning after every exchange.
            read_type_ = type;
            read_pos_ = 0;
            pieces_ = 0;
            return true;
        }
        case kActAck: {
            if (!ack_asked_ || d.size() != kAckBytes) {
                error = ack_asked_ ? "bad acknowledgement length" : "no acknowledgement request";
                ack_asked_ = false;
                return false;
            }
            ack_asked_ = false;
            // Tested before answer_ack(), so a lost reply neither uses up an erase step nor
            // changes ack_; the next read gets the answer this one would have had.
            if (std::exchange(fail_ack_, false)) {
                error = "acknowledgement lost";
                return false;
            }
            const ack_word a = answer_ack();
            vexa::le::put_u32(d, 0, a.next);
            d[4] = a.status;
            return true;
        }
        case kActShort: {
            if (!short_asked_ || d.size() != kShortBytes) {
                error = short_asked_ ? "bad status length" : "no status request";
                short_asked_ = false;
                return false;
            }
            short_asked_ = false;
            // Reports the phase without going through answer_ack(), so status polling does not
            // move an erase forward.
            d[0] = static_cast<uint8_t>(phase_);
            vexa::le::put_u32(d, 1, next_);
            return true;
        }
        case kActPayload: {
            if (!piece_len_ || d.size() != *piece_len_) {
                error = piece_len_ ? "bad piece length" : "no payload request";
                piece_len_.reset();
                return false;
            }
            piece_len_.reset();
            // Counted before the fault test, so a failed piece uses up its number. read_pos_ stays
            // put on failure, and a repeated request gets the same bytes.
            const uint32_t piece = pieces_++;
            if (fail_piece_ && *fail_piece_ == piece) {
                fail_piece_.reset();
                error = "flash read error";
                return false;
            }
            // Looked up afresh for each piece: if an erase removes the image in the middle of a
            // read, the next piece fails.
            const auto it = read_type_ ? images_.find(*read_type_) : images_.end();
            // The sum is taken in 64 bits so that it cannot wrap past the check.
            if (it == images_.end() ||
                static_cast<uint64_t>(read_pos_) + d.size() > it->second.content.size()) {
                error = "read past the stored data";
                return false;
            }
            std::copy_n(it->second.content.begin() + read_pos_, d.size(), d.begin());
            read_pos_ += static_cast<uint32_t>(d.size());
            return true;
        }
        default:
            error = "unknown flash action";
            return false;
    }
}

// Returns false only for a malformed record. A refusal on version or size counts as a successful
// action, and the host learns of it from the status in the next acknowledgement read.
bool flash_model::announce(std::span<const uint8_t> d, std::string &error) {
    // Any announcement, even a malformed one, abandons a transfer in progress.
    phase_ = phase::idle;
    if (d.size() != kAnnounceBytes) {
        error = "bad announcement";
        return false;
    }
    new_type_ = d[0];
    new_version_ = vexa::le::get_u16(d, 2);
    new_size_ = vexa::le::get_u32(d, 4);
    const auto it = images_.find(new_type_);
    // The version must be strictly higher; announcing the stored version again is refused.
    const bool newer = it == images_.end() || new_version_ > it->second.version;
    const bool fits = new_size_ > 0 && new_size_ <= kMaxImageBytes;
    if (newer && fits) {
        phase_ = phase::announced;
        ack_ = {0, kAckAnnounced};
    } else {
        ack_ = {0, kAckRefused};
    }
    // Replaces only the status the host reads; phase_ keeps the real decision.
    if (status_fault_ && status_fault_->first == ack_stage::announce)
        ack_.status = std::exchange(status_fault_, std::nullopt)->second;
    return true;
}

bool flash_model::erase(std::span<const uint8_t> d, std::string &error) {
    if (d.size() != kEraseBytes) {
        error = "bad erase record";
        return false;
    }
    if (phase_ != phase::announced) {
        error = "erase without announcement";
        return false;
    }
    // Type, size and chunk size must repeat the announcement. A mismatch returns to idle, so the
    // host has to announce again, whereas a record of the wrong length leaves the announcement
    // standing.
    if (d[0] != new_type_ || vexa::le::get_u32(d, 1) != new_size_ ||
        vexa::le::get_u32(d, 5) != kChunkBytes) {
        error = "erase record does not match the announcement";
        phase_ = phase::idle;
        return false;
    }
    images_.erase(new_type_);  // the area is blank until the new image is complete
    new_content_.clear();
    new_content_.reserve(new_size_);
    next_ = 0;
    erase_left_ = erase_acks_;
    phase_ = phase::erasing;
    return true;
}

// The erase advances by acknowledgement reads, not by time. With erase_acks_ at 2 the reads answer
// status 4, 4, then 1, and only that third read opens the receiving phase for chunks. Outside an
// erase, ack_ is returned unchanged however often it is read.
flash_model::ack_word flash_model::answer_ack() {
    if (phase_ != phase::erasing) return ack_;
    if (erase_forever_ || erase_left_ > 0) {
        if (erase_left_ > 0) --erase_left_;
        return {0, kAckErasing};
    }
    phase_ = phase::receiving;
    ack_ = {0, kAckErased};
    if (status_fault_ && status_fault_->first == ack_stage::erase)
        ack_.status = std::exchange(status_fault_, std::nullopt)->second;
    return ack_;
}

bool flash_model::chunk(std::span<const uint8_t> d, std::string &error) {
    if (phase_ != phase::receiving) {
        error = "no erased image area for a chunk";
        return false;
    }
    if (d.size() < kChunkHdrBytes) {
        error = "bad chunk";
        return false;
    }
    const uint16_t crc = vexa::le::get_u16(d, 0);
    const uint32_t n = vexa::le::get_u32(d, 2);
    // Logs the length claimed in the header before it is checked, so rejected chunks are included.
    chunk_lengths_.push_back(n);
    const uint32_t off = next_ * kChunkBytes;
    // Every chunk but the last must be full: 2500 bytes arrive as 1018, 1018 and 464. The
    // subtraction cannot wrap, because the phase leaves receiving once the last chunk is in.
    const uint32_t expected = std::min(kChunkBytes, new_size_ - off);
    if (n == 0 || n != d.size() - kChunkHdrBytes || n != expected) {
        error = "bad chunk length for chunk " + std::to_string(next_);
        return false;
    }
    std::vector<uint8_t> body(d.begin() + kChunkHdrBytes, d.end());
    if (corrupt_chunk_ && *corrupt_chunk_ == next_) {
        corrupt_chunk_.reset();
        // The length check above guarantees at least one byte here.
        body[0] ^= 0x01;
    }
    // The checksum covers the body without the header. After a mismatch next_ and the phase are
    // unchanged, so the same chunk can be sent again.
    if (flash_crc16(body) != crc) {
        error = "crc error on chunk " + std::to_string(next_);
        return false;
    }
    std::optional<chunk_ack_fault> fault;
    if (chunk_ack_fault_.chunk && *chunk_ack_fault_.chunk == next_) {
        chunk_ack_fault_.chunk.reset();
        fault = chunk_ack_fault_.kind;
    }
    // Returns before the content is stored, so the camera still expects this index.
    if (fault == chunk_ack_fault::same_index) {
        ack_ = {next_, kAckChunk};
        return true;
    }
    new_content_.insert(new_content_.end(), body.begin(), body.end());
    ++next_;
    ack_ = {next_, kAckChunk};
    // Only the reported index is altered; next_ has already advanced correctly.
    if (fault == chunk_ack_fault::wrong_next) ack_.next = chunk_ack_fault_.next;
    if (fault == chunk_ack_fault::fail) fail_ack_ = true;
    // The image becomes visible only when complete. ack_ survives the return to idle, so the host
    // can still read the last chunk's acknowledgement.
    if (next_ == chunk_count(new_size_)) {
        images_[new_type_] = {new_version_, kBaseAddress + new_type_ * kMaxImageBytes,
                              std::move(new_content_)};
        // A moved-from vector has an unspecified value; clearing makes it empty again.
        new_content_.clear();
        phase_ = phase::idle;
    }
    return true;
}

// Bypasses the handshake and its version check, replacing whatever the type held. Address 0 means
// the type's usual place.
void flash_model::store(uint8_t type, flash_image image) {
    std::lock_guard lk(mu_);
    if (image.address == 0) image.address = kBaseAddress + type * kMaxImageBytes;
    images_[type] = std::move(image);
}

std::optional<flash_image> flash_model::image(uint8_t type) const {
    std::lock_guard lk(mu_);
    const auto it = images_.find(type);
    if (it == images_.end()) return std::nullopt;
    return it->second;
}

void flash_model::set_erase_acks(uint32_t n) {
    std::lock_guard lk(mu_);
    erase_acks_ = n;
}

std::vector<flash_action> flash_model::actions() const {
    std::lock_guard lk(mu_);
    return {actions_.begin(), actions_.end()};
}

void flash_model::clear_actions() {
    std::lock_guard lk(mu_);
    actions_.clear();
    chunk_lengths_.clear();
    piece_requests_.clear();
}

std::vector<uint32_t> flash_model::chunk_lengths() const {
    std::lock_guard lk(mu_);
    return chunk_lengths_;
}

std::vector<uint32_t> flash_model::piece_requests() const {
    std::lock_guard lk(mu_);
    return piece_requests_;
}

void flash_model::fault_chunk_ack(uint32_t chunk, chunk_ack_fault kind, uint32_t next) {
    std::lock_guard lk(mu_);
    chunk_ack_fault_.chunk = chunk;
    chunk_ack_fault_.kind = kind;
    chunk_ack_fault_.next = next;
}

void flash_model::fault_ack_status(ack_stage stage, uint8_t status) {
    std::lock_guard lk(mu_);
    status_fault_ = std::make_pair(stage, status);
}

// Stays in force until fault_clear(). The countdown keeps running meanwhile, so the erase may
// finish on the first read after that.
void flash_model::fault_erase_forever() {
    std::lock_guard lk(mu_);
    erase_forever_ = true;
}

void flash_model::fault_corrupt_chunk(uint32_t chunk) {
    std::lock_guard lk(mu_);
    corrupt_chunk_ = chunk;
}

// Pieces are numbered from the last information exchange, which restarts the count at 0.
void flash_model::fault_fail_piece(uint32_t piece) {
    std::lock_guard lk(mu_);
    fail_piece_ = piece;
}

void flash_model::fault_report_size(uint32_t size) {
    std::lock_guard lk(mu_);
    report_size_ = size;
}

// Disarms pending faults only: images, logs, the erase_acks_ setting and an altered answer already
// held in ack_ remain.
void flash_model::fault_clear() {
    std::lock_guard lk(mu_);
    chunk_ack_fault_.chunk.reset();
    fail_ack_ = false;
    status_fault_.reset();
    erase_forever_ = false;
    corrupt_chunk_.reset();
    fail_piece_.reset();
    report_size_.reset();
}

}  // namespace vexa_sim
