#pragma once

#include <cstdint>
#include <functional>

#include "media/AudioBuffer.h"

namespace duorec {

// Gathers interleaved frames, in reads of any size, into non-interleaved blocks of a fixed
// frame count.
class BlockAssembler {
  public:
    BlockAssembler(double rate, std::uint32_t channels, std::uint32_t blockFrames);

    // Adds `count` interleaved frames; `full` gets each block as it completes, with the index
    // of its first frame among all frames added.
    void add(const float* frames, std::uint32_t count,
             const std::function<void(const AudioBuffer&, std::uint64_t first)>& full);

  private:
    AudioBuffer block_;
    std::uint32_t filled_ = 0;
    std::uint64_t added_ = 0;
};

}  // namespace duorec
