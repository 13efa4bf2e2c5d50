// SPDX-License-Identifier: Apache-2.0
// The transport seam: which table each vexa_ll_* wrapper jumps through, what reaches the
// operation, what comes back, and the behaviour on null records, missing tables and empty
// slots. Also the USB table's process-wide slots.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_ll.h>
#include <vexa/vexa_log.h>
#include "support/temp_dir.h"
#include "transport/usb_ll.h"

namespace {

// What the fake table saw on its last call.
struct Recorded {
    // Position of the called operation in vexa_ll_op, counted from init as 0, so dev_open is 3.
    // The value -1 means that nothing was called.
    int slot = -1;
    vexa_ll_dev *dev = nullptr;
    // Integer arguments in call order, widened to 64 bits so that one vector holds every width.
    std::vector<uint64_t> ints;
    // Pointer arguments in call order; only the addresses are kept, and what they point to is not
    // read.
    std::vector<const void *> ptrs;
};
// Global because the table holds plain function pointers: its lambdas cannot capture a recorder of
// their own.
Recorded g_rec;
uint8_t g_ret = 0;  // boolean result the fake hands back, deliberately not 0 or 1

void rec(int slot, vexa_ll_dev *dev, std::vector<uint64_t> ints = {},
         std::vector<const void *> ptrs = {}) {
    g_rec.slot = slot;
    g_rec.dev = dev;
    g_rec.ints = std::move(ints);
    g_rec.ptrs = std::move(ptrs);
}

// Passed for its address alone; the fake cap_start records the pointer and does not call it.
int32_t dummy_cap_cb(vexa_ll_dev *, int32_t, uint8_t *, int32_t, void *) {
    return 0;
}

// Each lambda uses the comma operator to record its arguments first and then hand back its result.
// The first three slots stay empty because those wrappers take no device record; they are checked
// against the USB table further down.
const vexa_ll_op kFakeOps = {
    .init = nullptr,
    .uninit = nullptr,
    .set_debug = nullptr,
    .dev_open = [](vexa_ll_dev *d) { return rec(3, d), d; },
    .dev_open_by_fd = [](vexa_ll_dev *d) { return rec(4, d), d; },
    .dev_close = [](vexa_ll_dev *d) { rec(5, d); },
    .dev_list = [](vexa_ll_dev *l, int32_t n) { return rec(6, l, {uint64_t(n)}), n; },
    .exe_cmd =
        [](vexa_ll_dev *d, uint8_t dir, uint8_t req, uint16_t val, uint8_t *data, uint16_t len,
           uint32_t timeout_ms) {
            return rec(7, d, {dir, req, val, len, timeout_ms}, {data}), g_ret;
        },
    .check_last_cmd =
        [](vexa_ll_dev *d, uint8_t req, uint8_t val) {
            return rec(8, d, {req, val}), g_ret;
        },
    .cap_abort = [](vexa_ll_dev *d) { rec(9, d); },
    .cap_start =
        [](vexa_ll_dev *d, uint32_t arg, vexa_ll_cap_cb cb, void *cb_arg) {
            return rec(10, d, {arg}, {reinterpret_cast<const void *>(cb), cb_arg}), g_ret;
        },
    .cap_stop = [](vexa_ll_dev *d) { return rec(11, d), g_ret; },
    .dev_reset = [](vexa_ll_dev *d, uint8_t target) { return rec(12, d, {target}), g_ret; },
    .reg_write =
        [](vexa_ll_dev *d, uint8_t target, uint32_t base, const uint32_t *v, uint16_t n) {
            return rec(13, d, {target, base, n}, {v}), g_ret;
        },
    .reg_read =
        [](vexa_ll_dev *d, uint8_t target, uint32_t base, uint32_t *v, uint16_t n) {
            return rec(14, d, {target, base, n}, {v}), g_ret;
        },
    .param_set = [](vexa_ll_dev *d, const uint8_t *items,
                    int32_t n) { return rec(15, d, {uint64_t(uint32_t(n))}, {items}), g_ret; },
    .param_get = [](vexa_ll_dev *d, uint8_t *items,
                    int32_t n) { return rec(16, d, {uint64_t(uint32_t(n))}, {items}), g_ret; },
};

// Wide values whose low bits must arrive: the wrappers take the table's narrow widths.
uint32_t wide(uint32_t v) {
    return v;
}

// These buffers serve as distinct addresses to recognise in the recorded pointers; their contents
// play no part.
uint8_t g_data[8];
uint32_t g_regs[4];
uint8_t g_items[2 * VEXA_PARAM_ITEM_BYTES];
int g_cb_arg;

// Selects the check on the result: the fake's byte unchanged, the record's own address, or no
// check for a wrapper that returns nothing.
enum class Res { boolean, pointer, none };

struct DispatchCase {
    const char *name;
    std::function<uint64_t(vexa_ll_dev *)> call;  // the wrapper's result widened; none: 0
    int slot;
    std::vector<uint64_t> ints;
    std::vector<const void *> ptrs;
    Res res;
};

// GoogleTest finds this by its name and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const DispatchCase &c, std::ostream *os) {
    *os << c.name;
}

