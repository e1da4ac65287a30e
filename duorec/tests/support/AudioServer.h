#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/Child.h"

namespace duorec::testing {

// PipeWire is Debian 12's 0.3.65 with WirePlumber 0.4; PipeWire 1.4 (with WirePlumber 0.5, as
// current desktops run it) is the private copy that scripts/install-deps.sh unpacks.
enum class ServerKind { pulseAudio, pipeWire, pipeWire14 };

// "pulseaudio", "pipewire" or "pipewire14", for test names.
std::string serverName(ServerKind kind);
std::ostream& operator<<(std::ostream& out, ServerKind kind);

// A device as the server lists it.
struct DeviceSummary {
    std::string name;
    int channels = 0;
    int rate = 0;
};

// A private audio server started by a test: PulseAudio, or PipeWire with WirePlumber and
// pipewire-pulse on a session bus of its own. Everything lives in a fresh folder (mode 700):
// runtime folder, home, configuration, sockets and the servers' logs, so that servers of tests
// running side by side never meet. Clients reach it through the pulse socket. Its processes
// end with the thread that started them (see Child): start and restart it on the test's thread.
//
// Devices after start, and the defaults once it is ready:
//   sink "speakers" (stereo, 48000 Hz): the default output;
//   source "vmic" (mono, 48000 Hz): the default input, a virtual microphone that carries what
//   is played into the mono sink "micfeed".
class AudioServer {
  public:
    // Starts the server and waits until it is ready. When it does not come up (about 15 s),
    // `running()` is false and `failure()` says why, with the servers' logs; that is also
    // written to standard error.
    explicit AudioServer(ServerKind kind);
    // Stops every process it started, by PID.
    ~AudioServer();
    AudioServer(const AudioServer&) = delete;
    AudioServer& operator=(const AudioServer&) = delete;

    ServerKind kind() const { return kind_; }
    bool isPipeWire() const { return kind_ != ServerKind::pulseAudio; }
    std::string name() const { return serverName(kind_); }
    bool running() const { return ready_; }
    const std::string& failure() const { return failure_; }
    // The logs of the server processes and of the commands run on them.
    std::string log() const;
    // The server's private folder; tests may keep their own files there.
    const std::filesystem::path& directory() const { return directory_; }

    // The complete environment for a client program (as "NAME=value"): this process's own with
    // the server's runtime folder, home, PULSE_SERVER, PULSE_RUNTIME_PATH and, for PipeWire,
    // its session bus; without DISPLAY, WAYLAND_DISPLAY, PIPEWIRE_REMOTE or another bus.
    std::vector<std::string> clientEnvironment() const;
    // Makes this process a client of this server (for libpulse used in the test process).
    void useInThisProcess() const;

    // Runs pactl on this server; its output, or no value when it failed.
    std::optional<std::string> pactl(const std::vector<std::string>& arguments) const;
    // Loads a module (`arguments` as "key=value"); its index, to unload it again.
    std::optional<std::string> loadModule(const std::string& module,
                                          const std::vector<std::string>& arguments);
    // Unloading a device's module unplugs the device.
    bool unloadModule(const std::string& index);
    // A null sink (stereo, 48000 Hz); the index of its module.
    std::optional<std::string> addSink(const std::string& name);
    // A virtual microphone: mono source `name` carrying what is played into the mono sink
    // "<name>feed". Unloading the returned index unplugs both.
    std::optional<std::string> addMicrophone(const std::string& name);

    bool setDefaultSink(const std::string& name);
    bool setDefaultSource(const std::string& name);
    // The defaults as the server reports them; empty while it has not chosen one.
    struct Defaults {
        std::string sink;
        std::string source;
    };
    std::optional<Defaults> defaults() const;
    bool waitForDefaults(const std::string& sink, const std::string& source,
                         std::chrono::milliseconds limit) const;
    std::vector<DeviceSummary> sinks() const;
    std::vector<DeviceSummary> sources() const;

    // The process that answers on the pulse socket (pulseaudio or pipewire-pulse), e.g. for a
    // test that stops it with SIGSTOP; -1 when it does not run.
    pid_t pulseServicePid() const;
    // PipeWire only: the daemon itself; -1 when it does not run.
    pid_t pipeWireDaemonPid() const;
    // Every server process that runs now.
    std::vector<pid_t> processIds() const;

