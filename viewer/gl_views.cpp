// SPDX-License-Identifier: Apache-2.0
// Textures, the point-cloud renderer and the back-buffer read-back of the viewer.
#include "viewer/gl_views.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string_view>

namespace vexa_viewer {

namespace {

// Uploads images as textures, draws a coloured point cloud as seen from an orbiting eye, and
// copies the back buffer to memory. For the cloud, init comes first, as it picks the drawing path
// and builds the GL objects. set_points packs the vertices into staging_; render then makes one
// matrix from the orbit and either draws the vertex buffer into a framebuffer or lets splat
// project the staged points on the CPU. Both paths end in colour_tex_ with the bottom row first.
// The GL context must be current for the GL calls, including those in the destructors.
constexpr float kNear_m = 0.02f;
constexpr float kFar_m = 100.0f;
constexpr float kFovY_deg = 50.0f;
// Keeps the eye off the target; at distance zero orbit_view would divide by a zero length.
constexpr float kMinDistance_m = 0.05f;
constexpr float kMaxDistance_m = 60.0f;
// Short of 90 because there the line of sight is parallel to the up vector, and the cross product
// that gives orbit_view its right axis vanishes.
constexpr float kPitchLimit_deg = 89.0f;
// One packed vertex: x, y, z as floats in bytes 0 to 11, then R, G, B, A in bytes 12 to 15.
// set_points, splat and the attribute pointers in init all rely on this layout, so they have to
// change together.
constexpr std::size_t kVertexBytes = 16;

// Points arrive in camera coordinates (y down, z forward); the shader turns them to GL's
// (y up, z towards the viewer) before the orbit's view.
constexpr const char *kVertexShader = R"(#version 330 core
layout(location = 0) in vec3 pos;
layout(location = 1) in vec4 colour;
uniform mat4 mvp;
uniform float point_size;
out vec3 v_colour;
void main() {
    gl_Position = mvp * vec4(pos.x, -pos.y, -pos.z, 1.0);
    gl_PointSize = point_size;
    v_colour = colour.rgb;
}
)";

constexpr const char *kFragmentShader = R"(#version 330 core
in vec3 v_colour;
out vec4 frag;
void main() { frag = vec4(v_colour, 1.0); }
)";

using mat4 = std::array<float, 16>;  // column-major, as GL takes it

// Returns a * b, which applies b to a point first; render therefore passes the projection as a and
// the view as b.
mat4 multiply(const mat4 &a, const mat4 &b) {
    mat4 r{};
    for (int c = 0; c < 4; ++c)
        for (int row = 0; row < 4; ++row) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k)
                s += a[k * 4 + row] * b[c * 4 + k];
            r[c * 4 + row] = s;
        }
    return r;
}

mat4 perspective(float fovy_deg, float aspect) {
    // Dividing by 360 instead of 180 gives half the angle in radians: for 50 degrees, f = 1 /
    // tan(25 degrees), about 2.14.
    const float f = 1.0f / std::tan(fovy_deg * std::numbers::pi_v<float> / 360.0f);
    mat4 m{};
    m[0] = f / aspect;
    m[5] = f;
    m[10] = (kFar_m + kNear_m) / (kNear_m - kFar_m);
    // Makes clip w the distance in front of the eye. Dividing by it gives the perspective, and
    // splat uses it to drop points too near or behind.
    m[11] = -1.0f;
    m[14] = 2.0f * kFar_m * kNear_m / (kNear_m - kFar_m);
    return m;
}

