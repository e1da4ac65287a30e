#include "platform/linux/LinuxProcesses.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <system_error>

namespace cuewatch {

namespace {

namespace fs = std::filesystem;

// /proc files and desktop entries are small; anything larger is not what it claims to be.
constexpr std::size_t maxReadBytes = 256 * 1024;

std::optional<std::string> readSmallFile(const fs::path& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        return std::nullopt;
    }
    // Read in pieces: these files are a few hundred bytes, and they are read for every
    // microphone user on every poll.
    std::string text;
    std::array<char, 4096> piece;
    while (text.size() < maxReadBytes) {
        const ssize_t got =
            ::read(file.get(), piece.data(), std::min(piece.size(), maxReadBytes - text.size()));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(piece.data(), static_cast<std::size_t>(got));
    }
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

template <typename Number>
bool numberFrom(std::string_view text, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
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

std::optional<ProcessStat> processStatFromText(std::string_view stat) {
    // "pid (name) state ppid ... starttime ...": the name may hold anything, ") " included, so
    // the fields are counted from its last closing parenthesis.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string_view::npos) {
        return std::nullopt;
    }
    // The fields after the name, from the state (the third) on.
    std::vector<std::string_view> fields;
    std::string_view rest = stat.substr(nameEnd + 1);
    while (fields.size() < 20) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find(' '), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    ProcessStat facts;
    if (fields.size() < 20 || !numberFrom(fields[1], facts.parent) ||
        !numberFrom(fields[19], facts.startTime)) {
        return std::nullopt;
    }
    return facts;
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

LinuxProcesses::LinuxProcesses()
    : parent_(static_cast<std::int32_t>(::getppid())), folders_(applicationDirectories()) {}

bool LinuxProcesses::ofOurFamily(std::int32_t pid, std::int32_t parentOfPid) const {
    // A parent that has gone leaves us to another (init or a subreaper), whose children are not
    // the parent application's; and process 1 adopts every orphan, so it names no family.
    if (parent_ <= 1 || ::getppid() != parent_) {
        return false;
    }
    if (pid == parent_) {
        return true;
    }
    return pid != ::getpid() && parentOfPid == parent_;
}

ProcessIdentity LinuxProcesses::identity(std::int32_t pid) {
    if (pid <= 0) {
        return {};
    }
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    const std::optional<std::string> statText = readSmallFile(proc / "stat");
    const std::optional<ProcessStat> stat =
        statText ? processStatFromText(*statText) : std::nullopt;
    if (!stat) {
        return {};
    }
    // A process id with the same start time is the same process: what it runs was read when it
    // was first asked about.
    const auto known = known_.find(pid);
    ProcessIdentity identity;
    if (known != known_.end() && known->second.first == stat->startTime) {
        identity = known->second.second;
    } else {
        identity = readIdentity(proc);
        if (known_.size() >= maxKnownProcesses) {
            known_.clear();
        }
        known_[pid] = {stat->startTime, identity};
    }
    identity.ofOurFamily = ofOurFamily(pid, stat->parent);
    return identity;
}

ProcessIdentity LinuxProcesses::readIdentity(const fs::path& proc) {
    ProcessIdentity identity;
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

bool LinuxProcesses::entriesChanged() {
    if (!listed_ || !folderWatch_) {
        return true;
    }
    bool changed = false;
    // What happened does not matter, only that something did: the folders are listed again.
    alignas(inotify_event) std::array<char, 4096> events;
    while (::read(folderWatch_.get(), events.data(), events.size()) > 0) {
        changed = true;
    }
    return changed;
}

void LinuxProcesses::listEntries() {
    // The watches are set before the listing, so that nothing can change unseen in between.
    folderWatch_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    entries_.clear();
    const auto watch = [this](const fs::path& folder, std::uint32_t events) {
        if (folderWatch_ && ::inotify_add_watch(folderWatch_.get(), folder.c_str(), events) < 0) {
            folderWatch_.reset();
        }
    };
    for (const fs::path& folder : folders_) {
        std::error_code error;
        if (!fs::is_directory(folder, error)) {
            // A folder that is not there is waited for from the nearest one above it that is.
            fs::path above = folder.parent_path();
            while (above != above.root_path() && !fs::is_directory(above, error)) {
                above = above.parent_path();
            }
            watch(above, IN_CREATE | IN_MOVED_TO);
            continue;
        }
        watch(folder, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                          IN_DELETE_SELF | IN_MOVE_SELF);
        for (fs::directory_iterator it(folder, error), end; !error && it != end;
             it.increment(error)) {
            const fs::path& path = it->path();
            if (path.extension() == ".desktop") {
                entries_.emplace(asciiLower(path.stem().string()),
                                 DesktopEntry{path, false, std::nullopt});
            }
        }
    }
    listed_ = true;
}

std::optional<std::string> LinuxProcesses::desktopEntryName(
    const std::vector<std::string>& candidates) {
    if (candidates.empty()) {
        return std::nullopt;
    }
    if (entriesChanged()) {
        listEntries();
    }
    for (const std::string& candidate : candidates) {
        const auto found = entries_.find(asciiLower(candidate));
        if (found == entries_.end()) {
            continue;
        }
        DesktopEntry& entry = found->second;
        if (!entry.read) {
            entry.read = true;
            if (std::optional<std::string> text = readSmallFile(entry.path)) {
                entry.name = desktopEntryNameFromText(*text);
            }
        }
        if (entry.name) {
            return entry.name;
        }
    }
    return std::nullopt;
}

}  // namespace cuewatch
