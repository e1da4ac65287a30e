#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace cuewatch::testing {

// A private headless Wayland compositor: sway (the wlroots family, with a toplevel list for
// task bars) or weston (no window list for clients at all). It runs as an unprivileged user
// when the test runs as root, as sway insists, in a runtime folder of that user's; clients
// of the test reach its socket through a link in a runtime folder of their own.
class Compositor {
  public:
    enum class Kind { sway, weston };

    explicit Compositor(Kind kind);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    bool running() const { return server_ != nullptr; }
    // XDG_RUNTIME_DIR and WAYLAND_DISPLAY for a client, and no DISPLAY.
    Environment clientEnvironment() const;
    // Runs a sway command (`[app_id="x"] focus`, say); true when sway carried it out.
    bool command(const std::string& swayCommand) const;
    // Stops the compositor; its clients lose their connection.
    void stop();
    // Starts it again on the same socket; false when it does not come up there.
    bool start();

  private:
    bool launch();

    Kind kind_;
    TempDir serverRuntime_;
    TempDir clientRuntime_;
    std::string socketName_;
    std::filesystem::path ipcSocket_;
    std::unique_ptr<ChildProcess> server_;
};

// A Wayland application with one window, with the application id and title a test chooses,
// as a browser's window looks from outside. Its title changes as a browser's does on a tab
// switch.
class WaylandWindow {
  public:
    WaylandWindow(const Compositor& compositor, const std::string& appId, const std::string& title);

    bool started() const { return process_ && process_->started(); }
    bool retitle(const std::string& title);
    // Ends the application, and its window with it.
    void close();

  private:
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace cuewatch::testing
