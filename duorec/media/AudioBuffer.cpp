/*
 * Allocates, checks and downmixes float audio in both layouts, one block per channel or a single
 * interleaved block. Allocation turns down a format without channels or with an unusable rate, so
 * a buffer that was made has at least one block to index. The downmix does its own bounds checks
 * before it reads, then takes its result buffer from `make`. No state is kept between calls.
 */
#include "media/AudioBuffer.h"

#include <algorithm>
#include <cmath>

namespace duorec {

bool isUsableSampleRate(double rate) {
    return std::isfinite(rate) && rate >= kMinSampleRate && rate <= kMaxSampleRate;
}

std::optional<AudioBuffer> AudioBuffer::make(const AudioFormat& format, std::uint32_t frames) {
    if (format.channelCount == 0 || !isUsableSampleRate(format.sampleRate)) {
        return std::nullopt;
    }
    AudioBuffer buffer;
    buffer.format = format;
    buffer.frameLength = frames;
    if (format.interleaved) {
        buffer.stride = format.channelCount;
        // The frame count is widened first, so a large product with the channel count does not
        // wrap in 32 bits.
        buffer.blocks.emplace_back(std::size_t{frames} * format.channelCount, 0.0f);
    } else {
        buffer.stride = 1;
        buffer.blocks.assign(format.channelCount, std::vector<float>(frames, 0.0f));
    }
    return buffer;
}

bool isWellFormed(const AudioBuffer& buffer) {
    const AudioFormat& format = buffer.format;
    if (format.channelCount == 0) {
        return false;
    }
    const std::size_t frames = buffer.frameLength;
    if (format.interleaved) {
        if (buffer.blocks.size() != 1 || buffer.stride < format.channelCount) {
            return false;
        }
        // The last frame needs only its channels, not a full stride: 3 frames of 2 channels at
        // stride 4 need 4 * 2 + 2 = 10 samples. Zero frames are let through first because `frames
        // - 1` would wrap.
        return frames == 0 ||
               buffer.blocks[0].size() >= buffer.stride * (frames - 1) + format.channelCount;
    }
    if (buffer.blocks.size() != format.channelCount) {
        return false;
    }
    return std::all_of(
        buffer.blocks.begin(), buffer.blocks.end(),
        [frames](const std::vector<float>& block) { return block.size() >= frames; });
}

std::optional<AudioBuffer> mono(const AudioBuffer& buffer, bool firstOnly) {
    const std::uint32_t frames = buffer.frameLength;
    if (frames == 0 || !isUsableSampleRate(buffer.format.sampleRate)) {
        return std::nullopt;
    }
    const std::uint32_t used =
        firstOnly ? 1 : std::max<std::uint32_t>(buffer.format.channelCount, 1);
    const bool strided = buffer.format.interleaved && buffer.format.channelCount > 1;

    if (strided) {
        const std::size_t stride = buffer.stride;
        // Only the channels that are read must be present in the last frame: with `firstOnly`, 3
        // frames at stride 2 need 2 * 2 + 1 = 5 samples. `frames` is above zero here, so the
        // subtraction cannot wrap.
        if (buffer.blocks.empty() || stride < buffer.format.channelCount ||
            buffer.blocks[0].size() < stride * (frames - 1) + used) {
            return std::nullopt;
        }
    } else {
        if (buffer.blocks.size() < used) {
            return std::nullopt;
        }
        for (std::uint32_t j = 0; j < used; ++j) {
            if (buffer.blocks[j].size() < frames) {
                return std::nullopt;
            }
        }
    }

    auto out = AudioBuffer::make(AudioFormat::mono(buffer.format.sampleRate), frames);
    if (!out) {
        return std::nullopt;
    }
    float* target = out->channel(0);
    for (std::uint32_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (std::uint32_t j = 0; j < used; ++j) {
            sum += strided ? buffer.blocks[0][std::size_t{buffer.stride} * i + j]
                           : buffer.blocks[j][i];
        }
        target[i] = used == 1 ? sum : sum / static_cast<float>(used);
    }
    return out;
}

}  // namespace duorec
