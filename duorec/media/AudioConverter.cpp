/*
 * Changes the sample rate and layout of float audio through soxr, keeping the channel count.
 * `process` packs the input as interleaved frames, `run` resamples or copies them, and the result
 * is spread over separate channel blocks where the output has them. Input that found no room in
 * the output waits in `pending_` and goes ahead of newer input on the next call. `drain` ends a
 * signal by flushing that queue first and the resampler second. A stretchable converter can change
 * its ratio between calls, and the free function `convert` sizes the output buffer for one input
 * buffer.
 */
#include "media/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <soxr.h>

namespace duorec {

namespace {

// Frames the output of one `convert` call may hold beyond the rate ratio: the resampler can
// release a little more than the ratio of one buffer when earlier input is still inside it.
constexpr double kCapacitySlack = 256;

// The buffer's samples as one interleaved block, copied through `scratch`
// only when the buffer is not already packed that way.
const float* interleavedSamples(const AudioBuffer& buffer, std::vector<float>& scratch) {
    const std::uint32_t channels = buffer.format.channelCount;
    // One channel is packed either way.
    if (channels == 1 || (buffer.format.interleaved && buffer.stride == channels)) {
        return buffer.blocks[0].data();
    }
    // The returned pointer then leads into `scratch`, so it holds only until the scratch vector is
    // next resized.
    scratch.resize(std::size_t{buffer.frameLength} * channels);
    for (std::uint32_t i = 0; i < buffer.frameLength; ++i) {
        for (std::uint32_t j = 0; j < channels; ++j) {
            scratch[std::size_t{i} * channels + j] =
                buffer.format.interleaved ? buffer.blocks[0][std::size_t{buffer.stride} * i + j]
                                          : buffer.blocks[j][i];
        }
    }
    return scratch.data();
}

// Spreads packed frames over the layout of `output`. Nothing is checked here: the caller must
// provide room for `frames` frames.
void scatter(const float* interleaved, std::uint32_t frames, AudioBuffer& output) {
    const std::uint32_t channels = output.format.channelCount;
    if (output.format.interleaved) {
        std::copy_n(interleaved, std::size_t{frames} * channels, output.blocks[0].data());
        return;
    }
    for (std::uint32_t j = 0; j < channels; ++j) {
        float* target = output.channel(j);
        for (std::uint32_t i = 0; i < frames; ++i) {
            target[i] = interleaved[std::size_t{i} * channels + j];
        }
    }
}

}  // namespace

void AudioConverter::SoxrDeleter::operator()(soxr* resampler) const {
    soxr_delete(resampler);
}

AudioConverter::AudioConverter(const AudioFormat& input, const AudioFormat& output,
                               std::unique_ptr<soxr, SoxrDeleter> resampler, bool stretchable)
    : input_(input), output_(output), resampler_(std::move(resampler)), stretchable_(stretchable) {}

AudioConverter::AudioConverter(AudioConverter&&) noexcept = default;
AudioConverter& AudioConverter::operator=(AudioConverter&&) noexcept = default;
AudioConverter::~AudioConverter() = default;

Expected<AudioConverter> AudioConverter::make(const AudioFormat& input, const AudioFormat& output) {
    return create(input, output, /*stretchable=*/false);
}

// Keeps a resampler even when both rates are equal, since a later `setStretch` needs one to act
// on.
Expected<AudioConverter> AudioConverter::makeStretchable(const AudioFormat& input,
                                                         const AudioFormat& output) {
    return create(input, output, /*stretchable=*/true);
}

Expected<AudioConverter> AudioConverter::create(const AudioFormat& input, const AudioFormat& output,
                                                bool stretchable) {
    if (!isUsableSampleRate(input.sampleRate) || !isUsableSampleRate(output.sampleRate)) {
        return Expected<AudioConverter>::failure("unusable sample rate");
    }
    if (input.channelCount == 0 || input.channelCount != output.channelCount) {
        return Expected<AudioConverter>::failure("channel counts differ");
    }
    // Equal rates without stretch need no resampler; `run` takes the null pointer as the sign to
    // copy frames through.
    if (!stretchable && input.sampleRate == output.sampleRate) {
        return AudioConverter(input, output, nullptr, false);
    }
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    // A ratio that changes while audio is flowing needs soxr's variable-rate mode.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, stretchable ? SOXR_VR : 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    // A variable-rate resampler is made for the largest input-to-output ratio it will be given,
    // which is the shortest stretch.
    const double inputRate = stretchable
                                 ? input.sampleRate / output.sampleRate / (1 - maxStretchDeviation)
                                 : input.sampleRate;
    // With an output rate of 1 the input rate is the ratio itself: 48000 Hz to 24000 Hz gives 2
    // before the margin for the stretch.
    const double outputRate = stretchable ? 1 : output.sampleRate;
    std::unique_ptr<soxr, SoxrDeleter> resampler(
        soxr_create(inputRate, outputRate, input.channelCount, &error, &io, &quality, &runtime));
    if (error != nullptr || !resampler) {
        return Expected<AudioConverter>::failure(error != nullptr ? error : "no resampler");
    }
    AudioConverter converter(input, output, std::move(resampler), stretchable);
    // The resampler was created at its largest ratio, so it must be moved to the ratio of the
    // current stretch before the first samples.
    if (stretchable && !converter.applyStretch()) {
        return Expected<AudioConverter>::failure("resampler refuses its ratio");
    }
    return converter;
}

bool AudioConverter::setStretch(double stretch) {
    // The comparison is negated so that NaN, which compares false with everything, is refused too.
    if (!stretchable_ || !(std::abs(stretch - 1) <= maxStretchDeviation)) {
        return false;
    }
    const double before = stretch_;
    stretch_ = stretch;
    if (!applyStretch()) {
        // `drain` and `convert` size their buffers from the stretch, so a refused value must not
        // stay behind.
        stretch_ = before;
        return false;
    }
    return true;
}

// soxr counts input frames per output frame, so a longer stretch lowers the ratio: at equal rates
// a stretch of 1.001 gives about 0.999, or roughly 1001 frames out for 1000 in. The slew length of
// 0 applies it at once. Callers check for a stretchable converter first, because a resampler must
// exist.
bool AudioConverter::applyStretch() {
    const double ioRatio = input_.sampleRate / output_.sampleRate / stretch_;
    return soxr_set_io_ratio(resampler_.get(), ioRatio, 0) == nullptr;
}

// Takes and returns packed interleaved frames and reports how many were written to `out`. Input
// that does not fit is not lost but kept in `pending_`. `in` may be null when `inFrames` is 0,
// which is how `drain` works off the queue.
Expected<std::uint32_t> AudioConverter::run(const float* in, std::size_t inFrames, float* out,
                                            std::size_t outFrames) {
    const std::size_t channels = input_.channelCount;
    const float* source = in;
    std::size_t available = inFrames;
    const bool fromPending = !pending_.empty();
    if (fromPending) {
        pending_.insert(pending_.end(), in, in + inFrames * channels);
        // Read after the insertion, which may have moved the vector's storage.
        source = pending_.data();
        available = pending_.size() / channels;
    }

    std::size_t consumed = 0;
    std::size_t produced = 0;
    if (!resampler_) {
        // With 100 frames available and room for 60, 60 are copied and 40 stay for the next call.
        consumed = produced = std::min(available, outFrames);
        std::copy_n(source, produced * channels, out);
    } else {
        // One soxr call may take only part of the input or fill only part of the output, so it is
        // repeated until either side runs out.
        while (consumed < available && produced < outFrames) {
            std::size_t used = 0;
            std::size_t made = 0;
            const soxr_error_t error =
                soxr_process(resampler_.get(), source + consumed * channels, available - consumed,
                             &used, out + produced * channels, outFrames - produced, &made);
            if (error != nullptr) {
                return Expected<std::uint32_t>::failure(error);
            }
            consumed += used;
            produced += made;
            // Without progress on either side, further calls would repeat forever.
            if (used == 0 && made == 0) {
                break;
            }
        }
    }

    if (fromPending) {
        // The queue already holds the new input, so only its consumed front goes: 100 waiting and
        // 480 new frames with 500 consumed leave 80.
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<std::ptrdiff_t>(consumed * channels));
    } else if (consumed < available) {
        // Here `source` is still the caller's memory, so the unread tail has to be copied before
        // returning.
        pending_.assign(source + consumed * channels, source + available * channels);
    }
    return static_cast<std::uint32_t>(produced);
}

