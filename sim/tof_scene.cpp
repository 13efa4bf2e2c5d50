// SPDX-License-Identifier: Apache-2.0
// The synthetic ToF scene: phase encoding of ground truth into DCS samples, the per-pixel
// distance-response error with its calibration files, and the streaming frame source.
#include "sim/tof_scene.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/le_bytes.h"
#include "sim/camera_firmware.h"
#include "sim/scene_random.h"

namespace vexa_sim {

namespace {

constexpr int32_t kOctant = 3750;
constexpr int32_t kQuadrant = 7500;
constexpr int32_t kLutSize = 4096;
// Largest |d2 - d0| and |d3 - d1| whose samples around kDcsMid stay in 1 .. 4094 (0 and 4095
// would read as saturation).
constexpr int32_t kMaxDiff = 4092;
constexpr uint8_t kFormatDcs4 = 2;
// Largest amplitude whose samples stay inside the ADC range (a difference vector of kMaxDiff).
constexpr int32_t kMaxAmp = kMaxDiff / 2;

int64_t floor_div(int64_t a, int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

bool write_bytes(const std::filesystem::path &p, std::span<const uint8_t> b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(out);
}

std::string calib_name(const char *stem, uint16_t wafer_id, uint16_t chip_id, int set) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s_W%03i_C%03i%s", stem, static_cast<int>(wafer_id),
                  static_cast<int>(chip_id), set == 0 ? "_20.bin" : "_10.bin");
    return buf;
}

// An over-exposed pixel: the vector `v` (the pixel's phase at the largest amplitude the ADC
// carries) stretched to amplitude `amp`, its samples clipped at 0 and kDcsMax. The host then
// sees saturation where a sample reached kDcsMax, otherwise the phase of the clipped vector.
void overexposed(const phase_codec &codec, const phase_codec::vec &v, double amp,
                 std::array<uint16_t, 4> &d, uint16_t &raw) {
    const double len = std::hypot(static_cast<double>(v.x), static_cast<double>(v.y));
    if (len <= 0.0) return;
    const double k = 2.0 * amp / len;
    const auto x = static_cast<int64_t>(std::llround(v.x * k));
    const auto y = static_cast<int64_t>(std::llround(v.y * k));
    const auto clip = [](int64_t s) {
        return static_cast<uint16_t>(std::clamp<int64_t>(s, 0, kDcsMax));
    };
    const int64_t d0 = kDcsMid - floor_div(x, 2);
    const int64_t d1 = kDcsMid - floor_div(y, 2);
    d = {clip(d0), clip(d1), clip(d0 + x), clip(d1 + y)};
    bool saturated = false;
    for (uint16_t s : d)
        saturated = saturated || s >= kDcsMax;
    if (saturated) {
        raw = kPhaseHigh;
        return;
    }
    raw = static_cast<uint16_t>(codec.phase(d[2] - d[0], d[3] - d[1]));
}

}  // namespace

// --- phase_codec ------------------------------------------------------------------------

phase_codec::phase_codec() {
    for (int32_t i = 0; i < kLutSize; ++i) {
        const long double a =
            std::atan2(static_cast<long double>(i), 4095.0L) * 4774.648292756860073L;
        lut_[static_cast<size_t>(i)] = static_cast<uint16_t>(std::lround(a));
    }
    idx_lo_.fill(-1);
    idx_hi_.fill(-1);
    for (int32_t i = 0; i < kLutSize; ++i) {
        const uint16_t t = lut_[static_cast<size_t>(i)];
        if (t >= kOctant) continue;  // 3750 is reached through the next octant's 0
        if (idx_lo_[t] < 0) idx_lo_[t] = static_cast<int16_t>(i);
        idx_hi_[t] = static_cast<int16_t>(i);
    }
}

int32_t phase_codec::angle(int32_t y, int32_t x) const {
    if (y == 0) return x < 0 ? 15000 : 0;
    int32_t base = 0;
    if (y > 0) {
        if (x <= 0) {
            base = 7500;
            const int32_t t = -x;
            x = y;
            y = t;
        }
    } else {
        y = -y;
        x = -x;
        if (x > 0) {
            base = 15000;
        } else {
            base = 22500;
            const int32_t t = -x;
            x = y;
            y = t;
        }
    }
    if (y >= x) {
        base += kOctant;
        const int32_t t = y - x;
        x = y + x;
        y = t;
    }
    return (base + lut_[static_cast<size_t>((y * 4096) / x)]) % kPhasePeriod;
}

