#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioSystem.h"

struct pa_mainloop;
struct pa_context;

namespace cuewatch::pulse {

// One source as the server lists it.
struct SourceFacts {
    std::uint32_t index = 0;
    // A monitor source replays an output; recording from it is not using a microphone.
    bool monitor = false;
};

// One record stream as the server lists it.
struct RecordStreamFacts {
    std::uint32_t source = 0;
    // The client connection the stream belongs to.
    std::uint32_t client = 0;
    bool corked = false;
    // What the client says of itself (application.process.id, .binary, application.name).
    std::optional<std::int32_t> claimedPid;
    std::string binary;
    std::string applicationName;
};

// One client connection as the server lists it. Only PipeWire's service says more than the
// streams do: a client connected to PipeWire itself has the pid the daemon took from the kernel
// (`pipewire.sec.pid`; for a client of the PulseAudio service that is the service's own), and
// a sandboxed client has its sandbox's application id.
struct ClientFacts {
    std::uint32_t index = 0;
    std::optional<std::int32_t> kernelPid;
    std::string sandboxAppId;
};

// The recording processes among the streams: uncorked streams on sources that are not
// monitors, one entry per process (by process id, else by client connection) in stream order,
// with what the server knows of each stream's client.
std::vector<RecordingClient> recordingClients(const std::vector<SourceFacts>& sources,
                                              const std::vector<RecordStreamFacts>& streams,
                                              const std::vector<ClientFacts>& clients);

// Microphone users as a PulseAudio server (or PipeWire's PulseAudio service) knows them. The
// connection is kept between polls; when the server is gone the answer is empty and the next
// poll connects afresh. Every poll is bounded in time, so a stuck server cannot hold up the
// main loop for long.
class PulseAudioSystem final : public AudioSystem {
  public:
    PulseAudioSystem();

    bool meetingDetectionSupported() override { return true; }
    std::vector<RecordingClient> recordingClients() override;

  private:
    struct MainloopFree {
        void operator()(pa_mainloop* mainloop) const;
    };
    struct ContextRelease {
        void operator()(pa_context* context) const;
    };
    using Clock = std::chrono::steady_clock;

    bool connected(Clock::time_point deadline);
    // Runs the client library's loop until `done` or the deadline; false when the connection
    // broke or time ran out.
    template <typename Done>
    bool iterateUntil(Done done, Clock::time_point deadline);

    std::unique_ptr<pa_mainloop, MainloopFree> mainloop_;
    // Declared after the loop it runs on, so it goes first.
    std::unique_ptr<pa_context, ContextRelease> context_;
};

}  // namespace cuewatch::pulse
