// SPDX-License-Identifier: Apache-2.0
// The fixed-point arctangent against the floating-point one, and the amplitude hysteresis
// thresholds and per-pixel states.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>

#include <vexa/vexa_epc.h>
#include "epc/epc_core.h"

namespace {

// Angle of (x, y) in phase units, 0 .. 30000.
double reference(int32_t y, int32_t x) {
    // A half turn is 15000 units. atan2 is negative below the x axis, and adding 30000 moves those
    // angles into the upper half of the circle: -pi / 2 is -7500 and becomes 22500.
    double a = std::atan2(static_cast<double>(y), static_cast<double>(x)) * 15000.0 / M_PI;
    return a < 0 ? a + 30000.0 : a;
}

TEST(Atan2Lut, TableSpansOneOctant) {
    atan2lut_Init();
    EXPECT_EQ(vexa::epc::g_atan2_lut[0], 0);
    EXPECT_EQ(vexa::epc::g_atan2_lut[4095], 3750);
    EXPECT_EQ(vexa::epc::g_atan2_lut[2048],
              static_cast<uint16_t>(std::lround(std::atan2(2048.0, 4095.0) * 15000.0 / M_PI)));
}

TEST(Atan2Lut, AxesAndDiagonals) {
    atan2lut_Init();
    struct tc {
        int32_t y, x, want;
    };
    // The zero vector has no angle and is expected as 0. The last case lies about 1.17 units below
    // the x axis and rounds to 29999.
    const tc cases[] = {{0, 5, 0},      {0, 0, 0},       {0, -5, 15000},   {5, 0, 7500},
                        {-5, 0, 22500}, {5, 5, 3750},    {5, -5, 11250},   {-5, -5, 18750},
                        {-5, 5, 26250}, {2000, 0, 7500}, {-1, 4095, 29999}};
    for (const tc &c : cases)
        EXPECT_EQ(atan2_lut(c.y, c.x), c.want) << c.y << "," << c.x;
}

TEST(Atan2Lut, FollowsAtan2WithinTwoUnitsEverywhere) {
    atan2lut_Init();
    // Steps of 37 and 41 from -4095 never land on zero, so the axes are left to AxesAndDiagonals.
    for (int32_t y = -4095; y <= 4095; y += 37) {
        for (int32_t x = -4095; x <= 4095; x += 41) {
            const int32_t got = atan2_lut(y, x);
            ASSERT_GE(got, 0);
            ASSERT_LT(got, 30000);
            double d = std::fabs(got - reference(y, x));
            // Angles are compared around the circle: 29999 against 0.5 differs by 29998.5 as
            // numbers but by only 1.5 as angles.
            d = std::min(d, 30000.0 - d);
            ASSERT_LE(d, 2.0) << y << "," << x;
        }
    }
}

TEST(Atan2Lut, ExtremeArgumentsStayInRange) {
    atan2lut_Init();
    // INT32_MIN has no positive counterpart in 32 bits, so a plain negation of it would overflow.
    // Only the range of the result is checked for these values.
    const int32_t v[] = {INT32_MIN, INT32_MIN + 1, -(1 << 19), -1, 1, (1 << 19), INT32_MAX};
    for (int32_t y : v)
        for (int32_t x : v) {
            const int32_t got = atan2_lut(y, x);
            EXPECT_GE(got, 0);
            EXPECT_LT(got, 30000);
        }
}

TEST(Hysteresis, KeepsThePreviousStateBetweenTheThresholds) {
    apiSetMinAmplitude(30);
    apiSetHysteresis(20);  // upper 900, lower 100
    EXPECT_EQ(apiGetMinAmplitude(), 30);
    EXPECT_EQ(hysteresisUpdate(7, 899), 0);  // starts invalid
    EXPECT_EQ(hysteresisUpdate(7, 900), 1);
    EXPECT_EQ(hysteresisUpdate(7, 899), 1);
    // The lower threshold itself still keeps the state; only a value strictly below it clears the
    // pixel.
    EXPECT_EQ(hysteresisUpdate(7, 100), 1);
    EXPECT_EQ(hysteresisUpdate(7, 99), 0);
    EXPECT_EQ(hysteresisUpdate(7, 899), 0);
    // States are per pixel.
    EXPECT_EQ(hysteresisUpdate(8, 5000), 1);
    EXPECT_EQ(hysteresisUpdate(7, 500), 0);
    EXPECT_EQ(hysteresisUpdate(8, 500), 1);
}

TEST(Hysteresis, EveryThresholdChangeClearsAllStates) {
    apiSetMinAmplitude(30);
    apiSetHysteresis(20);
    EXPECT_EQ(hysteresisUpdate(0, 900), 1);
    EXPECT_EQ(hysteresisUpdate(EPC_READOUT_PIXELS - 1, 900), 1);
    apiSetMinAmplitude(30);
    // 500 lies between the thresholds, so the answer is the stored state: 0 shows that it was
    // cleared, although the amplitude was set to the value it already had.
    EXPECT_EQ(hysteresisUpdate(0, 500), 0);
    EXPECT_EQ(hysteresisUpdate(EPC_READOUT_PIXELS - 1, 500), 0);
    EXPECT_EQ(hysteresisUpdate(0, 900), 1);
    apiSetHysteresis(20);
    EXPECT_EQ(hysteresisUpdate(0, 500), 0);
    // The stored hysteresis survives a new minimum amplitude: 40 - 20 squared is 400.
    apiSetMinAmplitude(40);
    EXPECT_EQ(hysteresisUpdate(1, 1600), 1);
    EXPECT_EQ(hysteresisUpdate(1, 400), 1);
    EXPECT_EQ(hysteresisUpdate(1, 399), 0);
}

TEST(Hysteresis, ZeroMinimumAmplitudeLetsEveryPixelPass) {
    apiSetHysteresis(20);
    // The upper threshold becomes 0, which a squared amplitude of 0 already reaches, whatever the
    // hysteresis is.
    apiSetMinAmplitude(0);
    EXPECT_EQ(hysteresisUpdate(3, 0), 1);
}

TEST(Hysteresis, IndexOutsideTheWindowHasNoState) {
    apiSetMinAmplitude(30);
    apiSetHysteresis(20);
    EXPECT_EQ(hysteresisUpdate(EPC_READOUT_PIXELS, 900), 1);
    // The same index has just passed with 900, yet 500 gives 0: without a stored state only the
    // upper threshold decides.
    EXPECT_EQ(hysteresisUpdate(EPC_READOUT_PIXELS, 500), 0);
    EXPECT_EQ(hysteresisUpdate(-1, 500), 0);
    EXPECT_EQ(hysteresisUpdate(-1, 99), 0);
}

}  // namespace
