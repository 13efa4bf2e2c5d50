// SPDX-License-Identifier: Apache-2.0
// The EPC driver's calibration package retrieval end to end through the virtual EPC camera
// (data-upload mode, the package frame, unzip, split, reconfiguration), its failure paths and
// hostile packages, and the driver's filter switches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_calibration.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_epc.h>
#include "core/le_bytes.h"
#include "drivers/epc_calib.h"
#include "drivers/epc_state.h"
#include "sim/calib_package.h"
#include "support/epc_fixture.h"
#include "support/stand_in.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using vexa::epc_drv::epc_state;
using vexa_test::stand_in;

// Names of calibration set 1 (version text "1.5") for wafer 7, chip 42.
constexpr const char *kImagesFile = "qrm_ex_images_drnu_W007_C042_10.bin";
constexpr const char *kParamFile = "qrm_ex_drnu_param_W007_C042_10.bin";
constexpr const char *kMember = "calib_and_param_042.bin";
constexpr uint32_t kUploadFrameBuffer = 12288000;

std::vector<uint8_t> file_bytes(const fs::path &p) {
    const std::string s = vexa_test::read_file(p);
    return {s.begin(), s.end()};
}

void write_text(const fs::path &p, const std::string &text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

vexa_sim::zip_member zip_file(std::string name, std::vector<uint8_t> data) {
    vexa_sim::zip_member m;
    m.name = std::move(name);
    m.data = std::move(data);
    return m;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

class CalibLoad : public vexa_test::EpcCameraTest {
protected:
    void TearDown() override {
        if (dev_ != nullptr) vexa_dev_close(dev_);
        EpcCameraTest::TearDown();
    }

    vexa_device *open() {
        dev_ = vexa_dev_open(nullptr);
        EXPECT_NE(dev_, nullptr);
        return dev_;
    }
    void close() {
        vexa_dev_close(dev_);
        dev_ = nullptr;
    }
    epc_state *state() const { return vexa::epc_drv::state_of(vexa_dev_get_drv(dev_)); }
    vexa_calib_status calib_status() const {
        vexa_calib_status s{};
        EXPECT_EQ(vexa_dev_get_calib_status(dev_, &s), 1);
        return s;
    }

    // Replaces the camera's package with one around `zip` (header as given).
    void use_package(const std::vector<uint8_t> &zip,
                     const vexa_sim::calib_package_header &h = {}) {
        epc_firmware().set_calibration_package(vexa_sim::make_calib_package(zip, h));
    }

    // The values the host wrote to parameter 0 (device mode), in order.
    std::vector<uint8_t> mode_writes() const {
        std::vector<uint8_t> out;
        for (const auto &w : epc_firmware().param_writes())
            if (w.id == VEXA_PARAM_DEV_MODE) {
                EXPECT_EQ(w.len, 1);
                out.push_back(w.value[0]);
            }
        return out;
    }

    // What every retrieval that got as far as the camera leaves: capture stopped, mode 0,
    // the ready-list capacity of the upload, the temporary files gone.
    void expect_retrieval_cleaned_up() {
        EXPECT_EQ(vexa_cap_is_ongoing(dev_), 0);
        EXPECT_EQ(epc_firmware().param(VEXA_PARAM_DEV_MODE), std::vector<uint8_t>{0});
        uint32_t capacity = 0;
        vexa_cap_get_frame_buffer(dev_, nullptr, &capacity);
        EXPECT_EQ(capacity, kUploadFrameBuffer);
        EXPECT_FALSE(fs::exists(dir_.path() / "calibration.bin"));
    }

    vexa_device *dev_ = nullptr;
};

TEST_F(CalibLoad, RetrievesPackageAndLoadsItWhenFilesAreMissing) {
    add_epc_camera();
    ASSERT_NE(open(), nullptr);

    EXPECT_EQ(mode_writes(), (std::vector<uint8_t>{9, 0}));
    EXPECT_EQ(epc_firmware().package_uploads(), 1u);
    EXPECT_EQ(log_count("[_load_calib_data] get 1 frames: ["), 1u);
    EXPECT_THAT(log(), HasSubstr("[_calib_pk_parse] unzip ./tmp.zip OK\n"));
    EXPECT_THAT(log(), HasSubstr("Extracted: ./" + std::string(kMember)));
    EXPECT_THAT(log(), HasSubstr(std::string("[_parase_file] find:") + kMember + "\n"));
    EXPECT_EQ(log_count("Load calibration data failed"), 0u);

    EXPECT_EQ(file_bytes(kImagesFile), epc_scene().drnu_images_bytes());
    EXPECT_EQ(file_bytes(kParamFile), epc_scene().drnu_param_bytes());
    // The re-run configuration found the new files: DRNU and temperature correction on.
    EXPECT_EQ(calculationGetEnableDRNU(), 2);
    EXPECT_EQ(calculationGetEnableTemperature(), 1);
    EXPECT_EQ(calibrateGetNumDistances(), epc_scene().calibration().num_distances);
    expect_retrieval_cleaned_up();
    EXPECT_FALSE(fs::exists("tmp.zip"));
    EXPECT_FALSE(fs::exists(kMember));

    // The files stay: the next open finds them and leaves the camera's mode alone.
    close();
    epc_firmware().clear_param_writes();
    ASSERT_NE(open(), nullptr);
    EXPECT_TRUE(mode_writes().empty());
    EXPECT_EQ(epc_firmware().package_uploads(), 1u);
    EXPECT_EQ(calculationGetEnableDRNU(), 2);
}

TEST_F(CalibLoad, InvalidDescriptionFailsTheLoadButNotTheOpen) {
    add_epc_camera();
    std::vector<uint8_t> info(17, 0);
    vexa::le::put_u32(info, 3, 5);      // version
    vexa::le::put_u32(info, 7, 1234);   // package size
    vexa::le::put_u32(info, 11, 1200);  // valid data size
    vexa::le::put_u16(info, 15, 77);    // checksum
    epc_firmware().set_param(VEXA_PARAM_CALIB_INFO, info);

    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(log_count("[_load_calib_data] Calib data not valid: fsize:1234, valid data "
                        "size:1200, ck_sum:77, version:5\n"),
              1u);
    EXPECT_EQ(log_count("[vexa_dev_open] Load calibration data failed\n"), 1u);
    EXPECT_EQ(mode_writes(), (std::vector<uint8_t>{9, 0}));
    EXPECT_EQ(epc_firmware().package_uploads(), 0u);
    EXPECT_EQ(calculationGetEnableDRNU(), 0);
}

// The camera's word for the package size is not an allocation: 3 GB is refused up front.
TEST_F(CalibLoad, RefusesAnOversizedPackage) {
    add_epc_camera();
    std::vector<uint8_t> info(17, 0);
    info[0] = 1;
    vexa::le::put_u32(info, 7, 3000000000u);
    epc_firmware().set_param(VEXA_PARAM_CALIB_INFO, info);

    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(log_count("[_load_calib_data] calib package of 3000000000 bytes is above"), 1u);
    EXPECT_EQ(log_count("[vexa_dev_open] Load calibration data failed\n"), 1u);
    EXPECT_EQ(mode_writes(), (std::vector<uint8_t>{9, 0}));
    EXPECT_EQ(epc_firmware().capture_starts(), 0u);
}

// Packages the parse gives up on still count as a retrieval: the open carries on, without
// calibration files, and the captured package is deleted.
struct unusable_case {
    const char *label;
    uint8_t valid;
    uint8_t zip_flag;
    const char *line;
};

void PrintTo(const unusable_case &c, std::ostream *os) {
    *os << c.label;
}

class CalibLoadUnusable : public CalibLoad, public ::testing::WithParamInterface<unusable_case> {};

TEST_P(CalibLoadUnusable, LeavesNoFilesAndStillSucceeds) {
    add_epc_camera();
    vexa_sim::calib_package_header h;
    h.valid = GetParam().valid;
    h.zip_flag = GetParam().zip_flag;
    use_package(vexa_sim::make_zip({zip_file(kMember, pattern(600, 1))}), h);
    // The description stays valid: only the package's own header says otherwise.
    std::vector<uint8_t> info = epc_firmware().param(VEXA_PARAM_CALIB_INFO);
    info[0] = 1;
    epc_firmware().set_param(VEXA_PARAM_CALIB_INFO, info);

    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(log_count(GetParam().line), 1u);
    EXPECT_EQ(log_count("Load calibration data failed"), 0u);
    EXPECT_EQ(epc_firmware().package_uploads(), 1u);
    expect_retrieval_cleaned_up();
    EXPECT_EQ(vexa_test::tree(dir_.path()), (std::set<std::string>{vexa_test::kLogFile}));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, CalibLoadUnusable,
    ::testing::Values(unusable_case{"no_zip", 1, 2, "[_calib_pk_parse] No zip used\n"},
                      unusable_case{"not_valid", 0, 1, "[_calib_pk_parse] Data not valid\n"}),
    [](const auto &param_info) { return std::string(param_info.param.label); });

// The member's size modulo 256 is the parameter file's length.
TEST_F(CalibLoad, SplitsMemberAtSizeModulo256) {
    add_epc_camera();
    const std::vector<uint8_t> member = pattern(153620, 3);
    use_package(vexa_sim::make_zip({zip_file(kMember, member)}));

    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(file_bytes(kParamFile), std::vector<uint8_t>(member.begin(), member.begin() + 20));
    EXPECT_EQ(file_bytes(kImagesFile), std::vector<uint8_t>(member.begin() + 20, member.end()));
    EXPECT_FALSE(fs::exists(kMember));
    // One image of 320 x 240 phases: the configuration loads it as one calibration distance.
    EXPECT_EQ(calibrateGetNumDistances(), 1);
}

TEST_F(CalibLoad, MemberOfWholeBlocksLeavesBothFilesEmptyAndStays) {
    add_epc_camera();
    use_package(vexa_sim::make_zip({zip_file(kMember, pattern(512, 9))}));

    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(fs::file_size(kParamFile), 0u);
    EXPECT_EQ(fs::file_size(kImagesFile), 0u);
    EXPECT_EQ(fs::file_size(kMember), 512u);
    EXPECT_EQ(log_count("Load calibration data failed"), 0u);
    expect_retrieval_cleaned_up();
}

// Only the first 15 characters of the names are compared: the first member listed is split
// whatever the chip id says.
TEST_F(CalibLoad, SplitsTheFirstListedMember) {
    vexa_sim::epc_camera_options o;
    o.chip_id = 2;
    add_epc_camera(o);
    const std::vector<uint8_t> one = pattern(276, 1);
    const std::vector<uint8_t> two = pattern(532, 2);
    use_package(vexa_sim::make_zip({zip_file(vexa_sim::calib_member_name(2), two),
                                    zip_file(vexa_sim::calib_member_name(1), one)}));

    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(file_bytes("qrm_ex_drnu_param_W007_C002_10.bin"),
              std::vector<uint8_t>(one.begin(), one.begin() + 20));
    EXPECT_EQ(fs::file_size("qrm_ex_images_drnu_W007_C002_10.bin"), 256u);
    EXPECT_FALSE(fs::exists("calib_and_param_001.bin"));
    EXPECT_EQ(fs::file_size("calib_and_param_002.bin"), two.size());
}

TEST_F(CalibLoad, ArchiveWithoutMemberIsReported) {
    add_epc_camera();
    use_package(vexa_sim::make_zip({zip_file("readme.txt", pattern(10, 0))}));

    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(log_count("[_parase_file] cann't find file in ./calib_and_param*.bin\n"), 1u);
    EXPECT_EQ(log_count("[_calib_pk_parse] _parase_file failed\n"), 1u);
    EXPECT_EQ(log_count("Load calibration data failed"), 0u);
    EXPECT_FALSE(fs::exists("tmp.zip"));
    EXPECT_TRUE(fs::exists("readme.txt"));
}

// A package carrying hostile members next to a good one: nothing lands outside the prefix,
// the extraction fails, so nothing is split; "tmp.zip" stays for inspection.
TEST_F(CalibLoad, HostileArchiveWritesNothingOutsideThePrefix) {
    add_epc_camera();
    fs::create_directory("pfx");
    ASSERT_EQ(vexa_path_cfg("pfx/"), 0);
    vexa_sim::zip_member link = zip_file("link.bin", {'.', '.'});
    link.symlink = true;
    use_package(vexa_sim::make_zip({zip_file("../escape.bin", pattern(4, 0)),
                                    zip_file("dir/../../escape2.bin", pattern(4, 0)),
                                    zip_file((dir_.path() / "abs.bin").string(), pattern(4, 0)),
                                    link, zip_file(kMember, pattern(600, 1))}));

    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(log_count("[_calib_pk_parse] pfx/tmp.zip zip failed\n"), 1u);
    EXPECT_EQ(log_count("[zip_extract] refused member"), 4u);
    EXPECT_EQ(vexa_test::tree(dir_.path()),
              (std::set<std::string>{vexa_test::kLogFile, "pfx", "pfx/tmp.zip",
                                     std::string("pfx/") + kMember}));
    EXPECT_EQ(log_count("Load calibration data failed"), 0u);
}

// A FIFO without a writer or a directory at the name of a file the open reads or writes:
// the open returns, reads it as a missing file (the same lines), never writes into it and
// goes on without it. Before the open the DRNU files are either both in place (no
// retrieval) or both absent (the retrieval runs and writes them).
struct stand_in_case {
    const char *label;
    const char *file;
    stand_in kind;
    bool tables_present;
    std::vector<std::string> once;  // lines logged exactly once
    int32_t drnu;                   // calculationGetEnableDRNU() after the open
    bool stays;                     // the stand-in is still there after the open
};

void PrintTo(const stand_in_case &c, std::ostream *os) {
    *os << c.label;
}

constexpr const char *kGrayFile = "grayscale660_gain_offset_W007_C042.txt";
const std::string kGrayMissing =
    std::string("[calculateLoadGrayscaleGainOffset] Could not open ./") + kGrayFile + " file.\n";
const std::string kCheckMissing =
    std::string("[calibrationDataFileCheck] Can not open ./") + kImagesFile + " file\n";
const std::string kImagesNotWritten =
    std::string("[_parse_file_ex] ./") + kImagesFile + " open failed\n";

std::vector<stand_in_case> stand_in_cases() {
    std::vector<stand_in_case> out;
    for (const stand_in k : vexa_test::kStandIns) {
        const bool missing = k == stand_in::missing;
        // The parameter file is read like a missing one: defaults, and no value lines.
        out.push_back({"param", kParamFile, k, true, {}, 2, !missing});
        out.push_back({"grayscale", kGrayFile, k, true, {kGrayMissing}, 2, !missing});
        if (missing) {
            out.push_back({"images", kImagesFile, k, false, {kCheckMissing}, 2, false});
            continue;
        }
        // The retrieval cannot put the tables there, so the open goes on without DRNU.
        out.push_back(
            {"images", kImagesFile, k, false, {kCheckMissing, kImagesNotWritten}, 0, true});
        // The captured package cannot be saved: its parse finds no readable package.
        out.push_back({"package",
                       "calibration.bin",
                       k,
                       false,
                       {"[_calib_pk_parse] ./calibration.bin open failed\n"},
                       0,
                       false});
        out.push_back({"archive",
                       "tmp.zip",
                       k,
                       false,
                       {"[_calib_pk_parse] ./tmp.zip open failed\n"},
                       0,
                       true});
    }
    return out;
}

class CalibLoadStandIn : public CalibLoad, public ::testing::WithParamInterface<stand_in_case> {};

TEST_P(CalibLoadStandIn, OpenTakesItForAMissingFile) {
    const stand_in_case &c = GetParam();
    add_epc_camera();
    if (c.tables_present) {
        const std::vector<uint8_t> images = epc_scene().drnu_images_bytes();
        const std::vector<uint8_t> param = epc_scene().drnu_param_bytes();
        write_text(kImagesFile, std::string(images.begin(), images.end()));
        write_text(kParamFile, std::string(param.begin(), param.end()));
    }
    ASSERT_TRUE(vexa_test::place(c.file, c.kind));

    ASSERT_NE(open(), nullptr);
    for (const std::string &line : c.once)
        EXPECT_EQ(log_count(line), 1u) << line;
    if (std::strcmp(c.file, kParamFile) == 0) {
        EXPECT_EQ(log_count("[calibrationLoadDRNU_LUT] gOffsetDRNU_Temp0"), 0u);
        EXPECT_EQ(log_count("too short"), 0u);
        EXPECT_EQ(calibrationGetOffsetDRNU(), 8364);
    }
    EXPECT_EQ(epc_firmware().package_uploads(), c.tables_present ? 0u : 1u);
    EXPECT_EQ(calculationGetEnableDRNU(), c.drnu);
    EXPECT_EQ(g_epc_config.grayscale_enabled, 0);
    EXPECT_EQ(vexa_test::kind_at(c.file), c.stays ? c.kind : stand_in::missing);
}

INSTANTIATE_TEST_SUITE_P(Files, CalibLoadStandIn, ::testing::ValuesIn(stand_in_cases()),
                         [](const auto &param_info) {
                             return std::string(param_info.param.label) + "_" +
                                    vexa_test::name_of(param_info.param.kind);
                         });

// ---- Calibration state of the open camera ----

const std::string kNotCalibrated = "distances are not calibrated\n";

TEST_F(CalibLoad, StatusTellsRetrievedThenFound) {
    add_epc_camera();
    ASSERT_NE(open(), nullptr);
    vexa_calib_status s = calib_status();
    EXPECT_EQ(s.state, VEXA_CALIB_CALIBRATED);
    EXPECT_EQ(s.reason, VEXA_CALIB_REASON_NONE);
    EXPECT_EQ(s.set, 1);
    EXPECT_EQ(s.found, 0);
    EXPECT_EQ(s.downloaded, 1);
    EXPECT_EQ(s.param_found, 1);
    EXPECT_EQ(s.num_distances, epc_scene().calibration().num_distances);
    EXPECT_STREQ(s.images_path, (std::string("./") + kImagesFile).c_str());
    EXPECT_STREQ(s.param_path, (std::string("./") + kParamFile).c_str());
    EXPECT_EQ(log_count(kNotCalibrated), 0u);

    close();
    ASSERT_NE(open(), nullptr);
    s = calib_status();
    EXPECT_EQ(s.state, VEXA_CALIB_CALIBRATED);
    EXPECT_EQ(s.found, 1);
    EXPECT_EQ(s.downloaded, 0);
    EXPECT_EQ(s.num_distances, epc_scene().calibration().num_distances);
    EXPECT_EQ(log_count(kNotCalibrated), 0u);
}

// Every way an EPC camera ends up without calibration: the open succeeds, the state says
// why, and one WRN names the consequence.
class CalibStatusUncalibrated;

struct uncalibrated_case {
    const char *label;
    void (*arrange)(CalibStatusUncalibrated &t);
    int32_t reason;
    uint8_t found;
    uint8_t downloaded;
};

void PrintTo(const uncalibrated_case &c, std::ostream *os) {
    *os << c.label;
}

class CalibStatusUncalibrated : public CalibLoad,
                                public ::testing::WithParamInterface<uncalibrated_case> {
public:
    void set_package(const std::vector<uint8_t> &zip) { use_package(zip); }
    void set_description(const std::vector<uint8_t> &info) {
        epc_firmware().set_param(VEXA_PARAM_CALIB_INFO, info);
    }
};

std::vector<uint8_t> description_with(uint8_t valid, uint32_t fsize) {
    std::vector<uint8_t> info(17, 0);
    info[0] = valid;
    vexa::le::put_u32(info, 7, fsize);
    return info;
}

const uncalibrated_case kUncalibrated[] = {
    // The prefix names a folder inside a regular file: nothing can be written or read there
    // (root ignores permission bits, so a read-only folder would not do).
    {"prefix_not_writable",
     [](CalibStatusUncalibrated &) {
         write_text("blocker", "a file where the prefix folder should be");
         EXPECT_EQ(vexa_path_cfg("blocker/pfx/"), -1);
     },
     VEXA_CALIB_REASON_NOT_WRITABLE, 0, 1},
    {"no_package_in_camera",
     [](CalibStatusUncalibrated &t) { t.set_description(description_with(0, 1234)); },
     VEXA_CALIB_REASON_NO_PACKAGE, 0, 0},
    {"package_too_large",
     [](CalibStatusUncalibrated &t) { t.set_description(description_with(1, 3000000000u)); },
     VEXA_CALIB_REASON_PACKAGE_REFUSED, 0, 0},
    {"package_not_a_zip", [](CalibStatusUncalibrated &t) { t.set_package(pattern(900, 4)); },
     VEXA_CALIB_REASON_PACKAGE_UNUSABLE, 0, 1},
    // Split into two empty files: they are there, but hold no table.
    {"member_of_whole_blocks",
     [](CalibStatusUncalibrated &t) {
         t.set_package(vexa_sim::make_zip({zip_file(kMember, pattern(512, 9))}));
     },
     VEXA_CALIB_REASON_FILES_UNREADABLE, 0, 1},
    // Files left in the prefix by an earlier run, the images cut short.
    {"found_files_corrupt",
     [](CalibStatusUncalibrated &) {
         write_text(kImagesFile, std::string(1000, '\x11'));
         write_text(kParamFile, std::string(20, '\x22'));
     },
     VEXA_CALIB_REASON_FILES_UNREADABLE, 1, 0},
};

TEST_P(CalibStatusUncalibrated, OpensAndSaysWhy) {
    const uncalibrated_case &c = GetParam();
    add_epc_camera();
    c.arrange(*this);

    ASSERT_NE(open(), nullptr);
    const vexa_calib_status s = calib_status();
    EXPECT_EQ(s.state, VEXA_CALIB_NOT_CALIBRATED);
    EXPECT_EQ(s.reason, c.reason) << vexa_calib_reason_text(s.reason);
    EXPECT_EQ(s.found, c.found);
    EXPECT_EQ(s.downloaded, c.downloaded);
    EXPECT_EQ(s.set, 1);
    EXPECT_EQ(s.num_distances, 0);
    EXPECT_EQ(calculationGetEnableDRNU(), 0);
    EXPECT_EQ(log_count(std::string("[calib_load] calibration not applied (") +
                        vexa_calib_reason_text(c.reason) + "): " + kNotCalibrated),
              1u);
}

INSTANTIATE_TEST_SUITE_P(Causes, CalibStatusUncalibrated, ::testing::ValuesIn(kUncalibrated),
                         [](const auto &param_info) {
                             return std::string(param_info.param.label);
                         });

// Reloading through calib_reinit refreshes whether the tables are in force; what the open
// found stays.
TEST_F(CalibLoad, StatusFollowsAReload) {
    add_epc_camera();
    write_text(kImagesFile, std::string(1000, '\x11'));
    ASSERT_NE(open(), nullptr);
    ASSERT_EQ(calib_status().state, VEXA_CALIB_NOT_CALIBRATED);

    const std::vector<uint8_t> images = epc_scene().drnu_images_bytes();
    write_text(kImagesFile, std::string(images.begin(), images.end()));
    vexa_driver *drv = vexa_dev_get_drv(dev_);
    EXPECT_EQ(drv->ops->calib_reinit(drv, nullptr, 7, 2), 7);
    const vexa_calib_status s = calib_status();
    EXPECT_EQ(s.state, VEXA_CALIB_CALIBRATED);
    EXPECT_EQ(s.reason, VEXA_CALIB_REASON_NONE);
    EXPECT_EQ(s.found, 1);
    EXPECT_EQ(s.param_found, 0);
    EXPECT_EQ(s.num_distances, epc_scene().calibration().num_distances);
}

// A camera whose driver keeps no calibration files: not applicable, and no warning.
TEST_F(CalibLoad, TestPatternCameraIsNotApplicable) {
    add_camera();
    ASSERT_NE(open(), nullptr);
    vexa_calib_status s;
    std::memset(&s, 0xA5, sizeof s);
    ASSERT_EQ(vexa_dev_get_calib_status(dev_, &s), 1);
    EXPECT_EQ(s.state, VEXA_CALIB_NOT_APPLICABLE);
    EXPECT_EQ(s.reason, VEXA_CALIB_REASON_NONE);
    EXPECT_EQ(s.found + s.downloaded + s.param_found, 0);
    EXPECT_STREQ(s.images_path, "");
    EXPECT_EQ(log_count(kNotCalibrated), 0u);
}

TEST_F(CalibLoad, StatusQueryRefusesClosedCameraAndNullRecord) {
    add_epc_camera();
    vexa_device listed{};
    vexa_calib_status s{};
    s.state = 42;
    EXPECT_EQ(vexa_dev_get_calib_status(&listed, &s), 0);
    EXPECT_EQ(vexa_dev_get_calib_status(nullptr, &s), 0);
    EXPECT_EQ(s.state, 42);
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(vexa_dev_get_calib_status(dev_, nullptr), 0);
    EXPECT_EQ(log_count("[vexa_dev_get_calib_status] no record to fill\n"), 1u);
    vexa_device *closed = dev_;
    close();
    EXPECT_EQ(vexa_dev_get_calib_status(closed, &s), 0);
    EXPECT_EQ(s.state, 42);
}

// Filters. The retrieval has put set 1's files in place before these run.
class EpcFilters : public CalibLoad {
protected:
    void SetUp() override {
        CalibLoad::SetUp();
        add_epc_camera();
        ASSERT_NE(open(), nullptr);
        drv_ = vexa_dev_get_drv(dev_);
        ASSERT_NE(state(), nullptr);
    }
    int32_t enable(int32_t id, void *param) { return drv_->ops->filter_enable(drv_, id, param, 0); }
    int32_t disable(int32_t id) { return drv_->ops->filter_disable(drv_, id); }

    vexa_driver *drv_ = nullptr;
};

TEST_F(EpcFilters, StoreTheirArgumentsAndFlags) {
    epc_state &st = *state();
    int32_t min_amp = -17;
    EXPECT_EQ(enable(VEXA_FILTER_MIN_AMP, &min_amp), 1);
    EXPECT_EQ(st.min_amp, -17);
    EXPECT_EQ(st.min_amp_on, 1);
    EXPECT_EQ(disable(VEXA_FILTER_MIN_AMP), 1);
    EXPECT_EQ(st.min_amp_on, 0);

    uint16_t ratio = 25;
    EXPECT_EQ(enable(VEXA_FILTER_AUTO_INTG, &ratio), 1);
    EXPECT_EQ(st.auto_intg_on, 1);
    EXPECT_EQ(st.sat_ratio, 25);
    EXPECT_EQ(disable(VEXA_FILTER_AUTO_INTG), 1);
    EXPECT_EQ(st.auto_intg_on, 0);
    EXPECT_EQ(st.sat_ratio, 0);  // a later enable needs a fresh threshold

    uint16_t temp_val = 123;
    EXPECT_EQ(disable(VEXA_FILTER_TEMP_MONITOR), 1);
    EXPECT_EQ(st.temp_mon_on, 0);
    EXPECT_EQ(enable(VEXA_FILTER_TEMP_MONITOR, &temp_val), 1);
    EXPECT_EQ(st.temp_mon_on, 1);
    EXPECT_EQ(st.temp_mon_val, 123);
}

TEST_F(EpcFilters, DcsCheckFlagIsTheLowByte) {
    epc_state &st = *state();
    uint16_t high = 0x0100;
    EXPECT_EQ(enable(VEXA_FILTER_DCS_CHECK, &high), 1);
    EXPECT_EQ(st.sync_on, 1);
    EXPECT_EQ(st.sync_val, 256);
    EXPECT_EQ(st.sync_flag, 0);
    uint16_t low = 0x0001;
    EXPECT_EQ(enable(VEXA_FILTER_DCS_CHECK, &low), 1);
    EXPECT_EQ(st.sync_val, 1);
    EXPECT_EQ(st.sync_flag, 1);
    EXPECT_EQ(disable(VEXA_FILTER_DCS_CHECK), 1);
    EXPECT_EQ(st.sync_on, 0);
}

TEST_F(EpcFilters, IdsWithoutMeaningChangeNothing) {
    epc_state &st = *state();
    const std::vector<uint8_t> before(reinterpret_cast<const uint8_t *>(&st.calib_sel),
                                      reinterpret_cast<const uint8_t *>(&st.hdr_on) + 1);
    uint32_t arg = 0xFFFFFFFF;
    for (int32_t id : {2, 3, 42, -1}) {
        EXPECT_EQ(enable(id, &arg), 1) << id;
        EXPECT_EQ(disable(id), 1) << id;
    }
    const std::vector<uint8_t> after(reinterpret_cast<const uint8_t *>(&st.calib_sel),
                                     reinterpret_cast<const uint8_t *>(&st.hdr_on) + 1);
    EXPECT_EQ(before, after);
    EXPECT_EQ(arg, 0xFFFFFFFF);
}

// Ids that read an argument refuse a null one and keep their settings; no size stated (0)
// is not a refusal.
TEST_F(EpcFilters, NullArgumentIsRefused) {
    epc_state &st = *state();
    const std::vector<uint8_t> before(reinterpret_cast<const uint8_t *>(&st.calib_sel),
                                      reinterpret_cast<const uint8_t *>(&st.hdr_on) + 1);
    for (int32_t id : {VEXA_FILTER_CALIB, VEXA_FILTER_MIN_AMP, VEXA_FILTER_AUTO_INTG,
                       VEXA_FILTER_DCS_CHECK, VEXA_FILTER_TEMP_MONITOR})
        EXPECT_EQ(enable(id, nullptr), 0) << id;
    const std::vector<uint8_t> after(reinterpret_cast<const uint8_t *>(&st.calib_sel),
                                     reinterpret_cast<const uint8_t *>(&st.hdr_on) + 1);
    EXPECT_EQ(before, after);
    EXPECT_EQ(st.calib_sel, 2);
    EXPECT_EQ(log_count("-byte argument: param is null\n"), 5u);
    // Filters without an argument take a null one.
    EXPECT_EQ(enable(VEXA_FILTER_HDR, nullptr), 1);
    EXPECT_EQ(disable(VEXA_FILTER_HDR), 1);
}

TEST_F(EpcFilters, CalibSelectorOutOfRangeIsAnsweredWithOne) {
    epc_state &st = *state();
    calculationSetEnableDRNU(0);
    calculationSetEnableTemperature(0);
    for (uint8_t sel : {uint8_t{5}, uint8_t{7}}) {
        uint8_t arg = sel;
        // The stored selector (2 after open) examines set 1, whose files are there.
        EXPECT_EQ(enable(VEXA_FILTER_CALIB, &arg), 1);
        EXPECT_EQ(arg, 1);
        EXPECT_EQ(st.calib_sel, 2);
        EXPECT_EQ(st.calib_on, 1);
    }
    EXPECT_EQ(calculationGetEnableDRNU(), 2);
    EXPECT_EQ(calculationGetEnableTemperature(), 1);

    EXPECT_EQ(disable(VEXA_FILTER_CALIB), 1);
    EXPECT_EQ(st.calib_on, 0);
    EXPECT_EQ(calculationGetEnableDRNU(), 0);
    EXPECT_EQ(calculationGetEnableTemperature(), 0);
}

TEST_F(EpcFilters, CalibWithMissingFilesFailsAndStaysMarked) {
    epc_state &st = *state();
    calculationSetEnableDRNU(0);
    uint8_t set0 = 0;
    EXPECT_EQ(enable(VEXA_FILTER_CALIB, &set0), 0);
    EXPECT_EQ(st.calib_sel, 0);
    EXPECT_EQ(st.calib_on, 1);
    EXPECT_EQ(calculationGetEnableDRNU(), 0);
    uint8_t set1 = 1;
    EXPECT_EQ(enable(VEXA_FILTER_CALIB, &set1), 1);
    EXPECT_EQ(st.calib_sel, 1);
    EXPECT_EQ(calculationGetEnableDRNU(), 2);
}

TEST_F(EpcFilters, HdrSwitchesTheSensorRegisters) {
    epc_state &st = *state();
    vexa_sim::camera_firmware &fw = epc_firmware();
    EXPECT_EQ(enable(VEXA_FILTER_HDR, nullptr), 1);
    EXPECT_EQ(st.hdr_on, 1);
    EXPECT_EQ(fw.reg(1, 148) & 0x80, 0x80u);
    EXPECT_EQ(fw.reg(1, 34) & 0x0F, 0u);
    EXPECT_EQ(fw.reg(1, 37) & 0x0F, 5u);
    EXPECT_EQ(fw.reg(1, 40) & 0x0F, 10u);
    EXPECT_EQ(fw.reg(1, 43) & 0x0F, 15u);
    EXPECT_EQ(fw.reg(1, 146) & 0x08, 0x08u);

    EXPECT_EQ(disable(VEXA_FILTER_HDR), 1);
    EXPECT_EQ(st.hdr_on, 0);
    EXPECT_EQ(fw.reg(1, 148) & 0x80, 0u);
    EXPECT_EQ(fw.reg(1, 34) & 0x0F, 4u);
    EXPECT_EQ(fw.reg(1, 37) & 0x0F, 1u);
    EXPECT_EQ(fw.reg(1, 40) & 0x0F, 14u);
    EXPECT_EQ(fw.reg(1, 43) & 0x0F, 11u);
    EXPECT_EQ(fw.reg(1, 146) & 0x08, 0u);
}

TEST_F(EpcFilters, LensUndistortRebuildsTheMapFromTheReloadedFile) {
    epc_state &st = *state();
    const vexa_lens_param saved = g_epc_lens_param;
    // Without a file the defaults stay, and the map is rebuilt from them.
    EXPECT_EQ(enable(VEXA_FILTER_LENS_UNDISTORT, nullptr), 1);
    EXPECT_EQ(st.lens_on, 1);
    EXPECT_EQ(st.len_map.built, 1);
    EXPECT_EQ(st.len_map.width, 320);

    write_text("lens_param.txt", "80\n60\n100\n100\n0\n0\n0\n0\n0\n160\n120\n");
    EXPECT_EQ(enable(VEXA_FILTER_LENS_UNDISTORT, nullptr), 1);
    EXPECT_EQ(g_epc_lens_param.img_w, 160);
    EXPECT_EQ(st.len_map.width, 160);
    EXPECT_EQ(st.len_map.height, 120);
    EXPECT_EQ(st.len_map.built, 1);

    EXPECT_EQ(disable(VEXA_FILTER_LENS_UNDISTORT), 1);
    EXPECT_EQ(st.lens_on, 0);
    EXPECT_EQ(st.len_map.built, 1);  // map and parameters stay
    g_epc_lens_param = saved;
}

// The lens file is reloaded through the same reader: a FIFO or a directory keeps the
// defaults with the missing file's line, and the map is rebuilt from them.
TEST_F(EpcFilters, LensUndistortTakesANonRegularLensFileForAMissingOne) {
    epc_state &st = *state();
    const vexa_lens_param saved = g_epc_lens_param;
    const std::string line =
        "[_zq_update_len_param] ./lens_param.txt Open failed, use default param\n";
    for (const stand_in k : vexa_test::kStandIns) {
        SCOPED_TRACE(vexa_test::name_of(k));
        ASSERT_TRUE(vexa_test::place("lens_param.txt", k));
        const size_t before = log_count(line);
        EXPECT_EQ(enable(VEXA_FILTER_LENS_UNDISTORT, nullptr), 1);
        EXPECT_EQ(log_count(line), before + 1);
        EXPECT_EQ(g_epc_lens_param.img_w, saved.img_w);
        EXPECT_EQ(g_epc_lens_param.cx, saved.cx);
        EXPECT_EQ(st.len_map.built, 1);
        EXPECT_EQ(st.len_map.width, saved.img_w);
    }
    EXPECT_EQ(log_count("Param number maybe not right"), 0u);
}

// The package parser on files made here, without a camera; st names set 1's files.
class EpcCalibPackage : public vexa_test::LibraryTest {
protected:
    static void name_set_one(epc_state &st) {
        calibrationGetDistanceImagesName(st.drnu_images_name[1], 1);
        calibrationGetParamName(st.drnu_param_name[1], 1);
    }
};

// A header claiming more payload than the package holds: what is there is copied, and a
// complete archive inside still unpacks and splits.
TEST_F(EpcCalibPackage, PayloadLongerThanThePackageCopiesWhatIsThere) {
    epc_state st{};
    name_set_one(st);
    const std::vector<uint8_t> member = pattern(256 + 24, 5);
    std::vector<uint8_t> package =
        vexa_sim::make_calib_package(vexa_sim::make_zip({zip_file(kMember, member)}));
    vexa::le::put_u32(package, 11, 100000);
    std::ofstream("calibration.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(package.data()),
               static_cast<std::streamsize>(package.size()));

    vexa::epc_drv::parse_calib_package(vexa_path_get(), st, 42);
    const std::string log = this->log();
    EXPECT_THAT(log, HasSubstr("[_calib_pk_parse] payload cut short: " +
                               std::to_string(package.size() - 17) + " of 100000 bytes\n"));
    EXPECT_THAT(log, HasSubstr("[_calib_pk_parse] unzip ./tmp.zip OK\n"));
    EXPECT_EQ(file_bytes(st.drnu_param_name[1]),
              std::vector<uint8_t>(member.begin(), member.begin() + 24));
    EXPECT_EQ(fs::file_size(st.drnu_images_name[1]), 256u);
    EXPECT_EQ(vexa_test::tree(dir_.path()),
              (std::set<std::string>{vexa_test::kLogFile, st.drnu_param_name[1],
                                     st.drnu_images_name[1]}));
}

// The package is read like any data file: a FIFO or a directory at its name is the missing
// package, and nothing is extracted or split.
TEST_F(EpcCalibPackage, NonRegularPackageIsAMissingOne) {
    epc_state st{};
    name_set_one(st);
    const std::string line = "[_calib_pk_parse] ./calibration.bin open failed\n";
    size_t n = 0;
    for (const stand_in k : vexa_test::kStandIns) {
        SCOPED_TRACE(vexa_test::name_of(k));
        ASSERT_TRUE(vexa_test::place("calibration.bin", k));
        vexa::epc_drv::parse_calib_package(vexa_path_get(), st, 42);
        EXPECT_EQ(log_count(line), ++n);
        EXPECT_EQ(log().find("unzip"), std::string::npos);
        EXPECT_FALSE(fs::exists("tmp.zip"));
        EXPECT_FALSE(fs::exists(st.drnu_param_name[1]));
        EXPECT_FALSE(fs::exists(st.drnu_images_name[1]));
    }
}

// An entry whose set-up failed has no state: every operation refuses without touching one.
TEST(EpcCalibNoState, OperationsFailCleanly) {
    vexa_driver drv{"EPC chip driver", "E2", &g_vexa_driver_op_epc, nullptr, nullptr};
    uint8_t arg = 1;
    EXPECT_EQ(vexa::epc_drv::calib_load(&drv, nullptr, 0, 2), -1);
    EXPECT_EQ(vexa::epc_drv::calib_load(nullptr, nullptr, 0, 2), -1);
    for (int32_t id = 0; id <= 8; ++id) {
        EXPECT_EQ(vexa::epc_drv::filter_enable(&drv, id, &arg, 1), 0) << id;
        EXPECT_EQ(vexa::epc_drv::filter_disable(&drv, id), 0) << id;
    }
    EXPECT_EQ(vexa::epc_drv::filter_enable(nullptr, 1, &arg, 1), 0);
    EXPECT_EQ(arg, 1);
}

}  // namespace
