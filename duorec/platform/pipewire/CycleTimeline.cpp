#include "platform/pipewire/CycleTimeline.h"

#include <algorithm>

namespace duorec::pipewire {

namespace {

// Room for the rounding of frames to nanoseconds and for a quantum that changed.
constexpr std::int64_t slackNs = 2'000'000;

}  // namespace

std::int64_t CycleTimeline::place(std::int64_t graphTime, std::uint32_t frames,
                                  std::uint32_t rate) {
    const std::int64_t lengthNs =
        static_cast<std::int64_t>(frames) * 1'000'000'000 / std::max<std::uint32_t>(rate, 1);
    std::int64_t placed = graphTime;
    if (next_ && graphTime < *next_ && *next_ - graphTime <= lengthNs + slackNs) {
        placed = *next_;
    }
    next_ = placed + lengthNs;
    return placed;
}

}  // namespace duorec::pipewire