uint16_t phase_codec::amplitude(int32_t x, int32_t y) {
    const auto s = static_cast<uint32_t>(x * x + y * y);
    return static_cast<uint16_t>(std::sqrt(static_cast<float>(s)) * 0.5f);
}

bool phase_codec::reachable(int32_t phase) const {
    if (phase < 0 || phase >= kPhasePeriod) return false;
    const int32_t a = (phase + 15000) % kPhasePeriod;
    return idx_lo_[static_cast<size_t>(a % kQuadrant % kOctant)] >= 0;
}

bool phase_codec::encode(int32_t phase, uint32_t amplitude, vec &out) const {
    if (!reachable(phase)) return false;
    const int32_t a = (phase + 15000) % kPhasePeriod;
    const int32_t quadrant = a / kQuadrant;
    const bool rotated = (a % kQuadrant) >= kOctant;
    const int32_t t = a % kQuadrant % kOctant;
    const int64_t ilo = idx_lo_[static_cast<size_t>(t)];
    const int64_t ihi = idx_hi_[static_cast<size_t>(t)];

    // In the folded frame the host looks at (X, Y) with 0 <= Y < X and the table index
    // floor(4096 Y / X); in the rotated half of an octant that frame is the folded vector
    // turned by 45 degrees and scaled by sqrt 2 (X = y + x, Y = y - x, same parity). The
    // phase's bin is the wedge ilo <= 4096 Y / X < ihi + 1; for one Y it holds the X from
    // floor(4096 Y / (ihi + 1)) + 1 to floor(4096 Y / ilo).
    const double rho = (static_cast<double>(ilo + ihi + 1) / 2.0) / kLutSize;
    const double r_target = 2.0 * amplitude + 1.0;  // amplitude(x, y) == A for |v| in [2A, 2A+2)
    const double r_folded = rotated ? r_target * std::sqrt(2.0) : r_target;
    const double x_center = r_folded / std::sqrt(1.0 + rho * rho);
    const auto y_center = static_cast<int64_t>(std::floor(rho * x_center));
    const int64_t y_limit = rotated ? 2 * kMaxDiff : kMaxDiff;

    bool found = false;
    uint32_t best_err = 0;
    const auto err_of = [amplitude](uint16_t amp) {
        return amp > amplitude ? amp - amplitude : amplitude - amp;
    };
    // Maps a folded point back to the quadrant and the original vector; false outside the
    // samples' range.
    const auto unfold = [&](int64_t X, int64_t Y, int32_t &xo, int32_t &yo) {
        const int64_t xf = rotated ? (X - Y) / 2 : X;
        const int64_t yf = rotated ? (X + Y) / 2 : Y;
        int64_t x = 0;
        int64_t y = 0;
        switch (quadrant) {
            case 0:
                x = xf, y = yf;
                break;
            case 1:
                x = -yf, y = xf;
                break;
            case 2:
                x = -xf, y = -yf;
                break;
            default:
                x = yf, y = -xf;
                break;
        }
        if (x < -kMaxDiff || x > kMaxDiff || y < -kMaxDiff || y > kMaxDiff) return false;
        xo = static_cast<int32_t>(x);
        yo = static_cast<int32_t>(y);
        return true;
    };
    // Walks Y away from the bin's centre at the wanted radius, in both directions. On each
    // row the X nearest that radius is tried (with its neighbours, for the amplitude's
    // rounding); beyond the band where the bin crosses the radius the best X of a row moves
    // away from it, so a walk ends once its rows are clearly worse than the best found.
    for (int dir : {1, -1}) {
        for (int64_t Y = dir > 0 ? y_center : y_center - 1; Y >= 0 && Y <= y_limit; Y += dir) {
            const int64_t x_lo = std::max<int64_t>(floor_div(4096 * Y, ihi + 1) + 1, Y + 1);
            const int64_t x_hi = ilo > 0 ? floor_div(4096 * Y, ilo) : int64_t{1} << 40;
            const double x_want =
                std::sqrt(std::max(0.0, r_folded * r_folded - static_cast<double>(Y * Y)));
            const int64_t x_star =
                std::clamp(static_cast<int64_t>(std::lround(x_want)), x_lo, std::max(x_lo, x_hi));
            if (x_lo > x_hi) {
                // An empty row; how far its nearest point would be decides whether to go on.
                const double r = std::hypot(static_cast<double>(x_star), static_cast<double>(Y));
                const double amp_est = (rotated ? r / std::sqrt(2.0) : r) / 2.0;
                if (found && std::abs(amp_est - amplitude) > best_err + 3.0) break;
                continue;
            }
            uint32_t row_best = UINT32_MAX;
            for (int64_t X = std::max(x_lo, x_star - 2); X <= std::min(x_hi, x_star + 2); ++X) {
                if (rotated && ((X + Y) & 1) != 0) continue;
                int32_t xi = 0;
                int32_t yi = 0;
                if (!unfold(X, Y, xi, yi)) continue;
                if (angle(yi, xi) != a) continue;  // the fold's edges; never expected
                const uint16_t amp = phase_codec::amplitude(xi, yi);
                const uint32_t err = err_of(amp);
                row_best = std::min(row_best, err);
                if (!found || err < best_err) {
                    found = true;
                    best_err = err;
                    out = {xi, yi, phase, amp};
                }
            }
            if (found && best_err == 0) return true;
            if (found && row_best != UINT32_MAX && row_best > best_err + 3) break;
        }
    }
    return found;
}

