// SPDX-License-Identifier: Apache-2.0
// PNG files of 8-bit images (gray or RGB) for vexa-demo, written with libpng.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace vexa_demo {

enum class png_pixels : uint8_t {
    gray8,  ///< one byte per pixel
    rgb24,  ///< three bytes per pixel: red, green, blue
};

// Writes a width x height image whose rows follow each other in `pixels` (row 0 first, no
// padding) as a non-interlaced 8-bit PNG. `pixels` must hold exactly one image. False with a
// reason in err when the sizes do not match or the file cannot be written; a file left
// half-written by a failure is removed.
bool write_png(const std::filesystem::path &path, std::span<const uint8_t> pixels, uint32_t width,
               uint32_t height, png_pixels layout, std::string &err);

}  // namespace vexa_demo
