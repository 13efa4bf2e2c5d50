// SPDX-License-Identifier: Apache-2.0
// What the recorder and the playback share besides the file: the clock, and the filter
// settings of a camera's driver as the recording keeps them.
#pragma once

#include <cstdint>
#include <vector>

#include <vexa/vexa.h>
#include "record/rec_file.h"

namespace vexa::rec {

// CLOCK_MONOTONIC in nanoseconds.
uint64_t mono_ns() noexcept;

// The filter settings of dev's driver now, one entry per filter (empty for a driver that
// keeps none the recording knows of). EPC-serial: not concurrently with a decode or a filter
// switch of the camera.
std::vector<filter_setting> filter_snapshot(vexa_device *dev);

// Switches the filters of dev whose setting in `to` differs from the one in `from` (entries
// matched by id; an id missing from `from` counts as different) to the setting in `to`.
// Application thread, EPC-serial as above.
void apply_filters(vexa_device *dev, const std::vector<filter_setting> &from,
                   const std::vector<filter_setting> &to);

// Applies one recorded filter event (body of an event of kind filter) to settings.
void filter_event_apply(std::vector<filter_setting> &settings, std::span<const uint8_t> body);

}  // namespace vexa::rec
