// SPDX-License-Identifier: Apache-2.0
// Point clouds: distance images projected into (x, y, z) or (x, y, z, w) points in the
// camera's coordinate system, packed or organised, in the ray or the legacy geometry, with
// the caller's or the driver's lens intrinsics; and the cache of per-pixel ray tables.
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <vexa/vexa.h>
#include <vexa/vexa_cmap.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_pcl.h>
#include "core/cpu_features.h"
#include "core/dev_ctx.h"
#include "core/log.h"
#include "core/vec128.h"
#include "frame/pcl_kernel.h"

namespace {

using vexa::pcl::colours;
using vexa::pcl::cursor;
using vexa::pcl::intrinsics;
using vexa::pcl::offset;
using vexa::pcl::ray_table;
using vexa::pcl::walk_pixels;

// The process-wide geometry: one word, read once at the start of every call (relaxed: it
// publishes nothing else), written by vexa_pcl_set_geometry on any thread.
std::atomic<int32_t> g_geometry{VEXA_PCL_GEOMETRY_RAY};

// --- the ray tables ------------------------------------------------------------------------

// The unit ray of every pixel: the factors in double, each rounded to float once.
std::shared_ptr<const ray_table> _build_rays(const intrinsics &in, int32_t w, int32_t h) noexcept {
    const auto count = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::unique_ptr<ray_table> t(new (std::nothrow) ray_table{
        in.cx, in.cy, in.fx, in.fy, w, h, nullptr, nullptr, nullptr, nullptr, true});
    if (t == nullptr) return nullptr;
    t->factors.reset(new (std::nothrow) float[3 * count]);
    if (t->factors == nullptr) return nullptr;
    float *kx = t->factors.get();
    float *ky = kx + count;
    float *kz = ky + count;
    for (int32_t v = 0; v < h; ++v) {
        const double b = (static_cast<double>(v) - in.cy) / in.fy;
        for (int32_t u = 0; u < w; ++u) {
            const double a = (static_cast<double>(u) - in.cx) / in.fx;
            const double k = 1.0 / std::sqrt(1.0 + a * a + b * b);
            const size_t i = static_cast<size_t>(v) * static_cast<size_t>(w) + u;
            kx[i] = static_cast<float>(a * k);
            ky[i] = static_cast<float>(b * k);
            kz[i] = static_cast<float>(k);
            t->nan_free &= !std::isnan(kx[i]) && !std::isnan(ky[i]) && !std::isnan(kz[i]);
        }
    }
    t->kx = kx;
    t->ky = ky;
    t->kz = kz;
    try {
        return {std::move(t)};
    } catch (const std::bad_alloc &) {  // the control block; the table is released
        return nullptr;
    }
}

bool _same_key(const ray_table &t, const intrinsics &in, int32_t w, int32_t h) noexcept {
    return t.w == w && t.h == h && t.cx == in.cx && t.cy == in.cy && t.fx == in.fx && t.fy == in.fy;
}

// The most recently used tables, newest first: enough for a few cameras (or image sizes) in
// turn without a rebuild. Any thread: the slots are touched only under mu; a table is built
// outside it, so a build for one camera does not hold up calls for another. A call keeps
// its table alive through its shared_ptr while the slot may be reused.
class ray_cache {
public:
    std::shared_ptr<const ray_table> get(const intrinsics &in, int32_t w, int32_t h) noexcept {
        {
            const std::lock_guard<std::mutex> lock(mu_);
            if (std::shared_ptr<const ray_table> t = _take(in, w, h)) return t;
        }
        std::shared_ptr<const ray_table> built = _build_rays(in, w, h);
        if (built == nullptr) return nullptr;
        const std::lock_guard<std::mutex> lock(mu_);
        // Another thread may have built the same table meanwhile: keep one of them cached.
        if (std::shared_ptr<const ray_table> t = _take(in, w, h)) return t;
        for (size_t k = slots_.size() - 1; k > 0; --k)
            slots_[k] = std::move(slots_[k - 1]);
        slots_[0] = built;
        return built;
    }

private:
    // The cached table of this key, moved to the front. Caller holds mu_.
    std::shared_ptr<const ray_table> _take(const intrinsics &in, int32_t w, int32_t h) noexcept {
        for (size_t k = 0; k < slots_.size(); ++k) {
            if (slots_[k] == nullptr || !_same_key(*slots_[k], in, w, h)) continue;
            for (; k > 0; --k)
                std::swap(slots_[k], slots_[k - 1]);
            return slots_[0];
        }
        return nullptr;
    }

