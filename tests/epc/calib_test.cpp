// SPDX-License-Identifier: Apache-2.0
// DRNU calibration files: their names, the parameter file layouts and defaults, the
// distance-images size rules and table layout, the load buffer bounds, and the switches and
// offsets derived from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include <vexa/vexa_log.h>
#include "epc/epc_core.h"
#include "support/library_fixture.h"
#include "support/stand_in.h"

namespace {

using vexa::epc::g_calib;

// Replaces the whole file, so a case that writes a shorter file leaves no tail of a longer one
// behind. Both matter here, since the loaders pick their layout and image count from the file
// size.
void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Appends v low byte first, whatever the host's byte order: 8000 (0x1F40) becomes 40 1F 00 00.
void put32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Appends the bit pattern of d as two 32-bit words, low word first, which gives the eight bytes of
// a little-endian double.
void put_f64(std::vector<uint8_t> &b, double d) {
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    put32(b, static_cast<uint32_t>(v));
    put32(b, static_cast<uint32_t>(v >> 32));
}

// The lines of a log text from byte `from` on, without their time stamps.
std::string lines_from(const std::string &text, size_t from) {
    // substr throws when its start lies beyond the end, so `from` is limited to the text's length;
    // a log that did not grow gives an empty result.
    std::istringstream in(text.substr(std::min(from, text.size())));
    std::string out;
    // Only the text up to the first ']' goes, so the level and function tags after it stay. On a
    // line without ']' find gives npos, npos + 1 wraps to 0 and the whole line is kept.
    for (std::string line; std::getline(in, line);)
        out += line.substr(line.find(']') + 1) + "\n";
    return out;
}

// Value of image k at pixel p in the generated distance-images files.
uint16_t phase_at(size_t k, size_t p) {
    // Images lie 1000 apart and the pixel pattern shifts by 3 every 977 pixels, so a mixed-up
    // image or pixel index shows: phase_at(2, 977) = 2000 + 0 + 3 = 2003. The final modulus keeps
    // the values in 16 bits, and it makes images k and k + 30 equal.
    return static_cast<uint16_t>((1000 * k + p % 977 + 3 * (p / 977)) % 30000);
}

// Fixture for the calibration tests. The library keeps its calibration state in globals that
// outlive a test, so SetUp puts back the ids, frequency, DRNU switch and image size that names,
// loads and offsets depend on.
class Calib : public vexa_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // The same prefix is repeated in images_path and param_path; the three must agree or the
        // loaders look elsewhere.
        vexa_path_cfg("cal/");
        configSetWaferID(7);
        configSetChipID(42);
        // Frequency mode and frequency are separate inputs: the mode picks the parameter set (2
        // reads set 1), while the kHz value gives the distance range used for the offset phase.
        g_epc_config.mod_freq_mode = 2;
        g_epc_config.mod_freq_khz = 10000;
        g_epc_config.drnu_enabled = 0;
        // LoadBufferHoldsTheWholeWindowAndRefusesMore leaves other sizes behind, and the size
        // decides how many bytes count as one image.
        calibrateSetWidth(EPC_CALIB_IMG_W);
        calibrateSetHeight(EPC_CALIB_IMG_H);
    }

    // Takes the name from the library itself, with the ids set at the time of the call, so a file
    // always lands where the loader will look for it.
    static std::string images_path(int32_t set) {
        char name[EPC_CALIB_NAME_BYTES];
        calibrationGetDistanceImagesName(name, set);
        return std::string("cal/") + name;
    }
    static std::string param_path(int32_t set) {
        char name[EPC_CALIB_NAME_BYTES];
        calibrationGetParamName(name, set);
        return std::string("cal/") + name;
    }
    // A distance-images file of `bytes` bytes for width x height images.
    static void images_file(int32_t set, size_t bytes, size_t px = 320 * 240) {
        std::vector<uint8_t> b(bytes);
        // Writes whole 16-bit values only. With an odd size, such as 33 images + 5 bytes, the last
        // byte stays 0.
        for (size_t at = 0; at + 1 < bytes; at += 2) {
            // The file runs image after image: with 76800 pixels per image, value 76800 is pixel 0
            // of image 1.
            const size_t v = at / 2;
            const uint16_t ph = phase_at(v / px, v % px);
            b[at] = static_cast<uint8_t>(ph);
            b[at + 1] = static_cast<uint8_t>(ph >> 8);
        }
        write_file(images_path(set), b);
    }
};

// Bytes of one 320 x 240 image of 16-bit values: 153600.
constexpr size_t kImage = 320 * 240 * 2;

