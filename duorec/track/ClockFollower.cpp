/*
 * Smooths the stray, adds it up into a learnt drift and returns 1 plus their limited sum, keeping
 * this state between calls; unusable input leaves it untouched.
 */
#include "track/ClockFollower.h"

#include <algorithm>
#include <cmath>

namespace duorec {
namespace {

constexpr double responseSeconds = 2;
constexpr double smoothingSeconds = 0.5;
constexpr double proportionalPerSecond = 2 / responseSeconds;
constexpr double integralPerSecondSquared = 1 / (responseSeconds * responseSeconds);

double limited(double correction) {
    return std::clamp(correction, -ClockFollower::maxCorrection, ClockFollower::maxCorrection);
}

}  // namespace

double ClockFollower::follow(double strayMs, double spanMs) {
    if (!std::isfinite(strayMs) || !std::isfinite(spanMs) || spanMs <= 0)
        return stretch_;
    const double spanSeconds = spanMs / 1000;
    smoothedMs_ = smoothedMs_ ? *smoothedMs_ + (strayMs - *smoothedMs_) *
                                                   std::min(1.0, spanSeconds / smoothingSeconds)
                              : strayMs;
    const double straySeconds = *smoothedMs_ / 1000;
    // Limited by itself too, so a long one-sided error can't pile up. A first stray of 10 ms over
    // 100 ms gives 0.00025 here and a stretch of 1.01025.
    drift_ = limited(drift_ + integralPerSecondSquared * straySeconds * spanSeconds);
    stretch_ = 1 + limited(proportionalPerSecond * straySeconds + drift_);
    return stretch_;
}

}  // namespace duorec
