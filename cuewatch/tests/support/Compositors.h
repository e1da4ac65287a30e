#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace cuewatch::testing {

// A private headless Wayland compositor: sway (the wlroots family, with a toplevel list for
// task bars), KWin (Plasma's, on a session bus of its own, which takes scripts), GNOME Shell
// (on session and system buses of its own, with our extension installed, enabled or not) or
// weston (no window list for clients at all). sway runs as an unprivileged user when the test runs
// as root, as it insists, in a runtime folder of that user's; clients of the test reach its socket
// through a link in a runtime folder of their own.
class Compositor {
  public:
    enum class Kind { sway, kwin, gnome, gnomeWithoutExtension, weston };

    explicit Compositor(Kind kind);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    bool running() const { return server_ != nullptr; }
    // XDG_RUNTIME_DIR, WAYLAND_DISPLAY and the session bus for a client, and no DISPLAY.
    Environment clientEnvironment() const;
    // Gives the focus to the window with application id `appId`, as the user would; true when
    // the compositor took the request (sway and KWin).
    bool focus(const std::string& appId) const;
    // Whether KWin has a script of that name loaded.
    bool kwinScriptLoaded(const std::string& name) const;
    // Stops the compositor; its clients lose their connection. The session bus stays.
    void stop();
    // Starts it again on the same socket; false when it does not come up there.
    bool start();

  private:
    bool launch();
    bool launchSway(const Environment& environment);
    bool launchKWin(const Environment& environment);
    bool launchGnome(const Environment& environment);
    bool launchWeston(const Environment& environment);
    bool startBus(const Environment& environment);
    bool startSystemBus();
    bool gnomeAnswers(const std::string& method, const std::vector<std::string>& args,
                      const std::string& expected) const;
    std::string busAddress() const;
    // Runs a script in KWin once, then takes it out again.
    bool runKWinScript(const std::string& text) const;

    Kind kind_;
    TempDir serverRuntime_;
    TempDir clientRuntime_;
    std::string socketName_;
    std::filesystem::path ipcSocket_;
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> systemBus_;
    std::unique_ptr<ChildProcess> server_;
};

// "sway", "kwin", "gnome", "gnomeWithoutExtension" or "weston", for test names.
std::string compositorName(Compositor::Kind kind);

// A Wayland application with one window, with the application id and title a test chooses,
// as a browser's window looks from outside. Its title changes as a browser's does on a tab
// switch.
class WaylandWindow {
  public:
    WaylandWindow(const Compositor& compositor, const std::string& appId, const std::string& title);

    bool started() const { return process_ && process_->started(); }
    pid_t pid() const { return process_->pid(); }
    bool retitle(const std::string& title);
    // Ends the application, and its window with it.
    void close();

  private:
    std::unique_ptr<ChildProcess> process_;
};

}  // namespace cuewatch::testing
