// SPDX-License-Identifier: Apache-2.0
// The names of the capture error codes.
#include <gtest/gtest.h>

#include <cstdint>

#include <vexa/vexa.h>

namespace {

// Checks vexa_error_name against a table of codes that have a name of their own and of others that
// do not: gaps such as -9 and -6, near neighbours and both int32_t extremes, which must give the
// fallback text.
TEST(ErrorName, Table) {
    const struct {
        int32_t code;
        const char *name;
    } cases[] = {
        {0, "OK"},
        {3, "VEXA_ERR_CAP_FRAME_DISCARD"},
        {-5, "VEXA_ERR_CAP_TIMEOUT"},
        {-7, "VEXA_ERR_CAP_STALL"},
        {-8, "VEXA_ERR_CAP_ERROR"},
        {-10, "VEXA_ERR_CAP_UNKNOWN"},
        {-9, "**UNKNOWN**"},
        {-6, "**UNKNOWN**"},
        {-1, "**UNKNOWN**"},
        {1, "**UNKNOWN**"},
        {4, "**UNKNOWN**"},
        {-11, "**UNKNOWN**"},
        {INT32_MAX, "**UNKNOWN**"},
        {INT32_MIN, "**UNKNOWN**"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(vexa_error_name(c.code), c.name) << c.code;
}

}  // namespace