// The view of an eye at distance_m from the target, turned by yaw and pitch (GL axes).
mat4 orbit_view(const orbit &o) {
    const float yaw = o.yaw_deg * std::numbers::pi_v<float> / 180.0f;
    const float pitch = o.pitch_deg * std::numbers::pi_v<float> / 180.0f;
    // The target is kept in camera coordinates, so it gets the same flip of y and z as the points
    // in the vertex shader.
    const std::array<float, 3> t = {o.target[0], -o.target[1], -o.target[2]};
    // With yaw and pitch 0, distance 2 and target (0, 0, 2), t is (0, 0, -2) and the eye lands on
    // the origin, which is the camera's own position, looking along its axis.
    const std::array<float, 3> eye = {t[0] + o.distance_m * std::cos(pitch) * std::sin(yaw),
                                      t[1] + o.distance_m * std::sin(pitch),
                                      t[2] + o.distance_m * std::cos(pitch) * std::cos(yaw)};
    std::array<float, 3> f = {t[0] - eye[0], t[1] - eye[1], t[2] - eye[2]};
    const float fl = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
    for (float &v : f)
        v /= fl;
    const std::array<float, 3> up = {0.0f, 1.0f, 0.0f};
    std::array<float, 3> s = {f[1] * up[2] - f[2] * up[1], f[2] * up[0] - f[0] * up[2],
                              f[0] * up[1] - f[1] * up[0]};
    const float sl = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    for (float &v : s)
        v /= sl;
    const std::array<float, 3> u = {s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2],
                                    s[0] * f[1] - s[1] * f[0]};
    // The rows are the right, up and backward axes of the eye. The last column moves the eye to
    // the origin, with m[14] positive because its row holds -f.
    mat4 m{};
    m[0] = s[0];
    m[4] = s[1];
    m[8] = s[2];
    m[1] = u[0];
    m[5] = u[1];
    m[9] = u[2];
    m[2] = -f[0];
    m[6] = -f[1];
    m[10] = -f[2];
    m[12] = -(s[0] * eye[0] + s[1] * eye[1] + s[2] * eye[2]);
    m[13] = -(u[0] * eye[0] + u[1] * eye[1] + u[2] * eye[2]);
    m[14] = f[0] * eye[0] + f[1] * eye[1] + f[2] * eye[2];
    m[15] = 1.0f;
    return m;
}

// Returns a shader the caller has to delete, or 0 with the compiler's log in *error. A log longer
// than the buffer is cut short by GL and still ends in a null.
GLuint compile(GLenum kind, const char *source, std::string *error) {
    const GLuint s = glCreateShader(kind);
    glShaderSource(s, 1, &source, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (ok == 0) {
        std::array<char, 512> log{};
        glGetShaderInfoLog(s, static_cast<GLsizei>(log.size()), nullptr, log.data());
        *error = std::string("shader: ") + log.data();
        glDeleteShader(s);
        return 0;
    }
    return s;
}

}  // namespace

image_texture::~image_texture() {
    if (tex_ != 0) glDeleteTextures(1, &tex_);
}

void image_texture::upload(std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                           bool gray) {
    if (tex_ == 0) glGenTextures(1, &tex_);
    glBindTexture(GL_TEXTURE_2D, tex_);
    // Rows arrive without padding, while GL by default expects each to start at a multiple of 4
    // bytes. A gray image 321 pixels wide would come out skewed.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    const auto w = static_cast<GLsizei>(width);
    const auto h = static_cast<GLsizei>(height);
    const GLenum format = gray ? GL_RED : GL_RGB;
    // Storage is allocated again only when the shape changes; otherwise the pixels are replaced in
    // place, which spares an allocation per frame.
    if (width != width_ || height != height_ || gray != gray_) {
        glTexImage2D(GL_TEXTURE_2D, 0, gray ? GL_R8 : GL_RGB8, w, h, 0, format, GL_UNSIGNED_BYTE,
                     pixels.data());
        // The default minifying filter wants mipmaps, and none are made here, so without this the
        // texture would be incomplete. GL_NEAREST also keeps neighbouring pixels from being
        // blended.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        if (gray) {
            // A one-channel texture samples as red with green and blue at 0; repeating red in all
            // three shows it as gray.
            const std::array<GLint, 4> swizzle = {GL_RED, GL_RED, GL_RED, GL_ONE};
            glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle.data());
        }
        width_ = width;
        height_ = height;
        gray_ = gray;
    } else {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, GL_UNSIGNED_BYTE, pixels.data());
    }
}

void orbit::turn(float dyaw_deg, float dpitch_deg) {
    // fmod keeps the sign, so yaw stays between -360 and 360: 350 + 20 becomes 10, and -350 - 20
    // becomes -10.
    yaw_deg = std::fmod(yaw_deg + dyaw_deg, 360.0f);
    pitch_deg = std::clamp(pitch_deg + dpitch_deg, -kPitchLimit_deg, kPitchLimit_deg);
}

