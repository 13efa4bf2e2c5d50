// SPDX-License-Identifier: Apache-2.0
// The virtual camera's default frame source: deterministic test-pattern frames that a
// receiver can check byte for byte.
#include "sim/frame_source.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vexa_sim {

namespace {

// The pattern is built from blocks of 251 bytes: block q of frame i holds the values
// (r + q + 13 i) mod 251 for r = 0..250. Values stay below 0xFB (251), so payload never
// carries the stream's sync byte. A frame shifted by one byte looks like a frame 58 indices
// away, neighbouring frames differ everywhere, and the pattern repeats every 251 frames.
constexpr uint32_t kPeriod = 251;
constexpr uint32_t kIndexStep = 13;

// Consecutive blocks start one value higher, so the pattern repeats after 251 blocks
// (kRun bytes). The table holds two runs: any frame is a few memcpy calls from offset
// phase * 251 of it.
constexpr size_t kRun = size_t{kPeriod} * kPeriod;

const std::vector<uint8_t> &run_table() {
    static const std::vector<uint8_t> table = [] {
        std::vector<uint8_t> t(2 * kRun);
        for (size_t b = 0; b < 2 * kPeriod; ++b)
            for (size_t r = 0; r < kPeriod; ++r)
                t[b * kPeriod + r] = static_cast<uint8_t>((r + b) % kPeriod);
        return t;
    }();
    return table;
}

uint32_t index_phase(uint32_t index) {
    return static_cast<uint32_t>((static_cast<uint64_t>(index) * kIndexStep) % kPeriod);
}

}  // namespace

uint8_t test_pattern_byte(uint32_t index, uint32_t offset) {
    const uint32_t r = offset % kPeriod;
    const uint32_t q = offset / kPeriod;
    return static_cast<uint8_t>((r + q % kPeriod + index_phase(index)) % kPeriod);
}

bool test_pattern_source::next(uint32_t index, sim_frame &out) {
    // An empty frame cannot be sent (no header may announce a frame of length 0).
    if (opt_.bytes == 0) return false;
    out.frfmt = opt_.frfmt;
    out.width = opt_.width;
    out.height = opt_.height;
    out.sensor_temp_dC = opt_.sensor_temp_dC;
    out.ib_temp_dC = opt_.ib_temp_dC;
    out.extra = index;
    out.data.resize(opt_.bytes);

    const std::vector<uint8_t> &table = run_table();
    const uint8_t *from = table.data() + size_t{index_phase(index)} * kPeriod;
    uint8_t *p = out.data.data();
    for (size_t off = 0; off < opt_.bytes; off += kRun)
        std::memcpy(p + off, from, std::min<size_t>(kRun, opt_.bytes - off));
    return true;
}

}  // namespace vexa_sim
