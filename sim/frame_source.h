// SPDX-License-Identifier: Apache-2.0
// Where the virtual camera's image stream comes from: one frame at a time, with the header
// fields the camera reports for it.
#pragma once

#include <cstdint>
#include <vector>

namespace vexa_sim {

// One frame as the sensor delivers it. `data` becomes the frame's payload bytes (frlen is its
// size); the other fields go into the stream headers of its packets.
struct sim_frame {
    uint16_t frfmt = 0;          ///< frame format code, 0..0x3FF
    uint16_t width = 0;          ///< pixels; 0 lets the driver assume its default
    uint16_t height = 0;         ///< pixels
    int16_t sensor_temp_dC = 0;  ///< tenths of a degree Celsius
    uint16_t ib_temp_dC = 0;     ///< tenths of a degree Celsius
    uint32_t extra = 0;          ///< carried unchanged
    std::vector<uint8_t> data;   ///< must not be empty
};

// Produces the frames of a capture. Called on the virtual camera's own threads, one call at a
// time, with no emulation lock held.
class frame_source {
public:
    virtual ~frame_source() = default;
    // Frame `index` (0, 1, 2, ... since the capture start). Returning false ends the stream
    // (the camera then sends nothing until the next capture start).
    virtual bool next(uint32_t index, sim_frame &out) = 0;
};

// The default source: frames of `bytes` bytes (format 0, given geometry and temperatures)
// whose content is a deterministic function of the frame index, so that a receiver can check
// every byte (see test_pattern_byte).
class test_pattern_source final : public frame_source {
public:
    struct options {
        uint32_t bytes = 320 * 240 * 2;
        uint16_t frfmt = 0;
        uint16_t width = 320;
        uint16_t height = 240;
        int16_t sensor_temp_dC = 400;
        uint16_t ib_temp_dC = 380;
    };
    test_pattern_source() = default;
    explicit test_pattern_source(const options &o) : opt_(o) {}
    bool next(uint32_t index, sim_frame &out) override;

private:
    options opt_{};
};

// Byte `offset` of test-pattern frame `index`. Never the stream's sync byte 0xFB, so that a
// deframer searching for a header can never mistake payload for one.
uint8_t test_pattern_byte(uint32_t index, uint32_t offset);

}  // namespace vexa_sim