// Lets pointer results share the integer return type of the case functions.
uint64_t as_int(const void *p) {
    return reinterpret_cast<uintptr_t>(p);
}

// One row per wrapper that takes a device record, dev_list aside: the call, then the slot,
// integers and pointers the fake must have seen.
const std::vector<DispatchCase> &dispatch_cases() {
    static const std::vector<DispatchCase> cases = {
        {"dev_open",
         [](vexa_ll_dev *d) -> uint64_t { return as_int(vexa_ll_dev_open(d)); },
         3,
         {},
         {},
         Res::pointer},
        {"dev_open_by_fd",
         [](vexa_ll_dev *d) -> uint64_t { return as_int(vexa_ll_dev_open_by_fd(d)); },
         4,
         {},
         {},
         Res::pointer},
        {"dev_close",
         [](vexa_ll_dev *d) -> uint64_t { return vexa_ll_dev_close(d), 0; },
         5,
         {},
         {},
         Res::none},
        {"exe_cmd",
         [](vexa_ll_dev *d) -> uint64_t {
             // Each oversized value loses its high bits on the way: 0x101 arrives as 0x01, 0x1CC
             // as 0xCC, 0x12345 as 0x2345 and 0x10008 as 0x0008. The timeout is 32 bits wide and
             // arrives whole.
             return vexa_ll_exe_cmd(d, wide(0x101), wide(0x1CC), wide(0x12345), g_data,
                                    wide(0x10008), 700);
         },
         7,
         {0x01, 0xCC, 0x2345, 0x0008, 700},
         {g_data},
         Res::boolean},
        {"check_last_cmd",
         [](vexa_ll_dev *d) -> uint64_t {
             return vexa_ll_check_last_cmd(d, wide(0x2CC), wide(0x305));
         },
         8,
         {0xCC, 0x05},
         {},
         Res::boolean},
        {"cap_abort",
         [](vexa_ll_dev *d) -> uint64_t { return vexa_ll_cap_abort(d), 0; },
         9,
         {},
         {},
         Res::none},
        {"cap_start",
         [](vexa_ll_dev *d) -> uint64_t {
             // The argument uses all 32 bits, so any narrowing would show; callback and user
             // pointer must arrive in this order.
             return vexa_ll_cap_start(d, 0xDEADBEEF, dummy_cap_cb, &g_cb_arg);
         },
         10,
         {0xDEADBEEF},
         {reinterpret_cast<const void *>(dummy_cap_cb), &g_cb_arg},
         Res::boolean},
        {"cap_stop",
         [](vexa_ll_dev *d) -> uint64_t { return vexa_ll_cap_stop(d); },
         11,
         {},
         {},
         Res::boolean},
        {"dev_reset",
         [](vexa_ll_dev *d) -> uint64_t { return vexa_ll_dev_reset(d, wide(0x103)); },
         12,
         {0x03},
         {},
         Res::boolean},
        {"reg_write",
         [](vexa_ll_dev *d) -> uint64_t {
             // The target keeps 8 bits and the count 16, so 0x1FE becomes 0xFE and 0x10004 becomes
             // 4, while the base address keeps its full 32 bits.
             return vexa_ll_reg_write(d, wide(0x1FE), 0x12345678, g_regs, wide(0x10004));
         },
         13,
         {0xFE, 0x12345678, 4},
         {g_regs},
         Res::boolean},
        {"reg_read",
         [](vexa_ll_dev *d) -> uint64_t {
             // The top bit of the base is set: passing it through a signed type would widen it to
             // 0xFFFFFFFF80000000 in the record.
             return vexa_ll_reg_read(d, wide(0x201), 0x80000000, g_regs, 3);
         },
         14,
         {0x01, 0x80000000, 3},
         {g_regs},
         Res::boolean},
        {"param_set",
         [](vexa_ll_dev *d) -> uint64_t { return vexa_ll_param_set(d, g_items, 2); },
         15,
         {2},
         {g_items},
         Res::boolean},
        {"param_get",
         [](vexa_ll_dev *d) -> uint64_t { return vexa_ll_param_get(d, g_items, 1); },
         16,
         {1},
         {g_items},
         Res::boolean},
    };
    return cases;
}

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {
protected:
    void SetUp() override {
        // The record is global and survives from the previous case; without this reset the checks
        // for slot -1 would see an old call.
        g_rec = {};
        g_ret = 0xA5;
        dev_.ops = &kFakeOps;
    }
    vexa_ll_dev dev_{};
};

