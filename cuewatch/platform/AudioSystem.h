#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cuewatch {

// One process that records from a microphone right now.
struct RecordingClient {
    std::optional<std::int32_t> pid;
    // The executable's base name as the audio server was told it; empty when unknown.
    std::string binary;
    // The application name the client gave; empty when unknown.
    std::string applicationName;
    friend bool operator==(const RecordingClient&, const RecordingClient&) = default;
};

class AudioSystem {
  public:
    virtual ~AudioSystem() = default;

    // Whether this build can tell who records at all.
    virtual bool meetingDetectionSupported() = 0;
    // One entry per process that records from a real input (not a monitor of an output) with
    // a stream that is not paused, in the audio server's order. Empty when the server cannot
    // be reached.
    virtual std::vector<RecordingClient> recordingClients() = 0;
};

}  // namespace cuewatch