std::array<uint16_t, 4> dcs_from_vector(int32_t x, int32_t y) {
    const auto half = [](int32_t v) { return static_cast<int32_t>(floor_div(v, 2)); };
    const auto d0 = static_cast<uint16_t>(kDcsMid - half(x));
    const auto d2 = static_cast<uint16_t>(d0 + x);
    const auto d1 = static_cast<uint16_t>(kDcsMid - half(y));
    const auto d3 = static_cast<uint16_t>(d1 + y);
    return {d0, d1, d2, d3};
}

uint32_t range_mm(uint32_t mod_freq_khz) {
    if (mod_freq_khz == 0) return 0;
    return static_cast<uint32_t>(kLightHalfMps / mod_freq_khz);
}

float phase_to_metres(int32_t phase, uint32_t mod_freq_khz) {
    const auto k = static_cast<float>(kLightHalfMps / (mod_freq_khz * 1000.0));
    return static_cast<float>(phase) * k / 30000.0f;
}

double metres_to_phase(double metres, uint32_t mod_freq_khz) {
    return metres * 30000.0 / (kLightHalfMps / (mod_freq_khz * 1000.0));
}

int32_t drnu_offset_phase(uint32_t mod_freq_khz) {
    const auto cm = static_cast<int32_t>(range_mm(mod_freq_khz) / 10);
    return cm > 0 ? static_cast<int32_t>(885000.0 / cm) : 0;
}

float drnu_calibration::step_phase() const {
    const uint32_t u = range_mm(mod_freq_khz);
    return u > 0 ? static_cast<float>(30000.0 * step_mm / u) : 0.0f;
}

std::string drnu_images_file_name(uint16_t wafer_id, uint16_t chip_id, int set) {
    return calib_name("qrm_ex_images_drnu", wafer_id, chip_id, set);
}

std::string drnu_param_file_name(uint16_t wafer_id, uint16_t chip_id, int set) {
    return calib_name("qrm_ex_drnu_param", wafer_id, chip_id, set);
}

uint32_t amplitude_tolerance(uint32_t amplitude) {
    return std::max<uint32_t>(2, amplitude / 4);
}

