// SPDX-License-Identifier: Apache-2.0
// A synthetic time-of-flight scene for the virtual camera: ground-truth distance and amplitude
// images turned into the four DCS planes of a format-2 raw frame, an optional per-pixel
// distance-response error with the calibration files that undo it, and a frame source that
// streams such frames at the modulation frequency the host programmed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/frame_source.h"
#include "sim/sensor_model.h"

namespace vexa_sim {

class camera_firmware;

// --- the phase arithmetic of the receiving side ------------------------------------------
//
// The host turns the four DCS samples of a pixel into a phase with a fixed-point arctangent
// (a 4096-entry table over one octant, 30000 phase units per period) and into an amplitude
// computed in single precision. The scene mirrors that arithmetic exactly so that it can pick,
// for every pixel, integer DCS samples that decode to the phase it wants: not every phase is
// reachable (the table skips a few values near the start of each octant), and at low amplitudes
// only few integer vectors fall into the angular bin of a phase.

inline constexpr int32_t kPhasePeriod = 30000;        ///< phase units per modulation period
inline constexpr uint16_t kDcsMid = 2048;             ///< common level of the DCS samples
inline constexpr uint16_t kDcsMax = 4095;             ///< ADC overflow: the host reports saturation
inline constexpr double kLightHalfMps = 149896229.0;  ///< speed of light / 2, metres per second
inline constexpr uint16_t kPhaseLow = 65300;          ///< host status: amplitude or range too low
inline constexpr uint16_t kPhaseHigh = 65500;         ///< host status: saturated or range too high

class phase_codec {
public:
    phase_codec();

    // The host's arctangent: angle of (x, y) in phase units, 0 .. 29999.
    int32_t angle(int32_t y, int32_t x) const;
    // The host's amplitude of a DCS difference vector (x = d2 - d0, y = d3 - d1).
    static uint16_t amplitude(int32_t x, int32_t y);
    // The host's distance phase of a difference vector: the angle plus half a period.
    int32_t phase(int32_t x, int32_t y) const { return (angle(y, x) + 315000) % kPhasePeriod; }
    // True when some integer vector decodes to this phase (0 .. 29999).
    bool reachable(int32_t phase) const;

    struct vec {
        int32_t x = 0;  ///< d2 - d0
        int32_t y = 0;  ///< d3 - d1
        int32_t phase = 0;
        uint16_t amplitude = 0;
    };
    // A difference vector that decodes to exactly `phase` with an amplitude as close to
    // `amplitude` as the integers allow, and whose DCS samples around kDcsMid stay inside the
    // ADC range. False when there is none (an unreachable phase, or no vector near the amplitude).
    bool encode(int32_t phase, uint32_t amplitude, vec &out) const;
    // A vector with the wanted amplitude (as near as possible) whose phase is nearest the
    // real-valued `phase`.
    bool encode_amplitude(double phase, uint32_t amplitude, vec &out) const;

private:
    std::array<uint16_t, 4096> lut_{};
    // First and last table index of each octant value 0 .. 3749; -1 where the table skips it.
    std::array<int16_t, 3750> idx_lo_{};
    std::array<int16_t, 3750> idx_hi_{};
};

// How far a pixel's amplitude may come out from the scene's when the phase is to be met
// (see tof_scene::encode): 2 raw units, or a quarter of the amplitude when that is more.
uint32_t amplitude_tolerance(uint32_t amplitude);

// Four DCS samples around kDcsMid with d2 - d0 = x and d3 - d1 = y (so d0 + d2 stays within
// one of 2 * kDcsMid, as the camera's sensor delivers them).
std::array<uint16_t, 4> dcs_from_vector(int32_t x, int32_t y);

// Unambiguous range in millimetres as the host computes it (truncated; above 65535 mm at
// 1250 and 625 kHz).
uint32_t range_mm(uint32_t mod_freq_khz);
// Metres of a phase value at a frequency, in the host's single-precision arithmetic.
float phase_to_metres(int32_t phase, uint32_t mod_freq_khz);
// Phase units of a distance (real-valued, not wrapped).
double metres_to_phase(double metres, uint32_t mod_freq_khz);
// The offset the host adds to DRNU-corrected phases: 29.5 cm in phase units, which is where
// the calibration's distance 0 stands.
int32_t drnu_offset_phase(uint32_t mod_freq_khz);

// --- calibration ----------------------------------------------------------------------

// The camera's DRNU calibration: what its parameter file records and how many distances its
// distance-images file holds. Distance k stands at drnu_offset_phase() + k x step phase units.
struct drnu_calibration {
    uint32_t mod_freq_khz = 10000;  ///< frequency the calibration was taken at
    int32_t num_distances = 30;     ///< images in the distance-images file, at most 30
    double step_mm = 298.2;         ///< distance between two calibration images, millimetres
    int32_t offset_drnu = 0;        ///< parameter file's offset field, phase units
    int32_t temp_cal_dC = 361;      ///< sensor temperature at calibration, tenths of a degree
    int32_t ib_temp_cal_dC = 341;   ///< illumination board at calibration, tenths of a degree
    // Parameter file layout: 16 bytes (no board temperature), 20, or 24 (frequency first).
    uint32_t param_file_bytes = 20;
    // Temperature drift coefficients of the sensor: millimetres per tenth of a degree of the
    // sensor above its calibration temperature, and of the illumination board either way.
    double temp_coef = 1.7;
    double ib_temp_coef = 0.33765;