// Each case must reach its own slot with the same device record and the narrowed arguments, and
// bring the operation's result back.
TEST_P(DispatchTest, JumpsThroughTheRecordsTable) {
    const DispatchCase &c = GetParam();
    const uint64_t result = c.call(&dev_);
    EXPECT_EQ(g_rec.slot, c.slot);
    EXPECT_EQ(g_rec.dev, &dev_);
    EXPECT_EQ(g_rec.ints, c.ints);
    EXPECT_EQ(g_rec.ptrs, c.ptrs);
    if (c.res == Res::boolean) {
        EXPECT_EQ(result, 0xA5u);  // unchanged, not normalised to 1
    } else if (c.res == Res::pointer) {
        // The fake open returns the record it was given, so the wrapper must return that same
        // address.
        EXPECT_EQ(result, as_int(&dev_));
    }
}

// A zero result alone could come from an operation, so the untouched slot number also shows that
// the table was not entered.
TEST_P(DispatchTest, NullRecordYieldsZeroWithoutCalling) {
    EXPECT_EQ(GetParam().call(nullptr), 0u);
    EXPECT_EQ(g_rec.slot, -1);
}

TEST_P(DispatchTest, EmptySlotYieldsZero) {
    // Value initialisation sets every function pointer to null. The table is there but holds no
    // operations, unlike the record without a table tested below.
    const vexa_ll_op empty{};
    dev_.ops = &empty;
    EXPECT_EQ(GetParam().call(&dev_), 0u);
    EXPECT_EQ(g_rec.slot, -1);
}

