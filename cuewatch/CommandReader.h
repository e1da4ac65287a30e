#pragma once

#include <cstddef>
#include <functional>

#include "CuewatchCore/Command.h"

namespace cuewatch {

// No command comes near this size (a full site catalogue is far smaller); longer lines are
// skipped to their end without being kept, so no input can make the reader hold more.
inline constexpr std::size_t maxCommandLineBytes = 16 * 1024 * 1024;

// Reads lines from `fd` until its end, hands each that parses as a command to `deliver`, and
// returns at the end of input or on a read error. A last line without a line feed counts.
void readCommands(int fd, const std::function<void(Command)>& deliver);

}  // namespace cuewatch
