#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/WindowSystem.h"
#include "platform/linux/UniqueFd.h"
#include "platform/wayland/ToplevelList.h"

namespace cuewatch::wayland {

// Windows from the toplevel list of a compositor of the wlroots family
// (zwlr_foreign_toplevel_manager_v1: sway, Hyprland, labwc, niri, river, Wayfire): titles,
// application ids and which window is focused. A compositor sends every change as it happens
// and disconnects a client that leaves its messages unread, so a thread of its own reads them
// as they come and keeps the list; the probes read what it keeps. A compositor that goes away
// is connected to again every second.
class WlrToplevelWindows final : public WindowSystem {
  public:
    // Connected to the session's compositor (WAYLAND_DISPLAY), or nothing where it offers no
    // such list.
    static std::unique_ptr<WlrToplevelWindows> open();
    ~WlrToplevelWindows() override;
    WlrToplevelWindows(const WlrToplevelWindows&) = delete;
    WlrToplevelWindows& operator=(const WlrToplevelWindows&) = delete;

    bool titleAccess() override;
    std::optional<WindowOwner> frontmostOwner() override;
    std::optional<std::vector<WindowFacts>> onScreenWindows() override;

  private:
    // One connection to the compositor, with its handlers of messages.
    struct Session;

    WlrToplevelWindows();

    std::unique_ptr<Session> connect();
    void read();
    // Waits up to a second; false when asked to end meanwhile.
    bool pause();

    std::mutex mutex_;
    ToplevelList list_;
    bool connected_ = false;

    // Touched by the reading thread alone once it runs.
    std::unique_ptr<Session> session_;
    UniqueFd wake_;
    std::thread reader_;
};

}  // namespace cuewatch::wayland
