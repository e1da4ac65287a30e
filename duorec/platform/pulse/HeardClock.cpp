#include "platform/pulse/HeardClock.h"

#include <cmath>

namespace duorec::pulse {

namespace {

// How much of a reading's disagreement moves the origin. Readings come about ten times a
// second, so the origin settles within half a second: PipeWire's readings scatter by a few
// milliseconds, and its clock has been seen running 2% slow on a loaded machine.
constexpr double followRate = 0.2;
// Disagreement beyond this, three readings in a row, means frames were lost (an overrun) and
// the origin is taken from the readings as they are.
constexpr double jumpNs = 50e6;
constexpr int jumpReadings = 3;

}  // namespace

HeardClock::HeardClock(double rate) : rate_(rate) {}

void HeardClock::observe(double hostNs, double frame) {
    const double origin = hostNs - frame * 1e9 / rate_;
    if (!originNs_) {
        originNs_ = origin;
        return;
    }
    const double disagreement = origin - *originNs_;
    if (std::abs(disagreement) > jumpNs) {
        if (++disagreeing_ >= jumpReadings) {
            originNs_ = origin;
            disagreeing_ = 0;
        }
        return;
    }
    disagreeing_ = 0;
    *originNs_ += disagreement * followRate;
}

double HeardClock::heardAt(double frame) const {
    return *originNs_ + frame * 1e9 / rate_;
}

double HeardClock::frameAt(double hostNs) const {
    return (hostNs - *originNs_) * rate_ / 1e9;
}

}  // namespace duorec::pulse
