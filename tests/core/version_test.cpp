// SPDX-License-Identifier: Apache-2.0
// The library's version: the project version the build was configured with, as text and
// as numbers that agree with it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <vexa/vexa_info.h>

namespace {

TEST(Version, IsTheProjectVersionAsTextAndNumbers) {
    int32_t major = -1, minor = -1, patch = -1;
    const char *text = vexa_version(&major, &minor, &patch);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, VEXA_TEST_PROJECT_VERSION);
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch),
              text);
    EXPECT_EQ(vexa_version(nullptr, nullptr, nullptr), text);  // one constant, outputs optional
}

}  // namespace