    // Phase units per calibration step at the calibration frequency, as the host computes it.
    float step_phase() const;
};

// The DRNU parameter file of a calibration: 16, 20 or 24 bytes as cal.param_file_bytes says.
std::vector<uint8_t> drnu_param_file_bytes(const drnu_calibration &cal);

// The phase drift, in phase units at `mod_freq_khz`, that the temperatures (tenths of a
// degree Celsius) add to a pixel's raw phase, as the host's temperature correction takes it
// off again: the board's difference from its calibration temperature either way, the
// sensor's only above its own.
float temperature_drift_phase(const drnu_calibration &cal, uint32_t mod_freq_khz,
                              int32_t sensor_temp_dC, int32_t ib_temp_dC);

// File names of calibration set 0 or 1 for a chip (wafer id, chip id), without a directory.
std::string drnu_images_file_name(uint16_t wafer_id, uint16_t chip_id, int set);
std::string drnu_param_file_name(uint16_t wafer_id, uint16_t chip_id, int set);

// --- the scene --------------------------------------------------------------------------

// What the sensor sees in one frame besides the scene itself.
struct frame_conditions {
    uint32_t mod_freq_khz = 10000;
    int16_t sensor_temp_dC = 361;  ///< tenths of a degree Celsius
    uint16_t ib_temp_dC = 341;     ///< tenths of a degree Celsius
    // Exposure: every amplitude is multiplied by this. Without `overexpose` the product is
    // held to what the ADC range carries (as the scene's own amplitudes are); with it, a pixel
    // brighter than that gets its difference vector stretched to the product and its samples
    // clipped to 0 .. kDcsMax, as an over-exposed sensor delivers them.
    double amp_scale = 1.0;
    bool overexpose = false;
};

class tof_scene {
public:
    enum class pixel_kind : uint8_t {
        normal,
        saturated,  ///< one DCS sample at the ADC limit: the host reports 65.5
        dark,       ///< no signal at all: below any minimum amplitude (65.3)
    };

    tof_scene(uint16_t width, uint16_t height);  ///< image size; the height must be even

    uint16_t width() const { return width_; }
    uint16_t height() const { return height_; }
    size_t pixels() const { return size_t{width_} * height_; }

