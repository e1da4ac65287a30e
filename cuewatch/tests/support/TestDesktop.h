#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace cuewatch::testing {

// Plays the applications and the window manager on an X server: makes windows with the
// titles, owners and types a test asks for, and sets the stacking list and the active window
// on the root window as a window manager would.
class TestDesktop {
  public:
    enum class Type { none, normal, dock, desktop };

    struct WindowSpec {
        // _NET_WM_NAME, as UTF-8 (or any bytes).
        std::optional<std::string> netName;
        // WM_NAME, as ISO 8859-1 text.
        std::optional<std::string> name;
        std::optional<std::uint32_t> pid;
        Type type = Type::none;
        bool mapped = true;
    };

    explicit TestDesktop(const std::string& display);
    ~TestDesktop();
    TestDesktop(const TestDesktop&) = delete;
    TestDesktop& operator=(const TestDesktop&) = delete;

    bool connected() const { return ready_; }

    xcb_window_t create(const WindowSpec& spec);
    void rename(xcb_window_t window, const std::string& netName);
    // The managed windows, bottom first.
    void setStacking(const std::vector<xcb_window_t>& bottomFirst);
    void setActive(xcb_window_t window);
    // Returns once the server has carried out everything sent so far.
    void sync();
    // `window` alone in the stacking list and active.
    void showAloneInFront(xcb_window_t window);

  private:
    xcb_connection_t* connection_ = nullptr;
    xcb_ewmh_connection_t ewmh_{};
    xcb_screen_t* screen_ = nullptr;
    bool ready_ = false;
};

// An application run under the executable name `name` (a copy of sleep) that owns one mapped
// window titled `title` on `display`: the X server knows the window by that process, whatever
// pid the window claims (`claimedPid`, 0 for none; a sandboxed application claims its pid in
// the sandbox).
class OwnedWindow {
  public:
    OwnedWindow(const std::string& display, const std::string& name, const std::string& title,
                std::uint32_t claimedPid = 0);

    bool shown() const { return window_ != XCB_WINDOW_NONE; }
    pid_t pid() const { return process_->pid(); }
    xcb_window_t window() const { return window_; }

  private:
    TempDir dir_;
    std::unique_ptr<ChildProcess> process_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
};

}  // namespace cuewatch::testing
