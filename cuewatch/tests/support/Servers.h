#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace cuewatch::testing {

// A private PulseAudio daemon on a socket of its own, with an output (a null sink, whose
// monitor is the one monitor source) and a microphone (a null source named "test_mic").
// Nothing of the user's session is touched.
class PulseServer {
  public:
    PulseServer();
    ~PulseServer();

    // Whether the daemon runs and answers on its socket.
    bool running() const { return daemon_ != nullptr; }
    // The daemon's process, to stop and continue it by.
    pid_t pid() const { return daemon_->pid(); }
    // For PULSE_SERVER.
    std::string serverString() const;
    // The variables a client needs to find this daemon and nothing else.
    Environment clientEnvironment() const;

    void stop();
    // Starts it again on the same socket; false when it does not come up.
    bool start();

    static constexpr const char* microphone = "test_mic";
    static constexpr const char* outputMonitor = "test_speakers.monitor";

  private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> daemon_;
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

    void stop();
    // Starts it again on the same display; false when it does not come up.
    bool start();

  private:
    bool launch(const std::string& displayArgument);

    Owners owners_;
    std::unique_ptr<ChildProcess> server_;
    std::string display_;
};

}  // namespace cuewatch::testing
