// SPDX-License-Identifier: Apache-2.0
// Driver table: lookup by the product text's code field, the bound-driver accessor and the
// fixed slots of both operation tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <vexa/vexa.h>
#include <vexa/vexa_driver.h>
#include <vexa/vexa_log.h>
#include "core/dev_ctx.h"
#include "drivers/driver_table.h"
#include "support/library_fixture.h"

namespace {

using vexa::g_vexa_drivers;

// Clears the whole field first, so a record reused for a shorter text keeps no tail of the longer
// one. The copy stops at 31 of the 32 bytes, which leaves a NUL at the end whatever the length of
// the text.
void set_product(vexa_device &dev, const char *text) {
    std::memset(dev.product, 0, sizeof dev.product);
    std::strncpy(dev.product, text, sizeof dev.product - 1);
}

TEST(DriverTable, EntriesInSearchOrder) {
    struct entry {
        const char *name;
        const char *code;
        const vexa_driver_op *ops;
    };
    // The position matters as well as the content: the other tests here name entries by index,
    // such as 2 for E2.
    const entry want[] = {
        {"TI OP8241 chip driver", "T0", &g_vexa_driver_op_ti},
        {"EPC chip driver", "E1", &g_vexa_driver_op_epc},
        {"EPC chip driver", "E2", &g_vexa_driver_op_epc},
        {"EPC chip driver", "E3", &g_vexa_driver_op_epc},
    };
    // Must stop the test on a mismatch, because the loop below indexes want up to kDriverCount.
    ASSERT_EQ(std::size(want), vexa::kDriverCount);
    for (size_t i = 0; i < vexa::kDriverCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(g_vexa_drivers[i].name, want[i].name);
        EXPECT_STREQ(g_vexa_drivers[i].code, want[i].code);
        EXPECT_EQ(g_vexa_drivers[i].ops, want[i].ops);
        EXPECT_EQ(g_vexa_drivers[i].dev, nullptr);
        EXPECT_EQ(g_vexa_drivers[i].priv, nullptr);
    }
}

TEST(DriverTable, FindByCodeField) {
    struct find_case {
        const char *product;
        int index;  // -1: no driver
    };
    // The code is the text between the first and second '-', compared exactly, so case and blanks
    // count. The fields around it must not be empty: "ABC-E2-" has both dashes and the right code
    // but still finds nothing.
    const find_case cases[] = {
        {"ABC-E2-2.0", 2},
        {"ABC-T0-1", 0},
        {"ABC-E1-1.0.3", 1},
        {"ABC-E3-x", 3},
        {"ABCDEFGHIJKLMNOP-E2-2.0", 2},  // a field of exactly 16 characters still splits
        {"ABC-E2-2.0-extra", 2},         // fields after the third are ignored
        {"ABC-E4-2.0", -1},
        {"ABC-E2", -1},
        {"ABC-E2-", -1},
        {"ABCDEFGHIJKLMNOPQ-E2-2.0", -1},  // 17 characters before the first '-'
        {"ABC-e1-1.0", -1},
        {"ABC-E1 -1.0", -1},
        {"ABC- E1-1.0", -1},
        {"ABC--2.0", -1},
        {"-E2-2.0", -1},
        {"", -1},
    };
    for (const find_case &c : cases) {
        SCOPED_TRACE(c.product);
        vexa_device dev{};
        set_product(dev, c.product);
        vexa_driver *drv = vexa_drv_find(&dev);
        if (c.index < 0) {
            EXPECT_EQ(drv, nullptr);
        } else {
            // Compared by address, since the three EPC entries share their name and operation
            // table and differ in the code.
            EXPECT_EQ(drv, &g_vexa_drivers[c.index]);
        }
    }
    EXPECT_EQ(vexa_drv_find(nullptr), nullptr);
}

// The log file at debug level: what a lookup logs there is what operators see.
class DriverFindLogTest : public vexa_test::LibraryTest {
protected:
    DriverFindLogTest() : LibraryTest(ZQ_LOG_DBG) {}
};

TEST_F(DriverFindLogTest, LogsMatchOnlyAtDebugLevel) {
    vexa_device dev{};
    set_product(dev, "ABC-E2-2.0");
    ASSERT_EQ(vexa_drv_find(&dev), &g_vexa_drivers[2]);
    set_product(dev, "ABC-E4-2.0");
    ASSERT_EQ(vexa_drv_find(&dev), nullptr);
    set_product(dev, "ABC-E2");
    ASSERT_EQ(vexa_drv_find(&dev), nullptr);

    // Needs this-> because the local string hides the fixture's method of the same name.
    const std::string log = this->log();
    EXPECT_NE(
        log.find("[DBG] [vexa_drv_find]  find driver for device ABC-E2-2.0 : EPC chip driver\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(log.find("ABC-E4"), std::string::npos) << log;
    // The newline belongs to the pattern: without it, the line logged for ABC-E2-2.0 would match
    // too.
    EXPECT_EQ(log.find("device ABC-E2\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERR"), std::string::npos) << log;
}

// A product field filled to all 32 bytes without a NUL: the lookup and its log line stop at
// the field's end instead of running into the next field of the record.
TEST_F(DriverFindLogTest, UnterminatedProductFieldDoesNotOverrun) {
    vexa_device dev{};
    // 7 characters plus 25 nines make 32, the full field.
    const std::string product = "ABC-E2-" + std::string(25, '9');
    ASSERT_EQ(product.size(), sizeof dev.product);
    // set_product would cut the text to 31 bytes and end it with a NUL, so the bytes are copied
    // directly.
    std::memcpy(dev.product, product.data(), sizeof dev.product);
    // A marker that would show up in the log line if the product were read past its end.
    std::strcpy(dev.param2_text, "OVERRUN");

    EXPECT_EQ(vexa_drv_find(&dev), &g_vexa_drivers[2]);
    const std::string log = this->log();
    EXPECT_NE(log.find("device " + product + " : EPC chip driver\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("OVERRUN"), std::string::npos) << log;
}

// Walks the chain one link at a time: no device, no context, a context without a driver, then a
// bound one. The product stays empty throughout, so the result comes from the context and not from
// a lookup.
TEST(DriverTable, DevGetDrvReturnsBoundEntry) {
    EXPECT_EQ(vexa_dev_get_drv(nullptr), nullptr);

    vexa_device dev{};
    EXPECT_EQ(vexa_dev_get_drv(&dev), nullptr);

    vexa_dev_ctx ctx{};
    dev.ctx = &ctx;
    EXPECT_EQ(vexa_dev_get_drv(&dev), nullptr);
    ctx.drv = &g_vexa_drivers[2];
    EXPECT_EQ(vexa_dev_get_drv(&dev), &g_vexa_drivers[2]);
}

TEST(DriverTable, FixedSlotsOfBothTables) {
    for (const vexa_driver_op *ops : {&g_vexa_driver_op_ti, &g_vexa_driver_op_epc}) {
        SCOPED_TRACE(ops == &g_vexa_driver_op_ti ? "ti" : "epc");
        ASSERT_NE(ops->reserved_a, nullptr);
        ASSERT_NE(ops->reserved_b, nullptr);
        // Both tables get entry 0, the TI one, so the fixed answers may not depend on which driver
        // the entry belongs to.
        EXPECT_EQ(ops->reserved_a(&g_vexa_drivers[0]), 0);
        EXPECT_EQ(ops->reserved_b(&g_vexa_drivers[0]), 1);
        for (auto *slot : ops->unused)
            EXPECT_EQ(slot, nullptr);
    }
}

}  // namespace
