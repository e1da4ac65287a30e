#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace cuewatch::testing {

// Which server answers on the PulseAudio protocol: PulseAudio itself, or PipeWire's service with
// WirePlumber, either the system's PipeWire 0.3.65 or the 1.4 that scripts/install-deps.sh
// unpacks privately (started through scripts/pipewire-1.4.sh).
enum class AudioServerKind { pulseAudio, pipeWire, pipeWire14 };

// "pulseaudio", "pipewire" or "pipewire14", for test names.
std::string serverName(AudioServerKind kind);

// A private audio server on a socket of its own, with an output (a null sink, whose monitor is
// the one monitor source) and a microphone (a null source named "test_mic"). PipeWire runs on a
// session bus of its own. Nothing of the user's session is touched.
class PulseServer {
  public:
    explicit PulseServer(AudioServerKind kind = AudioServerKind::pulseAudio);
    ~PulseServer();

    AudioServerKind kind() const { return kind_; }
    // Whether the server runs and answers on its socket with its devices.
    bool running() const { return !processes_.empty(); }
    // The process that answers on the socket (pulseaudio or pipewire-pulse), to stop and
    // continue it by.
    pid_t pid() const { return processes_.back()->pid(); }
    // For PULSE_SERVER.
    std::string serverString() const;
    // The variables a client needs to find this server and nothing else.
    Environment clientEnvironment() const;
    // The same for a client of PipeWire itself (not of its PulseAudio service).
    Environment nativeClientEnvironment() const;

    void stop();
    // Starts it again on the same socket; false when it does not come up.
    bool start();

    static constexpr const char* microphone = "test_mic";
    static constexpr const char* outputMonitor = "test_speakers.monitor";

  private:
    Environment serverEnvironment() const;
    std::unique_ptr<ChildProcess> launch(const std::string& program,
                                         const std::vector<std::string>& args) const;
    bool startPipeWire();
    bool devicesListed() const;

    AudioServerKind kind_;
    TempDir dir_;
    std::unique_ptr<ChildProcess> bus_;
    // The socket's server last.
    std::vector<std::unique_ptr<ChildProcess>> processes_;
};

// A private Xvfb server on a display number it picked itself among the free ones.
class XServer {
  public:
    // Whether the server tells the process that owns a window (X-Resource), as X servers of
    // desktops do, or knows only what windows claim.
    enum class Owners { known, onlyClaimed };

    explicit XServer(Owners owners = Owners::known);
    ~XServer();

    bool running() const { return server_ != nullptr; }
    // The server's process, to stop and continue it by.
    pid_t pid() const { return server_->pid(); }
    // For DISPLAY, as ":<number>".
    const std::string& display() const { return display_; }

    // While it is stopped its display number stays taken, by a lock file of this process:
    // another test's server picking a free number would otherwise get it, and a client
    // reconnecting to the display would find that server.
    void stop();
    // Starts it again on the same display; false when it does not come up.
    bool start();

  private:
    bool launch(const std::string& displayArgument);
    std::string lockFile() const;

    Owners owners_;
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};

}  // namespace cuewatch::testing