    std::mutex mu_;
    std::array<std::shared_ptr<const ray_table>, 4> slots_;  // guarded by mu_
};

ray_cache g_rays;

// --- the walks -----------------------------------------------------------------------------

// The portable walks take four pixels per step on the 128-bit vectors of core/vec128.h
// (SSE2, NEON, or four scalar lanes elsewhere), the arithmetic in the same order and
// precision as the reference functions of pcl_kernel.h, so the points are their bits.
using _v4f = vexa::v128::f32x4;
using _v4i = vexa::v128::i32x4;
using _v4u = vexa::v128::u32x4;

// Pixels per chunk: the walks compute a chunk's points (and colours) in one stage and write
// them in the next, so that the long chains of several steps are in flight at once.
constexpr int32_t kChunk = 64;

inline _v4f _load4(const float *p) noexcept {
    return vexa::v128::load<_v4f>(p);
}

// ok ? a : NaN on the bits, four lanes.
inline _v4f _or_none4(_v4i ok, _v4f a) noexcept {
    const _v4i none = _v4i{} + std::bit_cast<int32_t>(vexa::pcl::kNoPoint);
    return reinterpret_cast<_v4f>((ok & reinterpret_cast<_v4i>(a)) | (~ok & none));
}

// Four points of kW floats from lanes x, y, z (and w) into out[0 .. 4 kW - 1].
template <int kW>
inline void _store4(float *out, _v4f x, _v4f y, _v4f z, _v4f w) noexcept {
    if constexpr (kW == 3)
        vexa::v128::store_interleaved3(out, x, y, z);
    else
        vexa::v128::store_interleaved4(out, x, y, z, w);
}

// Four pixels: D, the three coordinates and the valid mask (all ones for a valid pixel).
struct _pix4 {
    _v4f dd, x, y, z;
    _v4i ok;
};

// Steps of four pixels per chunk.
constexpr int32_t kSteps = kChunk / 4;

// The colour map as the lanes use it, copied out of the lookup once per call: held by the
// walk itself, so that stores through the output's float pointer cannot alias its numbers
// and they stay in registers instead of being read again for every pixel.
struct _shade4 {
    const colours *pc;        // null: no colour map
    const uint32_t *palette;  // null: no split form, the reference lookup lane by lane
    std::optional<vexa::cmap::split4> split;
};

_shade4 _shade(const colours *pc) noexcept {
    if (pc == nullptr || !pc->splits) return {pc, nullptr, std::nullopt};
    return {pc, pc->lut.palette, vexa::cmap::split4(pc->lut)};
}

// The fourth values of the steps r[0 .. steps - 1] into w: the colour words of their whole
// millimetres; requires a map (s.pc). With a map that has the split form, split4 on the
// lanes, the palette read as one scalar loop over the chunk's indices (SSE2 has no lane
// extract or insert of words); otherwise the reference lookup lane by lane.
inline void _w_steps(_v4f *w, const _pix4 *r, int32_t steps, const _shade4 &s) noexcept {
    if (s.palette == nullptr) {
        for (int32_t k = 0; k < steps; ++k) {
            const _v4f dd = r[k].dd;
            w[k] = _v4f{s.pc->word(dd[0]), s.pc->word(dd[1]), s.pc->word(dd[2]), s.pc->word(dd[3])};
        }
        return;
    }
    alignas(16) int32_t index[kChunk];
    alignas(16) int32_t words[kChunk];
    _v4i keep[kSteps], fixed[kSteps];
    const vexa::cmap::split4 &split = *s.split;
    for (int32_t k = 0; k < steps; ++k) {
        const vexa::cmap::split4::lanes c = split(r[k].dd);
        keep[k] = c.keep;
        fixed[k] = c.fixed;
        std::memcpy(index + 4 * k, &c.index, sizeof c.index);
    }
    for (int32_t j = 0; j < 4 * steps; ++j)
        words[j] = static_cast<int32_t>(s.palette[index[j]]);
    for (int32_t k = 0; k < steps; ++k) {
        _v4i word;
        std::memcpy(&word, words + 4 * k, sizeof word);
        w[k] = vexa::v128::to_f32((word & keep[k]) | fixed[k]);
    }
}

// The table's factor planes, copied out of it: stores through the output's float pointer
// might otherwise alias the table's members and force a reload of them at every step.
struct _planes {
    const float *kx, *ky, *kz;
};

// Ray geometry: pixels i .. i + 3 through ray_point.
inline _pix4 _rays4(const float *dist, _planes t, int64_t i, float scale) noexcept {
    const _v4f v = _load4(dist + i);
    _pix4 r;
    r.ok = (v > 0.0f) & (v < vexa::pcl::kMaxDist);
    r.dd = v * scale;
    r.x = r.dd * _load4(t.kx + i);
    r.y = r.dd * _load4(t.ky + i);
    r.z = r.dd * _load4(t.kz + i);
    return r;
}

// The valid pixels among n distances from p, without a branch.
inline int32_t _count_valid(const float *p, int32_t n) noexcept {
    int32_t valid = 0;
    for (int32_t k = 0; k < n; ++k)
        valid += static_cast<int32_t>((p[k] > 0.0f) & (p[k] < vexa::pcl::kMaxDist));
    return valid;
}

// The valid lanes of a step (fourth values w) into c in lane order, with the capacity check
// first for every pixel. False once the output is full.
template <int kW>
inline bool _put4(cursor &c, const _pix4 &r, _v4f w) noexcept {
    for (int j = 0; j < 4; ++j) {
        if (c.n >= c.room) return false;
        if (r.ok[j] == 0) continue;
        c.out[0] = r.x[j];
        c.out[1] = r.y[j];
        c.out[2] = r.z[j];
        if constexpr (kW == 4) c.out[3] = w[j];
        c.out += kW;
        ++c.n;
    }
    return true;
}

// The steps r[0 .. steps - 1] into c: four valid pixels with room for four points straight
// to the output, any other step lane by lane with the capacity check first for every pixel.
// all_valid: every lane of the steps is valid, which the caller knows from their masks;
// with room for all of them too, the steps go straight through without a test each. False
// once the output is full.
template <int kW>
inline bool _put_steps(cursor &c, const _pix4 *r, int32_t steps, const _shade4 &s,
                       bool all_valid) noexcept {
    // Colour words only where there is a map: otherwise the fourth value is D itself.
    const bool shaded = kW == 4 && s.pc != nullptr;
    _v4f w[kW == 4 ? kSteps : 1];
    if (shaded) _w_steps(w, r, steps, s);
    if (all_valid && c.room - c.n >= 4 * steps) {
        for (int32_t k = 0; k < steps; ++k, c.out += 4 * kW)
            _store4<kW>(c.out, r[k].x, r[k].y, r[k].z, shaded ? w[k] : r[k].dd);
        c.n += 4 * steps;
        return true;
    }
    for (int32_t k = 0; k < steps; ++k) {
        const _pix4 &q = r[k];
        const _v4f wk = shaded ? w[k] : q.dd;
        if (c.room - c.n >= 4 && vexa::v128::all_set(q.ok)) {
            _store4<kW>(c.out, q.x, q.y, q.z, wk);
            c.out += 4 * kW;
            c.n += 4;
            continue;
        }
        if (!_put4<kW>(c, q, wk)) return false;
    }
    return true;
}

// Ray geometry, packed: walk_rays over pixels 0 .. count - 1, a chunk at a time while a whole
// chunk of points fits; without colour, a chunk of valid pixels only goes straight through.
// False once the output is full.
template <int kW>
bool _walk_rays4(cursor &c, const float *dist, int64_t count, const ray_table &t, float scale,
                 const colours *pc) noexcept {
    const _planes planes{t.kx, t.ky, t.kz};
    const _shade4 shade = _shade(pc);
    const int64_t whole = count - count % kChunk;
    int64_t i = 0;
    _pix4 r[kSteps];
    for (; i < whole && c.room - c.n >= kChunk; i += kChunk) {
        if (pc == nullptr && _count_valid(dist + i, kChunk) == kChunk) {
            for (int64_t k = 0; k < kChunk; k += 4, c.out += 4 * kW) {
                const _pix4 q = _rays4(dist, planes, i + k, scale);
                _store4<kW>(c.out, q.x, q.y, q.z, q.dd);
            }
            c.n += kChunk;
            continue;
        }
        for (int32_t k = 0; k < kSteps; ++k)
            r[k] = _rays4(dist, planes, i + 4 * k, scale);
        _put_steps<kW>(c, r, kSteps, shade, false);  // room for the chunk
    }
    return vexa::pcl::walk_rays<kW>(c, dist, i, count, t, scale, pc);
}

// Ray geometry, organised: organise_rays over pixels 0 .. count - 1; with colour, a chunk
// at a time. Returns the valid pixels.
template <int kW>
int64_t _organise_rays4(float *pcl, const float *dist, int64_t count, const ray_table &t,
                        float scale, const colours *pc) noexcept {
    const _planes planes{t.kx, t.ky, t.kz};
    const _shade4 shade = _shade(pc);
    const int64_t whole = count - count % 4;
    _v4i valid{};
    if (pc == nullptr && t.nan_free) {
        // An invalid pixel's D is made kNoPoint before the multiplies, which carry it to
        // every coordinate: one select per pixel instead of one per coordinate.
        const _v4i none = _v4i{} + std::bit_cast<int32_t>(vexa::pcl::kNoPoint);
        for (int64_t i = 0; i < whole; i += 4) {
            const _v4f v = _load4(dist + i);
            const _v4i ok = (v > 0.0f) & (v < vexa::pcl::kMaxDist);
            const _v4f dd = vexa::v128::select(ok, v * scale, reinterpret_cast<_v4f>(none));
            _store4<kW>(pcl + kW * i, dd * _load4(planes.kx + i), dd * _load4(planes.ky + i),
                        dd * _load4(planes.kz + i), dd);
            valid -= ok;
        }
    } else if (pc == nullptr) {
        for (int64_t i = 0; i < whole; i += 4) {
            const _pix4 q = _rays4(dist, planes, i, scale);
            _store4<kW>(pcl + kW * i, _or_none4(q.ok, q.x), _or_none4(q.ok, q.y),
                        _or_none4(q.ok, q.z), _or_none4(q.ok, q.dd));
            valid -= q.ok;
        }
    } else {
        _pix4 r[kSteps];
        _v4f w[kSteps];
        for (int64_t i = 0; i < whole; i += kChunk) {
            const int32_t steps = whole - i < kChunk ? static_cast<int32_t>(whole - i) / 4 : kSteps;
            for (int32_t k = 0; k < steps; ++k)
                r[k] = _rays4(dist, planes, i + 4 * k, scale);
            _w_steps(w, r, steps, shade);
            for (int32_t k = 0; k < steps; ++k) {
                const _pix4 &q = r[k];
                _store4<kW>(pcl + kW * (i + 4 * k), _or_none4(q.ok, q.x), _or_none4(q.ok, q.y),
                            _or_none4(q.ok, q.z), _or_none4(q.ok, w[k]));
                valid -= q.ok;
            }
        }
    }
    const int64_t n = static_cast<int64_t>(valid[0]) + valid[1] + valid[2] + valid[3];
    return n + vexa::pcl::organise_rays<kW>(pcl, dist, whole, count, t, scale, pc);
}

// Legacy geometry, packed: four pixels per step on the compiler's generic vectors, every
// lane what point() computes. Where float_quotients() holds (kF), the column offset and the
// quotients in float, as the AVX2 walk takes them; otherwise the double quotients (two lanes
// per SSE2 or NEON register: divpd, fdiv), rounded to float. The root of the float
// D^2 - x^2 - y^2 (taken in double) with the vector square root, which rounds like sqrtf and
// gives the same NaN for a negative input on the same processor.
using _v2d = vexa::v128::f64x2;
using vexa::v128::narrow_f32;

// The double quotient of four float numerators by f, rounded to float.
inline _v4f _div_pd(_v4f num, double f) noexcept {
    return narrow_f32(vexa::v128::widen_lo_f64(num) / f, vexa::v128::widen_hi_f64(num) / f);
}

// The intrinsics as the legacy lanes use them: doubles, or (where float_quotients() holds)
// the float offset and divisors.
struct _lens4 {
    double cx, fx, fy;
    float cx_f, fx_f, fy_f, scale;
};

// Row pixels u .. u + 3 through point(): D, x and y of each lane into r (z is left to
// _legacy_z4); returns their valid mask. col: the column indices u .. u + 3 as floats, used
// where kF holds (exact then, and so is the walk's step of 4: a row has at most 2^24
// pixels).
template <bool kF>
inline _v4i _legacy_xy4(_pix4 &r, const float *row, int32_t u, _v4f col, float yv,
                        const _lens4 &in) noexcept {
    const _v4f d = _load4(row + u);
    r.dd = d * in.scale;
    if constexpr (kF) {
        r.x = (col - in.cx_f) * r.dd / in.fx_f;
        r.y = yv * r.dd / in.fy_f;
    } else {
        const auto u0 = static_cast<double>(u);
        const _v4f xu = narrow_f32(_v2d{u0, u0 + 1.0} - in.cx, _v2d{u0 + 2.0, u0 + 3.0} - in.cx);
        r.x = _div_pd(xu * r.dd, in.fx);
        r.y = _div_pd(yv * r.dd, in.fy);
    }
    return (d > 0.0f) & (d < vexa::pcl::kMaxDist);
}

// D^2 - x^2 - y^2 of the two lanes at dd, x and y, in double.
inline _v2d _r2_pd(const float *dd, const float *x, const float *y) noexcept {
    const _v2d d2 = vexa::v128::widen_f64(dd);
    const _v2d x2 = vexa::v128::widen_f64(x);
    const _v2d y2 = vexa::v128::widen_f64(y);
    return d2 * d2 - x2 * x2 - y2 * y2;
}

// z of a step whose D, x and y _legacy_xy4 has stored: the lanes widened straight from the
// stored floats, two at a time.
inline void _legacy_z4(_pix4 &r) noexcept {
    const auto *dd = reinterpret_cast<const float *>(&r.dd);
    const auto *x = reinterpret_cast<const float *>(&r.x);
    const auto *y = reinterpret_cast<const float *>(&r.y);
    r.z = vexa::v128::sqrt4(narrow_f32(_r2_pd(dd, x, y), _r2_pd(dd + 2, x + 2, y + 2)));
}

// Steps by which z trails x and y in _legacy_row4.
constexpr int32_t kLead = 4;

// walk_pixels over one row, a chunk at a time, four pixels per step with no branch: one loop
// computes x and y of a step and z of the step kLead before it, so that the divisions of
// later steps and the roots and double arithmetic of earlier ones keep the processor's
// units busy together; _put_steps writes the chunk. The valid masks are only reduced on the
// way: a chunk with an invalid pixel takes them again from the distances, an all-valid one
// sets them whole. False once the output is full.

template <int kW, bool kF>
bool _legacy_row4(cursor &c, const float *row, int32_t img_w, float yv, const intrinsics &in,
                  const _lens4 &lens, const _shade4 &shade) noexcept {
    const int32_t whole = img_w - img_w % 4;
    _pix4 r[kSteps];
    for (int32_t u0 = 0; u0 < whole; u0 += kChunk) {
        const int32_t steps = whole - u0 < kChunk ? (whole - u0) / 4 : kSteps;
        _v4f col = static_cast<float>(u0) + _v4f{0.0f, 1.0f, 2.0f, 3.0f};
        _v4i all = ~_v4i{};
        const int32_t lead = steps < kLead ? steps : kLead;
        int32_t s = 0;
        for (; s < lead; ++s, col += 4.0f) {
            all &= _legacy_xy4<kF>(r[s], row, u0 + 4 * s, col, yv, lens);
        }
        for (; s < steps; ++s, col += 4.0f) {
            all &= _legacy_xy4<kF>(r[s], row, u0 + 4 * s, col, yv, lens);
            _legacy_z4(r[s - kLead]);
        }
        for (int32_t k = steps - lead; k < steps; ++k)
            _legacy_z4(r[k]);
        // _put_steps reads the masks of a chunk that is cut short by the output's room even
        // when every lane is valid.
        const bool all_valid = vexa::v128::all_set(all);
        for (int32_t k = 0; k < steps; ++k) {
            if (all_valid) {
                r[k].ok = ~_v4i{};
            } else {
                const _v4f d = _load4(row + u0 + 4 * k);
                r[k].ok = (d > 0.0f) & (d < vexa::pcl::kMaxDist);
            }
        }
        if (!_put_steps<kW>(c, r, steps, shade, all_valid)) return false;
    }
    return walk_pixels<kW>(c, row, whole, img_w, yv, in, shade.pc);
}

template <int kW, bool kF>
int64_t _legacy_rows(float *pcl, int64_t room, const float *dist, int32_t img_w, int32_t img_h,
                     const intrinsics &in, const colours *pc) noexcept {
    cursor c{pcl, 0, room};
    const _lens4 lens{in.cx,
                      in.fx,
                      in.fy,
                      static_cast<float>(in.cx),
                      static_cast<float>(in.fx),
                      static_cast<float>(in.fy),
                      in.scale};
    const _shade4 shade = _shade(pc);
    for (int32_t v = 0; v < img_h; ++v) {
        const float *row = dist + static_cast<int64_t>(v) * img_w;
        if (!_legacy_row4<kW, kF>(c, row, img_w, offset(v, in.cy), in, lens, shade)) break;
    }
    return c.n;
}

template <int kW>
int64_t _legacy_portable(float *pcl, int64_t room, const float *dist, int32_t img_w, int32_t img_h,
                         const intrinsics &in, const colours *pc) noexcept {
    return vexa::pcl::float_quotients(in, img_w)
               ? _legacy_rows<kW, true>(pcl, room, dist, img_w, img_h, in, pc)
               : _legacy_rows<kW, false>(pcl, room, dist, img_w, img_h, in, pc);
}

// Legacy geometry, organised. Only this portable walk: the geometry exists to reproduce
// earlier outputs, not for speed.
template <int kW>
int64_t _legacy_organised(float *pcl, const float *dist, int32_t img_w, int32_t img_h,
                          const intrinsics &in, const colours *pc) noexcept {
    int64_t n = 0;
    float *out = pcl;
    for (int32_t v = 0; v < img_h; ++v) {
        const float yv = offset(v, in.cy);
        const float *row = dist + static_cast<int64_t>(v) * img_w;
        for (int32_t u = 0; u < img_w; ++u, out += kW) {
            if (vexa::pcl::valid(row[u])) {
                vexa::pcl::point<kW>(out, row[u], offset(u, in.cx), yv, in, pc);
                ++n;
            } else {
                for (int k = 0; k < kW; ++k)
                    out[k] = vexa::pcl::kNoPoint;
            }
        }
    }
    return n;
}

// Packed points: one pass, rows from 0, columns from 0, points in pixel order. Stops before
// a point that would not fit whole. Returns the points written.
template <int kW>
int64_t _packed(float *pcl, int64_t room, const float *dist, int32_t img_w, int32_t img_h,
                const intrinsics &in, const ray_table *rays, const colours *pc) noexcept {
#ifdef VEXA_AVX2_KERNELS
    if (vexa::cpu::use_avx2()) {
        if (rays == nullptr)
            return vexa::pcl::project_avx2(kW, pcl, room, dist, img_w, img_h, in, pc);
        return vexa::pcl::rays_avx2(kW, pcl, room, dist, static_cast<int64_t>(img_w) * img_h, *rays,
                                    in.scale, pc);
    }
#endif
    if (rays == nullptr) return _legacy_portable<kW>(pcl, room, dist, img_w, img_h, in, pc);
    cursor c{pcl, 0, room};
    const int64_t count = static_cast<int64_t>(img_w) * img_h;
    _walk_rays4<kW>(c, dist, count, *rays, in.scale, pc);
    return c.n;
}

// One point per pixel. Returns the valid pixels.
template <int kW>
int64_t _organised(float *pcl, const float *dist, int32_t img_w, int32_t img_h,
                   const intrinsics &in, const ray_table *rays, const colours *pc) noexcept {
    if (rays == nullptr) return _legacy_organised<kW>(pcl, dist, img_w, img_h, in, pc);
    const int64_t count = static_cast<int64_t>(img_w) * img_h;
#ifdef VEXA_AVX2_KERNELS
    if (vexa::cpu::use_avx2())
        return vexa::pcl::organise_rays_avx2(kW, pcl, dist, count, *rays, in.scale, pc);
#endif
    return _organise_rays4<kW>(pcl, dist, count, *rays, in.scale, pc);
}

// --- the public functions ------------------------------------------------------------------

enum class layout { packed, organised };

// All four public functions; kW 3 (xyz) or 4 (xyzd), `who` the public name they log under.
// Packed: the points written, 0 on failure. Organised: the valid pixels, -1 on failure.
// Runs in the caller's thread; the driver's lens record and the shared colour map are read
// without a lock.
template <int kW, layout kL>
int32_t _frame_get_pcl(const char *who, vexa_device *dev, float *pcl, int32_t pcl_len,
                       const float *dist, int32_t dist_len, int32_t img_w, int32_t img_h,
                       bool pseudo_color, const vexa_pcl_intrinsics *p_intrinsics) noexcept {
    constexpr int32_t kFail = kL == layout::packed ? 0 : -1;
    if (dev == nullptr) return kFail;
    const bool legacy = g_geometry.load(std::memory_order_relaxed) == VEXA_PCL_GEOMETRY_LEGACY;
    // Marked before the driver is asked for lens parameters, so that a close on another
    // thread waits for that call too. A record that was never opened only gets `busy` set.
    vexa::busy_mark mark(dev);

    intrinsics in{};
    if (p_intrinsics != nullptr) {
        in = {p_intrinsics->cx, p_intrinsics->cy, p_intrinsics->fx, p_intrinsics->fy,
              p_intrinsics->scale};
    } else {
        if (!vexa::is_open(dev)) return kFail;
        vexa_driver *drv = dev->ctx->drv;
        if (drv == nullptr || drv->ops == nullptr || drv->ops->lens_param_get == nullptr) {
            ZQ_ERR("[%s] Cannot generate PCL: no lens parameter in driver.\n", who);
            return kFail;
        }
        vexa_lens_param lp{};
        const vexa::link_use link(dev->ctx);
        if (!link) return kFail;  // the driver's state is being set up again by a reconnect
        // The driver reports a size that does not fit its calibration itself.
        if (drv->ops->lens_param_get(drv, &lp, img_w, img_h) == 0) return kFail;
        in = {lp.cx, lp.cy, lp.fx, lp.fy, 1.0f};
    }

    if (pcl == nullptr || dist == nullptr || img_w <= 0 || img_h <= 0) return kFail;
    const int64_t pixels = static_cast<int64_t>(img_w) * img_h;
    // Exactly img_w x img_h distances are read; a shorter array is refused rather than cut,
    // since a partial cloud would pass for one of a scene with fewer valid pixels.
    if (dist_len < pixels) {
        ZQ_ERR("[%s] distance image too small: dist_len=%d, image=%dx%d\n", who, dist_len, img_w,
               img_h);
        return kFail;
    }
    // An organised cloud cut short would misplace nothing but lose whole rows unnoticed.
    if constexpr (kL == layout::organised) {
        if (pcl_len < kW * pixels) {
            ZQ_ERR(
                "[%s] point cloud buffer too small: pcl_len=%d, image=%dx%d needs %lld "
                "floats\n",
                who, pcl_len, img_w, img_h, static_cast<long long>(kW * pixels));
            return kFail;
        }
    }

    // Taken once for the whole image: the shared map is read without a lock anyway.
    std::optional<colours> shades;
    if (kW == 4 && pseudo_color) shades.emplace(g_vexa_cmap);
    const colours *pc = shades ? &*shades : nullptr;

    std::shared_ptr<const ray_table> rays;
    if (!legacy) {
        rays = g_rays.get(in, img_w, img_h);
        if (rays == nullptr) {
            ZQ_ERR("[%s] no memory for the ray table of %dx%d pixels\n", who, img_w, img_h);
            return kFail;
        }
    }
    // Both results fit: packed, n <= pcl_len / kW; organised, n <= pixels <= dist_len.
    if constexpr (kL == layout::organised) {
        return static_cast<int32_t>(_organised<kW>(pcl, dist, img_w, img_h, in, rays.get(), pc));
    } else {
        // Whole points that fit: point n needs floats kW*n .. kW*n + kW-1 below pcl_len.
        const int64_t room = pcl_len > 0 ? pcl_len / kW : 0;
        return static_cast<int32_t>(_packed<kW>(pcl, room, dist, img_w, img_h, in, rays.get(), pc));
    }
}

}  // namespace

