#pragma once

#include <cstdint>
#include <functional>

#include "media/AudioBuffer.h"

namespace duorec::pulse {

// Gathers interleaved frames, in reads of any size, into non-interleaved blocks of a fixed
// frame count.
class BlockAssembler {
  public:
    BlockAssembler(double rate, std::uint32_t channels, std::uint32_t blockFrames);

    // Adds `count` interleaved frames; `full` gets each block as it completes.
    void add(const float* frames, std::uint32_t count,
             const std::function<void(const AudioBuffer&)>& full);

  private:
    AudioBuffer block_;
    std::uint32_t filled_ = 0;
};

}  // namespace duorec::pulse