TEST_F(Calib, FileNamesCarryWaferChipAndSet) {
    char name[EPC_CALIB_NAME_BYTES];
    EXPECT_EQ(calibrationGetDistanceImagesName(name, 1), 1);
    EXPECT_STREQ(name, "qrm_ex_images_drnu_W007_C042_10.bin");
    EXPECT_EQ(calibrationGetParamName(name, 0), 0);
    EXPECT_STREQ(name, "qrm_ex_drnu_param_W007_C042_20.bin");
    // Set 2 gets the same ending as set 1, and the return value is the set number as passed in.
    EXPECT_EQ(calibrationGetDistanceImagesName(name, 2), 2);
    EXPECT_STREQ(name, "qrm_ex_images_drnu_W007_C042_10.bin");
    // Three digits are a minimum width, not a limit: 7 gives W007 but 65535 gives W65535. This
    // longer name must still fit in EPC_CALIB_NAME_BYTES.
    configSetWaferID(65535);
    configSetChipID(65535);
    calibrationGetParamName(name, 0);
    EXPECT_STREQ(name, "qrm_ex_drnu_param_W65535_C65535_20.bin");
}

TEST_F(Calib, DataFileCheckLooksForTheDistanceImagesOnly) {
    write_file(param_path(1), std::vector<uint8_t>(20));
    EXPECT_EQ(calibrationDataFileCheck(1), -1);
    // Four bytes are far less than an image and still pass: the check asks whether the file can be
    // opened, not whether it can be loaded.
    images_file(1, 4);
    EXPECT_EQ(calibrationDataFileCheck(1), 0);
    EXPECT_EQ(calibrationDataFileCheck(0), -1);
}

// The file size alone selects the layout, since the files carry no tag. Every load returns 0, even
// when it falls back to the defaults, so the result does not tell a caller whether a file was
// used.
TEST_F(Calib, ParameterFileLayoutsAndDefaults) {
    struct tc {
        const char *what;
        std::vector<uint8_t> bytes;  // empty: no file
        int32_t offset, temp, ib_temp;
        double step;
    };
    std::vector<uint8_t> b16, b20, b24, b10, b28;
    // Shortest layout: offset, sensor temperature, then the step as a double at byte 8.
    put32(b16, 8000), put32(b16, 400), put_f64(b16, 250.5);
    b20 = b16, put32(b20, 380);
    // The leading frequency moves every later field by four bytes. The negative offset shows that
    // the field is read as signed.
    put32(b24, 20000), put32(b24, static_cast<uint32_t>(-12)), put32(b24, 390), put_f64(b24, 99.25),
        put32(b24, 370);
    // Ten bytes hold a complete offset, but it is not used: a short file gives all four defaults,
    // never a mix.
    b10.assign(b16.begin(), b16.begin() + 10);
    b28 = b20, put32(b28, 1234), put32(b28, 5678);
    const tc cases[] = {
        {"16 bytes: board temperature from the sensor's", b16, 8000, 400, 400, 250.5},
        {"20 bytes", b20, 8000, 400, 380, 250.5},
        {"24 bytes: calibration frequency first", b24, -12, 390, 370, 99.25},
        {"28 bytes: read as 20", b28, 8000, 400, 380, 250.5},
        {"too short: defaults", b10, 8364, 361, 341, 298.2},
        {"missing: defaults", {}, 8364, 361, 341, 298.2},
    };
    // The offset phase is cut towards zero after the subtraction. 885000 / 1498 is 590.79, so
    // offset 8000 gives -7409, the default 8364 gives -7773 and -12 gives 602.
    for (const tc &c : cases) {
        // Removes the previous case's file, otherwise the "missing" case would read the short one.
        std::remove(param_path(1).c_str());
        if (!c.bytes.empty()) write_file(param_path(1), c.bytes);
        EXPECT_EQ(calibrationLoadDRNU_LUT(), 0);
        EXPECT_EQ(calibrationGetOffsetDRNU(), c.offset) << c.what;
        EXPECT_EQ(calibrateGetTempCalib(), c.temp) << c.what;
        EXPECT_EQ(calibrateGetIbTempCalib(), c.ib_temp) << c.what;
        EXPECT_DOUBLE_EQ(calibrateGetStepCalMM(), c.step) << c.what;
        // 10 MHz: a range of 1498 cm, and 885000 / 1498 phase units less the offset.
        EXPECT_EQ(g_epc_config.default_offset_phase,
                  static_cast<int32_t>(885000.0 / 1498 - c.offset))
            << c.what;
    }
}

