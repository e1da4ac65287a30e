#pragma once

#include <filesystem>

#include "Output.h"

namespace duorec {

// What `encode` says when it has no file to write.
inline constexpr const char* encodeUsage = "encode requires --out FILE.m4a";

// `encode --out FILE`: reads 16 kHz mono 32-bit float little-endian samples from `input` until
// its end and writes them as AAC-LC (16000 Hz, 32000 bit/s) into the .m4a file `to`.
//
// The samples go into the encoder as they arrive, so memory does not grow with the chunk. The
// file is written as "<to>.tmp.m4a" next to `to`, synced, and renamed over `to` in one step:
// `to` is always absent, the previous file, or the complete new one. Only a regular file is
// replaced: when `to` names no file (empty, a folder's path) or holds anything else, nothing is
// written. A link at `to` that leads to a regular file stays; that file is replaced.
//
// Returns 0 when `to` holds the new file, 1 when `to` was refused or encoding, writing or the
// rename failed (then nothing new is left behind), and 2 when fewer than 4 bytes arrived (then
// no file is created). The input is read to its end even when the file fails early.
int encodeChunk(const std::filesystem::path& to, int input, const Output& output);

// Where the chunk for `to` is written before it is renamed into place.
std::filesystem::path temporaryChunkPath(const std::filesystem::path& to);

}  // namespace duorec