bool phase_codec::encode_amplitude(double phase, uint32_t amplitude, vec &out) const {
    // The vector at the wanted radius and angle, rounded, then its neighbours: the one with
    // the wanted amplitude nearest the angle.
    const double r = 2.0 * amplitude + 1.0;
    const double theta = (phase + 15000.0) * (6.283185307179586 / kPhasePeriod);
    const auto xc = static_cast<int32_t>(std::lround(r * std::cos(theta)));
    const auto yc = static_cast<int32_t>(std::lround(r * std::sin(theta)));
    bool found = false;
    double best = 0.0;
    for (int32_t dy = -2; dy <= 2; ++dy) {
        for (int32_t dx = -2; dx <= 2; ++dx) {
            const int32_t x = std::clamp(xc + dx, -kMaxDiff, kMaxDiff);
            const int32_t y = std::clamp(yc + dy, -kMaxDiff, kMaxDiff);
            const uint16_t amp = phase_codec::amplitude(x, y);
            const int32_t p = this->phase(x, y);
            double miss = std::abs(p - phase);
            miss = std::min(miss, kPhasePeriod - miss);
            const double cost = std::abs(static_cast<double>(amp) - amplitude) * 1e6 + miss;
            if (!found || cost < best) {
                found = true;
                best = cost;
                out = {x, y, p, amp};
            }
        }
    }
    return found;
}

// --- tof_scene ------------------------------------------------------------------------

tof_scene::tof_scene(uint16_t width, uint16_t height)
    : width_(width),
      height_(static_cast<uint16_t>(height & ~1u)),
      dist_m_(pixels(), 1.0f),
      amp_(pixels(), 500.0f),
      kind_(pixels(), pixel_kind::normal) {}

void tof_scene::fill(float dist_m, float amp, uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1) {
    x1 = std::min(x1, width_);
    y1 = std::min(y1, height_);
    for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = x0; x < x1; ++x) {
            dist_m_[size_t{y} * width_ + x] = dist_m;
            amp_[size_t{y} * width_ + x] = amp;
        }
    }
}

void tof_scene::mark(pixel_kind k, uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1) {
    x1 = std::min(x1, width_);
    y1 = std::min(y1, height_);
    for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = x0; x < x1; ++x)
            kind_[size_t{y} * width_ + x] = k;
    }
}

void tof_scene::set_response_error(const drnu_calibration &cal, uint32_t seed, int32_t max_offset,
                                   int32_t max_spacing) {
    cal_ = cal;
    cal_.num_distances = std::clamp(cal_.num_distances, 2, 30);
    const int32_t off = drnu_offset_phase(cal_.mod_freq_khz);
    const auto spacing = static_cast<int32_t>(std::lround(cal_.step_phase()));
    splitmix rng{seed};
    cal_offset_.resize(pixels());
    cal_spacing_.resize(pixels());
    for (size_t i = 0; i < pixels(); ++i) {
        cal_offset_[i] = off + rng.in_range(-max_offset, max_offset);
        cal_spacing_[i] = std::max(1, spacing + rng.in_range(-max_spacing, max_spacing));
    }
}

bool tof_scene::write_calibration(const std::filesystem::path &dir, uint16_t wafer_id,
                                  uint16_t chip_id, int set) const {
    if (!has_response_error()) return false;
    return write_bytes(dir / drnu_images_file_name(wafer_id, chip_id, set), drnu_images_bytes()) &&
           write_bytes(dir / drnu_param_file_name(wafer_id, chip_id, set), drnu_param_bytes());
}

std::vector<uint8_t> tof_scene::drnu_images_bytes() const {
    if (!has_response_error()) return {};
    // Image k: every pixel's measured phase with the target at calibration distance k.
    const size_t n = static_cast<size_t>(cal_.num_distances);
    std::vector<uint8_t> images(n * pixels() * 2);
    for (size_t k = 0; k < n; ++k) {
        for (size_t i = 0; i < pixels(); ++i) {
            const int32_t v = cal_offset_[i] + static_cast<int32_t>(k) * cal_spacing_[i];
            vexa::le::put_u16(images, 2 * (k * pixels() + i),
                              static_cast<uint16_t>(std::clamp(v, 0, kPhasePeriod - 1)));
        }
    }
    return images;
}

std::vector<uint8_t> tof_scene::drnu_param_bytes() const {
    if (!has_response_error()) return {};
    return drnu_param_file_bytes(cal_);
}

