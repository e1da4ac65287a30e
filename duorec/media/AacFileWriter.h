#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "media/AacEncoder.h"
#include "media/Expected.h"

namespace duorec {

// Writes one mono AAC stream into an M4A file.
//
// While writing, the file is a fragmented MP4: every 5 seconds of audio the fragment is
// written and synced, so a process killed at any moment leaves a file that decodes up to the
// last closed fragment. Its header carries the encoder delay as an iTunSMPB record, which
// libavformat honours, so even an unfinished file decodes sample-aligned.
//
// `finish` turns the file into a standard (non-fragmented) M4A whose edit list holds the
// encoder delay: a remux without re-encoding into a temporary file next to it, synced and then
// renamed over the original. Finished files are sample-exact in any player.
//
// The writer takes mono float samples at a stated input rate and resamples them itself when
// the encoder runs at another rate (the 32 kHz HE-AAC fallback fed with 48 kHz audio).
// Nothing here logs; failures come back as states and descriptions.
class AacFileWriter {
  public:
    enum class State { writing, completed, failed, cancelled };

    struct OpenError {
        // The file itself could not be created (it exists already, or the folder is not
        // writable); other settings would fail the same way.
        bool fileNotCreated = false;
        std::string description;
    };

    // Creates the file (which must not exist yet), starts the encoder with `settings` and writes
    // the header. On any failure after the file was created, the file is removed again.
    static Expected<AacFileWriter, OpenError> open(const std::filesystem::path& path,
                                                   const AacSettings& settings, double inputRate);

    AacFileWriter(AacFileWriter&&) noexcept;
    AacFileWriter& operator=(AacFileWriter&&) noexcept;
    // Releases the file as it stands, like a crash would: a writer that was neither finished
    // nor cancelled leaves its fragmented file.
    ~AacFileWriter();

    // Length of the movie fragments in milliseconds of audio.
    static constexpr int fragmentIntervalMs() { return 5000; }

    // Appends `samples` at input-rate frame `pts`. A `pts` past the frames appended so far is
    // reached with silence first; one before them cannot be written. False when the samples
    // were not taken: not writing, `pts` in the past, or a failure (then the state is failed).
    bool append(std::span<const float> samples, std::int64_t pts);

    // Drains resampler and encoder, closes the last fragment and makes the finished file.
    // Returns completed, or failed with `error()`; a failed finish leaves the fragmented file,
    // still readable. Does nothing but return the state when not writing.
    State finish();

    // Stops writing and removes the file.
    void cancel();

    State state() const;
    // Why the writer failed; empty otherwise.
    const std::string& error() const;
    const std::filesystem::path& path() const;
    const AacSettings& settings() const;
    double inputRate() const;
    // Input-rate frames taken so far, silence fill included.
    std::int64_t framesAppended() const;
    // Samples of encoder delay at the encoder's rate, as recorded in the file.
    int primingSamples() const;

  private:
    struct Impl;
    explicit AacFileWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace duorec
