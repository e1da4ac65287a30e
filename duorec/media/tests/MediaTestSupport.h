#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "media/AudioFileReader.h"

namespace duorec::testing {

// A fresh folder removed with everything in it when the owner goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

struct CommandResult {
    int exitCode = -1;
    std::string output;  // standard output
};

// Runs `command` through the shell; standard error is dropped.
CommandResult run(const std::string& command);

// The shell-quoted form of a path.
std::string shellQuoted(const std::filesystem::path& path);

// A file's bytes; empty when it cannot be read.
std::string contentOf(const std::filesystem::path& file);

// ffmpeg's decoding of a file as mono float at `rate` (the file's own rate when 0).
std::vector<float> decodeWithFfmpeg(const std::filesystem::path& file, int rate = 0);

// ffprobe's key=value report on the first audio stream and the container (the container's
// duration as "format.duration").
std::map<std::string, std::string> probe(const std::filesystem::path& file);

// Makes a fixture with ffmpeg from lavfi source `source` (e.g. "sine=frequency=440:duration=1")
// and extra output options; fails the test when ffmpeg fails.
void makeFixture(const std::filesystem::path& file, const std::string& source,
                 const std::vector<std::string>& options = {});

// Everything `reader` gives, channel by channel, read in pieces of `chunk` frames.
std::vector<std::vector<float>> readAll(AudioFileReader& reader, std::uint32_t chunk = 4096);

// A Hann-windowed 1 kHz burst of `frames` samples at `rate`: the "click" the timing tests find.
std::vector<float> clickBurst(double rate, std::size_t frames);

// Where `pattern` fits `signal` best (largest normalised correlation) among the offsets within
// `window` samples of `expected` where it fits whole; nothing when there is no such offset.
std::optional<std::int64_t> locate(const std::vector<float>& signal,
                                   const std::vector<float>& pattern, std::int64_t expected,
                                   std::int64_t window);

}  // namespace duorec::testing