std::vector<uint8_t> drnu_param_file_bytes(const drnu_calibration &cal) {
    std::vector<uint8_t> param(cal.param_file_bytes == 24 ? 24 : 20);
    size_t at = 0;
    if (param.size() == 24) {
        vexa::le::put_u32(param, 0, cal.mod_freq_khz);
        at = 4;
    }
    vexa::le::put_u32(param, at, static_cast<uint32_t>(cal.offset_drnu));
    vexa::le::put_u32(param, at + 4, static_cast<uint32_t>(cal.temp_cal_dC));
    uint64_t step_bits = 0;
    static_assert(sizeof(step_bits) == sizeof(cal.step_mm));
    std::memcpy(&step_bits, &cal.step_mm, sizeof step_bits);
    vexa::le::put_u32(param, at + 8, static_cast<uint32_t>(step_bits));
    vexa::le::put_u32(param, at + 12, static_cast<uint32_t>(step_bits >> 32));
    vexa::le::put_u32(param, at + 16, static_cast<uint32_t>(cal.ib_temp_cal_dC));
    if (cal.param_file_bytes == 16) param.resize(16);
    return param;
}

uint32_t tof_scene::readout_row(uint32_t image_row, uint32_t rows) {
    const uint32_t half = rows / 2;
    return image_row < half ? 2 * (half - 1 - image_row) : 2 * (image_row - half) + 1;
}

float tof_scene::temperature_drift(const frame_conditions &c) const {
    if (!has_response_error()) return 0.0f;
    return temperature_drift_phase(cal_, c.mod_freq_khz, c.sensor_temp_dC, c.ib_temp_dC);
}

float temperature_drift_phase(const drnu_calibration &cal, uint32_t mod_freq_khz,
                              int32_t sensor_temp_dC, int32_t ib_temp_dC) {
    const uint32_t u = range_mm(mod_freq_khz);
    if (u == 0) return 0.0f;
    // Phase units per millimetre; the host rounds each factor to single precision.
    const double k = 30000.0 / u;
    const auto ib_factor = static_cast<float>(cal.ib_temp_coef * k);
    const auto t_factor = static_cast<float>(cal.temp_coef * k);
    const int32_t rise = std::max(0, sensor_temp_dC - cal.temp_cal_dC);
    // A parameter file without the board's field makes the host use the sensor's value.
    const int32_t ib_cal = cal.param_file_bytes == 16 ? cal.temp_cal_dC : cal.ib_temp_cal_dC;
    return static_cast<float>(ib_temp_dC - ib_cal) * ib_factor +
           static_cast<float>(rise) * t_factor;
}

double tof_scene::drnu_result(size_t i, int32_t p0, float corr) const {
    // The host's interpolation over the pixel's calibration phases T[k] = c + k D, with the
    // last step extended; the pixel's range is (T[0], T[N-1]).
    const int32_t n = cal_.num_distances;
    const int32_t c = cal_offset_[i];
    const int32_t d = cal_spacing_[i];
    const int32_t lo = c;
    const int32_t hi = c + (n - 1) * d;
    const float p = static_cast<float>(p0) - corr;
    if (p <= static_cast<float>(lo)) return kPhaseLow;
    if (p >= static_cast<float>(hi)) return kPhaseHigh;
    const float jf =
        static_cast<float>(n) * (p - static_cast<float>(lo)) / static_cast<float>(hi - lo);
    int32_t j = jf < static_cast<float>(n - 1) ? static_cast<int32_t>(jf) : n - 1;
    if (j == n - 1) j = n - 2;
    const float step = cal_.step_phase();
    const float m0 = static_cast<float>(c + j * d);
    const float x = static_cast<float>(j) * step + (p - m0) * step / static_cast<float>(d);
    // The host truncates after adding one half (not a rounding of negative values).
    return static_cast<double>(static_cast<int32_t>(std::trunc(x + 0.5f)) +
                               drnu_offset_phase(cal_.mod_freq_khz));
}

