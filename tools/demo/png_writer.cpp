// SPDX-License-Identifier: Apache-2.0
// PNG writer of vexa-demo: libpng's write path with its error jump kept inside one function
// that owns nothing with a destructor.
#include "png_writer.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace vexa_demo {
namespace {

// libpng hands its message to the error function and expects it never to return; the text
// goes into the buffer behind the error pointer before the jump back into _png_encode.
struct png_error_box {
    char text[160];
};

[[noreturn]] void _on_png_error(png_structp png, png_const_charp msg) {
    auto *box = static_cast<png_error_box *>(png_get_error_ptr(png));
    if (box != nullptr) std::snprintf(box->text, sizeof box->text, "%s", msg);
    png_longjmp(png, 1);
}

void _on_png_warning(png_structp, png_const_charp) {}

// Encodes the image into an open file. Every local here is trivially destructible and set
// before setjmp, so a longjmp from inside libpng skips no destructor and reads no variable
// changed after the jump point.
bool _png_encode(std::FILE *f, const uint8_t *pixels, uint32_t width, uint32_t height,
                 int color_type, size_t row_bytes, png_error_box &box) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &box, _on_png_error, _on_png_warning);
    if (png == nullptr) {
        std::snprintf(box.text, sizeof box.text, "libpng could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(box.text, sizeof box.text, "libpng could not start");
        return false;
    }
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, color_type, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y)
        png_write_row(png, pixels + size_t{y} * row_bytes);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

}  // namespace

bool write_png(const std::filesystem::path &path, std::span<const uint8_t> pixels, uint32_t width,
               uint32_t height, png_pixels layout, std::string &err) {
    const size_t channels = layout == png_pixels::rgb24 ? 3 : 1;
    const int color_type = layout == png_pixels::rgb24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    // PNG limits each dimension to 2^31 - 1; 0 is no image at all.
    if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
        err = path.string() + ": an image of " + std::to_string(width) + " x " +
              std::to_string(height) + " pixels cannot be a PNG";
        return false;
    }
    const size_t row_bytes = size_t{width} * channels;
    if (pixels.size() / row_bytes != height || pixels.size() % row_bytes != 0) {
        err = path.string() + ": " + std::to_string(pixels.size()) + " bytes are not one " +
              std::to_string(width) + " x " + std::to_string(height) + " image";
        return false;
    }
    std::unique_ptr<std::FILE, file_closer> f(std::fopen(path.c_str(), "wb"));
    if (!f) {
        err = "cannot create " + path.string() + ": " + std::strerror(errno);
        return false;
    }
    png_error_box box{};
    bool ok = _png_encode(f.get(), pixels.data(), width, height, color_type, row_bytes, box);
    if (ok && std::fflush(f.get()) != 0) {
        std::snprintf(box.text, sizeof box.text, "%s", std::strerror(errno));
        ok = false;
    }
    if (std::fclose(f.release()) != 0 && ok) {
        std::snprintf(box.text, sizeof box.text, "%s", std::strerror(errno));
        ok = false;
    }
    if (!ok) {
        err = "cannot write " + path.string() + ": " + box.text;
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    return ok;
}

}  // namespace vexa_demo
