// SPDX-License-Identifier: Apache-2.0
// Lens parameter tests: the built-in defaults, reloading "lens_param.txt" from the path
// prefix in its many shapes, and the scaling of epc_lens_param_get to binned frame sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_epc.h>
#include "drivers/lens.h"
#include "support/library_fixture.h"
#include "support/stand_in.h"

namespace {

using vexa::_zq_update_len_param;

// The values a complete file below sets, in file order.
const std::vector<std::string> kLines = {"160.5", "120.25", "200",    "201", "-0.1", "0.01",
                                         "0.001", "0.002",  "-0.003", "640", "480"};

// The record that the kLines file must parse to: cx, cy, fx, fy, the five dcoeff values, then
// img_w and img_h. The two belong together, so a value changed in one has to change in the other.
vexa_lens_param file_values() {
    return {160.5, 120.25, 200, 201, {-0.1, 0.01, 0.001, 0.002, -0.003}, 640, 480};
}

// Puts end after every line, the last one included. Eleven entries therefore give eleven
// terminated lines, and one more "\n" appended by a case counts as an empty twelfth line.
std::string join(const std::vector<std::string> &lines, const char *end = "\n") {
    std::string text;
    for (const std::string &l : lines)
        text += l + end;
    return text;
}

// Compares doubles exactly, without a tolerance. That works because the expected values come from
// the same decimal text or the same division as the tested ones. EXPECT rather than ASSERT lets
// one run report each field that differs.
void expect_params(const vexa_lens_param &got, const vexa_lens_param &want) {
    EXPECT_EQ(got.cx, want.cx);
    EXPECT_EQ(got.cy, want.cy);
    EXPECT_EQ(got.fx, want.fx);
    EXPECT_EQ(got.fy, want.fy);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(got.dcoeff[k], want.dcoeff[k]) << "dcoeff[" << k << "]";
    EXPECT_EQ(got.img_w, want.img_w);
    EXPECT_EQ(got.img_h, want.img_h);
}

// Taken before any case runs (the record is constant-initialised), so that cases run in
// one process each start from the built-in values too.
const vexa_lens_param kBuiltIn = g_epc_lens_param;

// g_epc_lens_param is one record for the whole process and each successful reload overwrites it,
// so the fixture puts the built-in values back both before and after a case.
class LensParamTest : public vexa_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        g_epc_lens_param = kBuiltIn;
        defaults_ = kBuiltIn;
        // Sets the library's prefix back to the working directory, where write() puts files with
        // plain names. dev_ picks the prefix up afterwards, so this call has to come first.
        ASSERT_EQ(vexa_path_cfg("./"), 0);
        dev_.path_prefix = vexa_path_get();
    }
    void TearDown() override {
        g_epc_lens_param = kBuiltIn;
        LibraryTest::TearDown();
    }

    // Binary mode keeps "\n" and "\r\n" on disk exactly as given on any platform. The temporary
    // stream closes at the end of the statement, so the text is complete before the reload reads
    // it, and an earlier file of that name is replaced. No directory is created and a failed open
    // goes unreported here.
    static void write(const std::string &path, const std::string &text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    vexa_lens_param defaults_{};
    vexa_device dev_{};
};

TEST_F(LensParamTest, DefaultsAreTheBuiltInCalibration) {
    // Spelled out as literals, because a comparison with kBuiltIn, itself a copy of the record,
    // would hold for whatever values the library had.
    const vexa_lens_param want = {157.262,
                                  122.083,
                                  210.783,
                                  204.817,
                                  {-0.378924, 0.145035, -0.000970854, 6.20728e-05, -0.0133954},
                                  320,
                                  240};
    expect_params(g_epc_lens_param, want);
}

TEST_F(LensParamTest, MissingFileKeepsDefaults) {
    // 0 reports that no complete parameter set was read; a file with the wrong number of lines
    // gives the same result, so the log line below tells the two apart.
    EXPECT_EQ(_zq_update_len_param(&dev_), 0);
    expect_params(g_epc_lens_param, defaults_);
    EXPECT_TRUE(
        logged("[DBG] [_zq_update_len_param] ./lens_param.txt Open failed, use default param\n"));
}