int32_t tof_scene::pick_phase(size_t i, double truth, const frame_conditions &c, uint32_t amp,
                              phase_codec::vec &v) const {
    // The raw phase the sensor measures for the true phase, then the integer raw phases
    // around it ranked by how close the host's result comes to the truth.
    const bool drnu = has_response_error();
    const float corr = temperature_drift(c);
    double measured = truth;
    if (!drnu) {
        truth = std::fmod(truth, kPhasePeriod);
        if (truth < 0) truth += kPhasePeriod;
        measured = truth;
    } else {
        const int32_t off = drnu_offset_phase(cal_.mod_freq_khz);
        measured = cal_offset_[i] + (truth - off) * cal_spacing_[i] / cal_.step_phase() + corr;
    }
    struct cand {
        int32_t p0;
        double miss;  // host result minus truth, absolute
        double dist;  // raw phase minus the measured one, absolute
    };
    std::array<cand, 7> cands{};
    const auto base = static_cast<int32_t>(std::lround(measured));
    for (int32_t k = 0; k < 7; ++k) {
        const int32_t p0 = ((base + k - 3) % kPhasePeriod + kPhasePeriod) % kPhasePeriod;
        const double result = drnu ? drnu_result(i, p0, corr) : p0;
        cands[static_cast<size_t>(k)] = {p0, std::abs(result - truth), std::abs(p0 - measured)};
    }
    std::sort(cands.begin(), cands.end(), [](const cand &l, const cand &r) {
        return l.miss != r.miss ? l.miss < r.miss : l.dist < r.dist;
    });
    // The best phase can lie where its angular bin holds no integer vector near the wanted
    // radius (next to an octant boundary, where the table's bins are narrowest); a neighbour
    // still within one unit of the truth is then taken if its amplitude comes out closer.
    const uint32_t tol = std::max<uint32_t>(2, amp / 64);
    bool have = false;
    double first_miss = 0.0;
    uint32_t best_err = 0;
    for (const cand &k : cands) {
        if (have && k.miss > std::max(first_miss, 1.0)) break;
        phase_codec::vec w;
        if (!codec_.encode(k.p0, amp, w)) continue;
        const uint32_t err = w.amplitude > amp ? w.amplitude - amp : amp - w.amplitude;
        if (!have || err < best_err) {
            if (!have) first_miss = k.miss;
            have = true;
            best_err = err;
            v = w;
            if (err <= tol) break;
        }
    }
    // At low amplitudes the few integer vectors of that length cannot meet every phase: the
    // amplitude then wins, and the phase is as near as those vectors allow.
    if (!have || best_err > amplitude_tolerance(amp)) {
        phase_codec::vec w;
        const double want = std::fmod(measured + 30.0 * kPhasePeriod, kPhasePeriod);
        if (codec_.encode_amplitude(want, amp, w)) {
            v = w;
            return v.phase;
        }
    }
    return have ? v.phase : -1;
}

void tof_scene::encode(const frame_conditions &c, std::span<uint16_t> planes,
                       std::span<uint16_t> raw_phase) const {
    const size_t n = pixels();
    if (planes.size() < 4 * n) return;
    for (uint32_t row = 0; row < height_; ++row) {
        const size_t readout = size_t{readout_row(row, height_)} * width_;
        for (uint32_t col = 0; col < width_; ++col) {
            const size_t i = size_t{row} * width_ + col;  // image order
            const size_t r = readout + col;               // sensor readout order
            std::array<uint16_t, 4> d{kDcsMid, kDcsMid, kDcsMid, kDcsMid};
            uint16_t raw = kPhaseLow;
            if (kind_[i] != pixel_kind::dark) {
                const double truth = metres_to_phase(dist_m_[i], c.mod_freq_khz);
                const double want = std::max(0.0, static_cast<double>(amp_[i]) * c.amp_scale);
                const auto amp = static_cast<uint32_t>(std::min(want, double{kMaxAmp}));
                phase_codec::vec v;
                if (pick_phase(i, truth, c, amp, v) >= 0) {
                    d = dcs_from_vector(v.x, v.y);
                    raw = static_cast<uint16_t>(v.phase);
                    if (c.overexpose && want > kMaxAmp) overexposed(codec_, v, want, d, raw);
                }
                if (kind_[i] == pixel_kind::saturated) {
                    d[1] = kDcsMax;
                    raw = kPhaseHigh;
                }
            }
            for (size_t p = 0; p < 4; ++p)
                planes[p * n + r] = d[p];
            if (i < raw_phase.size()) raw_phase[i] = raw;
        }
    }
}

