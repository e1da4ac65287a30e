#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Processes.h"
#include "platform/linux/UniqueFd.h"

namespace cuewatch {

// Processes as /proc shows them, and applications as their installed desktop entries name
// them. Our family is fixed by the parent we have when made. The folders of desktop entries
// (from the environment when made) are listed once and again only when inotify says one of
// them changed or a missing one appears; each entry's Name is read once.
class LinuxProcesses final : public Processes {
  public:
    LinuxProcesses();

    ProcessIdentity identity(std::int32_t pid) override;
    std::optional<std::string> desktopEntryName(
        const std::vector<std::string>& candidates) override;

  private:
    struct DesktopEntry {
        std::filesystem::path path;
        bool read = false;
        std::optional<std::string> name;
    };

    bool ofOurFamily(std::int32_t pid) const;
    bool entriesChanged();
    void listEntries();

    std::int32_t parent_;
    std::vector<std::filesystem::path> folders_;
    // Lower-cased file stem to entry, the first folder that has one winning.
    std::map<std::string, DesktopEntry> entries_;
    std::vector<std::filesystem::path> missingFolders_;
    // Watches the folders listed; absent when inotify is not to be had, and then every call
    // lists them afresh.
    UniqueFd folderWatch_;
    bool listed_ = false;
};

// The pieces of that, each working on text already read.

// The application id in a sandbox's .flatpak-info file.
std::optional<std::string> flatpakIdFromInfo(std::string_view info);
// The application id in the scope name systemd gives a Flatpak application, as listed in
// /proc/<pid>/cgroup ("app-flatpak-<id>-<number>.scope").
std::optional<std::string> flatpakIdFromCgroup(std::string_view cgroup);
// The base name of the first argument in the NUL-separated contents of /proc/<pid>/cmdline.
std::optional<std::string> executableFromCmdline(std::string_view cmdline);
// The parent's process id in the contents of /proc/<pid>/stat.
std::optional<std::int32_t> parentPidFromStat(std::string_view stat);
// The Name of the [Desktop Entry] group of a desktop entry file.
std::optional<std::string> desktopEntryNameFromText(std::string_view entry);
// Where desktop entries live, most important first, after the XDG base directory rules and
// the places Flatpak exports its applications' entries to.
std::vector<std::filesystem::path> applicationDirectories();

}  // namespace cuewatch
