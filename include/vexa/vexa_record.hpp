// SPDX-License-Identifier: Apache-2.0
// C++ wrapper of the recordings (vexa_record.h): recording a vexa::camera, opening a
// recording as one, and reading a recording's metadata. Included at the end of vexa.hpp;
// include vexa.hpp, not this file.
#ifndef VEXA_RECORD_HPP
#define VEXA_RECORD_HPP

#include <string>

#include <vexa/vexa_record.h>
#include <vexa/vexa.hpp>

namespace vexa {

inline void camera::start_recording(const std::string &path, const vexa_rec_options &options) {
    wrap_detail::check(vexa_rec_start(dev(), path.c_str(), &options) == 1, "vexa_rec_start");
}

inline vexa_rec_stats camera::stop_recording() {
    vexa_rec_stats stats{};
    wrap_detail::check(vexa_rec_stop(dev(), &stats) == 1, "vexa_rec_stop");
    return stats;
}

inline camera::camera(std::shared_ptr<wrap_detail::runtime> runtime, const std::string &recording,
                      vexa_play_options options)
    : runtime_(std::move(runtime)), record_(std::make_unique<vexa_device>()) {
    // The record stays the wrapper's, at one address, as for a live camera.
    options.record = record_.get();
    wrap_detail::check(vexa_rec_open(recording.c_str(), &options) != nullptr, "vexa_rec_open");
}

inline camera library::open_recording(const std::string &path,
                                      const vexa_play_options &options) const {
    return camera(runtime_, path, options);
}

/** A recording's metadata, without opening it. @throws vexa::error ("vexa_rec_info_read", 0)
 *  when the file cannot be read or is refused. Any thread. */
inline vexa_rec_info read_recording_info(const std::string &path) {
    vexa_rec_info info{};
    wrap_detail::check(vexa_rec_info_read(path.c_str(), &info) == 1, "vexa_rec_info_read");
    return info;
}

}  // namespace vexa

#endif /* VEXA_RECORD_HPP */