uint16_t tof_scene::expected_phase(size_t pixel, const frame_conditions &c) const {
    if (kind_[pixel] == pixel_kind::dark) return kPhaseLow;
    if (kind_[pixel] == pixel_kind::saturated) return kPhaseHigh;
    const double truth = metres_to_phase(dist_m_[pixel], c.mod_freq_khz);
    return static_cast<uint16_t>(std::lround(truth) % kPhasePeriod);
}

// --- tof_frame_source -------------------------------------------------------------------

tof_frame_source::tof_frame_source(std::shared_ptr<const tof_scene> scene, register_reader regs,
                                   const options &o)
    : scene_(std::move(scene)),
      regs_(std::move(regs)),
      opt_(o),
      sensor_dC_(static_cast<int16_t>(scene_->calibration().temp_cal_dC)),
      ib_dC_(static_cast<uint16_t>(scene_->calibration().ib_temp_cal_dC)) {}

std::unique_ptr<tof_frame_source> tof_frame_source::for_camera(
    camera_firmware &fw, std::shared_ptr<const tof_scene> scene, const options &o) {
    // The source runs under the firmware's source lock, which may take the firmware's own
    // lock (never the other way round), so reading the registers from there is safe.
    auto src = std::make_unique<tof_frame_source>(
        std::move(scene), [&fw] { return fw.sensor_registers(); }, o);
    src->set_intg_reader([&fw]() -> uint32_t {
        const std::vector<uint8_t> v = fw.param(13);
        return v.size() >= 2 ? vexa::le::get_u16(v, 0) : 0;
    });
    return src;
}

void tof_frame_source::set_temperatures(int16_t sensor_dC, uint16_t ib_dC) {
    sensor_dC_.store(sensor_dC);
    ib_dC_.store(ib_dC);
}

bool tof_frame_source::next(uint32_t index, sim_frame &out) {
    if (opt_.frames != 0 && index >= opt_.frames) return false;
    const sensor_regs regs = regs_ ? regs_() : sensor_power_on_file();
    frame_conditions c;
    c.mod_freq_khz = sensor_mod_freq_khz(regs);
    c.sensor_temp_dC = sensor_dC_.load();
    c.ib_temp_dC = ib_dC_.load();
    if (opt_.follow_intg_time && intg_ && opt_.intg_ref_us > 0.0) {
        c.amp_scale = intg_() / opt_.intg_ref_us;
        c.overexpose = true;
    }
    last_freq_.store(c.mod_freq_khz);
    if (c.mod_freq_khz == 0) return false;

    const size_t n = scene_->pixels();
    // Temperatures only move the samples of a scene with a response error (its drift).
    const bool drift = scene_->has_response_error();
    if (!have_cache_ || c.mod_freq_khz != cached_.mod_freq_khz ||
        c.amp_scale != cached_.amp_scale || c.overexpose != cached_.overexpose ||
        (drift &&
         (c.sensor_temp_dC != cached_.sensor_temp_dC || c.ib_temp_dC != cached_.ib_temp_dC))) {
        planes_.assign(4 * n, 0);
        scene_->encode(c, planes_);
        cached_ = c;
        have_cache_ = true;
    }

    out.frfmt = kFormatDcs4;
    out.width = opt_.zero_geometry ? 0 : scene_->width();
    out.height = opt_.zero_geometry ? 0 : scene_->height();
    out.sensor_temp_dC = c.sensor_temp_dC;
    out.ib_temp_dC = c.ib_temp_dC;
    out.extra = index;
    out.data.resize(8 * n);
    std::span<uint8_t> bytes(out.data);
    if (opt_.noise_dcs <= 0.0) {
        for (size_t s = 0; s < planes_.size(); ++s)
            vexa::le::put_u16(bytes, 2 * s, planes_[s]);
        return true;
    }
    splitmix rng{(uint64_t{opt_.seed} << 32) ^ index};
    for (size_t s = 0; s < planes_.size(); ++s) {
        const double v = planes_[s] + opt_.noise_dcs * rng.gauss();
        // Saturated samples stay saturated; noise never makes a sample read as overflow.
        const auto q =
            planes_[s] >= kDcsMax
                ? kDcsMax
                : static_cast<uint16_t>(std::clamp(std::lround(v), 1L, long{kDcsMax - 1}));
        vexa::le::put_u16(bytes, 2 * s, q);
    }
    return true;
}

}  // namespace vexa_sim
