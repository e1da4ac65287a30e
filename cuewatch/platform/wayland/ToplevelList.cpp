#include "platform/wayland/ToplevelList.h"

#include <algorithm>

namespace cuewatch::wayland {

void ToplevelList::add(std::uint32_t id) {
    toplevels_[id] = Toplevel{};
}

void ToplevelList::setTitle(std::uint32_t id, std::string title) {
    if (auto found = toplevels_.find(id); found != toplevels_.end()) {
        found->second.pending.title = std::move(title);
    }
}

void ToplevelList::setAppId(std::uint32_t id, std::string appId) {
    if (auto found = toplevels_.find(id); found != toplevels_.end()) {
        found->second.pending.appId =
            appId.empty() ? std::nullopt : std::optional<std::string>(std::move(appId));
    }
}

void ToplevelList::setStates(std::uint32_t id, bool activated, bool minimized) {
    if (auto found = toplevels_.find(id); found != toplevels_.end()) {
        found->second.pending.activated = activated;
        found->second.pending.minimized = minimized;
    }
}

void ToplevelList::done(std::uint32_t id) {
    auto found = toplevels_.find(id);
    if (found == toplevels_.end()) {
        return;
    }
    Toplevel& toplevel = found->second;
    if (toplevel.pending.activated && !toplevel.current.activated) {
        toplevel.focusedAt = ++focusCount_;
    }
    toplevel.current = toplevel.pending;
    toplevel.announced = true;
}

void ToplevelList::close(std::uint32_t id) {
    toplevels_.erase(id);
}

void ToplevelList::clear() {
    toplevels_.clear();
}

std::vector<std::pair<std::uint32_t, const ToplevelList::Toplevel*>> ToplevelList::byRecentFocus()
    const {
    std::vector<std::pair<std::uint32_t, const Toplevel*>> order;
    order.reserve(toplevels_.size());
    for (const auto& [id, toplevel] : toplevels_) {
        if (toplevel.announced) {
            order.emplace_back(id, &toplevel);
        }
    }
    // Ids grow with every new toplevel, so among the never focused the higher id is newer.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        const bool aFocused = a.second->current.activated;
        const bool bFocused = b.second->current.activated;
        if (aFocused != bFocused) {
            return aFocused;
        }
        if (a.second->focusedAt != b.second->focusedAt) {
            return a.second->focusedAt > b.second->focusedAt;
        }
        return a.first > b.first;
    });
    return order;
}

std::vector<WindowFacts> ToplevelList::onScreen() const {
    std::vector<WindowFacts> windows;
    for (const auto& [id, toplevel] : byRecentFocus()) {
        if (toplevel->current.minimized) {
            continue;
        }
        windows.push_back(WindowFacts{toplevel->current.title,
                                      WindowOwner{std::nullopt, toplevel->current.appId}, true});
    }
    return windows;
}

std::optional<WindowOwner> ToplevelList::focusedOwner() const {
    const auto order = byRecentFocus();
    if (order.empty() || !order.front().second->current.activated) {
        return std::nullopt;
    }
    return WindowOwner{std::nullopt, order.front().second->current.appId};
}

}  // namespace cuewatch::wayland
