#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Processes.h"

namespace cuewatch {

// Processes as /proc shows them, and applications as their installed desktop entries name
// them.
class LinuxProcesses final : public Processes {
  public:
    ProcessIdentity identity(std::int32_t pid) override;
    std::optional<std::string> desktopEntryName(
        const std::vector<std::string>& candidates) override;
};

// The pieces of that, each working on text already read.

// The application id in a sandbox's .flatpak-info file.
std::optional<std::string> flatpakIdFromInfo(std::string_view info);
// The application id in the scope name systemd gives a Flatpak application, as listed in
// /proc/<pid>/cgroup ("app-flatpak-<id>-<number>.scope").
std::optional<std::string> flatpakIdFromCgroup(std::string_view cgroup);
// The base name of the first argument in the NUL-separated contents of /proc/<pid>/cmdline.
std::optional<std::string> executableFromCmdline(std::string_view cmdline);
// The Name of the [Desktop Entry] group of a desktop entry file.
std::optional<std::string> desktopEntryNameFromText(std::string_view entry);
// Where desktop entries live, most important first, after the XDG base directory rules and
// the places Flatpak exports its applications' entries to.
std::vector<std::filesystem::path> applicationDirectories();

}  // namespace cuewatch