// `output.frameLength` serves as the capacity and is left unchanged; the result tells how many
// frames are valid. Both formats must match the converter's exactly, interleaving included.
Expected<std::uint32_t> AudioConverter::process(const AudioBuffer& input, AudioBuffer& output) {
    if (input.format != input_ || output.format != output_) {
        return Expected<std::uint32_t>::failure("buffer format does not match the converter");
    }
    if (!isWellFormed(input) || !isWellFormed(output)) {
        return Expected<std::uint32_t>::failure("malformed buffer");
    }
    const float* in = interleavedSamples(input, interleavedIn_);
    const std::size_t capacity = output.frameLength;
    const std::size_t channels = output_.channelCount;
    // When the output block is already packed, the resampler writes straight into it and the
    // second copy is spared.
    const bool direct = channels == 1 || (output_.interleaved && output.stride == channels);
    float* out;
    if (direct) {
        out = output.blocks[0].data();
    } else {
        interleavedOut_.resize(capacity * channels);
        out = interleavedOut_.data();
    }
    auto produced = run(in, input.frameLength, out, capacity);
    if (produced && !direct) {
        scatter(out, *produced, output);
    }
    return produced;
}

// Returns the rest of the signal, possibly zero frames, and leaves the converter ready for a new
// one.
Expected<AudioBuffer> AudioConverter::drain() {
    const std::size_t channels = output_.channelCount;
    std::vector<float> collected;
    std::vector<float> piece;
    const double ratio = output_.sampleRate / input_.sampleRate * stretch_;

    // Input still waiting for room goes in first.
    while (!pending_.empty()) {
        const std::size_t waiting = pending_.size() / channels;
        // Room for the expected output plus 256 frames: 100 waiting frames from 48000 to 24000 Hz
        // without stretch get 50 + 256 = 306. The spare also keeps the piece from being empty when
        // the product truncates to 0.
        piece.resize((static_cast<std::size_t>(waiting * ratio) + 256) * channels);
        auto made = run(nullptr, 0, piece.data(), piece.size() / channels);
        if (!made) {
            return Expected<AudioBuffer>::failure(made.error());
        }
        // A pass that consumed nothing would leave this loop without an end.
        if (pending_.size() / channels == waiting) {
            return Expected<AudioBuffer>::failure("resampler takes no more input");
        }
        collected.insert(collected.end(), piece.begin(),
                         piece.begin() + static_cast<std::ptrdiff_t>(*made * channels));
    }
    if (resampler_) {
        piece.resize(4096 * channels);
        for (;;) {
            std::size_t made = 0;
            // Null input tells soxr that the signal is over, so it releases what it still holds.
            // The queue must be empty by now, or its frames would come too late.
            const soxr_error_t error =
                soxr_process(resampler_.get(), nullptr, 0, nullptr, piece.data(), 4096, &made);
            if (error != nullptr) {
                return Expected<AudioBuffer>::failure(error);
            }
            if (made == 0) {
                break;
            }
            collected.insert(collected.end(), piece.begin(),
                             piece.begin() + static_cast<std::ptrdiff_t>(made * channels));
        }
        // After the end of input soxr needs clearing before it can take another signal.
        soxr_clear(resampler_.get());
        // Clearing puts a variable-rate resampler back to the ratio it was made with.
        if (stretchable_ && !applyStretch()) {
            return Expected<AudioBuffer>::failure("resampler refuses its ratio");
        }
    }

    const std::size_t frames = collected.size() / channels;
    if (frames > std::numeric_limits<std::uint32_t>::max()) {
        return Expected<AudioBuffer>::failure("drained audio too long");
    }
    auto buffer = AudioBuffer::make(output_, static_cast<std::uint32_t>(frames));
    if (!buffer) {
        return Expected<AudioBuffer>::failure("no output buffer");
    }
    scatter(collected.data(), buffer->frameLength, *buffer);
    return std::move(*buffer);
}