    // Ground truth in image order (row 0 first): distances in metres, amplitudes in raw units
    // (1 .. about 2000; larger ones saturate the samples).
    std::span<float> distance_m() { return dist_m_; }
    std::span<const float> distance_m() const { return dist_m_; }
    std::span<float> amplitude() { return amp_; }
    std::span<const float> amplitude() const { return amp_; }
    std::span<pixel_kind> kinds() { return kind_; }
    std::span<const pixel_kind> kinds() const { return kind_; }
    // Sets a rectangle x0..x1-1, y0..y1-1 (clipped) to one distance and amplitude.
    void fill(float dist_m, float amp, uint16_t x0 = 0, uint16_t y0 = 0, uint16_t x1 = 0xFFFF,
              uint16_t y1 = 0xFFFF);
    // Sets the kind of a rectangle x0..x1-1, y0..y1-1 (clipped).
    void mark(pixel_kind k, uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1);

    // Gives every pixel its own distance response: the measured phase of calibration distance
    // 0 is off by up to +-max_offset phase units, and the measured phase per calibration step
    // by up to +-max_spacing (deterministic in the seed). The response also drifts with the
    // temperatures (coefficients of the calibration) from then on. The error is defined in
    // phase units of the calibration frequency; frames at another frequency carry it as well,
    // but only at that frequency do the calibration files undo it.
    void set_response_error(const drnu_calibration &cal, uint32_t seed, int32_t max_offset,
                            int32_t max_spacing);
    bool has_response_error() const { return !cal_offset_.empty(); }
    const drnu_calibration &calibration() const { return cal_; }
    // Writes the distance-images file and the DRNU parameter file of calibration set `set`
    // for the chip into `dir`. Needs set_response_error first. False on a write failure.
    bool write_calibration(const std::filesystem::path &dir, uint16_t wafer_id, uint16_t chip_id,
                           int set) const;
    // The content of those two files (the ids and the set only name them); empty without a
    // response error.
    std::vector<uint8_t> drnu_param_bytes() const;
    std::vector<uint8_t> drnu_images_bytes() const;

    // The four DCS planes of one frame, plane after plane, each in the sensor's readout order
    // (the two halves interleaved from the middle row outwards): 4 x width x height samples.
    // Every pixel decodes to within one phase unit of its truth (the nearest phase the host
    // can produce, or with a response error the raw phase whose corrected result comes
    // nearest) with its amplitude within amplitude_tolerance() of the scene's (within 1/64
    // where the integers allow). Below an amplitude of about 60 that is not always possible:
    // such a pixel keeps its amplitude and gets the phase nearest its truth that the integer
    // vectors of that length offer (raw_phase tells which). With a response error the
    // promise holds from an amplitude of about 1000 up: below it the raw phase must often
    // stray a few units from the measured one to find a vector of that length, and the
    // corrected result then misses the truth by up to a few units (about 1 % of the pixels
    // at 200, 4 units at worst). "The scene's amplitude" is the
    // scene's value times c.amp_scale; over-exposed pixels (c.overexpose) keep no promise.
    // raw_phase (optional, image order): the phase every pixel's samples decode to without
    // DRNU correction, or kPhaseLow / kPhaseHigh for dark and saturated pixels (and for
    // over-exposed pixels with a sample at kDcsMax).
    void encode(const frame_conditions &c, std::span<uint16_t> planes,
                std::span<uint16_t> raw_phase = {}) const;

    // The phase the host is expected to return for a pixel (image order) under `c`: the truth
    // rounded to a phase unit (with DRNU and temperature correction, when the scene has a
    // response error), or the status code of a dark or saturated pixel.
    uint16_t expected_phase(size_t pixel, const frame_conditions &c) const;

    // Sensor readout row of an image row (the inverse of the host's reordering).
    static uint32_t readout_row(uint32_t image_row, uint32_t rows);

private:
    // The host's DRNU-corrected result for a raw phase p0 at pixel i, and the drift in phase
    // units that the temperatures add to the raw phase.
    double drnu_result(size_t i, int32_t p0, float corr) const;
    float temperature_drift(const frame_conditions &c) const;
    int32_t pick_phase(size_t i, double truth, const frame_conditions &c, uint32_t amp,
                       phase_codec::vec &v) const;

