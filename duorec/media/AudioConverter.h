#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/AudioBuffer.h"
#include "media/Expected.h"

struct soxr;

namespace duorec {

// A streaming sample-rate converter between two formats with the same channel count (either
// side interleaved or not). It keeps its filter state from one buffer to the next, so a signal
// cut into buffers of any size comes out as if it had been converted in one piece. Equal rates
// pass the samples through unchanged.
class AudioConverter {
  public:
    // Fails when either rate is unusable, the channel counts differ or are 0, or the resampler
    // cannot be made.
    static Expected<AudioConverter> make(const AudioFormat& input, const AudioFormat& output);
    // Like `make`, but the ratio can be stretched while the stream runs (`setStretch`), so a
    // capture whose device clock runs fast or slow can be followed without a break. It always
    // filters, equal rates too, and costs several times as much as a fixed ratio.
    static Expected<AudioConverter> makeStretchable(const AudioFormat& input,
                                                    const AudioFormat& output);

    // How far `setStretch` may move from 1 either way.
    static constexpr double maxStretchDeviation = 0.05;

    AudioConverter(AudioConverter&&) noexcept;
    AudioConverter& operator=(AudioConverter&&) noexcept;
    ~AudioConverter();

    const AudioFormat& inputFormat() const { return input_; }
    const AudioFormat& outputFormat() const { return output_; }
    bool isStretchable() const { return stretchable_; }
    double stretch() const { return stretch_; }

    // From the next frame on, each input frame lasts `stretch` times as long in the output as the
    // two rates say. False, changing nothing, for a converter that is not stretchable or a
    // stretch further than `maxStretchDeviation` from 1.
    bool setStretch(double stretch);

    // Takes all frames of `input` (which must be in the input format and well formed) and writes
    // at most `output.frameLength` converted frames into `output` (in the output format),
    // returning how many. Input that does not fit yet is kept for the next call; the stream is
    // never ended here.
    Expected<std::uint32_t> process(const AudioBuffer& input, AudioBuffer& output);

    // Ends the stream: everything the converter still holds, as one buffer in the output format.
    // Afterwards the converter starts a fresh stream. For users that know where their audio ends
    // (file readers and writers); live tracks never call it.
    Expected<AudioBuffer> drain();

  private:
    struct SoxrDeleter {
        void operator()(soxr* resampler) const;
    };

    AudioConverter(const AudioFormat& input, const AudioFormat& output,
                   std::unique_ptr<soxr, SoxrDeleter> resampler, bool stretchable);

    static Expected<AudioConverter> create(const AudioFormat& input, const AudioFormat& output,
                                           bool stretchable);
    bool applyStretch();

    Expected<std::uint32_t> run(const float* in, std::size_t inFrames, float* out,
                                std::size_t outFrames);

    AudioFormat input_;
    AudioFormat output_;
    std::unique_ptr<soxr, SoxrDeleter> resampler_;  // absent when fixed and the rates are equal
    bool stretchable_ = false;
    double stretch_ = 1;
    std::vector<float> pending_;  // interleaved input the output had no room for
    std::vector<float> interleavedIn_;
    std::vector<float> interleavedOut_;
};

// One conversion step with the output sized to rate ratio * stretch * frames, truncated, plus
// 256 frames.
// - a value holding a buffer: the converted audio, possibly with fewer frames than the ratio
//   suggests, or none;
// - a value holding nothing: the buffer has no frames, an unusable rate, blocks too short for
//   its layout, or a size whose output would not fit a 32-bit frame count;
// - a failure: the converter reported an error, described for the caller's log line.
Expected<std::optional<AudioBuffer>> convert(AudioConverter& converter, const AudioBuffer& buffer);

}  // namespace duorec
