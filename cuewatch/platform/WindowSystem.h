#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cuewatch {

// Titles are read up to this many bytes: enough for any real title, and a window cannot make
// the watcher read without end.
inline constexpr std::size_t maxTitleBytes = 64 * 1024;

// Who a window belongs to, as far as the window system tells: the process (X11 knows it), the
// application id the client gave the compositor (Wayland), or both.
struct WindowOwner {
    std::optional<std::int32_t> pid = std::nullopt;
    std::optional<std::string> appId = std::nullopt;
    friend bool operator==(const WindowOwner&, const WindowOwner&) = default;
};

// One window on screen.
struct WindowFacts {
    // Any bytes the owner set; absent when the window has no title at all.
    std::optional<std::string> title;
    WindowOwner owner;
    // An ordinary application window, as opposed to docks, menus, panels and the like.
    bool normal = true;
    friend bool operator==(const WindowFacts&, const WindowFacts&) = default;
};

class WindowSystem {
  public:
    virtual ~WindowSystem() = default;

    // Whether window titles can be read (the screen-capture permission of other platforms):
    // false where the window system tells nothing of the focused window.
    virtual bool titleAccess() = 0;
    // Who owns the focused window; no value when no window has the focus or that is unknown.
    virtual std::optional<WindowOwner> frontmostOwner() = 0;
    // The windows on screen, front-most first, without desktop background elements; no value
    // when the list cannot be had.
    virtual std::optional<std::vector<WindowFacts>> onScreenWindows() = 0;
    // Takes back what the window system put into the desktop for us (a script in the
    // compositor), as the program ends. Called once, from any thread, with nothing else under
    // way that matters any more.
    virtual void leaveDesktop() {}
};

}  // namespace cuewatch
