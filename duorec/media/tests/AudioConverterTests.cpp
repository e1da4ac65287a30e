/*
 * Checks sample rate conversion as a stream: buffers go in through convert, and drain then hands
 * out what the converter still holds. The tests compare the output with a reference run or with a
 * computed sine, so lost, repeated or shifted samples show up. A call to convert has three
 * outcomes that must be told apart: an error, success without a buffer, and success with one. This
 * is why results are unwrapped twice. A converter keeps state between calls, so tests that compare
 * runs give each run a converter of its own.
 */
#include "media/AudioConverter.h"

#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>

#include <gtest/gtest.h>

namespace duorec {
namespace {

// The frame count is read before the samples are moved into the block; after the move the vector
// can no longer be relied on for its size. An empty vector gives a buffer with no frames, which
// one test uses on purpose.
AudioBuffer monoBuffer(double rate, std::vector<float> samples) {
    AudioBuffer buffer;
    buffer.format = AudioFormat::mono(rate);
    buffer.frameLength = static_cast<std::uint32_t>(samples.size());
    buffer.stride = 1;
    buffer.blocks = {std::move(samples)};
    return buffer;
}

std::vector<float> sine(double rate, double frequency, std::size_t frames) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] =
            static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * i / rate));
    }
    return samples;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so only work in functions
// that return void.
AudioConverter makeConverter(double from, double to) {
    auto converter = AudioConverter::make(AudioFormat::mono(from), AudioFormat::mono(to));
    EXPECT_TRUE(converter.hasValue()) << converter.error();
    return std::move(*converter);
}

// Feeds `samples` in pieces of the given sizes (cycling) through `convert`, then drains.
std::vector<float> convertInPieces(AudioConverter& converter, const std::vector<float>& samples,
                                   const std::vector<std::size_t>& pieces) {
    // The pieces are labelled with the converter's own input rate, so callers pass bare samples
    // and cannot mismatch the format.
    const double rate = converter.inputFormat().sampleRate;
    std::vector<float> output;
    std::size_t at = 0;
    // The list of pieces must not be empty, because of the modulo, and needs a size above 0 or the
    // loop would not advance. The last piece is cut to what is left: 10 samples in pieces of {4,
    // 3} go in as 4, 3, 3.
    for (std::size_t i = 0; at < samples.size(); ++i) {
        const std::size_t take = std::min(pieces[i % pieces.size()], samples.size() - at);
        auto result = convert(
            converter, monoBuffer(rate, {samples.begin() + at, samples.begin() + at + take}));
        EXPECT_TRUE(result.hasValue()) << result.error();
        // Success without a buffer is accepted and simply adds no output; the input position
        // advances all the same.
        if (result.hasValue() && result->has_value()) {
            const AudioBuffer& out = **result;
            output.insert(output.end(), out.channel(0), out.channel(0) + out.frameLength);
        }
        at += take;
    }
    // Without the drain, frames still held by the converter would be missing from the end, and the
    // length checks of the callers would not hold.
    auto tail = converter.drain();
    EXPECT_TRUE(tail.hasValue());
    if (tail) {
        output.insert(output.end(), tail->channel(0), tail->channel(0) + tail->frameLength);
    }
    return output;
}

TEST(AudioConverter, StreamingInOddPiecesEqualsConvertingInOnePiece) {
    const std::pair<double, double> rates[] = {
        {48000, 16000}, {48000, 32000}, {44100, 48000}, {16000, 48000}, {8000, 48000}};
    for (const auto& [from, to] : rates) {
        SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
        const std::vector<float> input = sine(from, 440, static_cast<std::size_t>(from * 1.5));
        AudioConverter whole = makeConverter(from, to);
        AudioConverter streamed = makeConverter(from, to);
        // One piece as long as the whole input is the reference; the second run uses the same
        // samples cut at uneven places, down to a single frame.
        const std::vector<float> expected = convertInPieces(whole, input, {input.size()});
        const std::vector<float> actual =
            convertInPieces(streamed, input, {1, 7, 480, 4799, 13, 997});

        // Checks the reference itself, so that two runs that are wrong in the same way do not
        // pass: 72000 frames at 48000 Hz should give 24000 at 16000 Hz, give or take 2.
        EXPECT_NEAR(static_cast<double>(expected.size()), input.size() * to / from, 2.0);
        // Fatal, because the loop below indexes both vectors by the size of one.
        ASSERT_EQ(actual.size(), expected.size());
        float worst = 0;
        for (std::size_t i = 0; i < actual.size(); ++i) {
            worst = std::max(worst, std::fabs(actual[i] - expected[i]));
        }
        EXPECT_LT(worst, 1e-4f);
    }
}