// A buffer that is empty, malformed or too large to size gives no value, while a failure is
// reported only when `process` fails. A usable buffer whose samples all stay inside the resampler
// gives a buffer of zero frames.
Expected<std::optional<AudioBuffer>> convert(AudioConverter& converter, const AudioBuffer& buffer) {
    using Result = Expected<std::optional<AudioBuffer>>;
    const double inRate = buffer.format.sampleRate;
    const double outRate = converter.outputFormat().sampleRate;
    if (buffer.frameLength == 0 || !isUsableSampleRate(inRate) || !isWellFormed(buffer)) {
        return Result(std::nullopt);
    }
    // For example, 480 frames from 48000 to 32000 Hz at stretch 1 get 320 + 256 = 576 frames of
    // room.
    const double capacity =
        std::trunc(outRate * buffer.frameLength / inRate * converter.stretch()) + kCapacitySlack;
    // Checked before the cast, because converting a double beyond the 32-bit range is undefined.
    if (!std::isfinite(capacity) || capacity > std::numeric_limits<std::uint32_t>::max()) {
        return Result(std::nullopt);
    }
    auto output = AudioBuffer::make(converter.outputFormat(), static_cast<std::uint32_t>(capacity));
    if (!output) {
        return Result(std::nullopt);
    }
    auto produced = converter.process(buffer, *output);
    if (!produced) {
        return Result::failure(produced.error());
    }
    // Until here the length was the capacity; length and blocks are cut together so the unused
    // zeros do not pass for audio.
    output->frameLength = *produced;
    for (auto& block : output->blocks) {
        block.resize(output->format.interleaved ? std::size_t{*produced} * output->stride
                                                : *produced);
    }
    return Result(std::move(output));
}

}  // namespace duorec