TEST_F(Calib, ParameterSetFollowsTheFrequencyMode) {
    std::vector<uint8_t> set0, set1;
    put32(set0, 100), put32(set0, 200), put_f64(set0, 1.0);
    put32(set1, 300), put32(set1, 400), put_f64(set1, 2.0);
    // Both sets exist with different values, so reading the wrong one cannot pass.
    write_file(param_path(0), set0);
    write_file(param_path(1), set1);
    g_epc_config.mod_freq_mode = 2;
    calibrationLoadDRNU_LUT();
    EXPECT_EQ(calibrationGetOffsetDRNU(), 300);
    g_epc_config.mod_freq_mode = 3;
    calibrationLoadDRNU_LUT();
    EXPECT_EQ(calibrationGetOffsetDRNU(), 100);
}

TEST_F(Calib, NumberOfDistancesComesFromTheFileSize) {
    struct tc {
        const char *what;
        size_t bytes;  // 0: no file
        int32_t freq_khz;
        int32_t result, n;
    };
    // The count is the number of whole images, limited to 30, or to 20 at 36 MHz. It is set before
    // the read can fail: ten images at 36 MHz give -1 but leave 20, and a missing file leaves 30.
    // Only a file without one whole image leaves the old count.
    const tc cases[] = {
        {"30 images", 30 * kImage, 10000, 0, 30},
        {"20 images", 20 * kImage, 10000, 0, 20},
        {"more than 30 images", 33 * kImage + 5, 10000, 0, 30},
        {"a partial image is not counted", 25 * kImage + kImage / 2, 10000, 0, 25},
        {"36 MHz reads 20 of 30", 30 * kImage, 36000, 0, 20},
        {"36 MHz with too few images", 10 * kImage, 36000, -1, 20},
        {"no file", 0, 10000, -1, 30},
        {"no whole image keeps the count", kImage - 2, 10000, -1, 7},
    };
    for (const tc &c : cases) {
        std::remove(images_path(1).c_str());
        if (c.bytes > 0) images_file(1, c.bytes);
        g_epc_config.mod_freq_khz = c.freq_khz;
        // Seven is no other case's answer, so finding it afterwards proves the count was left
        // alone.
        calibrateSetNumDistances(7);
        EXPECT_EQ(calibrationLoadDistanceImages(1), c.result) << c.what;
        EXPECT_EQ(calibrateGetNumDistances(), c.n) << c.what;
    }
}

// A FIFO without a writer or a directory where a calibration file is expected reads like a
// missing file: the same result, values left and log lines, and the call returns.
TEST_F(Calib, NonRegularFilesReadAsMissing) {
    using vexa_test::stand_in;
    auto num = [](auto v) { return std::to_string(v); };
    struct reader {
        const char *name;
        std::string path;
        std::function<std::string()> call;  // runs the reader, tells what it returned and left
        const char *missing_line;           // the line a missing file gives, if any
    };
    const reader readers[] = {
        {"calibrationDataFileCheck", images_path(1),
         [&] { return "result " + num(calibrationDataFileCheck(1)); },
         "[DBG] [calibrationDataFileCheck] Can not open cal/qrm_ex_images_drnu_W007_C042_10.bin "
         "file\n"},
        {"calibrationLoadDRNU_LUT", param_path(1),
         [&] {
             // The load is a statement of its own because the operands of + are evaluated in no
             // fixed order; the getters must run after it.
             const int32_t r = calibrationLoadDRNU_LUT();
             return "result " + num(r) + " offset " + num(calibrationGetOffsetDRNU()) + " temp " +
                    num(calibrateGetTempCalib()) + " ib " + num(calibrateGetIbTempCalib()) +
                    " step " + num(calibrateGetStepCalMM());
         },
         nullptr},
        {"calibrationLoadDistanceImages", images_path(1),
         [&] {
             // Gives each kind of file the same starting count, so that a kept count compares
             // equal between them.
             calibrateSetNumDistances(7);
             const int32_t r = calibrationLoadDistanceImages(1);
             return "result " + num(r) + " distances " + num(calibrateGetNumDistances());
         },
         "[DBG] [calibrationLoadDistanceImages] Can not open "
         "cal/qrm_ex_images_drnu_W007_C042_10.bin file\n"},
    };
    // The console stays silent while the file sink takes everything from debug level up; the
    // comparison below reads t.log.
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_CONSOLE, ZQ_LOG_SILENT, nullptr), 1);
    ASSERT_EQ(zq_log_enable(ZQ_LOG_SINK_FILE, ZQ_LOG_DBG, "t.log"), 1);
    for (const reader &r : readers) {
        std::string missing_outcome;
        std::string missing_said;
        // The missing kind has to come first in kStandIns, because it records the outcome and log
        // lines that the other kinds are compared with.
        for (const stand_in k : vexa_test::kStandIns) {
            SCOPED_TRACE(testing::Message() << r.name << ", " << k);
            ASSERT_TRUE(vexa_test::place(r.path, k));
            // The log keeps growing over all readers and kinds; its size before the call marks
            // where this call's lines begin.
            const size_t before = vexa_test::read_file("t.log").size();
            const std::string outcome = r.call();
            const std::string said = lines_from(vexa_test::read_file("t.log"), before);
            if (k == stand_in::missing) {
                missing_outcome = outcome;
                missing_said = said;
                EXPECT_EQ(said, r.missing_line != nullptr ? r.missing_line : "");
            } else {
                EXPECT_EQ(outcome, missing_outcome);
                EXPECT_EQ(said, missing_said);
                EXPECT_EQ(vexa_test::kind_at(r.path), k);  // left where it was
            }
        }
    }
    zq_log_disable();
}

