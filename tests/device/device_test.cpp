// SPDX-License-Identifier: Apache-2.0
// The device API against a virtual camera: what open reads and binds, how it fails, resets,
// register and parameter batches, and the close that waits for calls in progress.
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include "core/dev_ctx.h"
#include "support/camera_fixture.h"
#include "transport/cmd_limits.h"

namespace {

using vexa_test::commands;

// Counts the descriptors by listing /proc/self/fd, so it needs Linux. The listing holds a
// descriptor of its own, which is part of each result and cancels out when two counts are
// compared.
size_t open_fds() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

class Device : public vexa_test::CameraTest {
protected:
    // Adds one virtual camera with a known identity, which the open test compares field by field.
    // The default product leads to the driver with code "T0"; tests pass "VX-Q9-1.0" to get a
    // product without a driver. The returned reference gives access to the simulated firmware, for
    // faults, requests and parameters.
    vexa_sim::virtual_camera &camera(const char *product = "VX-T0-1.0") {
        vexa_sim::camera_options o = at(1, 3, 5);
        o.id.product = product;
        o.id.param2_text = "BENCH-7";
        o.id.version[1] = 0x0207;
        return add_camera(o);
    }
};

TEST_F(Device, OpenReadsTheIdentityAndBindsTheDriver) {
    camera();
    vexa_device *dev = vexa_dev_open(nullptr);
    ASSERT_NE(dev, nullptr);
    EXPECT_STREQ(dev->product, "VX-T0-1.0");
    EXPECT_STREQ(dev->param2_text, "BENCH-7");
    EXPECT_EQ(dev->version[0], 1);
    EXPECT_EQ(dev->version[1], 0x0207);
    // Compared as raw bytes: the fourth byte is zero, and a string comparison would end before
    // checking it.
    EXPECT_EQ(std::memcmp(dev->param5_raw, "VS\x01\x00", 4), 0);
    EXPECT_STREQ(dev->path_prefix, vexa_path_get());
    ASSERT_NE(vexa_dev_get_drv(dev), nullptr);
    EXPECT_STREQ(vexa_dev_get_drv(dev)->code, "T0");
    EXPECT_EQ(dev->ctx->stop_req.load(), 1);
    EXPECT_EQ(dev->busy, 0);
    vexa_dev_close(dev);
    // The record is read after its close, so a record obtained by passing null has to stay
    // readable then. The close timeout test relies on the same rule.
    EXPECT_EQ(vexa_dev_get_drv(dev), nullptr);
}

TEST_F(Device, OpenFailsWithoutADriverForTheProduct) {
    camera("VX-Q9-1.0");
    vexa_device rec{};
    EXPECT_EQ(vexa_dev_open(&rec), nullptr);
    EXPECT_EQ(rec.ctx, nullptr);
    EXPECT_EQ(log_count("[vexa_dev_open] cannot find driver for device: product=VX-Q9-1.0\n"), 1u);
    // The failed open released the camera: another record opens it.
    vexa_ll_dev probe{};
    ASSERT_EQ(vexa_ll_dev_open(&probe), &probe);
    vexa_ll_dev_close(&probe);
}

TEST_F(Device, OpenFailsWhenTheIdentityCannotBeRead) {
    auto &cam = camera();
    // Set before the open, because it is the open's own identity request that has to fail.
    cam.firmware().fault_fail_command(0xC0, 4, "no identity", -1);
    vexa_device rec{};
    EXPECT_EQ(vexa_dev_open(&rec), nullptr);
    EXPECT_EQ(rec.ctx, nullptr);
    EXPECT_EQ(log_count("[vexa_dev_open]  cannot get info of device\n"), 1u);
}

TEST_F(Device, FailedOpenReleasesARecordMarkedFreeOnClose) {
    camera("VX-Q9-1.0");
    // Allocated on the heap and zeroed, because free_on_close hands the record over to the
    // library. The failed open releases it, so the test neither frees it nor reads it afterwards.
    auto *rec = static_cast<vexa_device *>(std::calloc(1, sizeof(vexa_device)));
    rec->free_on_close = 1;
    EXPECT_EQ(vexa_dev_open(rec), nullptr);  // LeakSanitizer checks the release
}

TEST_F(Device, OpeningAnOpenRecordClosesItFirst) {
    camera();
    vexa_device rec{};
    ASSERT_EQ(vexa_dev_open(&rec), &rec);
    ASSERT_EQ(vexa_dev_open(&rec), &rec);
    // Exactly one line: the first open finds a zeroed record and has nothing to close, and only
    // the second finds it open.
    EXPECT_EQ(log_count("[vexa_dev_open] device not close correctly. close it..\n"), 1u);
    vexa_param_entry fps{};
    fps.param_id = VEXA_PARAM_FRAME_RATE;
    // A parameter read through the reopened record shows that the second open left a working
    // connection, not just a non-null result.
    EXPECT_EQ(vexa_param_batch_get(&rec, &fps, 1), 1);
    vexa_dev_close(&rec);
}

TEST_F(Device, OpenByHandleIsNotSupported) {
    EXPECT_EQ(vexa_dev_open_by_fd(3), nullptr);
    EXPECT_EQ(log_count("vexa_dev_open_by_fd currently only support in android!"), 1u);
}

TEST_F(Device, CallsOnAClosedRecordFail) {
    vexa_device rec{};
    uint32_t reg = 0;
    vexa_param_entry e{};
    EXPECT_EQ(vexa_dev_reset(&rec, 1), 0);
    EXPECT_EQ(vexa_reg_batch_write(&rec, 1, 0, &reg, 1), 0);
    EXPECT_EQ(vexa_reg_batch_read(&rec, 1, 0, &reg, 1), 0);
    EXPECT_EQ(vexa_param_batch_set(&rec, &e, 1), 0);
    EXPECT_EQ(vexa_param_batch_get(&rec, &e, 1), 0);
    EXPECT_EQ(vexa_dev_reset(nullptr, 1), 0);
    // Five calls on the zeroed record and one on null give six lines. The searched text leaves out
    // the function name, so a single count covers them all.
    EXPECT_EQ(log_count(" Device handler Is NULL!\r\n"), 6u);
    // A refused call must not leave the record marked busy, since a later close waits on that
    // mark.
    EXPECT_EQ(rec.busy, 0);
}

// One reset request and the return value expected for it. The cases sit on both sides of the
// limit: 8 is accepted, 9 is refused.
struct ResetTargetCase {
    const char *name;
    uint8_t target;
    uint8_t result;
};
// GoogleTest finds this overload through the namespace of the type and prints the case name
// instead of the bytes of the struct.
void PrintTo(const ResetTargetCase &c, std::ostream *os) {
    *os << c.name;
}

class DeviceReset : public Device, public ::testing::WithParamInterface<ResetTargetCase> {};

TEST_P(DeviceReset, ReachesTheCameraOnlyForAcceptedTargets) {
    auto &cam = camera();
    vexa_device *dev = vexa_dev_open(nullptr);
    ASSERT_NE(dev, nullptr);
    const ResetTargetCase &c = GetParam();
    EXPECT_EQ(vexa_dev_reset(dev, c.target), c.result);
    // The firmware's own count tells whether the request arrived, so a refusal that returns 0 but
    // still sends the reset would fail here.
    EXPECT_EQ(cam.firmware().resets(c.target), c.result == 1 ? 1u : 0u);
    if (c.result == 0) {
        EXPECT_EQ(log_count("[vexa_dev_reset] wrong reset target: " + std::to_string(c.target)),
                  1u);
    }
    vexa_dev_close(dev);
}

INSTANTIATE_TEST_SUITE_P(Targets, DeviceReset,
                         ::testing::Values(ResetTargetCase{"sensor", 1, 1},
                                           ResetTargetCase{"highest", 8, 1},
                                           ResetTargetCase{"above", 9, 0},
                                           ResetTargetCase{"far_above", 200, 0}),
                         [](const auto &p) { return std::string(p.param.name); });

// Batches refused before anything reaches the camera or is allocated: an array that is
// missing although the count is not 0, more items than one batch carries, and any count on a
// record that is not open (even a count whose items no memory could hold).
struct BatchRefusalCase {
    const char *name;
    // True runs the call on an opened camera, false on a zeroed record that was never opened.
    bool open;
    // A plain function pointer, so the lambdas in the table cannot capture anything. Data they
    // need has to be at namespace scope, as g_entry is, or static, as in one_item_too_many.
    uint8_t (*call)(vexa_device *dev);
    std::string log_line;
};
void PrintTo(const BatchRefusalCase &c, std::ostream *os) {
    *os << c.name;
}

class DeviceBatchRefusal : public Device, public ::testing::WithParamInterface<BatchRefusalCase> {};

TEST_P(DeviceBatchRefusal, ReturnsZeroWithAnErrorLineAndSendsNothing) {
    auto &cam = camera();
    const BatchRefusalCase &c = GetParam();
    vexa_device closed{};
    vexa_device *dev = c.open ? vexa_dev_open(nullptr) : &closed;
    ASSERT_NE(dev, nullptr);
    // Opening already sends commands to read the identity. They are dropped here so that the empty
    // list below speaks only for the refused call.
    cam.firmware().clear_requests();
    EXPECT_EQ(c.call(dev), 0);
    EXPECT_EQ(log_count(c.log_line), 1u);
    EXPECT_TRUE(commands(cam.firmware()).empty());
    EXPECT_EQ(dev->busy, 0);
    if (c.open) vexa_dev_close(dev);
}

// A parameter batch of one item more than a batch carries.
template <auto Batch>
uint8_t one_item_too_many(vexa_device *dev) {
    // The entries really exist, so it is the count alone that gets the batch refused. Each
    // instantiation has its own vector, and the set and get cases share nothing.
    static std::vector<vexa_param_entry> entries(vexa::kMaxParamItems + 1);
    return Batch(dev, entries.data(), static_cast<int32_t>(entries.size()));
}

const std::string kTooMany =
    " too many items for one batch: " + std::to_string(vexa::kMaxParamItems + 1) + "\n";
// A single real entry passed with a count of INT32_MAX. The call has to refuse before it walks the
// array, or it would read far past this object.
vexa_param_entry g_entry{};

// A missing array on an open record logs the same line as a closed record. The last two cases also
// fix the order of the checks: INT32_MAX is above the batch limit too, yet the expected line is
// the one about the record, so that check comes first.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceBatchRefusal,
    ::testing::Values(
        BatchRefusalCase{
            "RegWriteWithoutValues", true,
            [](vexa_device *d) { return vexa_reg_batch_write(d, 1, 0x90, nullptr, 1); },
            "[vexa_reg_batch_write]  Device handler Is NULL!\r\n"},
        BatchRefusalCase{"RegReadWithoutValues", true,
                         [](vexa_device *d) { return vexa_reg_batch_read(d, 1, 0x90, nullptr, 3); },
                         "[vexa_reg_batch_read]  Device handler Is NULL!\r\n"},
        BatchRefusalCase{"ParamSetWithoutEntries", true,
                         [](vexa_device *d) { return vexa_param_batch_set(d, nullptr, 1); },
                         "[_vexa_param_batch_set]  Device handler Is NULL!\r\n"},
        BatchRefusalCase{"ParamGetWithoutEntries", true,
                         [](vexa_device *d) { return vexa_param_batch_get(d, nullptr, 1); },
                         "[_vexa_param_batch_get]  Device handler Is NULL!\r\n"},
        BatchRefusalCase{"ParamSetAboveOneBatch", true, one_item_too_many<vexa_param_batch_set>,
                         "[_vexa_param_batch_set]" + kTooMany},
        BatchRefusalCase{"ParamGetAboveOneBatch", true, one_item_too_many<vexa_param_batch_get>,
                         "[_vexa_param_batch_get]" + kTooMany},
        BatchRefusalCase{
            "ParamSetOfAClosedRecord", false,
            [](vexa_device *d) { return vexa_param_batch_set(d, &g_entry, INT32_MAX); },
            "[_vexa_param_batch_set]  Device handler Is NULL!\r\n"},
        BatchRefusalCase{
            "ParamGetOfAClosedRecord", false,
            [](vexa_device *d) { return vexa_param_batch_get(d, &g_entry, INT32_MAX); },
            "[_vexa_param_batch_get]  Device handler Is NULL!\r\n"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(Device, RegisterBatchesRoundTrip) {
    camera();
    vexa_device *dev = vexa_dev_open(nullptr);
    ASSERT_NE(dev, nullptr);
    // Three different values, so that swapped or repeated registers would show in the comparison.
    const uint32_t out[3] = {0x5A, 0x01, 0xFF};
    ASSERT_EQ(vexa_reg_batch_write(dev, 1, 0x90, out, 3), 1);
    uint32_t in[3] = {};
    ASSERT_EQ(vexa_reg_batch_read(dev, 1, 0x90, in, 3), 1);
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
    vexa_dev_close(dev);
}

TEST_F(Device, ParameterSetSendsTheLowByteOfTheIdAndLogsTheFrameRate) {
    auto &cam = camera();
    vexa_device *dev = vexa_dev_open(nullptr);
    ASSERT_NE(dev, nullptr);
    vexa_param_entry e[2] = {};
    e[0].param_id = VEXA_PARAM_FRAME_RATE;
    e[0].param_len = 4;
    e[0].param_val[0] = 25;
    // 268 is 256 + 12, so its low byte equals that of the frame-rate id. The missing "Set FPS:15"
    // line below shows that the log compares the full id, not the byte that is sent.
    e[1].param_id = 268;  // 0x10C: travels as 12 but is not the frame-rate id
    e[1].param_len = 4;
    e[1].param_val[0] = 15;
    cam.firmware().clear_requests();
    ASSERT_EQ(vexa_param_batch_set(dev, e, 2), 1);

    const auto cmds = commands(cam.firmware());
    // Both entries travel in one command, as items of VEXA_PARAM_ITEM_BYTES each with the id in
    // the first byte. That is why the second id is looked up at that offset.
    ASSERT_EQ(cmds.size(), 1u);
    ASSERT_EQ(cmds[0].data.size(), 2u * VEXA_PARAM_ITEM_BYTES);
    EXPECT_EQ(cmds[0].data[0], 12);
    EXPECT_EQ(cmds[0].data[VEXA_PARAM_ITEM_BYTES], 12);
    EXPECT_EQ(log_count("[_vexa_param_batch_set] Set FPS:25\n"), 1u);
    EXPECT_EQ(log_count("Set FPS:15"), 0u);
    EXPECT_EQ(log_count("[_vexa_param_batch_set] set 2 param\n"), 1u);
    vexa_dev_close(dev);
}

TEST_F(Device, ParameterGetOverwritesLengthAndValueButNotTheId) {
    auto &cam = camera();
    cam.firmware().set_param(40, {1, 2, 3});
    vexa_device *dev = vexa_dev_open(nullptr);
    ASSERT_NE(dev, nullptr);
    vexa_param_entry e[2];
    // The fill makes untouched bytes visible. Only three value bytes come from the camera, and
    // want0 is zero after them, so the call must also clear the rest of the value; a leftover 0xAB
    // would fail the comparison.
    std::memset(e, 0xAB, sizeof e);
    // 0x128 is 296, or 256 + 40, so the camera answers with the parameter stored under 40, while
    // the entry must keep the caller's full id.
    e[0].param_id = 0x128;  // reaches the camera as 40
    e[1].param_id = VEXA_PARAM_FRAME_RATE;
    ASSERT_EQ(vexa_param_batch_get(dev, e, 2), 1);
    EXPECT_EQ(e[0].param_id, 0x128u);
    EXPECT_EQ(e[0].param_len, 3);
    const uint8_t want0[VEXA_PARAM_VAL_BYTES] = {1, 2, 3};
    EXPECT_EQ(std::memcmp(e[0].param_val, want0, sizeof want0), 0);
    EXPECT_EQ(e[1].param_len, 4);
    EXPECT_EQ(e[1].param_val[0], 30);
    vexa_dev_close(dev);
}

TEST_F(Device, CloseWaitsForACallInProgressAndGivesUpAfterThreeSeconds) {
    camera();
    vexa_device *dev = vexa_dev_open(nullptr);
    ASSERT_NE(dev, nullptr);
    // Nothing ever sets this back, so the close can only end by giving up. The test checks the
    // logged timeout and that the context is released all the same; it does not measure the time
    // waited.
    dev->busy = 1;  // a call that never ends on another thread
    vexa_dev_close(dev);
    EXPECT_EQ(log_count("[vexa_dev_close]  api wait timeout\n"), 1u);
    EXPECT_EQ(dev->ctx, nullptr);
}

// Each open creates a libusb context, a device handle and an event thread; each close must
// give all of them back (the emulation also allows only so many open device files per
// process), so a long-running application can open and close a camera any number of times.
TEST_F(Device, RepeatedOpenAndCloseKeepNothingBehind) {
    camera();
    // Returns false on a failed open instead of asserting, so that the loop below can report which
    // cycle failed.
    const auto cycle = [] {
        vexa_device *dev = vexa_dev_open(nullptr);
        if (dev == nullptr) return false;
        vexa_dev_close(dev);
        return true;
    };
    ASSERT_TRUE(cycle());  // the emulation's background threads open what they keep
    // Taken after one full cycle, so that descriptors opened once and then kept are already in the
    // baseline.
    const size_t fds_before = open_fds();
    // Sixty cycles set a leak well apart from noise: one descriptor lost per cycle would add 60,
    // against the 2 allowed below.
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(cycle()) << "cycle " << i;
    // A leak grows with every cycle; a descriptor of a background thread may come and go.
    EXPECT_LE(open_fds(), fds_before + 2);
}

}  // namespace
