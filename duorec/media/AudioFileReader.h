#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "media/AudioBuffer.h"
#include "media/Expected.h"

namespace duorec {

// Decodes the first audio stream of a file (WAV, FLAC, M4A with AAC or HE-AAC, and whatever
// else libavformat and libavcodec read) to 32-bit float, non-interleaved.
//
// Encoder priming is trimmed as the file declares it: the edit list of a finished M4A, the
// iTunSMPB record of a fragmented one (what AacFileWriter writes while recording), so sample k
// of the source comes out as frame k. A file cut short, as a killed recorder leaves it, decodes
// up to the cut: a damaged tail ends the audio rather than failing the read. Damage before the
// end fails the read: a hole in the time line, a packet that does not decode followed by one
// that does, a box whose size reaches past the end of an MP4 file while whole fragments follow.
class AudioFileReader {
  public:
    enum class Output {
        native,   // the file's own rate and channel count
        mono48k,  // the mean of the channels, resampled to 48000 Hz
    };

    static Expected<AudioFileReader> open(const std::filesystem::path& path,
                                          Output output = Output::native);

    AudioFileReader(AudioFileReader&&) noexcept;
    AudioFileReader& operator=(AudioFileReader&&) noexcept;
    ~AudioFileReader();

    // The format `read` delivers.
    const AudioFormat& format() const;
    double sampleRate() const { return format().sampleRate; }
    std::uint32_t channelCount() const { return format().channelCount; }
    // Frames the file holds at the output rate: exact for files with an index or a header that
    // states it, estimated from size and bit rate otherwise (0 when nothing tells).
    std::int64_t lengthFrames() const;

    // The next frames, at most `maxFrames`; fewer only at the end of the audio, none after it.
    Expected<AudioBuffer> read(std::uint32_t maxFrames);

  private:
    struct Impl;
    explicit AudioFileReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace duorec
