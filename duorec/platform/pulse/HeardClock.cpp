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
// Readings that agree with each other this closely but not with the origin tell of frames the
// stream lost or gained (PipeWire drops a few quanta when its graph changes): the origin moves
// to them at once.
constexpr double agreementNs = 3e6;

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
    if (std::abs(reading - originNs_) <= agreementNs) {
        const double step = median({readings_.begin(), readings_.end()}) - originNs_;
        originNs_ += std::clamp(step, -largestStepNs, largestStepNs);
        return;
    }
    const auto [lowest, highest] = std::minmax_element(latest.begin(), latest.end());
    const bool agreeing = *highest - *lowest <= agreementNs;
    const bool elsewhere = std::all_of(latest.begin(), latest.end(), [&](double value) {
        return std::abs(value - originNs_) > agreementNs;
    });
    if (agreeing && elsewhere) {
        originNs_ = median(latest);
        readings_.assign(latest.begin(), latest.end());
    }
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
