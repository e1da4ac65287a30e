#pragma once

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

  private:
    xcb_connection_t* connection_ = nullptr;
    xcb_ewmh_connection_t ewmh_{};
    xcb_screen_t* screen_ = nullptr;
    bool ready_ = false;
};

}  // namespace cuewatch::testing