// The file holds image after image, the table all values of one pixel side by side, so loading
// transposes. With 4 images, pixel 977 of image 2 is at 977 * 4 + 2 = 3910. The stride is the
// loaded count, not the maximum of 30.
TEST_F(Calib, TablesArePixelMajorWithTheirBounds) {
    images_file(0, 4 * kImage);
    // Remembered to show that loading set 0 leaves the tables of set 1 as they were.
    const uint16_t other_set = vexa::epc::g_drnu_hi[1][5];
    ASSERT_EQ(calibrationLoadDistanceImages(0), 0);
    ASSERT_EQ(calibrateGetNumDistances(), 4);
    EXPECT_EQ(g_calib.table_set, 0);
    // First pixel, its neighbour, the first pixel after the pattern wraps, and the last of 320 x
    // 240.
    for (size_t p : {size_t{0}, size_t{1}, size_t{977}, size_t{76799}}) {
        uint16_t lo = 65535, hi = 0;
        for (size_t k = 0; k < 4; ++k) {
            EXPECT_EQ(vexa::epc::g_drnu[0][p * 4 + k], phase_at(k, p)) << p << " " << k;
            lo = std::min(lo, phase_at(k, p));
            hi = std::max(hi, phase_at(k, p));
        }
        EXPECT_EQ(vexa::epc::g_drnu_lo[0][p], lo);
        EXPECT_EQ(vexa::epc::g_drnu_hi[0][p], hi);
    }
    EXPECT_EQ(vexa::epc::g_drnu_hi[1][5], other_set);
}

TEST_F(Calib, LoadBufferHoldsTheWholeWindowAndRefusesMore) {
    struct tc {
        int32_t w, h, result;
    };
    // 65536 x 65536 is 2^32, which is 0 in 32 bits, so a size check in 32-bit arithmetic would not
    // see it as too large.
    const tc cases[] = {
        {EPC_READOUT_MAX_COLS, EPC_READOUT_MAX_ROWS, 0},  // 30 x 82656 pixels: exactly the buffer
        {EPC_READOUT_MAX_COLS, EPC_READOUT_MAX_ROWS + 1, -1},
        {400, 240, -1},
        {0, 240, -1},
        {320, -240, -1},
        {65536, 65536, -1},
    };
    for (const tc &c : cases) {
        const size_t px = static_cast<size_t>(EPC_READOUT_MAX_COLS) * EPC_READOUT_MAX_ROWS;
        // The file is long enough that size is what refuses the window: at 400 x 240 it holds 26
        // whole images, 2496000 values against the buffer's 30 x 82656 = 2479680.
        images_file(1, 31 * px * 2, px);
        calibrateSetWidth(c.w);
        calibrateSetHeight(c.h);
        EXPECT_EQ(calibrationLoadDistanceImages(1), c.result) << c.w << " x " << c.h;
    }
    // Checked after the refused cases, so it shows both that the first load filled the very last
    // entry (29000 + 587 + 252 = 29839) and that the refusals left the table alone.
    const size_t last = EPC_READOUT_PIXELS - 1;
    EXPECT_EQ(vexa::epc::g_drnu[1][last * 30 + 29], phase_at(29, last));
}

