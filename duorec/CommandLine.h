#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace duorec {

// The value after the first occurrence of `key` among `args` (the program path first), taken
// literally even when it looks like an option; nothing when `key` is absent or last.
std::optional<std::string> argValue(std::span<const std::string> args, std::string_view key);

// `--part`: a signed decimal integer, else 0.
std::int64_t partOption(std::span<const std::string> args);

// `--start-ms`: a finite decimal number, else 0. A non-finite offset would make every stream
// time meaningless, so it counts as absent.
double startOffsetOption(std::span<const std::string> args);

// "1" and only "1" turns on the diagnostic command and control lines.
bool isTestMode(const char* environmentValue);

inline constexpr std::string_view usageLine =
    "usage: duorec record --dir DIR [--part N --start-ms X] [--mic UID] | join --dir DIR | "
    "permissions | mic-auth | audio-auth | encode --out FILE.m4a";

// One command of the table: taken when the second argument equals `name` and there are at
// least `minimumArguments` arguments. Commands that work in a directory cannot run without
// a `--dir` value.
struct CommandEntry {
    std::string_view name;
    std::size_t minimumArguments = 2;
    bool needsDirectory = false;
    std::function<int()> run;
};

// Runs the first matching command of `table`, in table order, and gives its exit status; the
// usage line and status 1 when none matches.
int dispatch(std::span<const CommandEntry> table, std::span<const std::string> args,
             const std::function<void(std::string_view)>& log);

}  // namespace duorec
