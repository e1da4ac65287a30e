/*
 * Supplies media tests with sounds, files and measurements. The ffmpeg and ffprobe helpers build a
 * command with shellQuoted, pass it to run and report a bad exit code as a gtest failure. Audio
 * comes back as float samples, either from ffmpeg or, through readAll, from an AudioFileReader, so
 * the two decodings can be compared. clickBurst and locate work as a pair: one makes a short
 * sound, the other finds where it landed in a signal.
 */
#include "MediaTestSupport.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <algorithm>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <sstream>

#include <gtest/gtest.h>

namespace duorec::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "duorec-media-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in `pattern` with the name it made, so the path is taken only
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

CommandResult run(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[65536];
    std::size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, got);
    }
    const int status = pclose(pipe);
    // A command ended by a signal has no exit status and gives -1, the same as when no pipe could
    // be opened.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string shellQuoted(const std::filesystem::path& path) {
    std::string text = "'";
    for (char c : path.string()) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // added and the quoting reopened: it's becomes 'it'\''s'.
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return text + "'";
}

std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<float> decodeWithFfmpeg(const std::filesystem::path& file, int rate) {
    std::string command =
        std::string(DUOREC_FFMPEG) + " -v error -i " + shellQuoted(file) + " -f f32le -ac 1";
    if (rate > 0) {
        command += " -ar " + std::to_string(rate);
    }
    const CommandResult result = run(command + " -");
    EXPECT_EQ(result.exitCode, 0) << "ffmpeg could not decode " << file;
    // The division drops a partial last sample: 10 bytes give 2 floats. The bytes are copied as
    // they are, so the host must be little-endian like f32le.
    std::vector<float> samples(result.output.size() / sizeof(float));
    if (!samples.empty()) {
        std::memcpy(samples.data(), result.output.data(), samples.size() * sizeof(float));
    }
    return samples;
}

std::map<std::string, std::string> probe(const std::filesystem::path& file) {
    const CommandResult result =
        run(std::string(DUOREC_FFPROBE) +
            " -v error -select_streams a:0 -show_streams -show_format -of default=nw=1 " +
            shellQuoted(file));
    EXPECT_EQ(result.exitCode, 0) << "ffprobe could not read " << file;
    std::map<std::string, std::string> fields;
    std::istringstream lines(result.output);
    std::string line;
    bool inFormat = false;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, equals);
        // Stream and container share keys such as duration, and the stream's come first. The
        // prefix, used from format_name on, keeps the container's value from overwriting the
        // stream's.
        if (key == "format_name") {
            inFormat = true;
        }
        fields[(inFormat ? "format." : "") + key] = line.substr(equals + 1);
    }
    return fields;
}

void makeFixture(const std::filesystem::path& file, const std::string& source,
                 const std::vector<std::string>& options) {
    std::string command =
        std::string(DUOREC_FFMPEG) + " -v error -y -f lavfi -i " + shellQuoted(source);
    // Each element becomes one shell argument, so an option and its value are two elements. They
    // stand before the output file because ffmpeg applies options to the file that follows.
    for (const std::string& option : options) {
        command += " " + shellQuoted(option);
    }
    const CommandResult result = run(command + " " + shellQuoted(file));
    ASSERT_EQ(result.exitCode, 0) << "ffmpeg could not make " << file;
}

std::vector<std::vector<float>> readAll(AudioFileReader& reader, std::uint32_t chunk) {
    std::vector<std::vector<float>> channels(reader.channelCount());
    for (;;) {
        auto buffer = reader.read(chunk);
        if (!buffer) {
            ADD_FAILURE() << "read failed: " << buffer.error();
            break;
        }
        if (buffer->frameLength == 0) {
            break;
        }
        for (std::uint32_t c = 0; c < channels.size(); ++c) {
            channels[c].insert(channels[c].end(), buffer->channel(c),
                               buffer->channel(c) + buffer->frameLength);
        }
    }
    return channels;
}

std::vector<float> clickBurst(double rate, std::size_t frames) {
    std::vector<float> burst(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        // The window is 0 at both ends and rises to 1 in the middle, so the burst stays within
        // 0.8. The divisor needs at least two frames.
        const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (frames - 1));
        burst[i] =
            static_cast<float>(0.8 * window * std::sin(2 * std::numbers::pi * 1000 * i / rate));
    }
    return burst;
}

std::optional<std::int64_t> locate(const std::vector<float>& signal,
                                   const std::vector<float>& pattern, std::int64_t expected,
                                   std::int64_t window) {
    const auto size = static_cast<std::int64_t>(signal.size());
    const auto length = static_cast<std::int64_t>(pattern.size());
    const std::int64_t first = std::max<std::int64_t>(expected - window, 0);
    // With 1000 samples, a pattern of 100, `expected` 950 and `window` 100, offsets 850 to 900 are
    // tried. A pattern longer than the signal makes `last` negative.
    const std::int64_t last = std::min(expected + window, size - length);
    if (first > last) {
        return std::nullopt;
    }
    double best = -1;
    std::int64_t bestOffset = expected;
    for (std::int64_t offset = first; offset <= last; ++offset) {
        double dot = 0;
        double energy = 0;
        for (std::int64_t i = 0; i < length; ++i) {
            const double s = signal[static_cast<std::size_t>(offset + i)];
            dot += s * pattern[static_cast<std::size_t>(i)];
            energy += s * s;
        }
        // Dividing by the signal's level here keeps a loud passage from beating a better fit; the
        // pattern's own level is the same at each offset and is left out. Silence scores 0 instead
        // of dividing by zero, and on a tie the earlier offset stays.
        const double score = energy > 0 ? dot / std::sqrt(energy) : 0;
        if (score > best) {
            best = score;
            bestOffset = offset;
        }
    }
    return bestOffset;
}

}  // namespace duorec::testing
