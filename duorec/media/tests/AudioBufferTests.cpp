/*
 * Checks how audio buffers of both layouts are reduced to one channel, when they are refused, and
 * how silent ones are created. Two helpers turn literal samples into buffers whose fields agree
 * with each other, and several refusal cases then spoil one field of such a buffer. An interleaved
 * buffer keeps its samples in one block and steps from frame to frame by the stride, while a
 * planar one keeps a block per channel. Both mono and make refuse by returning an empty optional.
 */
#include "media/AudioBuffer.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace duorec {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The frame count is the block size over the stride, not over the channel count, so padding is
// part of a frame: six samples at stride 3 are two frames. The stride must not be 0.
AudioBuffer interleaved(std::uint32_t channels, std::uint32_t stride, std::vector<float> block) {
    AudioBuffer buffer;
    buffer.format = {48000, channels, true};
    buffer.stride = stride;
    buffer.frameLength = static_cast<std::uint32_t>(block.size() / stride);
    buffer.blocks = {std::move(block)};
    return buffer;
}

// Needs at least one channel, since the frame length is taken from the first. It must be read
// before the blocks are moved out. Channels of unequal length are not rejected here.
AudioBuffer planar(std::vector<std::vector<float>> channels) {
    AudioBuffer buffer;
    buffer.format = {48000, static_cast<std::uint32_t>(channels.size()), false};
    buffer.stride = 1;
    buffer.frameLength = static_cast<std::uint32_t>(channels[0].size());
    buffer.blocks = std::move(channels);
    return buffer;
}

struct MonoCase {
    const char* name;
    AudioBuffer source;
    bool firstOnly;
    std::vector<float> expected;
};

TEST(Mono, MixesOrPicksChannelsOfEveryLayout) {
    // In the padded case a frame is two samples plus a 99 to skip: (1 + 3) / 2 = 2 and (5 + 7) / 2
    // = 6. Stepping by the channel count instead would pull the 99s into the mix.
    const MonoCase cases[] = {
        {"interleaved stereo, mean",
         interleaved(2, 2, {1, 3, -2, 0, 0.5f, 0.5f}),
         false,
         {2, -1, 0.5f}},
        {"interleaved stereo, first only",
         interleaved(2, 2, {1, 3, -2, 0, 0.5f, 0.5f}),
         true,
         {1, -2, 0.5f}},
        {"interleaved with padding in the stride",
         interleaved(2, 3, {1, 3, 99, 5, 7, 99}),
         false,
         {2, 6}},
        {"planar stereo, mean", planar({{1, 2}, {3, -2}}), false, {2, 0}},
        {"planar three channels, first only", planar({{1, 2}, {3, 4}, {5, 6}}), true, {1, 2}},
        {"planar mono is copied", planar({{0.25f, -0.5f}}), false, {0.25f, -0.5f}},
        {"interleaved mono ignores the stride", interleaved(1, 1, {4, 5, 6}), false, {4, 5, 6}},
    };
    for (const MonoCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = mono(c.source, c.firstOnly);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->format, AudioFormat::mono(48000));
        EXPECT_EQ(result->frameLength, c.expected.size());
        ASSERT_EQ(result->blocks.size(), 1u);
        EXPECT_THAT(
            std::vector<float>(result->channel(0), result->channel(0) + result->frameLength),
            ElementsAreArray(c.expected));
    }
}

TEST(Mono, ChannelCountZeroCountsAsOne) {
    AudioBuffer buffer = planar({{1, 2, 3}});
    // Set after construction, because the helper derives the count from the number of blocks and
    // would give 1.
    buffer.format.channelCount = 0;
    const auto result = mono(buffer, false);
    ASSERT_TRUE(result.has_value());
    EXPECT_THAT(result->blocks[0], ElementsAre(1, 2, 3));
}

TEST(Mono, RefusesBrokenBuffers) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        AudioBuffer buffer;
    };
    std::vector<Case> cases;
    auto withRate = [](double rate) {
        AudioBuffer buffer = planar({{1, 2}});
        buffer.format.sampleRate = rate;
        return buffer;
    };
    cases.push_back({"no frames", planar({{}})});
    // 1e12 is finite and positive, so this case shows that the rate also has an upper bound.
    for (double rate : {0.0, -48000.0, nan, inf, 1e12}) {
        cases.push_back({"unusable rate", withRate(rate)});
    }
    AudioBuffer noBlocks = planar({{1, 2}});
    noBlocks.blocks.clear();
    cases.push_back({"no sample memory", noBlocks});
    AudioBuffer shortChannel = planar({{1, 2}, {3, 4}});
    shortChannel.frameLength = 3;
    cases.push_back({"channels shorter than the frame length", shortChannel});
    // With stride 1 the second channel of one frame would be the first channel of the next.
    cases.push_back({"stride below the channel count", interleaved(2, 1, {1, 2, 3, 4})});
    AudioBuffer shortBlock = interleaved(2, 2, {1, 2, 3, 4});
    // Three frames at stride 2 need six samples, but the block holds four.
    shortBlock.frameLength = 3;
    cases.push_back({"interleaved block too short", shortBlock});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(mono(c.buffer, false).has_value());
        EXPECT_FALSE(mono(c.buffer, true).has_value());
    }

    // A channel without memory matters only when it is used.
    AudioBuffer missingChannel = planar({{1, 2}, {3, 4}});
    // The format still says two channels while one block is left: the mean needs the second, the
    // first-only mode does not.
    missingChannel.blocks.pop_back();
    EXPECT_FALSE(mono(missingChannel, false).has_value());
    EXPECT_TRUE(mono(missingChannel, true).has_value());
}

TEST(AudioBufferMake, MakesSilenceInTheRequestedLayoutOrNothing) {
    const auto planarBuffer = AudioBuffer::make({16000, 2, false}, 3);
    ASSERT_TRUE(planarBuffer.has_value());
    EXPECT_THAT(planarBuffer->blocks, ElementsAre(ElementsAre(0, 0, 0), ElementsAre(0, 0, 0)));
    EXPECT_TRUE(isWellFormed(*planarBuffer));

    const auto interleavedBuffer = AudioBuffer::make({16000, 2, true}, 3);
    ASSERT_TRUE(interleavedBuffer.has_value());
    EXPECT_EQ(interleavedBuffer->stride, 2u);
    EXPECT_EQ(interleavedBuffer->blocks.size(), 1u);
    EXPECT_EQ(interleavedBuffer->blocks[0].size(), 6u);
    EXPECT_TRUE(isWellFormed(*interleavedBuffer));

    EXPECT_FALSE(AudioBuffer::make({16000, 0, false}, 3).has_value());
    EXPECT_FALSE(AudioBuffer::make({0, 1, false}, 3).has_value());
}

}  // namespace
}  // namespace duorec
