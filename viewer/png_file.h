// SPDX-License-Identifier: Apache-2.0
// Screenshots of the window as 8-bit RGB PNG files.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vexa_viewer {

// rgb: width x height x 3 bytes, top row first. False with a reason when the file cannot be
// written.
bool write_png_rgb(const std::string &path, std::span<const uint8_t> rgb, uint32_t width,
                   uint32_t height, std::string *error);

}  // namespace vexa_viewer
