#pragma once

#include <cstdint>

namespace duorec {

// Where heard times come from: the host clock at start-up and its tick length.
struct HostClock {
    std::uint64_t startedHost = 0;
    double msPerTick = 0;

    // Track time of a host-clock reading.
    double msSinceStart(std::uint64_t hostTime) const {
        return (static_cast<double>(hostTime) - static_cast<double>(startedHost)) * msPerTick;
    }
};

}  // namespace duorec