void orbit::pan(float dx_px, float dy_px, float view_height_px) {
    // One pixel moves the target by the width a pixel covers at the target's distance.
    const float per_px = 2.0f * distance_m *
                         std::tan(kFovY_deg * std::numbers::pi_v<float> / 360.0f) /
                         std::max(view_height_px, 1.0f);
    // Only yaw enters the sideways move, since the right axis of the eye is always level. The
    // target moves against the drag, so the points follow the pointer. At 2 m and a view 500 px
    // high, one pixel is about 3.7 mm.
    const float yaw = yaw_deg * std::numbers::pi_v<float> / 180.0f;
    // Screen right in camera coordinates (z forward), and screen up (y down).
    target[0] -= dx_px * per_px * std::cos(yaw);
    target[2] -= dx_px * per_px * std::sin(yaw);
    target[1] -= dy_px * per_px;
}

void orbit::zoom(float factor) {
    // A factor below 1 moves closer. From 40 m a factor of 2 would give 80 m and is held at 60 m.
    distance_m = std::clamp(distance_m * factor, kMinDistance_m, kMaxDistance_m);
}

cloud_view::~cloud_view() {
    if (program_ != 0) glDeleteProgram(program_);
    if (vbo_ != 0) glDeleteBuffers(1, &vbo_);
    if (vao_ != 0) glDeleteVertexArrays(1, &vao_);
    if (fbo_ != 0) glDeleteFramebuffers(1, &fbo_);
    if (colour_tex_ != 0) glDeleteTextures(1, &colour_tex_);
    if (depth_rb_ != 0) glDeleteRenderbuffers(1, &depth_rb_);
}

bool cloud_view::init(cloud_renderer renderer, std::string *error) {
    if (renderer == cloud_renderer::automatic) {
        const auto *name = reinterpret_cast<const char *>(glGetString(GL_RENDERER));
        // glGetString may return null, which a string_view must not be built from; the empty name
        // then selects the GL path.
        const std::string_view r = name != nullptr ? name : "";
        on_cpu_ = r.find("llvmpipe") != std::string_view::npos ||
                  r.find("softpipe") != std::string_view::npos ||
                  r.find("swrast") != std::string_view::npos;
    } else {
        on_cpu_ = renderer == cloud_renderer::cpu;
    }
    // The shaders are built on the CPU path as well, so a compile or link failure makes init fail
    // there too.
    const GLuint vs = compile(GL_VERTEX_SHADER, kVertexShader, error);
    if (vs == 0) return false;
    const GLuint fs = compile(GL_FRAGMENT_SHADER, kFragmentShader, error);
    if (fs == 0) {
        glDeleteShader(vs);
        return false;
    }
    program_ = glCreateProgram();
    glAttachShader(program_, vs);
    glAttachShader(program_, fs);
    glLinkProgram(program_);
    // An attached shader is only marked for deletion and goes away with the program, so this is
    // right after linking whether or not it worked.
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(program_, GL_LINK_STATUS, &ok);
    if (ok == 0) {
        *error = "the point-cloud shaders do not link";
        // program_ keeps its name here, and the destructor deletes it.
        return false;
    }
    mvp_loc_ = glGetUniformLocation(program_, "mvp");
    size_loc_ = glGetUniformLocation(program_, "point_size");

    glGenVertexArrays(1, &vao_);
    glGenBuffers(1, &vbo_);
    glBindVertexArray(vao_);
    // glVertexAttribPointer records the buffer bound at that moment in the vertex array, so both
    // have to be bound before the pointers are set.
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, kVertexBytes, nullptr);
    glEnableVertexAttribArray(1);
    // GL_TRUE scales the bytes from 0..255 to 0..1, the range the fragment shader puts out.
    glVertexAttribPointer(1, 4, GL_UNSIGNED_BYTE, GL_TRUE, kVertexBytes,
                          // GL takes the offset into the bound buffer as a pointer.
                          reinterpret_cast<const void *>(  // NOLINT(performance-no-int-to-ptr)
                              std::uintptr_t{12}));
    glBindVertexArray(0);
    return true;
}

