// SPDX-License-Identifier: Apache-2.0
// The journal of a camera's settings: the last word on each parameter and filter, in the
// order of those last words, with the filter arguments copied at the size they are read.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <vexa/vexa.h>
#include <vexa/vexa_ll.h>
#include "core/settings_journal.h"

namespace {

using vexa::journal_entry;
using kind = journal_entry::kind;

std::vector<uint8_t> item(uint8_t id, uint8_t value) {
    std::vector<uint8_t> b(VEXA_PARAM_ITEM_BYTES, 0);
    b[0] = id;
    b[1] = 1;
    b[2] = value;
    return b;
}

TEST(SettingsJournal, KeepsTheLastWordOfEachInTheOrderOfTheLastWords) {
    vexa::settings_journal j;
    std::vector<uint8_t> batch = item(VEXA_PARAM_FRAME_RATE, 10);
    const std::vector<uint8_t> intg = item(VEXA_PARAM_INTG_TIME, 7);
    batch.insert(batch.end(), intg.begin(), intg.end());
    j.record_params(batch.data(), 2);
    int32_t amp = 30;
    j.record_filter_on(VEXA_FILTER_MIN_AMP, &amp, 0);
    const std::vector<uint8_t> fps = item(VEXA_PARAM_FRAME_RATE, 25);
    j.record_params(fps.data(), 1);
    j.record_filter_off(VEXA_FILTER_MIN_AMP);
    j.record_filter_on(VEXA_FILTER_HDR, nullptr, 0);

    const std::vector<journal_entry> e = j.entries();
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].what, kind::param);
    EXPECT_EQ(e[0].id, VEXA_PARAM_INTG_TIME);
    EXPECT_EQ(e[1].what, kind::param);
    EXPECT_EQ(e[1].id, VEXA_PARAM_FRAME_RATE);
    EXPECT_EQ(e[1].bytes, fps);
    EXPECT_EQ(e[2].what, kind::filter_off);
    EXPECT_EQ(e[2].id, VEXA_FILTER_MIN_AMP);
    EXPECT_EQ(e[3].what, kind::filter_on);
    EXPECT_FALSE(e[3].has_arg);
    EXPECT_TRUE(e[3].bytes.empty());
}

// Without a stated size the argument is copied at the size the filter reads; a stated size
// is kept as stated (cut to 64 bytes).
TEST(SettingsJournal, FilterArgumentsAtTheirSize) {
    struct arg_case {
        int32_t filter;
        int32_t stated;
        size_t kept;
    };
    const arg_case cases[] = {{VEXA_FILTER_CALIB, 0, 1},        {VEXA_FILTER_MIN_AMP, -1, 4},
                              {VEXA_FILTER_AUTO_INTG, 0, 2},    {VEXA_FILTER_DCS_CHECK, 0, 2},
                              {VEXA_FILTER_TEMP_MONITOR, 0, 2}, {VEXA_FILTER_LENS_UNDISTORT, 0, 0},
                              {VEXA_FILTER_MIN_AMP, 3, 3},      {VEXA_FILTER_MIN_AMP, 100, 64}};
    const std::vector<uint8_t> arg(100, 0xA5);
    for (const arg_case &c : cases) {
        SCOPED_TRACE(c.filter * 1000 + c.stated);
        vexa::settings_journal j;
        j.record_filter_on(c.filter, arg.data(), c.stated);
        const std::vector<journal_entry> e = j.entries();
        ASSERT_EQ(e.size(), 1u);
        EXPECT_TRUE(e[0].has_arg);
        EXPECT_EQ(e[0].arg_size, c.stated);
        EXPECT_EQ(e[0].bytes.size(), c.kept);
    }
}

}  // namespace
