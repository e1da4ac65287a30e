/*
 * Answers process questions from system calls and from /proc/<pid>/stat, read afresh on each call.
 * Reading the file and parsing its text are separate steps, and either one failing yields nothing
 * rather than a made-up id.
 */
#include "platform/linux/LinuxProcesses.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace duorec {

std::optional<int> parentFromStat(std::string_view stat) {
    // Searching from the end copes with a ')' in the name: "42 (a) b) S 7 1" leaves " S 7 1",
    // which gives parent 7.
    const std::size_t close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // After the name: " <state> <ppid> ...".
    std::string_view rest = stat.substr(close + 1);
    const auto skipSpaces = [&rest] {
        while (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
        }
    };
    skipSpaces();
    const std::size_t stateEnd = rest.find(' ');
    if (rest.empty() || stateEnd == std::string_view::npos) {
        return std::nullopt;
    }
    rest.remove_prefix(stateEnd);
    skipSpaces();
    int parent = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    // The number must run up to a space or the end of the text, so "7x" is refused instead of read
    // as 7.
    if (error != std::errc() || end == rest.data() ||
        (end != rest.data() + rest.size() && *end != ' ')) {
        return std::nullopt;
    }
    return parent;
}

int LinuxProcesses::ownPid() {
    return static_cast<int>(::getpid());
}

int LinuxProcesses::parentPid() {
    return static_cast<int>(::getppid());
}

std::optional<int> LinuxProcesses::parentOf(int pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) {
        return std::nullopt;
    }
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parentFromStat(stat);
}

}  // namespace duorec
