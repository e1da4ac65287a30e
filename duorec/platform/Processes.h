#pragma once

#include <optional>

namespace duorec {

// The facts about processes that the family rule needs.
class Processes {
  public:
    virtual ~Processes() = default;

    virtual int ownPid() = 0;
    virtual int parentPid() = 0;
    // The parent of `pid`; nothing when it cannot be read (the process is gone, say).
    virtual std::optional<int> parentOf(int pid) = 0;
};

}  // namespace duorec
