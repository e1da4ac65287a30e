#include "platform/linux/LinuxProcesses.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace cuewatch {

namespace {

namespace fs = std::filesystem;

// /proc files and desktop entries are small; anything larger is not what it claims to be.
constexpr std::size_t maxReadBytes = 256 * 1024;

std::optional<std::string> readSmallFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text(maxReadBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

std::string_view trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return lower;
}

// The value of `key` in `group` of an ini-style file (.flatpak-info, desktop entries).
std::optional<std::string> iniValue(std::string_view text, std::string_view group,
                                    std::string_view key) {
    bool inGroup = false;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.starts_with('[')) {
            inGroup = line.size() == group.size() + 2 && line.substr(1, group.size()) == group &&
                      line.back() == ']';
            continue;
        }
        if (!inGroup || line.starts_with('#')) {
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != key) {
            continue;
        }
        const std::string_view value = trimmed(line.substr(equals + 1));
        if (value.empty()) {
            return std::nullopt;
        }
        return std::string(value);
    }
    return std::nullopt;
}

std::string baseName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> executableFromExeLink(const fs::path& link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    if (error) {
        return std::nullopt;
    }
    std::string name = target.filename().string();
    // What the link shows for an executable replaced since the process started.
    constexpr std::string_view deleted = " (deleted)";
    if (name.ends_with(deleted)) {
        name.resize(name.size() - deleted.size());
    }
    if (name.empty()) {
        return std::nullopt;
    }
    return name;
}

}  // namespace

std::optional<std::string> flatpakIdFromInfo(std::string_view info) {
    return iniValue(info, "Application", "name");
}

std::optional<std::string> flatpakIdFromCgroup(std::string_view cgroup) {
    constexpr std::string_view prefix = "app-flatpak-";
    constexpr std::string_view suffix = ".scope";
    std::size_t at = 0;
    while ((at = cgroup.find(prefix, at)) != std::string_view::npos) {
        at += prefix.size();
        const std::size_t scopeEnd = cgroup.find(suffix, at);
        if (scopeEnd == std::string_view::npos) {
            break;
        }
        // The id may itself hold dashes; the number after the last one belongs to the scope.
        const std::string_view scope = cgroup.substr(at, scopeEnd - at);
        const std::size_t dash = scope.rfind('-');
        if (dash == std::string_view::npos || dash == 0 || dash + 1 == scope.size() ||
            scope.find('/') != std::string_view::npos) {
            continue;
        }
        const std::string_view number = scope.substr(dash + 1);
        if (std::all_of(number.begin(), number.end(),
                        [](char c) { return c >= '0' && c <= '9'; })) {
            return std::string(scope.substr(0, dash));
        }
    }
    return std::nullopt;
}

std::optional<std::string> executableFromCmdline(std::string_view cmdline) {
    const std::string_view first = cmdline.substr(0, cmdline.find('\0'));
    std::string name = baseName(first);
    if (name.empty()) {
        return std::nullopt;
    }
    return name;
}

std::optional<std::string> desktopEntryNameFromText(std::string_view entry) {
    return iniValue(entry, "Desktop Entry", "Name");
}

std::vector<fs::path> applicationDirectories() {
    std::vector<fs::path> dataDirs;
    const char* home = std::getenv("HOME");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && *dataHome == '/') {
        dataDirs.emplace_back(dataHome);
    } else if (home != nullptr && *home == '/') {
        dataDirs.push_back(fs::path(home) / ".local/share");
    }
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view list = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
    while (!list.empty()) {
        const std::size_t colon = std::min(list.find(':'), list.size());
        const std::string_view dir = list.substr(0, colon);
        if (dir.starts_with('/')) {
            dataDirs.emplace_back(dir);
        }
        list.remove_prefix(std::min(colon + 1, list.size()));
    }
    if (home != nullptr && *home == '/') {
        dataDirs.push_back(fs::path(home) / ".local/share/flatpak/exports/share");
    }
    dataDirs.emplace_back("/var/lib/flatpak/exports/share");

    std::vector<fs::path> applications;
    for (const fs::path& dir : dataDirs) {
        fs::path candidate = dir / "applications";
        if (std::find(applications.begin(), applications.end(), candidate) == applications.end()) {
            applications.push_back(std::move(candidate));
        }
    }
    return applications;
}

ProcessIdentity LinuxProcesses::identity(std::int32_t pid) {
    ProcessIdentity identity;
    if (pid <= 0) {
        return identity;
    }
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    if (std::optional<std::string> info = readSmallFile(proc / "root/.flatpak-info")) {
        identity.flatpakId = flatpakIdFromInfo(*info);
    }
    if (!identity.flatpakId) {
        if (std::optional<std::string> cgroup = readSmallFile(proc / "cgroup")) {
            identity.flatpakId = flatpakIdFromCgroup(*cgroup);
        }
    }
    identity.executable = executableFromExeLink(proc / "exe");
    if (!identity.executable) {
        if (std::optional<std::string> cmdline = readSmallFile(proc / "cmdline")) {
            identity.executable = executableFromCmdline(*cmdline);
        }
    }
    return identity;
}

std::optional<std::string> LinuxProcesses::desktopEntryName(
    const std::vector<std::string>& candidates) {
    if (candidates.empty()) {
        return std::nullopt;
    }
    // Lower-cased file stem to file, the first directory that has one winning.
    std::map<std::string, fs::path> entries;
    for (const fs::path& dir : applicationDirectories()) {
        std::error_code error;
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            const fs::path& path = it->path();
            if (path.extension() == ".desktop") {
                entries.emplace(asciiLower(path.stem().string()), path);
            }
        }
    }
    for (const std::string& candidate : candidates) {
        const auto found = entries.find(asciiLower(candidate));
        if (found == entries.end()) {
            continue;
        }
        if (std::optional<std::string> text = readSmallFile(found->second)) {
            if (std::optional<std::string> name = desktopEntryNameFromText(*text)) {
                return name;
            }
        }
    }
    return std::nullopt;
}

}  // namespace cuewatch
