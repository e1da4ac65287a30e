#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Processes.h"
#include "platform/linux/UniqueFd.h"

namespace cuewatch {

// Processes as /proc shows them, and applications as their installed desktop entries name
// them. What a process runs is read once per process (by id and start time); our family is
// fixed by the parent we have when made. The folders of desktop entries (from the environment
// when made) are listed once and again only when inotify says one of them changed or a missing
// one may have appeared; each entry's Name is read once.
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

    // Read afresh for a process not seen before.
    static ProcessIdentity readIdentity(const std::filesystem::path& proc);
    bool ofOurFamily(std::int32_t pid, std::int32_t parentOfPid) const;
    bool entriesChanged();
    void listEntries();

    std::int32_t parent_;
    // What each process asked about runs, with its start time; forgotten all at once when it
    // grows past a bound no desktop comes near.
    static constexpr std::size_t maxKnownProcesses = 1024;
    std::map<std::int32_t, std::pair<std::uint64_t, ProcessIdentity>> known_;
    std::vector<std::filesystem::path> folders_;
    // Lower-cased file stem to entry, the first folder that has one winning.
    std::map<std::string, DesktopEntry> entries_;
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
// What /proc/<pid>/stat tells of a process: its parent, and when it started (in clock ticks
// since boot), which tells it from a later process under the same id.
struct ProcessStat {
    std::int32_t parent = 0;
    std::uint64_t startTime = 0;
    friend bool operator==(const ProcessStat&, const ProcessStat&) = default;
};
std::optional<ProcessStat> processStatFromText(std::string_view stat);
// The Name of the [Desktop Entry] group of a desktop entry file.
std::optional<std::string> desktopEntryNameFromText(std::string_view entry);
// Where desktop entries live, most important first, after the XDG base directory rules and
// the places Flatpak exports its applications' entries to.
std::vector<std::filesystem::path> applicationDirectories();

}  // namespace cuewatch