TEST_F(Calib, DrnuSwitchDerivesTheOffsetPhases) {
    calibrationLoadDRNU_LUT();  // defaults: offset 8364
    const int32_t v = static_cast<int32_t>(885000.0 / 1498 - 8364);
    calculationSetEnableDRNU(2);
    EXPECT_EQ(calculationGetEnableDRNU(), 2);
    EXPECT_EQ(calibrationGetOffsetPhase(), v);
    EXPECT_EQ(g_epc_config.default_offset_phase, v);
    // Switching off clears only default_offset_phase; the offset phase keeps the derived value.
    calculationSetEnableDRNU(0);
    EXPECT_EQ(calculationGetEnableDRNU(), 0);
    EXPECT_EQ(g_epc_config.default_offset_phase, 0);
    EXPECT_EQ(calibrationGetOffsetPhase(), v);
    calculationSetEnableTemperature(1);
    EXPECT_EQ(calculationGetEnableTemperature(), 1);
}

TEST_F(Calib, FrequencyChangeRederivesOffsetsOnlyWhileDrnuIsOn) {
    calibrationLoadDRNU_LUT();
    // Arbitrary marks that a derivation would overwrite. With DRNU off, the frequency update must
    // leave them.
    calibrationSetOffsetPhase(11);
    calibrationSetDefaultOffsetPhase(12);
    g_epc_config.mod_freq_khz = 20000;
    calibrationUpdateFrequency();
    EXPECT_EQ(calibrationGetOffsetPhase(), 11);

    g_epc_config.drnu_enabled = 2;
    // Print level 1 makes the update print its derivation to stdout, which is compared to the
    // character below.
    g_epc_config.print_level = 1;
    testing::internal::CaptureStdout();
    calibrationUpdateFrequency();
    const std::string said = testing::internal::GetCapturedStdout();
    // 20 MHz: 749 cm, 885000 / 749 = 1181.57...
    const int32_t v = static_cast<int32_t>(885000.0 / 749 - 8364);
    EXPECT_EQ(calibrationGetOffsetPhase(), v);
    EXPECT_EQ(g_epc_config.default_offset_phase, v);
    EXPECT_EQ(said, "offsetDRNU= 8364  maxDistanceCM= 749  boxLSB= 1181.5754 newOffsetLSB= " +
                        std::to_string(v) + " gStepCalMM = 298.2000\n");
    // print_level is global and this fixture's SetUp does not reset it, so later tests would print
    // as well.
    g_epc_config.print_level = 0;
}

TEST_F(Calib, DefaultOffsetCopiesTheDefaultPhase) {
    calibrationSetOffsetPhase(5);
    // This only stores the default. The offset phase changes when the default is enabled, and
    // enabling with 0 leaves the 5 in place.
    calibrationSetDefaultOffsetPhase(-6600);
    calibrationEnableDefaultOffset(0);
    EXPECT_EQ(calibrationIsDefaultEnabled(), 0);
    EXPECT_EQ(calibrationGetOffsetPhase(), 5);
    apiEnableDefaultOffset(1);
    EXPECT_EQ(calibrationIsDefaultEnabled(), 1);
    EXPECT_EQ(calibrationGetOffsetPhase(), -6600);
}

TEST_F(Calib, CoefficientsAreKeptPerPartTypeGroup) {
    EXPECT_DOUBLE_EQ(calibrateGetTempCoef(2), 1.7);
    EXPECT_DOUBLE_EQ(calibrateGetIbTempCoef(2), 0.33765);
    EXPECT_DOUBLE_EQ(calibrateGetSpeedOfLightDiv2(), 149896229.0);
    // Part types share a slot in pairs: a value set for 5 is read back for 4, and one set for 3
    // for 2, while the other pair keeps its own.
    calibrateSetTempCoef(2.5, 5);
    EXPECT_DOUBLE_EQ(calibrateGetTempCoef(4), 2.5);
    EXPECT_DOUBLE_EQ(calibrateGetTempCoef(2), 1.7);
    calibrateSetIbTempCoef(0.5, 3);
    EXPECT_DOUBLE_EQ(calibrateGetIbTempCoef(2), 0.5);
    EXPECT_DOUBLE_EQ(calibrateGetIbTempCoef(4), 0.0);
}

TEST_F(Calib, NumberOfDistancesStaysWithinTheTables) {
    calibrateSetNumDistances(12);
    // Counts outside the tables' 1 to 30 are ignored, not clamped, so 12 remains.
    calibrateSetNumDistances(0);
    calibrateSetNumDistances(31);
    EXPECT_EQ(calibrateGetNumDistances(), 12);
}

}  // namespace
