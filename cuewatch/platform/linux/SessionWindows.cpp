#include "platform/linux/SessionWindows.h"

#include <cstdlib>

#include "platform/gnome/GnomeShellWindows.h"
#include "platform/kwin/KWinScriptWindows.h"
#include "platform/wayland/WlrToplevelWindows.h"
#include "platform/x11/X11WindowSystem.h"

namespace cuewatch {

WaylandSessionWindows::WaylandSessionWindows(std::unique_ptr<WindowSystem> route,
                                             std::unique_ptr<WindowSystem> xwayland)
    : route_(std::move(route)), xwayland_(std::move(xwayland)) {}

bool WaylandSessionWindows::titleAccess() {
    return route_ ? route_->titleAccess() : xwayland_->frontmostOwner().has_value();
}

std::optional<WindowOwner> WaylandSessionWindows::frontmostOwner() {
    return route_ ? route_->frontmostOwner() : xwayland_->frontmostOwner();
}

std::optional<std::vector<WindowFacts>> WaylandSessionWindows::onScreenWindows() {
    std::optional<std::vector<WindowFacts>> windows;
    if (route_) {
        windows = route_->onScreenWindows();
    }
    if (std::optional<std::vector<WindowFacts>> x11 = xwayland_->onScreenWindows()) {
        if (!windows) {
            return x11;
        }
        windows->insert(windows->end(), x11->begin(), x11->end());
    }
    return windows;
}

void WaylandSessionWindows::leaveDesktop() {
    if (route_) {
        route_->leaveDesktop();
    }
}

namespace {

// The compositor's own account of its windows, where the session offers one.
std::unique_ptr<WindowSystem> waylandRoute() {
    if (auto toplevels = wayland::WlrToplevelWindows::open()) {
        return toplevels;
    }
    if (auto kwin = kwin::KWinScriptWindows::open()) {
        return kwin;
    }
    if (auto shell = gnome::GnomeShellWindows::open()) {
        return shell;
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<WindowSystem> sessionWindows() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || *display == '\0') {
        return std::make_unique<x11::X11WindowSystem>();
    }
    return std::make_unique<WaylandSessionWindows>(waylandRoute(),
                                                   std::make_unique<x11::X11WindowSystem>());
}

}  // namespace cuewatch
