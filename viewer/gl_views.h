// SPDX-License-Identifier: Apache-2.0
// OpenGL 3.3 core pieces of the views: textures of the 2-D images and the point cloud drawn
// into an offscreen target with an orbiting camera. Window thread only (the GL context's).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <epoxy/gl.h>

namespace vexa_viewer {

// A texture holding an RGB or gray image, re-allocated only when the size changes.
class image_texture {
public:
    image_texture() = default;
    ~image_texture();
    image_texture(const image_texture &) = delete;
    image_texture &operator=(const image_texture &) = delete;

    // rgb: width x height x 3 bytes, or x 1 for gray (shown as gray in all three channels).
    void upload(std::span<const uint8_t> pixels, uint32_t width, uint32_t height, bool gray);
    GLuint id() const { return tex_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }

private:
    GLuint tex_ = 0;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    bool gray_ = false;
};

// Where the cloud is looked at from: turns about a target point, in degrees and metres.
struct orbit {
    float yaw_deg = 0.0f;
    float pitch_deg = 0.0f;
    float distance_m = 2.5f;
    float target[3] = {0.0f, 0.0f, 2.0f};  ///< camera coordinates: x right, y down, z forward

    void turn(float dyaw_deg, float dpitch_deg);
    void pan(float dx_px, float dy_px, float view_height_px);
    void zoom(float factor);
};

enum class cloud_colour { distance, amplitude };

// How the cloud becomes pixels. A software OpenGL (Mesa's llvmpipe) spends about half a
// microsecond on every point it rasterises, so there the points are splatted into a depth-
// tested image on the CPU (a few milliseconds for 76,800 points) and shown as a texture.
enum class cloud_renderer {
    automatic,  ///< cpu on a software OpenGL, gl otherwise
    gl,         ///< GL_POINTS into an offscreen target
    cpu,        ///< splatted on the CPU
};

class cloud_view {
public:
    cloud_view() = default;
    ~cloud_view();
    cloud_view(const cloud_view &) = delete;
    cloud_view &operator=(const cloud_view &) = delete;

    // False with a reason when the shaders do not build.
    bool init(cloud_renderer renderer, std::string *error);
    bool on_cpu() const { return on_cpu_; }

    // Loads the valid points of an organised cloud (x, y, z per pixel, NaN where invalid)
    // with one colour each: rgb (3 bytes per pixel) or gray (1 byte per pixel).
    void set_points(std::span<const float> xyz, std::span<const uint8_t> colours, bool gray);
    std::size_t points() const { return points_; }

    // Draws into the offscreen target of width x height pixels; its texture is then texture().
    void render(uint32_t width, uint32_t height, const orbit &eye, float point_size_px);
    GLuint texture() const { return colour_tex_; }

private:
    void resize(uint32_t width, uint32_t height);
    void splat(uint32_t width, uint32_t height, const float *mvp, float point_size_px);

    GLuint program_ = 0;
    GLint mvp_loc_ = -1;
    GLint size_loc_ = -1;
    GLuint vao_ = 0;
    GLuint vbo_ = 0;
    GLuint fbo_ = 0;
    GLuint colour_tex_ = 0;
    GLuint depth_rb_ = 0;
    uint32_t fb_width_ = 0;
    uint32_t fb_height_ = 0;
    std::size_t points_ = 0;
    std::vector<uint8_t> staging_;  ///< 16 bytes per point: x, y, z floats and r, g, b, a
    bool on_cpu_ = false;
    std::vector<uint32_t> splat_rgba_;  ///< cpu: the image, bottom row first as GL's targets
    std::vector<float> splat_depth_;    ///< cpu: depth per pixel, -1 (near) .. 1 (far)
};

// Reads the window's back buffer (width x height) as RGB rows, top row first.
std::vector<uint8_t> read_back_buffer(uint32_t width, uint32_t height);

}  // namespace vexa_viewer
