#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/WindowSystem.h"
#include "platform/dbus/SessionBus.h"
#include "platform/linux/KeptWindows.h"

namespace cuewatch::gnome {

// The ids our GNOME Shell extension goes by: from GNOME 45 on, and for 43 and 44.
inline constexpr const char* extensionId = "cuewatch@halvexlabs.com";
inline constexpr const char* extensionIdBefore45 = "cuewatch-gnome43@halvexlabs.com";

// One window as the extension lists it: (id, title, desktop application id, pid, class,
// focused).
struct ListedWindow {
    std::string title;
    std::string application;
    std::uint32_t pid = 0;
    std::string windowClass;
    bool focused = false;
};

// What a listed window tells of its owner: the process, and the application by its desktop
// id without ".desktop", else by the class the client gave (a Wayland client's app id).
WindowFacts windowFacts(const ListedWindow& window);

// Windows from GNOME Shell, which tells ordinary clients nothing of other windows since GNOME
// 41: our extension, once the user has enabled it, lists them on the shell's own bus name and
// signals every change; this asks again at each signal and keeps the answer. Until the
// extension answers (not installed, not enabled, the shell just started), nothing is known
// and titles count as not permitted.
class GnomeShellWindows final : public WindowSystem {
  public:
    // Watching the shell, or nothing where GNOME Shell is not on the session bus.
    static std::unique_ptr<GnomeShellWindows> open();
    ~GnomeShellWindows() override;
    GnomeShellWindows(const GnomeShellWindows&) = delete;
    GnomeShellWindows& operator=(const GnomeShellWindows&) = delete;

    bool titleAccess() override;
    std::optional<WindowOwner> frontmostOwner() override;
    std::optional<std::vector<WindowFacts>> onScreenWindows() override;

  private:
    GnomeShellWindows() = default;

    // Asks the extension; what it answers, or nothing known when it does not.
    bool fetch();
    static int onChanged(sd_bus_message* message, void* self, sd_bus_error* error);
    static int onOwnerChanged(sd_bus_message* message, void* self, sd_bus_error* error);

    KeptWindows kept_;

    // Used by the bus thread alone once it runs.
    dbus::Bus bus_;
    dbus::Slot changedWatch_;
    dbus::Slot ownerWatch_;
    std::unique_ptr<dbus::BusThread> thread_;
};

}  // namespace cuewatch::gnome