void cloud_view::set_points(std::span<const float> xyz, std::span<const uint8_t> colours,
                            bool gray) {
    // The count follows the coordinates, but the loop also ends when the colours run out, so a
    // short colour array cuts the cloud instead of being read past its end.
    const std::size_t n = xyz.size() / 3;
    const std::size_t step = gray ? 1 : 3;
    staging_.resize(n * kVertexBytes);
    std::size_t out = 0;
    for (std::size_t i = 0; i < n && (i + 1) * step <= colours.size(); ++i) {
        const float *p = &xyz[i * 3];
        // Dropped points leave no gap: out advances only for kept ones. Of 100 points with 30
        // dropped, the first 70 vertices of staging_ are valid and points_ is 70; what follows
        // them must not be drawn.
        if (std::isnan(p[0]) || std::isnan(p[2])) continue;
        uint8_t *v = &staging_[out * kVertexBytes];
        std::memcpy(v, p, 12);
        const uint8_t *c = &colours[i * step];
        v[12] = c[0];
        v[13] = gray ? c[0] : c[1];
        v[14] = gray ? c[0] : c[2];
        v[15] = 255;
        ++out;
    }
    points_ = out;
    // splat reads staging_ itself, so the CPU path needs no upload.
    if (on_cpu_) return;
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    // Fresh storage for each cloud lets the driver keep the old one for a draw still under way.
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(out * kVertexBytes), staging_.data(),
                 GL_STREAM_DRAW);
}

