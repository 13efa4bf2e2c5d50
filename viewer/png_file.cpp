// SPDX-License-Identifier: Apache-2.0
// PNG output through libpng's simplified API, which reports errors without longjmp.
#include "viewer/png_file.h"

#include <png.h>

namespace vexa_viewer {

// Compares the buffer's length with the image size, then has libpng write the whole file in one
// call, turning either failure into false plus a message.
bool write_png_rgb(const std::string &path, std::span<const uint8_t> rgb, uint32_t width,
                   uint32_t height, std::string *error) {
    // The product is formed in size_t: 320 x 240 needs 230,400 bytes, and a longer buffer passes
    // too.
    if (rgb.size() < std::size_t{width} * height * 3) {
        *error = "image smaller than its size";
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    if (png_image_write_to_file(&image, path.c_str(), 0, rgb.data(),
                                static_cast<png_int_32>(width * 3), nullptr) == 0) {
        *error = "cannot write " + path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace vexa_viewer
