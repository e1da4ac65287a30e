#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/pulse/HeardClock.h"

namespace duorec::pulse {
namespace {

constexpr double deviceRate = 48000;

// Readings ten times a second, each saying which frame was heard at its host time, scattered
// around the true origin (the heard time of frame 0) as a server's answers are.
class Readings {
  public:
    explicit Readings(double scatterNs) : scatter_(-scatterNs, scatterNs) {}

    void give(HeardClock& clock, double originNs) {
        const double hostNs = static_cast<double>(count_++) * 100e6 + 1e9;
        const double frame = (hostNs - originNs) * deviceRate / 1e9;
        clock.observe(hostNs + scatter_(random_), frame);
    }

  private:
    std::minstd_rand random_{7};
    std::uniform_real_distribution<double> scatter_;
    int count_ = 0;
};

struct JumpCase {
    const char* name;
    double scatterNs;
    double jumpNs;
};

class HeardClockJumpTest : public ::testing::TestWithParam<JumpCase> {};

TEST_P(HeardClockJumpTest, StepsToWhereTheFramesAreHeardOnceTheReadingsAllSaySo) {
    HeardClock clock(deviceRate);
    clock.setLead(0);
    Readings readings(GetParam().scatterNs);
    for (int i = 0; i < 20; ++i) {
        readings.give(clock, 0);
    }
    ASSERT_TRUE(clock.known());
    EXPECT_NEAR(clock.heardAt(0), 0, 4e6);
    // Three readings are enough to tell lost frames from scatter.
    for (int i = 0; i < 3; ++i) {
        readings.give(clock, GetParam().jumpNs);
    }
    EXPECT_NEAR(clock.heardAt(0), GetParam().jumpNs, 4e6);
    EXPECT_NEAR(clock.frameAt(clock.heardAt(48000)), 48000, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, HeardClockJumpTest,
    ::testing::Values(JumpCase{"lostFramesCloseReadings", 1e6, 20e6},
                      JumpCase{"gainedFramesCloseReadings", 1e6, -30e6},
                      // PipeWire's readings on a busy machine, after its graph missed 70 ms
                      JumpCase{"lostFramesScatteredReadings", 10e6, 70e6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeardClockTest, ScatterAloneMovesHeardTimesByNoMoreThanTwoMillisecondsAReading) {
    HeardClock clock(deviceRate);
    clock.setLead(480);
    Readings readings(10e6);
    for (int i = 0; i < 3; ++i) {
        readings.give(clock, 0);
    }
    double before = clock.heardAt(0);
    for (int i = 0; i < 600; ++i) {
        readings.give(clock, 0);
        const double now = clock.heardAt(0);
        ASSERT_LE(std::abs(now - before), 2e6 + 1) << "reading " << i;
        // The lead of 480 frames puts frame 0 10 ms before the origin; heard times stay within
        // the readings' scatter of where they belong.
        ASSERT_NEAR(now, -10e6, 10e6) << "reading " << i;
        before = now;
    }
}

}  // namespace
}  // namespace duorec::pulse