    // Kills the server (SIGKILL; on PipeWire pipewire, WirePlumber and pipewire-pulse, the bus
    // stays); false when it was not running.
    bool kill();
    // Starts it again on the same socket, after killing it when it still runs; true once the
    // devices and defaults of a fresh start are back. Modules loaded at run time are gone.
    bool restart();
    // PipeWire 0.3.65 only: makes the graph run at `rate` (0 lets it choose again). The devices
    // take the rate while they run. PipeWire 1.4 keeps its running null sinks at their rate.
    bool canForceRate() const { return kind_ == ServerKind::pipeWire; }
    bool forceRate(int rate);

  private:
    bool start();
    bool startPulseAudio();
    bool startPipeWire();
    // How to run a program of this server's PipeWire.
    std::vector<std::string> pipeWireProgram(const std::string& program) const;
    bool becomeReady(std::chrono::steady_clock::time_point deadline);
    // Takes `reason` by value: it may belong to a child that this ends.
    bool fail(std::string reason);
    std::vector<std::string> serverEnvironment() const;
    ChildSetup serverSetup(std::vector<std::string> command, const std::string& logName) const;
    std::vector<DeviceSummary> devices(const std::string& kind) const;

    ServerKind kind_;
    std::filesystem::path directory_;
    bool ready_ = false;
    std::string failure_;
    std::unique_ptr<Child> bus_;
    std::vector<std::unique_ptr<Child>> servers_;  // the pulse socket's server last
    // Feed sinks of the microphones added at run time, by the index of their source's module.
    std::map<std::string, std::string> microphoneFeeds_;
};

// Sounds for players and recordings: mono float samples at this rate.
inline constexpr int soundRate = 48000;

std::vector<float> tone(double frequency, std::chrono::milliseconds length, float amplitude = 0.5f);
// Silence with a click (1 ms at `amplitude`) at each offset.
std::vector<float> clicks(const std::vector<std::chrono::milliseconds>& offsets,
                          std::chrono::milliseconds length, float amplitude = 0.9f);
// The amplitude of the sine at `frequency` in `samples` (Goertzel filter).
double toneAmplitude(std::span<const float> samples, int rate, double frequency);

// Where a player runs: as a child of the test process (a sibling of any program the test
// also started), or under a shell of its own (a program unrelated to the test's children).
enum class PlayerParent { testProcess, ownShell };

// Plays a sound into a sink with pacat in a process of its own, as an application would.
class Player {
  public:
    // Returns once the player's stream is playing, or has failed to (`started()` false).
    // `buffer` is how much the player keeps queued at the server, as music players keep seconds.
    Player(const AudioServer& server, const std::string& sink, std::vector<float> samples,
           PlayerParent parent = PlayerParent::testProcess,
           std::chrono::milliseconds buffer = std::chrono::milliseconds(100));
    // Stops it.
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool started() const { return pid_ > 0; }
    // pacat's own PID, whichever its parent.
    pid_t pid() const { return pid_; }
    // When (CLOCK_MONOTONIC) pacat was handed the first sample. The sink plays sample n at this
    // time + n / soundRate: measured within a few milliseconds on PulseAudio, and within the
    // ~20 ms that PipeWire's own timing reports can tell.
    std::optional<std::chrono::nanoseconds> firstSampleWrittenAt() const { return firstSample_; }
    // Waits until it has played everything and ended by itself.
    bool waitUntilFinished(std::chrono::milliseconds limit);
    // Kills it: its stream vanishes from the server.
    void stop();
    // What pacat said on its error channel.
    std::string log() const;

  private:
    void feed();

    std::filesystem::path logFile_;
    std::unique_ptr<Child> process_;  // pacat, or the shell that runs it
    pid_t pid_ = -1;
    std::vector<float> samples_;
    std::size_t handedOver_ = 0;  // samples written before the feeding thread starts
    std::optional<std::chrono::nanoseconds> firstSample_;
    std::thread feeder_;
};

// Records `length` from a source with parec, as mono float at soundRate; no value when the
// recording did not deliver in time.
std::optional<std::vector<float>> recordFrom(const AudioServer& server, const std::string& source,
                                             std::chrono::milliseconds length);

}  // namespace duorec::testing
