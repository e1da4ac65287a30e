#include "track/ClockFollower.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

namespace duorec {
namespace {

// A capture of 100 ms buffers from a device whose clock runs `fast` against the host clock,
// placed by the follower's stretch; its heard times carry `scatterMs` of noise. Returns the
// largest distance between where the samples reach and where they were heard, from `settleS`
// seconds on, and the largest stretch seen.
struct FollowedRun {
    double worstStrayMs = 0;
    double widestStretch = 1;
};

FollowedRun follow(double fast, double scatterMs, double seconds, double settleS, double stepMs = 0,
                   double stepAtS = -1) {
    ClockFollower follower;
    std::mt19937 random(7);
    std::normal_distribution<double> scatter(0, scatterMs);
    const double spanMs = 100;  // each buffer's length by the device's rate
    double reachMs = 0;         // where the samples so far reach on the track
    double heardMs = 0;         // when the device really began the buffer
    FollowedRun run;
    for (double atS = 0; atS < seconds; atS += spanMs / 1000) {
        if (stepAtS >= 0 && std::abs(atS - stepAtS) < 0.05)
            heardMs += stepMs;
        const double strayMs = heardMs - reachMs;
        if (atS >= settleS)
            run.worstStrayMs = std::max(run.worstStrayMs, std::abs(strayMs));
        const double stretch = follower.follow(strayMs + scatter(random), spanMs);
        if (std::abs(stretch - 1) > std::abs(run.widestStretch - 1))
            run.widestStretch = stretch;
        reachMs += spanMs * stretch;
        heardMs += spanMs / (1 + fast);
    }
    return run;
}

TEST(ClockFollower, AnHourOfADeviceFastOrSlowStaysWithinAFewMilliseconds) {
    struct Case {
        double fast;
        double scatterMs;
        double worstMs;
    };
    const Case cases[] = {{0.003, 0, 4},  {-0.003, 0, 4}, {0.003, 2, 5},
                          {-0.003, 2, 5}, {0.02, 0, 20},  {-0.02, 2, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fast * 100 << "% fast, scatter " << c.scatterMs);
        const FollowedRun run = follow(c.fast, c.scatterMs, 3600, 0);
        EXPECT_LT(run.worstStrayMs, c.worstMs);
        EXPECT_LE(std::abs(run.widestStretch - 1), ClockFollower::maxCorrection + 1e-12);
        // Settled, the stray of a steady drift is gone: the integral carries it.
        EXPECT_LT(follow(c.fast, 0, 3600, 60).worstStrayMs, 0.5);
    }
}

TEST(ClockFollower, AStepInTheHeardTimesIsTakenOutInSecondsWithinTheLimit) {
    for (const double stepMs : {70.0, -70.0, 240.0}) {
        SCOPED_TRACE(stepMs);
        EXPECT_LT(follow(0, 0, 40, 0, stepMs, 10).worstStrayMs, std::abs(stepMs) + 1);
        // Within 3 ms ten seconds after a step of 70 ms; a step past what 3% can take out in
        // those ten seconds takes ten more.
        EXPECT_LT(follow(0, 0, 40, std::abs(stepMs) < 100 ? 20 : 30, stepMs, 10).worstStrayMs, 3);
        const FollowedRun run = follow(0, 0, 40, 0, stepMs, 10);
        EXPECT_LE(std::abs(run.widestStretch - 1), ClockFollower::maxCorrection + 1e-12);
    }
}

TEST(ClockFollower, ALateDeviceIsStretchedAndAnEarlyOneShortened) {
    ClockFollower late;
    EXPECT_GT(late.follow(5, 100), 1);
    ClockFollower early;
    EXPECT_LT(early.follow(-5, 100), 1);
    ClockFollower untouched;
    EXPECT_EQ(untouched.follow(std::nan(""), 100), 1);
    EXPECT_EQ(untouched.follow(5, 0), 1);
}

}  // namespace
}  // namespace duorec
