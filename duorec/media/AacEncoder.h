#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "media/Expected.h"

struct AACENCODER;

namespace duorec {

// What an AAC stream is encoded as. The channel count is always one.
struct AacSettings {
    enum class ObjectType { heAac, aacLc };

    ObjectType objectType = ObjectType::heAac;
    int sampleRate = 48000;
    int bitRate = 16000;

    // Recording tracks: HE-AAC at 16000 bit/s, at 48000 Hz or the 32000 Hz fallback.
    static AacSettings recording(int sampleRate) { return {ObjectType::heAac, sampleRate, 16000}; }
    // Encoded chunks: AAC-LC at 16000 Hz and 32000 bit/s.
    static AacSettings chunk() { return {ObjectType::aacLc, 16000, 32000}; }
};

// One mono AAC encoder (fdk-aac) producing raw access units. Float samples are clamped to
// [-1, 1]; NaN is taken as silence so one bad sample cannot spoil a frame.
class AacEncoder {
  public:
    using Sink = std::function<Status(std::span<const std::uint8_t> accessUnit)>;

    // Fails, with the encoder's reason, when it does not accept the settings.
    static Expected<AacEncoder> open(const AacSettings& settings);

    AacEncoder(AacEncoder&&) noexcept;
    AacEncoder& operator=(AacEncoder&&) noexcept;
    ~AacEncoder();

    const AacSettings& settings() const { return settings_; }
    // Input samples per access unit (2048 for HE-AAC, 1024 for AAC-LC).
    int frameLength() const { return frameLength_; }
    // Samples of priming a decoder puts before the first input sample (encoder and SBR delay),
    // at the settings' rate.
    int delay() const { return delay_; }

    // A container counts an HE-AAC stream in samples of its AAC core, which runs at half the
    // output rate: that is the rate decoders (libavcodec among them) apply edit lists and
    // priming records in. For AAC-LC core and output rate are the same.
    int coreSampleRate() const { return coreRate_; }
    int coreFrameLength() const { return frameLength_ / rateRatio(); }
    int coreDelay() const { return (delay_ + rateRatio() / 2) / rateRatio(); }

    // The AudioSpecificConfig that a container stores for the stream. For HE-AAC it signals SBR
    // explicitly and backward compatibly, and states that there is no parametric stereo, so
    // that decoders give back one channel rather than upmixing in case of implicit PS.
    std::span<const std::uint8_t> audioSpecificConfig() const { return config_; }

    // Encodes `samples` (at the settings' rate) and hands every finished access unit to `sink`;
    // a failure of the sink or of the encoder ends the call with that failure.
    Status encode(std::span<const float> samples, const Sink& sink);
    // Encodes what is buffered and drains the encoder's delay line. The encoder is spent after.
    Status flush(const Sink& sink);

  private:
    struct Closer {
        void operator()(AACENCODER* encoder) const;
    };

    AacEncoder() = default;
    Status encodeFrame(int sampleCount, const Sink& sink, bool& ended);
    int rateRatio() const { return settings_.sampleRate / coreRate_; }

    AacSettings settings_;
    std::unique_ptr<AACENCODER, Closer> encoder_;
    int frameLength_ = 0;
    int delay_ = 0;
    int coreRate_ = 1;
    std::vector<std::uint8_t> config_;
    std::vector<std::int16_t> input_;  // samples waiting for a whole frame
    std::vector<std::uint8_t> output_;
};

}  // namespace duorec
