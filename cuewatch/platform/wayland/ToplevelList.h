#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/WindowSystem.h"

namespace cuewatch::wayland {

// The toplevel windows a compositor announces, each by a number of our choosing. A compositor
// sends a toplevel's title, application id and states one by one and then says they are done;
// nothing counts before that, so a window is never seen half changed.
class ToplevelList {
  public:
    void add(std::uint32_t id);
    void setTitle(std::uint32_t id, std::string title);
    void setAppId(std::uint32_t id, std::string appId);
    void setStates(std::uint32_t id, bool activated, bool minimized);
    void done(std::uint32_t id);
    void close(std::uint32_t id);
    void clear();

    // Windows not minimized, the focused one first, then the others from the most recently
    // focused; those never focused last, the newest of them first.
    std::vector<WindowFacts> onScreen() const;
    // The owner of the focused window. Where a compositor says two are focused at once, the
    // one it said so of last.
    std::optional<WindowOwner> focusedOwner() const;

  private:
    struct Shown {
        std::optional<std::string> title;
        std::optional<std::string> appId;
        bool activated = false;
        bool minimized = false;
    };
    struct Toplevel {
        Shown pending;
        Shown current;
        // When it last became focused; 0 for never.
        std::uint64_t focusedAt = 0;
        // The compositor has said its first done: before that it is not a window yet.
        bool announced = false;
    };

    std::vector<std::pair<std::uint32_t, const Toplevel*>> byRecentFocus() const;

    std::map<std::uint32_t, Toplevel> toplevels_;
    std::uint64_t focusCount_ = 0;
};

}  // namespace cuewatch::wayland
