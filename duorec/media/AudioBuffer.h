#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace duorec {

// Sample rates outside this range are treated as broken buffers: nothing is converted or
// allocated for them, so a device reporting 0 Hz or a garbage rate cannot exhaust memory.
inline constexpr double kMinSampleRate = 1000.0;
inline constexpr double kMaxSampleRate = 1'000'000.0;

// True for a finite rate within [kMinSampleRate, kMaxSampleRate].
bool isUsableSampleRate(double rate);

// Layout of 32-bit float audio.
struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
    bool interleaved = false;

    static AudioFormat mono(double sampleRate) { return {sampleRate, 1, false}; }

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// 32-bit float samples in one of two layouts:
// - non-interleaved: `blocks` holds one block per channel, sample i of a channel at element i;
// - interleaved: `blocks` holds a single block, sample j of frame i at element stride * i + j.
// A buffer made by `make` is always well formed; buffers filled in by hand (tests, capture
// callbacks) are checked by the functions that read them.
struct AudioBuffer {
    AudioFormat format;
    std::uint32_t frameLength = 0;
    std::uint32_t stride = 0;
    std::vector<std::vector<float>> blocks;

    // A zero-filled buffer of `frames` frames (stride = channel count when interleaved), or
    // nothing when the format has no channels or an unusable rate.
    static std::optional<AudioBuffer> make(const AudioFormat& format, std::uint32_t frames);

    // The samples of channel `index` of a non-interleaved buffer.
    float* channel(std::uint32_t index) { return blocks[index].data(); }
    const float* channel(std::uint32_t index) const { return blocks[index].data(); }
};

// True when the blocks hold `frameLength` frames of the buffer's format: one block per channel,
// or one interleaved block with a stride of at least the channel count.
bool isWellFormed(const AudioBuffer& buffer);

// A one-channel, non-interleaved buffer at the same rate whose samples are the plain mean of
// the source channels (only the first when `firstOnly`; a channel count of 0 counts as 1).
// Nothing for a buffer without frames, with an unusable rate, or whose blocks are too short for
// its frame length, channel count or stride.
std::optional<AudioBuffer> mono(const AudioBuffer& buffer, bool firstOnly);

}  // namespace duorec