INSTANTIATE_TEST_SUITE_P(Wrappers, DispatchTest, ::testing::ValuesIn(dispatch_cases()),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// The two open wrappers are left out here, as the name says. Abort and close return nothing, so
// for them the test is that the call comes back without going through the null table.
TEST(LlDispatch, RecordWithoutTableIsRefusedOutsideOpen) {
    vexa_ll_dev dev{};
    EXPECT_EQ(vexa_ll_exe_cmd(&dev, 1, 0xCC, 0, g_data, 8, 100), 0);
    EXPECT_EQ(vexa_ll_check_last_cmd(&dev, 0xCC, 0), 0);
    EXPECT_EQ(vexa_ll_cap_start(&dev, 0, dummy_cap_cb, nullptr), 0);
    EXPECT_EQ(vexa_ll_cap_stop(&dev), 0);
    EXPECT_EQ(vexa_ll_dev_reset(&dev, 0), 0);
    EXPECT_EQ(vexa_ll_reg_write(&dev, 0, 0, g_regs, 1), 0);
    EXPECT_EQ(vexa_ll_reg_read(&dev, 0, 0, g_regs, 1), 0);
    EXPECT_EQ(vexa_ll_param_set(&dev, g_items, 1), 0);
    EXPECT_EQ(vexa_ll_param_get(&dev, g_items, 1), 0);
    vexa_ll_cap_abort(&dev);
    vexa_ll_dev_close(&dev);
}

TEST(LlDispatch, ListWithoutCapacityLeavesTheListUntouched) {
    vexa_ll_dev list[2];
    // A pattern other than zero, so that clearing the list would be noticed as well as filling it.
    std::memset(list, 0xAB, sizeof list);
    vexa_ll_dev untouched[2];
    std::memcpy(untouched, list, sizeof list);
    // Zero, a small negative number and the lowest one: none may be taken as a large unsigned
    // capacity.
    for (int32_t capacity : {0, -3, INT32_MIN}) {
        EXPECT_EQ(vexa_ll_dev_list(list, capacity), 0) << capacity;
        // Padding included: every byte must stay as it was filled.
        // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
        EXPECT_EQ(std::memcmp(list, untouched, sizeof list), 0) << capacity;
    }
    // Here the capacity is usable but there is no list to fill; the count is again 0.
    EXPECT_EQ(vexa_ll_dev_list(nullptr, 4), 0);
}

TEST(LlDispatch, InitAndUninitUseTheUsbTable) {
    EXPECT_EQ(vexa_ll_init(), 1);
    vexa_ll_uninit();
    // Comparing the addresses ties the three slots to the USB functions without depending on what
    // those do.
    EXPECT_EQ(ll_op_usb.init, usb_ll_init);
    EXPECT_EQ(ll_op_usb.uninit, usb_ll_uninit);
    EXPECT_EQ(ll_op_usb.set_debug, usb_ll_set_debug);
}

TEST(UsbDebugLevel, MapsTheLibraryScaleOntoLibusb) {
    const struct {
        // From 1 to 5 the result is 5 minus the level, so 2 gives 3. Level 0 gives 4 like level 1,
        // and everything above 5 stays at 0 instead of wrapping around.
        uint32_t level;
        uint32_t usb;
    } cases[] = {{0, 4}, {1, 4}, {2, 3}, {3, 2}, {4, 1}, {5, 0}, {6, 0}, {7, 0}, {UINT32_MAX, 0}};
    // Holds only while nothing in this process has set a level, so it must come before the loop
    // and before the next test, which leaves 3 behind.
    EXPECT_EQ(g_usb_debug_level.load(), 0u);  // before any configuration
    for (const auto &c : cases) {
        // No level maps to 99, so a call that stored nothing cannot pass on the value left by the
        // row before.
        g_usb_debug_level = 99;
        vexa_ll_set_debug(c.level);
        EXPECT_EQ(g_usb_debug_level.load(), c.usb) << c.level;
    }
}

TEST(UsbDebugLevel, LogCfgHandsTheThirdLevelToTheTransport) {
    vexa_test::TempDir dir;  // vexa_log_cfg opens zq.log
    vexa_log_cfg(ZQ_LOG_SILENT, ZQ_LOG_SILENT, 2);
    // The third argument, 2, passes through the mapping tested above and becomes 3.
    EXPECT_EQ(g_usb_debug_level.load(), 3u);
    // Logging ends while the directory still exists; dir is removed when the test returns.
    zq_log_disable();
}

}  // namespace