// A FIFO without a writer or a directory at the file's name is a missing file: defaults
// kept, the same result and line, and the reload returns.
TEST_F(LensParamTest, NonRegularFileKeepsDefaultsLikeAMissingOne) {
    const std::string line =
        "[DBG] [_zq_update_len_param] ./lens_param.txt Open failed, use default param\n";
    for (const vexa_test::stand_in k : vexa_test::kStandIns) {
        SCOPED_TRACE(vexa_test::name_of(k));
        ASSERT_TRUE(vexa_test::place("lens_param.txt", k));
        // The log grows over the whole loop. Only the text after this offset belongs to the
        // current kind; otherwise the line logged for the first kind would satisfy the check for
        // the later ones.
        const size_t before = log().size();
        EXPECT_EQ(_zq_update_len_param(&dev_), 0);
        expect_params(g_epc_lens_param, defaults_);
        const std::string said = log().substr(before);
        EXPECT_NE(said.find(line), std::string::npos) << said;
        EXPECT_EQ(said.find("Param number maybe not right"), std::string::npos) << said;
        // The reload must leave what it found at the name in place, neither removing nor replacing
        // it.
        EXPECT_EQ(vexa_test::kind_at("lens_param.txt"), k);
    }
}

// One file shape per row: what the reload returns and which fields it leaves as they were.
TEST_F(LensParamTest, FileVariants) {
    struct Case {
        const char *name;
        std::string text;
        int32_t result;
        vexa_lens_param want;
    };
    const vexa_lens_param d = defaults_;
    const vexa_lens_param f = file_values();
    // Takes the record by value and returns the changed copy, so d and f stay intact for the other
    // rows.
    auto with = [](vexa_lens_param p, auto change) {
        change(p);
        return p;
    };

    std::vector<std::string> commented;
    commented.reserve(kLines.size());
    // Only the number at the start of a line counts: "160.5 value from the bench calibration" has
    // to read as 160.5.
    for (const std::string &l : kLines)
        commented.push_back(l + " value from the bench calibration");
    std::vector<std::string> padded;
    padded.reserve(kLines.size());
    for (const std::string &l : kLines)
        padded.push_back("   " + l + "\t# tab before the comment");
    std::vector<std::string> sized = kLines;
    // The integer sizes follow C prefixes: 0x140 is 320, and 0360 is octal, 3 * 64 + 6 * 8 = 240.
    // Read as decimal, the second would be 360.
    sized[9] = "0x140";
    sized[10] = "0360";
    // Five of the eleven lines give no usable number, yet the expected result is 1: the result
    // judges the number of lines, not whether each one could be read.
    std::vector<std::string> unreadable = kLines;
    unreadable[2] = "abc";           // fx
    unreadable[4] = "";              // k1: empty line still counts
    unreadable[5] = "   ";           // k2: blanks only
    unreadable[9] = "x320";          // img_w
    unreadable[10] = "99999999999";  // img_h: beyond 32 bits
    std::vector<std::string> other_forms = kLines;
    // 1.5e2 is 150 and 0x1p-3 is 1/8 = 0.125, both exact in binary. The size -5 is stored as it
    // stands; the reload does no range check.
    other_forms[0] = "1.5e2";
    other_forms[1] = "0x1p-3";
    other_forms[9] = "-5";
    std::string last_unterminated = join(kLines);
    last_unterminated.pop_back();

    // Result 1 needs exactly eleven lines, but values are stored whatever the count: a twelfth
    // line gives 0 with all of f in place, and the four-line file gives 0 with cx, cy, fx and fy
    // replaced and the rest still at the defaults.
    const Case cases[] = {
        {"eleven lines", join(kLines), 1, f},
        {"comment after each value", join(commented), 1, f},
        {"leading blanks, tab comment", join(padded), 1, f},
        {"CRLF line ends", join(kLines, "\r\n"), 1, f},
        {"last line without line end", last_unterminated, 1, f},
        {"empty twelfth line", join(kLines) + "\n", 0, f},
        {"twelfth line with text", join(kLines) + "1234\n", 0, f},
        {"hex and octal sizes", join(sized), 1,
         with(f, [](vexa_lens_param &p) { p.img_w = 320, p.img_h = 240; })},
        {"exponent, hex float, sign", join(other_forms), 1,
         with(f, [](vexa_lens_param &p) { p.cx = 150.0, p.cy = 0.125, p.img_w = -5; })},
        {"short file", join({"160.5", "120.25", "200", "201"}), 0,
         with(d, [&](vexa_lens_param &p) { p.cx = f.cx, p.cy = f.cy, p.fx = f.fx, p.fy = f.fy; })},
        {"empty file", "", 0, d},
        {"unreadable numbers keep their fields", join(unreadable), 1,
         with(f,
              [&](vexa_lens_param &p) {
                  // Only the unreadable lines fall back to d. The fields after them still get
                  // their own values from f, which shows that a bad line uses up its position
                  // instead of shifting the later ones.
                  p.fx = d.fx, p.dcoeff[0] = d.dcoeff[0], p.dcoeff[1] = d.dcoeff[1];
                  p.img_w = d.img_w, p.img_h = d.img_h;
              })},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A reload keeps the fields it cannot fill, so without this reset the short, empty and
        // unreadable rows would show values left by the row before.
        g_epc_lens_param = defaults_;
        write("lens_param.txt", c.text);
        EXPECT_EQ(_zq_update_len_param(&dev_), c.result);
        expect_params(g_epc_lens_param, c.want);
    }
}

