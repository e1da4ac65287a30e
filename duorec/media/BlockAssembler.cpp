/*
 * Deals interleaved frames out to the channels of one reused block, which goes to the callback
 * each time it fills; a partly filled block waits for the next call.
 */
#include "media/BlockAssembler.h"

#include <algorithm>

namespace duorec {

BlockAssembler::BlockAssembler(double rate, std::uint32_t channels, std::uint32_t blockFrames) {
    block_.format = AudioFormat{rate, channels, false};
    // A length of 0 would leave `taken` at 0 and the loop in add without end.
    block_.frameLength = std::max<std::uint32_t>(blockFrames, 1);
    block_.blocks.assign(channels, std::vector<float>(block_.frameLength));
}

void BlockAssembler::add(const float* frames, std::uint32_t count,
                         const std::function<void(const AudioBuffer&, std::uint64_t first)>& full) {
    const std::uint32_t channels = block_.format.channelCount;
    while (count > 0) {
        const std::uint32_t taken = std::min(count, block_.frameLength - filled_);
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            float* out = block_.blocks[channel].data() + filled_;
            for (std::uint32_t frame = 0; frame < taken; ++frame) {
                out[frame] = frames[frame * channels + channel];
            }
        }
        frames += static_cast<std::size_t>(taken) * channels;
        count -= taken;
        filled_ += taken;
        added_ += taken;
        if (filled_ == block_.frameLength) {
            // With blocks of 4, adding 10 frames calls this with 0 and 4 and keeps 2; the block is
            // overwritten afterwards.
            full(block_, added_ - block_.frameLength);
            filled_ = 0;
        }
    }
}

}  // namespace duorec