void cloud_view::resize(uint32_t width, uint32_t height) {
    fb_width_ = width;
    fb_height_ = height;
    // The CPU path needs just a texture to upload into, plus colour and depth arrays with one
    // entry per pixel. splat indexes them by the width it is given, so they must match the size
    // passed to render.
    if (on_cpu_) {
        if (colour_tex_ == 0) glGenTextures(1, &colour_tex_);
        glBindTexture(GL_TEXTURE_2D, colour_tex_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width),
                     static_cast<GLsizei>(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        splat_rgba_.resize(std::size_t{width} * height);
        splat_depth_.resize(std::size_t{width} * height);
        return;
    }
    // The names are made once; later calls only give the texture and the depth buffer new storage.
    if (fbo_ == 0) {
        glGenFramebuffers(1, &fbo_);
        glGenTextures(1, &colour_tex_);
        glGenRenderbuffers(1, &depth_rb_);
    }
    glBindTexture(GL_TEXTURE_2D, colour_tex_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width),
                 static_cast<GLsizei>(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glBindRenderbuffer(GL_RENDERBUFFER, depth_rb_);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, static_cast<GLsizei>(width),
                          static_cast<GLsizei>(height));
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_tex_, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_rb_);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void cloud_view::splat(uint32_t width, uint32_t height, const float *mvp, float point_size_px) {
    // Background 0.08, 0.08, 0.1 as the GL path clears to; colour words are R, G, B, A bytes.
    constexpr uint32_t kBackground = 0xFF1A1414u;
    std::fill(splat_rgba_.begin(), splat_rgba_.end(), kBackground);
    // Projected depth is at most 1, so 2 lets the first point at a pixel win.
    std::fill(splat_depth_.begin(), splat_depth_.end(), 2.0f);
    const auto size = static_cast<int>(std::lround(std::max(point_size_px, 1.0f)));
    // Integer division centres odd sizes and leans even ones to the right and up: size 3 covers
    // -1..1, size 4 covers -1..2.
    const int lo = -(size - 1) / 2;
    const auto w = static_cast<int>(width);
    const auto h = static_cast<int>(height);
    const float half_w = static_cast<float>(width) * 0.5f;
    const float half_h = static_cast<float>(height) * 0.5f;
    for (std::size_t i = 0; i < points_; ++i) {
        const uint8_t *v = &staging_[i * kVertexBytes];
        float p[3];
        std::memcpy(p, v, sizeof p);
        // The vertex shader's turn to GL axes, then the same matrix.
        const float x = p[0];
        const float y = -p[1];
        const float z = -p[2];
        const float cw = mvp[3] * x + mvp[7] * y + mvp[11] * z + mvp[15];
        // Has to come before the divisions: at w = 0 they would fail, and a negative w would
        // mirror points from behind the eye into the picture.
        if (cw <= kNear_m) continue;
        const float cx = (mvp[0] * x + mvp[4] * y + mvp[8] * z + mvp[12]) / cw;
        const float cy = (mvp[1] * x + mvp[5] * y + mvp[9] * z + mvp[13]) / cw;
        const float cz = (mvp[2] * x + mvp[6] * y + mvp[10] * z + mvp[14]) / cw;
        // The upper edges are excluded because cx = 1 would map to column w, one past the last.
        if (cz < -1.0f || cz > 1.0f || cx < -1.0f || cx >= 1.0f || cy < -1.0f || cy >= 1.0f)
            continue;
        // Maps -1..1 to pixels: at width 640, cx = 0 gives column 320. Row 0 is the bottom one, as
        // in a GL framebuffer, so no flip is needed.
        const int px = static_cast<int>((cx + 1.0f) * half_w);
        const int py = static_cast<int>((cy + 1.0f) * half_h);
        uint32_t colour = 0;
        std::memcpy(&colour, v + 12, sizeof colour);
        for (int dy = lo; dy < lo + size; ++dy) {
            const int yy = py + dy;
            // A centre inside the view can still have a square that reaches over the edge; these
            // checks keep the writes inside the arrays.
            if (yy < 0 || yy >= h) continue;
            for (int dx = lo; dx < lo + size; ++dx) {
                const int xx = px + dx;
                if (xx < 0 || xx >= w) continue;
                const std::size_t at =
                    static_cast<std::size_t>(yy) * width + static_cast<std::size_t>(xx);
                // The nearer point wins, whatever the order of the points; at equal depth the
                // earlier one stays.
                if (cz < splat_depth_[at]) {
                    splat_depth_[at] = cz;
                    splat_rgba_[at] = colour;
                }
            }
        }
    }
    glBindTexture(GL_TEXTURE_2D, colour_tex_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, splat_rgba_.data());
}

void cloud_view::render(uint32_t width, uint32_t height, const orbit &eye, float point_size_px) {
    // A collapsed view would otherwise divide by zero in the aspect ratio.
    if (width == 0 || height == 0) return;
    if (width != fb_width_ || height != fb_height_) resize(width, height);
    const mat4 mvp =
        multiply(perspective(kFovY_deg, static_cast<float>(width) / static_cast<float>(height)),
                 orbit_view(eye));
    if (on_cpu_) {
        splat(width, height, mvp.data(), point_size_px);
        return;
    }
    GLint viewport[4] = {};
    // The viewport is global GL state, so the caller's is saved here and put back at the end.
    glGetIntegerv(GL_VIEWPORT, viewport);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    glClearColor(0.08f, 0.08f, 0.1f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Switched off again after the draw, so that later drawing is not tested against depth.
    glEnable(GL_DEPTH_TEST);
    glEnable(GL_PROGRAM_POINT_SIZE);
    glUseProgram(program_);
    glUniformMatrix4fv(mvp_loc_, 1, GL_FALSE, mvp.data());
    glUniform1f(size_loc_, point_size_px);
    glBindVertexArray(vao_);
    glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(points_));
    glBindVertexArray(0);
    glUseProgram(0);
    glDisable(GL_DEPTH_TEST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
}

// Has to run after drawing and before the buffers are swapped, as a swap leaves the back buffer
// undefined. The default framebuffer must be bound, which is how render leaves it.
std::vector<uint8_t> read_back_buffer(uint32_t width, uint32_t height) {
    const std::size_t row = std::size_t{width} * 3;
    std::vector<uint8_t> bottom_up(row * height);
    // Packs rows without padding. At width 2 a row is 6 bytes, but the default alignment would
    // space rows 8 apart and overrun bottom_up.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGB,
                 GL_UNSIGNED_BYTE, bottom_up.data());
    // GL returns the bottom row first and the result starts at the top: with height 480, row 0 is
    // copied from row 479.
    std::vector<uint8_t> rows(bottom_up.size());
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(&rows[y * row], &bottom_up[(height - 1 - y) * row], row);
    return rows;
}

}  // namespace vexa_viewer