extern "C" {

int32_t vexa_pcl_set_geometry(vexa_pcl_geometry geometry) {
    if (geometry != VEXA_PCL_GEOMETRY_RAY && geometry != VEXA_PCL_GEOMETRY_LEGACY) return -1;
    return g_geometry.exchange(geometry, std::memory_order_relaxed);
}

vexa_pcl_geometry vexa_pcl_get_geometry(void) {
    return g_geometry.load(std::memory_order_relaxed);
}

int32_t vexa_frame_get_pcl(vexa_device *dev, float *pcl, int32_t pcl_len, const float *dist,
                           int32_t dist_len, int32_t img_w, int32_t img_h,
                           const vexa_pcl_intrinsics *p_intrinsics) {
    return _frame_get_pcl<3, layout::packed>("vexa_frame_get_pcl", dev, pcl, pcl_len, dist,
                                             dist_len, img_w, img_h, false, p_intrinsics);
}

int32_t vexa_frame_get_pcl_xyzd(vexa_device *dev, float *pcl, int32_t pcl_len, const float *dist,
                                int32_t dist_len, int32_t img_w, int32_t img_h,
                                uint8_t pseudo_color, const vexa_pcl_intrinsics *p_intrinsics) {
    return _frame_get_pcl<4, layout::packed>("vexa_frame_get_pcl_xyzd", dev, pcl, pcl_len, dist,
                                             dist_len, img_w, img_h, pseudo_color != 0,
                                             p_intrinsics);
}

int32_t vexa_frame_get_pcl_organized(vexa_device *dev, float *pcl, int32_t pcl_len,
                                     const float *dist, int32_t dist_len, int32_t img_w,
                                     int32_t img_h, const vexa_pcl_intrinsics *p_intrinsics) {
    return _frame_get_pcl<3, layout::organised>("vexa_frame_get_pcl_organized", dev, pcl, pcl_len,
                                                dist, dist_len, img_w, img_h, false, p_intrinsics);
}

int32_t vexa_frame_get_pcl_xyzd_organized(vexa_device *dev, float *pcl, int32_t pcl_len,
                                          const float *dist, int32_t dist_len, int32_t img_w,
                                          int32_t img_h, uint8_t pseudo_color,
                                          const vexa_pcl_intrinsics *p_intrinsics) {
    return _frame_get_pcl<4, layout::organised>("vexa_frame_get_pcl_xyzd_organized", dev, pcl,
                                                pcl_len, dist, dist_len, img_w, img_h,
                                                pseudo_color != 0, p_intrinsics);
}

}  // extern "C"