TEST(AudioConverter, KeepsTheSignalInPlace) {
    // A 440 Hz sine stays a 440 Hz sine with its phase: resampled output frame k matches the
    // sine at time k / outRate, so no samples were lost or duplicated at the buffer edges.
    AudioConverter converter = makeConverter(48000, 16000);
    const std::vector<float> output =
        convertInPieces(converter, sine(48000, 440, 48000), {4800, 4799, 1});
    const std::vector<float> reference = sine(16000, 440, output.size());
    // Leaves out 800 frames, 50 ms at 16000 Hz, at each end, where the filter has no signal on one
    // side. The sum on the left avoids the unsigned wraparound that size() - 800 would have on a
    // short output.
    for (std::size_t i = 800; i + 800 < output.size(); ++i) {
        ASSERT_NEAR(output[i], reference[i], 2e-3) << "at frame " << i;
    }
}

TEST(AudioConverter, EqualRatesPassThroughUnchanged) {
    AudioConverter converter = makeConverter(48000, 48000);
    // The smallest normal float is included because the comparison is exact: any filtering,
    // dithering or rounding on the way would show.
    const std::vector<float> input = {0.1f, -0.2f, 0.3f, std::numeric_limits<float>::min(), 1.0f};
    auto result = convert(converter, monoBuffer(48000, input));
    ASSERT_TRUE(result.hasValue());
    ASSERT_TRUE(result->has_value());
    const AudioBuffer& out = **result;
    EXPECT_EQ(std::vector<float>(out.channel(0), out.channel(0) + out.frameLength), input);
}

// A stretched stream is the same signal, slower or faster: a sine keeps its phase at the
// stretched times, across the stretch changing mid-stream and across a drain.
TEST(AudioConverter, StretchingMakesTheSignalLastLongerOrShorterWithoutABreak) {
    for (const double from : {48000.0, 44100.0, 16000.0}) {
        SCOPED_TRACE(from);
        auto made =
            AudioConverter::makeStretchable(AudioFormat::mono(from), AudioFormat::mono(48000));
        ASSERT_TRUE(made.hasValue()) << made.error();
        AudioConverter& converter = *made;
        // Input time of each output frame, advanced by the stretch in force when it was made.
        const double frequency = 100;
        std::vector<float> output;
        std::vector<double> inputSeconds;
        double at = 0;
        for (const double stretch : {1.0, 1.003, 0.97, 1.0}) {
            // Set before the second of input it applies to. The converter is not drained in
            // between, so the stream runs on across each change.
            ASSERT_TRUE(converter.setStretch(stretch));
            const std::size_t frames = std::size_t(from);  // one second
            std::vector<float> input(frames);
            for (std::size_t i = 0; i < frames; ++i)
                input[i] = float(
                    0.5 * std::sin(2 * std::numbers::pi * frequency * (at + double(i) / from)));
            // Input time advances by one second per round whatever the stretch, which changes only
            // how many output frames that second becomes: about 48144 at 1.003 and 46560 at 0.97.
            at += 1;
            auto result = convert(converter, monoBuffer(from, input));
            ASSERT_TRUE(result.hasValue() && result->has_value());
            const AudioBuffer& out = **result;
            output.insert(output.end(), out.channel(0), out.channel(0) + out.frameLength);
            // Gives each new output frame an input time. Neighbouring frames lie 1 / (48000 *
            // stretch) apart, so a longer output takes smaller steps through the input. The first
            // frame starts one step before zero and so lands on 0.
            while (inputSeconds.size() < output.size()) {
                const double last =
                    inputSeconds.empty() ? -1 / (48000 * stretch) : inputSeconds.back();
                inputSeconds.push_back(last + 1 / (48000 * stretch));
            }
        }
        // The tail counts towards the total length below, where the tolerance of 0.001 s is 48
        // frames.
        auto tail = converter.drain();
        ASSERT_TRUE(tail.hasValue());
        EXPECT_EQ(converter.stretch(), 1.0);
        // 4 s of input became 1 + 1.003 + 0.97 + 1 seconds of output.
        EXPECT_NEAR(double(output.size() + tail->frameLength) / 48000, 3.973, 0.001);
        // Each output frame carries the input at the time its place stands for; the stretch in
        // force when a frame is made may apply a few frames later than this bookkeeping says,
        // hence the tolerance.
        for (std::size_t i = 4800; i < output.size(); i += 97) {
            const double expected =
                0.5 * std::sin(2 * std::numbers::pi * frequency * inputSeconds[i]);
            ASSERT_NEAR(output[i], expected, 0.03) << "frame " << i;
        }
    }
}

