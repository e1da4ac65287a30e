#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cuewatch {

// One window on screen.
struct WindowFacts {
    // Any bytes the owner set; absent when the window has no title at all.
    std::optional<std::string> title;
    std::optional<std::int32_t> ownerPid;
    // An ordinary application window, as opposed to docks, menus, panels and the like.
    bool normal = true;
    friend bool operator==(const WindowFacts&, const WindowFacts&) = default;
};

class WindowSystem {
  public:
    virtual ~WindowSystem() = default;

    // Whether window titles can be read (the screen-capture permission of other platforms).
    virtual bool titleAccess() = 0;
    // The process that owns the active window.
    virtual std::optional<std::int32_t> frontmostPid() = 0;
    // The windows on screen, front-most first, without desktop background elements; no value
    // when the list cannot be had.
    virtual std::optional<std::vector<WindowFacts>> onScreenWindows() = 0;
};

}  // namespace cuewatch
