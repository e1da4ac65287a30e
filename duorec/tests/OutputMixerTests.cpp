#include <gtest/gtest.h>

#include <vector>

#include "platform/pulse/OutputMixer.h"

namespace duorec::pulse {
namespace {

constexpr std::uint32_t fadeFrames = 960;

// The monitor carries the family's sound (1) and another player's (0.25) from frame `familyFrom`
// on; the other player's own stream carries 0.25 throughout.
struct Output {
    std::vector<float> frames;
    float at(std::int64_t position) const { return frames[std::size_t(position)]; }
};

Output mix(std::int64_t familyFrom, std::int64_t switchAsked, std::int64_t handedOnBefore) {
    OutputMixer mixer(1, fadeFrames);
    const std::int64_t length = 10000;
    std::vector<float> monitor(length, 0.25f);
    for (std::int64_t i = familyFrom; i < length; ++i)
        monitor[std::size_t(i)] += 1.0f;
    const std::vector<float> other(length, 0.25f);
    mixer.addPlayer(7, 0, other.data(), length);
    Output output;
    mixer.addMonitor(monitor.data(), std::uint32_t(handedOnBefore));
    output.frames = mixer.take(handedOnBefore);
    mixer.leaveFamilyOut(true, switchAsked);
    mixer.addMonitor(monitor.data() + handedOnBefore, std::uint32_t(length - handedOnBefore));
    const auto rest = mixer.take(length);
    output.frames.insert(output.frames.end(), rest.begin(), rest.end());
    return output;
}

TEST(OutputMixer, ASwitchInTimeFadesOutTheMonitorBeforeTheFamilyBegins) {
    const Output output = mix(5000, 5000 - fadeFrames, 0);
    EXPECT_FLOAT_EQ(output.at(3000), 0.25f);
    for (std::int64_t i = 5000; i < 10000; ++i)
        ASSERT_FLOAT_EQ(output.at(i), 0.25f) << i;
}

// News of a family player that comes after the frames before its sound were handed on (the
// output woke from a suspend with it, or the machine was busy): its first frames stay out all
// the same, without a fade that would let them in.
TEST(OutputMixer, ASwitchAskedBeforeWhatWasHandedOnLetsNoFamilyFrameIn) {
    for (const std::int64_t handedOn : {0, 4500, 5000}) {
        SCOPED_TRACE(handedOn);
        const Output output = mix(5000, 5000 - fadeFrames, handedOn);
        for (std::int64_t i = 5000; i < 10000; ++i)
            ASSERT_FLOAT_EQ(output.at(i), 0.25f) << i;
    }
}

}  // namespace
}  // namespace duorec::pulse