TEST(AudioConverter, OnlyAStretchableConverterStretchesAndOnlyALittle) {
    AudioConverter fixed = makeConverter(44100, 48000);
    EXPECT_FALSE(fixed.setStretch(1.001));
    EXPECT_EQ(fixed.stretch(), 1.0);
    auto stretchable =
        AudioConverter::makeStretchable(AudioFormat::mono(44100), AudioFormat::mono(48000));
    ASSERT_TRUE(stretchable.hasValue());
    // NaN needs its own case because every ordered comparison with it is false, so a check for
    // "below the minimum or above the maximum" would let it through.
    for (const double refused : {1.06, 0.94, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(stretchable->setStretch(refused)) << refused;
    EXPECT_TRUE(stretchable->setStretch(1.04));
    EXPECT_EQ(stretchable->stretch(), 1.04);
}

TEST(AudioConverter, ConvertsBetweenLayoutsOfSeveralChannels) {
    auto made = AudioConverter::make({48000, 2, true}, {48000, 2, false});
    ASSERT_TRUE(made.hasValue());
    AudioBuffer in;
    in.format = {48000, 2, true};
    // The frames are (1, 2) and (3, 4), so the first output block must be 1, 3 and the second 2,
    // 4. The rates are equal, which allows exact comparisons.
    in.frameLength = 2;
    in.stride = 2;
    in.blocks = {{1, 2, 3, 4}};
    auto result = convert(*made, in);
    ASSERT_TRUE(result.hasValue() && result->has_value());
    EXPECT_EQ((*result)->blocks[0][0], 1);
    EXPECT_EQ((*result)->blocks[0][1], 3);
    EXPECT_EQ((*result)->blocks[1][0], 2);
    EXPECT_EQ((*result)->blocks[1][1], 4);
}

TEST(AudioConverter, OutputNeverExceedsTheCapacityRule) {
    AudioConverter converter = makeConverter(44100, 48000);
    // The converter is reused, so frames held back from one size may come out with the next and
    // must still fit. For 441 frames the limit is 480 + 256 = 736; for a single frame it is 257.
    for (std::uint32_t frames : {1u, 2u, 441u, 4410u, 4411u}) {
        auto result = convert(converter, monoBuffer(44100, sine(44100, 300, frames)));
        ASSERT_TRUE(result.hasValue());
        if (result->has_value()) {
            EXPECT_LE((*result)->frameLength,
                      static_cast<std::uint32_t>(48000.0 * frames / 44100) + 256u);
        }
    }
}

TEST(AudioConverter, RefusesUnusableFormats) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double rate : {0.0, -1.0, nan, 1e12}) {
        EXPECT_FALSE(AudioConverter::make(AudioFormat::mono(rate), AudioFormat::mono(48000)));
        EXPECT_FALSE(AudioConverter::make(AudioFormat::mono(48000), AudioFormat::mono(rate)));
    }
    // The converter changes rate and layout but not the number of channels, so stereo has to be
    // mixed down before it gets here.
    EXPECT_FALSE(AudioConverter::make({48000, 2, false}, AudioFormat::mono(16000)));
    EXPECT_FALSE(AudioConverter::make({48000, 0, false}, {16000, 0, false}));
}

TEST(Convert, GivesNothingWithoutHarmForBuffersThatCannotBeConverted) {
    AudioConverter converter = makeConverter(48000, 16000);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<AudioBuffer> buffers = {monoBuffer(48000, {})};
    for (double rate : {0.0, -48000.0, nan, inf, 1e300}) {
        buffers.push_back(monoBuffer(rate, {1, 2, 3}));
    }
    AudioBuffer shortBlock = monoBuffer(48000, {1, 2});
    shortBlock.frameLength = 100;
    buffers.push_back(shortBlock);
    // An unusable buffer counts as success with no output, not as an error, so a stream can carry
    // on past it. The same converter takes all of them in turn.
    for (const AudioBuffer& buffer : buffers) {
        auto result = convert(converter, buffer);
        ASSERT_TRUE(result.hasValue());
        EXPECT_FALSE(result->has_value());
    }
    // The converter is unharmed: it still converts.
    auto result = convert(converter, monoBuffer(48000, sine(48000, 440, 4800)));
    ASSERT_TRUE(result.hasValue() && result->has_value());
}

TEST(Convert, GivesNothingWhenTheOutputWouldNotFitAFrameCount) {
    // 1000 Hz up to 1 MHz: five million input frames would need five billion output frames.
    AudioConverter converter = makeConverter(1000, 1'000'000);
    // 5,000,000 * 1000 is 5,000,000,000, above the 4,294,967,295 that a 32-bit frame count can
    // hold.
    auto result = convert(converter, monoBuffer(1000, std::vector<float>(5'000'000, 0.0f)));
    ASSERT_TRUE(result.hasValue());
    EXPECT_FALSE(result->has_value());
}

TEST(Convert, DescribesAFailureOfTheConverter) {
    // The stereo buffer is sound in itself but does not match the mono input of the converter.
    // That is reported as an error, unlike the broken buffers above, which give nothing.
    AudioConverter converter = makeConverter(48000, 16000);
    AudioBuffer stereo;
    stereo.format = {48000, 2, false};
    stereo.frameLength = 2;
    stereo.stride = 1;
    stereo.blocks = {{1, 2}, {3, 4}};
    auto result = convert(converter, stereo);
    ASSERT_FALSE(result.hasValue());
    EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace duorec
