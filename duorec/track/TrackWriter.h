#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "media/Expected.h"

namespace duorec {

// The file a track writes: 48 kHz mono float frames in, an HE-AAC .m4a out.
class TrackWriter {
  public:
    virtual ~TrackWriter() = default;

    virtual bool isWriting() const = 0;
    // Takes `samples` at 48 kHz frame `pts`; false when they were not taken.
    virtual bool append(std::span<const float> samples, std::int64_t pts) = 0;
    // Closes the file; false when it did not complete, with the reason in `error()`.
    virtual bool finish() = 0;
    // Stops writing and removes the file.
    virtual void cancel() = 0;
    // Why the file failed; empty when there is no description.
    virtual std::string error() const = 0;
    virtual int fragmentIntervalMs() const = 0;
};

struct TrackWriterOpenError {
    // The file itself could not be made; no other encoder rate would help.
    bool fileNotCreated = false;
    std::string description;
};

// Opens a track file whose encoder runs at `encoderRate`.
using TrackWriterOpener =
    std::function<Expected<std::unique_ptr<TrackWriter>, TrackWriterOpenError>(
        const std::filesystem::path& path, int encoderRate)>;

// HE-AAC at 16000 bit/s in 5-second movie fragments, finished into a standard M4A.
TrackWriterOpener heAacTrackWriters();

}  // namespace duorec
