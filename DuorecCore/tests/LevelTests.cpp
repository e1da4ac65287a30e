#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "DuorecCore/Frame.h"

namespace duorec {
namespace {

TEST(Level, MapsMinus60To0DbfsOntoZeroToOne) {
    struct Case {
        double sumSquares;
        std::int64_t count;
        double expected;
    };
    const Case cases[] = {
        {0, 0, 0},                   // no samples
        {5, -3, 0},                  // a count below one
        {0, 480, 0},                 // silence
        {480, 480, 1},               // full-scale square wave
        {4 * 480.0, 480, 1},         // louder than full scale is clamped
        {0.0001 * 100, 100, 0.333},  // rms 0.01, -40 dBFS
        {0.01 * 100, 100, 0.667},    // rms 0.1, -20 dBFS
        {1e-6 * 100, 100, 0},        // rms 0.001, exactly -60 dBFS
        {-1, 10, 0},                 // a negative sum is no sound
        {std::nan(""), 10, 0},
        {std::numeric_limits<double>::infinity(), 10, 1},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(level(c.sumSquares, c.count), c.expected)
            << c.sumSquares << " over " << c.count;
    }
}

TEST(Level, IsRoundedToThreeDecimals) {
    for (int i = 1; i < 200; ++i) {
        const double value = level(i * 0.01, 100);
        EXPECT_DOUBLE_EQ(value, std::round(value * 1000) / 1000);
    }
}

}  // namespace
}  // namespace duorec
