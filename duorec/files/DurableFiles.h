#pragma once

#include <filesystem>
#include <string>

#include "media/Expected.h"

namespace duorec {

// The system's description of an errno value, as it appears in log lines.
std::string errorDescription(int error);

// Flushes a file's data to the disk, so that a rename that publishes it cannot outlive it.
Status syncFile(const std::filesystem::path& file);

// Makes the names created, renamed or removed in `folder` survive a power cut.
void syncFolder(const std::filesystem::path& folder);

// Renames `from` over `to` in one atomic step: a reader sees the old file or the new one.
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` only when nothing is at `to`.
Status moveFile(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace duorec
