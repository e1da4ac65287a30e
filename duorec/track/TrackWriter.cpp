/*
 * Adapts the AAC file writer to the interface a track writes through. The returned opener creates
 * the file at the encoder rate it is given; on success the adapter takes ownership of the writer,
 * forwards each call to it and narrows its states to booleans.
 */
#include "track/TrackWriter.h"

#include "media/AacFileWriter.h"

namespace duorec {
namespace {

class HeAacTrackWriter final : public TrackWriter {
  public:
    explicit HeAacTrackWriter(AacFileWriter writer) : writer_(std::move(writer)) {}

    bool isWriting() const override { return writer_.state() == AacFileWriter::State::writing; }
    bool append(std::span<const float> samples, std::int64_t pts) override {
        return writer_.append(samples, pts);
    }
    bool finish() override { return writer_.finish() == AacFileWriter::State::completed; }
    void cancel() override { writer_.cancel(); }
    std::string error() const override { return writer_.error(); }
    int fragmentIntervalMs() const override { return AacFileWriter::fragmentIntervalMs(); }

  private:
    AacFileWriter writer_;
};

}  // namespace

TrackWriterOpener heAacTrackWriters() {
    return [](const std::filesystem::path& path,
              int encoderRate) -> Expected<std::unique_ptr<TrackWriter>, TrackWriterOpenError> {
        // The input stays at 48 kHz whatever `encoderRate` is, so opening at another rate changes
        // neither the samples a track passes nor the unit of `pts`.
        constexpr double inputRate = 48000;
        auto writer = AacFileWriter::open(path, AacSettings::recording(encoderRate), inputRate);
        if (!writer) {
            return Expected<std::unique_ptr<TrackWriter>, TrackWriterOpenError>::failure(
                {writer.error().fileNotCreated, writer.error().description});
        }
        return std::unique_ptr<TrackWriter>(std::make_unique<HeAacTrackWriter>(std::move(*writer)));
    };
}

}  // namespace duorec
