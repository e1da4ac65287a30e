#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/AudioSystem.h"
#include "support/ChildProcess.h"
#include "support/Servers.h"
#include "support/TempDir.h"

struct pa_mainloop;
struct pa_context;
struct pa_stream;

namespace cuewatch::testing {

// A recording client as an audio system reports it.
inline RecordingClient client(std::optional<std::int32_t> claimedPid, std::string binary,
                              std::string applicationName,
                              std::optional<std::int32_t> kernelPid = std::nullopt,
                              std::string sandboxAppId = {}) {
    return {claimedPid, std::move(binary), std::move(applicationName), kernelPid,
            std::move(sandboxAppId)};
}

// A recording client run as a program with the executable name `name` (a copy of pacat), so
// that the audio server and /proc both know it by that name. With `claimedPid` its stream
// states that process id instead of its own, as a client in a sandbox does.
class NamedRecorder {
  public:
    NamedRecorder(const PulseServer& server, const std::string& name, const std::string& source,
                  const std::string& applicationName,
                  std::optional<pid_t> claimedPid = std::nullopt);

    bool started() const { return process_ && process_->started(); }
    pid_t pid() const { return process_->pid(); }

  private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
};

// A record stream opened by the test process itself, which can be paused (corked) and resumed.
class OwnRecordStream {
  public:
    // Connects through PULSE_SERVER; `corked` starts the stream paused.
    OwnRecordStream(const std::string& source, bool corked);
    ~OwnRecordStream();

    bool ready() const { return ready_; }
    bool setCorked(bool corked);

  private:
    template <typename Done>
    bool iterateUntil(Done done);

    pa_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
};

// How many record streams the server has, as pactl lists them.
int recordStreamCount(const PulseServer& server);

}  // namespace cuewatch::testing
