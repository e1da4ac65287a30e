#pragma once

#include <mutex>
#include <optional>
#include <vector>

#include "platform/WindowSystem.h"

namespace cuewatch {

// A compositor's account of its windows, front-most first, and who owns the focused one.
struct WindowList {
    std::vector<WindowFacts> windows;
    std::optional<WindowOwner> focused;
    friend bool operator==(const WindowList&, const WindowList&) = default;
};

// What a route last heard, kept for the probes: its own thread writes, the probes read. No
// value while nothing is known.
class KeptWindows {
  public:
    void keep(std::optional<WindowList> list) {
        const std::lock_guard lock(mutex_);
        list_ = std::move(list);
    }
    bool known() {
        const std::lock_guard lock(mutex_);
        return list_.has_value();
    }
    std::optional<WindowOwner> focused() {
        const std::lock_guard lock(mutex_);
        return list_ ? list_->focused : std::nullopt;
    }
    std::optional<std::vector<WindowFacts>> windows() {
        const std::lock_guard lock(mutex_);
        return list_ ? std::optional(list_->windows) : std::nullopt;
    }

  private:
    std::mutex mutex_;
    std::optional<WindowList> list_;
};

}  // namespace cuewatch