    uint16_t width_;
    uint16_t height_;
    std::vector<float> dist_m_;
    std::vector<float> amp_;
    std::vector<pixel_kind> kind_;
    drnu_calibration cal_{};
    std::vector<int32_t> cal_offset_;   ///< measured phase of calibration distance 0, per pixel
    std::vector<int32_t> cal_spacing_;  ///< measured phase units per calibration step
    phase_codec codec_;
};

// --- streaming ------------------------------------------------------------------------

// Streams format-2 frames of a scene while capture runs. Every frame is encoded at the
// modulation frequency the sensor registers hold at that moment, so a frequency change by the
// host shows in the next frame. Encoded planes are kept until the frequency (or, for a scene
// with a response error, a temperature) changes, so a steady stream costs one copy per frame;
// noise, when asked for, is added afresh to every frame. The frame size is the scene's: the
// readout window the host programs does not crop it, and HDR row pairs do not change the
// samples. The integration time changes them only with follow_intg_time: the exposure then
// follows the time, re-encoding the planes whenever it changes. The scene must not change
// while the source streams.
class tof_frame_source final : public frame_source {
public:
    struct options {
        bool zero_geometry = false;  ///< headers carry 0 x 0 (the driver assumes 320 x 240)
        double noise_dcs = 0.0;      ///< standard deviation of the noise on every sample
        uint32_t seed = 1;           ///< noise seed
        uint32_t frames = 0;         ///< frames per capture; 0: no end
        // Amplitudes scale by (integration time / intg_ref_us) and over-exposed samples clip
        // at the ADC limits (frame_conditions::overexpose). The time comes from the
        // integration-time reader; without one the source keeps the reference time.
        bool follow_intg_time = false;
        // Integration time at which the scene's own amplitudes come out, microseconds: the
        // time the host programs at start-up (parameter 13 = 700 us), so that an unattended
        // stream shows the scene as it is.
        double intg_ref_us = 700.0;
    };
    // Reads the sensor register file; called on the camera's thread before every frame.
    using register_reader = std::function<sensor_regs()>;
    // Reads the integration time in microseconds; called on the camera's thread before every
    // frame while follow_intg_time is on.
    using intg_reader = std::function<uint32_t()>;

    tof_frame_source(std::shared_ptr<const tof_scene> scene, register_reader regs,
                     const options &o);
    tof_frame_source(std::shared_ptr<const tof_scene> scene, register_reader regs)
        : tof_frame_source(std::move(scene), std::move(regs), options{}) {}
    // A source reading the registers and the integration time (parameter 13, a u16) of that
    // firmware, which must outlive the source.
    static std::unique_ptr<tof_frame_source> for_camera(camera_firmware &fw,
                                                        std::shared_ptr<const tof_scene> scene,
                                                        const options &o);
    // Installs the integration-time reader; only before the source streams.
    void set_intg_reader(intg_reader r) { intg_ = std::move(r); }

    // Temperatures put into the next frames' headers and into the scene's drift (any thread).
    void set_temperatures(int16_t sensor_dC, uint16_t ib_dC);
    uint32_t last_mod_freq_khz() const { return last_freq_.load(); }

    bool next(uint32_t index, sim_frame &out) override;

private:
    std::shared_ptr<const tof_scene> scene_;
    register_reader regs_;
    intg_reader intg_;
    options opt_;
    std::atomic<int16_t> sensor_dC_;
    std::atomic<uint16_t> ib_dC_;
    std::atomic<uint32_t> last_freq_{0};
    // Cache of the noiseless planes: touched by next() only (one call at a time).
    frame_conditions cached_{};
    bool have_cache_ = false;
    std::vector<uint16_t> planes_;
};

}  // namespace vexa_sim
