#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WindowSystem.h"

namespace cuewatch::x11 {

// A title set as ISO 8859-1 text (the STRING type of WM_NAME), in UTF-8.
std::string latin1ToUtf8(std::string_view latin1);

// Windows and titles from an X server through its window manager's EWMH hints: the stacking
// list reversed is front-most first, a viewable window is on screen, the owner is the process
// the server knows for the client that made the window (X-Resource; _NET_WM_PID, the window's
// own claim, only on a server without it), _NET_WM_NAME (else WM_NAME) is the title, a normal
// window has the normal type or none, and _NET_ACTIVE_WINDOW belongs to the frontmost
// application. The display comes from DISPLAY; while it cannot be opened, titles count as not
// permitted and nothing is known. A server that goes away is noticed and connected to again on
// a later call.
class X11WindowSystem final : public WindowSystem {
  public:
    X11WindowSystem();
    ~X11WindowSystem() override;

    bool titleAccess() override;
    std::optional<WindowOwner> frontmostOwner() override;
    std::optional<std::vector<WindowFacts>> onScreenWindows() override;

  private:
    struct Connection;

    Connection* connected();

    std::unique_ptr<Connection> connection_;
};

}  // namespace cuewatch::x11