TEST_F(LensParamTest, CompleteFileLogsEachValue) {
    write("lens_param.txt", join(kLines));
    ASSERT_EQ(_zq_update_len_param(&dev_), 1);
    const std::string log = this->log();
    // Floating-point values are logged with five decimals, so 200 appears as 200.00000. Of the
    // five coefficients only the first and the last are looked for.
    for (const char *line : {
             "[DBG] [_zq_update_len_param] Cx:160.50000\n",
             "[DBG] [_zq_update_len_param] Cy:120.25000\n",
             "[DBG] [_zq_update_len_param] Fx:200.00000\n",
             "[DBG] [_zq_update_len_param] Fy:201.00000\n",
             "[DBG] [_zq_update_len_param] dcoeff[0]:-0.10000\n",
             "[DBG] [_zq_update_len_param] dcoeff[4]:-0.00300\n",
             "[DBG] [_zq_update_len_param] img_w = 640\n",
             "[DBG] [_zq_update_len_param] img_h = 480\n",
             "[DBG] [_zq_update_len_param] Reload lens param ok\n",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
    EXPECT_EQ(log.find("Param number maybe not right"), std::string::npos);
}

TEST_F(LensParamTest, TwelveLinesWarn) {
    // join already ends the eleventh line, so the extra "\n" is a twelfth, empty one.
    write("lens_param.txt", join(kLines) + "\n");
    EXPECT_EQ(_zq_update_len_param(&dev_), 0);
    EXPECT_TRUE(logged("[WRN] [_zq_update_len_param] Param number maybe not right\n"));
    EXPECT_FALSE(logged("Reload lens param ok"));
}

// The file is looked up in the prefix the device carries, the library's when it has none.
TEST_F(LensParamTest, FileIsReadFromThePathPrefix) {
    ASSERT_EQ(vexa_path_cfg("cal\\set\\"), 0);  // either separator names directories
    write("cal/set/lens_param.txt", join(kLines));
    // A second complete file with other values (cx 1, img_w 8) in the working directory, so that a
    // lookup in the wrong place loads visibly wrong numbers instead of failing.
    write("lens_param.txt", join({"1", "2", "3", "4", "0", "0", "0", "0", "0", "8", "6"}));

    vexa_device dev{};
    dev.path_prefix = vexa_path_get();
    EXPECT_EQ(_zq_update_len_param(&dev), 1);
    expect_params(g_epc_lens_param, file_values());

    // The record already holds file_values() from the call before; without the reset, a reload
    // that did nothing would pass.
    g_epc_lens_param = defaults_;
    EXPECT_EQ(_zq_update_len_param(nullptr), 1);
    expect_params(g_epc_lens_param, file_values());

    // A prefix of the device's own wins over the library's.
    dev.path_prefix = "./";
    // The library's prefix is still the cal/set directory here, so cx 1 can only come from the
    // device's "./".
    EXPECT_EQ(_zq_update_len_param(&dev), 1);
    EXPECT_EQ(g_epc_lens_param.cx, 1.0);
    EXPECT_EQ(g_epc_lens_param.img_w, 8);

    ASSERT_EQ(vexa_path_cfg("nowhere/"), 0);
    dev.path_prefix = vexa_path_get();
    EXPECT_EQ(_zq_update_len_param(&dev), 0);
    EXPECT_TRUE(logged(
        "[DBG] [_zq_update_len_param] nowhere/lens_param.txt Open failed, use default param\n"));
}

// Whole binning factors of the calibration scale the intrinsics, anything else is refused
// with out left as it was.
TEST_F(LensParamTest, ScalingToFrameSizes) {
    // rx and ry are the divisors expected for each axis. Refused rows carry 0, which is never
    // divided by because the loop moves on before it builds want.
    struct Case {
        int32_t width, height;
        int32_t result;
        int32_t rx, ry;
    };
    // The axes scale separately: 320x120 gives 320 / 320 = 1 and 240 / 120 = 2. Refused are sizes
    // above the calibration, zero or negative ones, even where they divide evenly as -320x-240
    // does, and those with a remainder, such as 320 % 100 = 20 or 240 % 7 = 2.
    const Case cases[] = {
        {320, 240, 1, 1, 1}, {160, 120, 1, 2, 2}, {80, 60, 1, 4, 4}, {320, 120, 1, 1, 2},
        {640, 480, 0, 0, 0}, {0, 240, 0, 0, 0},   {320, 0, 0, 0, 0}, {-320, -240, 0, 0, 0},
        {-1, 240, 0, 0, 0},  {100, 240, 0, 0, 0}, {320, 7, 0, 0, 0},
    };
    const vexa_lens_param &d = defaults_;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        vexa_lens_param out;
        std::memset(&out, 0x5A, sizeof out);
        vexa_lens_param untouched = out;
        ASSERT_EQ(epc_lens_param_get(nullptr, &out, c.width, c.height), c.result);
        if (c.result == 0) {
            expect_params(out, untouched);  // 0x5A bytes: ordinary, comparable doubles
            continue;
        }
        // The centre and focal lengths are in pixels and shrink with the frame. The distortion
        // coefficients apply to normalised coordinates and must come through unchanged.
        const vexa_lens_param want = {
            d.cx / c.rx,
            d.cy / c.ry,
            d.fx / c.rx,
            d.fy / c.ry,
            {d.dcoeff[0], d.dcoeff[1], d.dcoeff[2], d.dcoeff[3], d.dcoeff[4]},
            c.width,
            c.height};
        expect_params(out, want);
    }
    vexa_lens_param half{};
    ASSERT_EQ(epc_lens_param_get(nullptr, &half, 160, 120), 1);
    // Fixed numbers as a check apart from the division in the table: 157.262 / 2 = 78.631 and
    // 210.783 / 2 = 105.3915.
    EXPECT_DOUBLE_EQ(half.cx, 78.631);
    EXPECT_DOUBLE_EQ(half.fx, 105.3915);
    expect_params(g_epc_lens_param, defaults_);  // the record itself is not scaled
}

TEST_F(LensParamTest, MismatchWarns) {
    vexa_lens_param out{};
    EXPECT_EQ(epc_lens_param_get(nullptr, &out, 640, 480), 0);
    EXPECT_TRUE(
        logged("[WRN] [epc_lens_param_get] lens param not match the frame size: lens: "
               "320x240, frame: 640x480\n"));
}

// Sizes from a reloaded file: a larger calibration scales down, and a calibrated size of 0
// or one that would trap in the integer division (INT32_MIN by -1) is refused.
TEST_F(LensParamTest, ScalingAfterReload) {
    write("lens_param.txt", join(kLines));
    ASSERT_EQ(_zq_update_len_param(&dev_), 1);
    vexa_lens_param out{};
    // The calibrated size is now 640x480, so 320x240, a 1:1 match for the built-in record, is
    // halved.
    ASSERT_EQ(epc_lens_param_get(nullptr, &out, 320, 240), 1);
    EXPECT_EQ(out.cx, 160.5 / 2);
    EXPECT_EQ(out.fy, 201.0 / 2);

    struct Case {
        const char *w, *h;
        int32_t width, height;
    };
    // Each row would get past a bare remainder test: 0 % 320 is 0, and -320 / -320 is exactly 1.
    // The refusal has to come from a check of the sizes themselves.
    const Case cases[] = {
        {"0", "240", 320, 240},
        {"320", "0", 320, 240},
        {"-320", "-240", -320, -240},
        {"-2147483648", "240", -1, 240},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        std::vector<std::string> lines = kLines;
        lines[9] = c.w;
        lines[10] = c.h;
        write("lens_param.txt", join(lines));
        // The reload accepts these sizes and returns 1; it is epc_lens_param_get that must refuse
        // them.
        ASSERT_EQ(_zq_update_len_param(&dev_), 1);
        EXPECT_EQ(epc_lens_param_get(nullptr, &out, c.width, c.height), 0);
    }
}

}  // namespace
