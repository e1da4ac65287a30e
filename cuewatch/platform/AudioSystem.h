#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cuewatch {

// One process that records from a microphone right now. Which of its facts to believe is the
// caller's choice: only `kernelPid` comes from the kernel, everything else is what the client
// told the server about itself.
struct RecordingClient {
    // The process id the client gave (application.process.id). A sandboxed client gives one of
    // its sandbox, which on the host names some other process.
    std::optional<std::int32_t> claimedPid;
    // The executable's base name as the client gave it; empty when unknown.
    std::string binary;
    // The application name the client gave; empty when unknown.
    std::string applicationName;
    // The process id the server took from the kernel for the client's own connection; none
    // where the server cannot vouch for it.
    std::optional<std::int32_t> kernelPid;
    // The application id of the sandbox the server found the client in (Flatpak); empty when
    // none.
    std::string sandboxAppId;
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
