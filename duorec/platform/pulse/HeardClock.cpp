#include "platform/pulse/HeardClock.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace duorec::pulse {

namespace {

// Readings come about ten times a second.
constexpr std::size_t kept = 7;
constexpr std::size_t needed = 3;
// 2 ms a reading follows a clock 2% off, as PipeWire's has been seen on a loaded machine.
constexpr double largestStepNs = 2e6;
// Readings scatter by up to a quantum of PipeWire's processing (it stamps its answer when it
// sends it, not when its graph last ran), and on a busy machine by up to 10 ms more. When the
// latest readings all lie further than this from the origin, on the same side, the stream lost
// or gained frames (PipeWire drops some when its graph changes or misses its time): the origin
// moves to them at once. Smaller losses are followed at the bounded pace.
constexpr double jumpNs = 15e6;

double median(std::vector<double> values) {
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace

HeardClock::HeardClock(double rate) : rate_(rate) {}

void HeardClock::observe(double hostNs, double frame) {
    const double reading = hostNs - frame * 1e9 / rate_;
    readings_.push_back(reading);
    if (readings_.size() > kept) {
        readings_.pop_front();
    }
    if (readings_.size() < needed) {
        return;
    }
    const std::vector<double> latest(readings_.end() - static_cast<std::ptrdiff_t>(needed),
                                     readings_.end());
    if (readings_.size() == needed) {
        originNs_ = median(latest);
        return;
    }
    const bool allLater = std::all_of(latest.begin(), latest.end(),
                                      [&](double value) { return value - originNs_ > jumpNs; });
    const bool allEarlier = std::all_of(latest.begin(), latest.end(),
                                        [&](double value) { return originNs_ - value > jumpNs; });
    if (allLater || allEarlier) {
        originNs_ = median(latest);
        readings_.assign(latest.begin(), latest.end());
        return;
    }
    const double step = median({readings_.begin(), readings_.end()}) - originNs_;
    originNs_ += std::clamp(step, -largestStepNs, largestStepNs);
}

bool HeardClock::known() const {
    return readings_.size() >= needed && leadFrames_.has_value();
}

double HeardClock::heardAt(double frame) const {
    return originNs_ + (frame - *leadFrames_) * 1e9 / rate_;
}

double HeardClock::frameAt(double hostNs) const {
    return (hostNs - originNs_) * rate_ / 1e9 + *leadFrames_;
}

}  // namespace duorec::pulse
