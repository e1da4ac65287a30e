#pragma once

#include <optional>
#include <string_view>

#include "platform/Processes.h"

namespace duorec {

// Processes as /proc shows them.
class LinuxProcesses final : public Processes {
  public:
    int ownPid() override;
    int parentPid() override;
    std::optional<int> parentOf(int pid) override;
};

// The parent process id in the text of /proc/<pid>/stat. The command name in parentheses may
// hold spaces and parentheses of its own, so the fields are read after the last ')'.
std::optional<int> parentFromStat(std::string_view stat);

}  // namespace duorec
