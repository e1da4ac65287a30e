#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Output.h"
#include "capture/Mic.h"
#include "capture/SystemAudio.h"
#include "dispatch/TaskQueue.h"
#include "platform/AudioPlatform.h"
#include "track/Track.h"

namespace duorec {

// What one recording takes from the running program.
struct RecorderEnvironment {
    TaskQueue& work;
    TaskQueue& outQ;
    Output& output;
    TrackEnvironment& tracks;
    AudioPlatform platform;
    HostClock hostClock;
    std::filesystem::path dir;
    std::int64_t part = 0;
    std::optional<std::string> micUID;  // `--mic`
    bool testing = false;
    // Ends the process; runs on the output queue once every frame before it is written.
    std::function<void()> exit;
};

// One run of `record`: two tracks, their captures, levels, control lines, and the recovery
// from whatever happens to the devices meanwhile. Everything runs on `work`.
class Recorder {
  public:
    explicit Recorder(RecorderEnvironment& environment);
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void start();
    // One trimmed, non-empty control line.
    void command(const std::string& line);
    // Ends the recording; once both files are closed, the process.
    void finish();

    // Sends the microphone now in use.
    void reportMic();
    void chooseMic(const std::string& uid);
    // Gets a stopped microphone engine running again.
    void restartMic();
    // Rebuilds the microphone capture after `delaySeconds`, replacing a pending rebuild.
    void rebuildMic(double delaySeconds);
    // Counts a failed start and schedules the next attempt.
    void retryMic();
    void startSystem();
    // Rebuilds the system capture after 0.3 s, replacing a pending rebuild.
    void rebuildSystem();

    const std::unique_ptr<Track> me;
    const std::unique_ptr<Track> them;
    Mic mic;
    SystemAudio sys;
    bool paused = false;
    bool finishing = false;
    bool sysAllowed = true;
    ScheduledTask timer;
    std::optional<ScheduledTask> micRebuild;
    std::optional<ScheduledTask> sysRebuild;
    int micTries = 0;
    std::optional<std::string> micUID;

  private:
    void reportLevels();
    void runMicRebuild();
    void runSystemRebuild();
    void watchDevices();
    void stopMic() { mic.tearDown(); }
    void send(const FrameHeader& header) { environment_.output.send(header); }
    void warn(const char* code) { send({{"t", "warn"}, {"code", code}}); }
    void log(const std::string& message) const { environment_.output.log(message); }
    AudioDevices& devices() const { return environment_.platform.devices; }

    RecorderEnvironment& environment_;
};

}  // namespace duorec
