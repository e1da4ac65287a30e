// join and encode run as the parent runs them, on an hour of audio:
// - `duorec join` on a meeting recorded in two parts, against what its work costs on its own:
//   decoding the parts to 48 kHz and encoding the same audio with the bare HE-AAC encoder, both
//   measured in one streaming pass;
// - `duorec encode` fed a one-hour chunk (230 MB) on standard input.
// The commands' CPU time and peak resident memory are the child's, from wait4.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "VoiceSignal.h"

#include "DuorecCore/PartFiles.h"
#include "Output.h"
#include "media/AacEncoder.h"
#include "media/AacFileWriter.h"
#include "media/AudioFileReader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double kGapMs = 2000;  // between the two parts

// 100 ms piece `index` of the repeated signal.
std::span<const float> piece(const std::vector<float>& signal, int rate, std::int64_t index) {
    const auto frames = static_cast<std::size_t>(rate / 10);
    const std::size_t pieces = signal.size() / frames;
    return std::span(signal.data() + static_cast<std::size_t>(index) % pieces * frames, frames);
}

struct ChildUsage {
    int status = -1;
    double cpuSeconds = 0;
    double peakMiB = 0;
};

// Runs the program with `args`, standard output and error to /dev/null, `feed` writing its
// standard input (closed at once without one).
ChildUsage runChild(const std::vector<std::string>& args,
                    const std::function<void(int fd)>& feed = {}) {
    int input[2];
    if (::pipe(input) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, input[0]);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    std::vector<std::string> argStrings = {DUOREC_BINARY};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, DUOREC_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    if (spawned != 0) {
        ::close(input[1]);
        return {};
    }
    if (feed)
        feed(input[1]);
    ::close(input[1]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const auto seconds = [](const timeval& t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            seconds(usage.ru_utime) + seconds(usage.ru_stime), double(usage.ru_maxrss) / 1024.0};
}

// A finished part as a recording leaves it: HE-AAC at 48000 Hz.
bool writePart(const fs::path& file, const std::vector<float>& signal, std::int64_t pieces) {
    auto writer = duorec::AacFileWriter::open(file, duorec::AacSettings::recording(48000), 48000);
    if (!writer)
        return false;
    for (std::int64_t i = 0; i < pieces; ++i) {
        if (!writer->append(piece(signal, 48000, i), writer->framesAppended()))
            return false;
    }
    return writer->finish() == duorec::AacFileWriter::State::completed;
}

// Joins a copy of the meeting in `source` in `meeting` once an iteration, timed by its CPU. The
// parts are linked in afresh: join consumes their names, never their content. A failed join
// ends the benchmark with an error and a status other than 0.
ChildUsage joinEachIteration(benchmark::State& state, const fs::path& source,
                             const fs::path& meeting) {
    ChildUsage join;
    for (auto _ : state) {
        fs::remove_all(meeting);
        fs::create_directories(meeting);
        for (const std::string name : {"me.m4a", "me.1.m4a", "part.1.json"})
            fs::create_hard_link(source / name, meeting / name);
        join = runChild({"join", "--dir", meeting.string()});
        if (join.status != 0) {
            state.SkipWithError("join failed");
            return join;
        }
        state.SetIterationTime(join.cpuSeconds);
    }
    return join;
}

// A meeting of `minutes` in two parts of equal length with a gap between them.
void JoinTwoParts(benchmark::State& state) {
    const auto minutes = state.range(0);
    const fs::path source =
        fs::temp_directory_path() / ("duorec-join-bench-" + std::to_string(getpid()));
    fs::remove_all(source);
    fs::create_directories(source);
    const std::vector<float> signal = bench::voice(48000);
    const std::int64_t partPieces = minutes * 600 / 2;
    if (!writePart(source / "me.m4a", signal, partPieces) ||
        !writePart(source / "me.1.m4a", signal, partPieces)) {
        state.SkipWithError("could not write the parts");
        return;
    }
    const double part1StartMs = double(partPieces) * 100 + kGapMs;
    std::ofstream(source / duorec::partTimelineFileName(1))
        << duorec::partTimelineJson(part1StartMs);

    // The work itself: the parts decoded to 48 kHz, and the same audio, with the gap, encoded.
    double decodeCpu = 0;
    double encodeCpu = 0;
    {
        auto encoder = duorec::AacEncoder::open(duorec::AacSettings::recording(48000));
        if (!encoder) {
            state.SkipWithError(encoder.error().c_str());
            return;
        }
        const duorec::AacEncoder::Sink discard = [](std::span<const std::uint8_t>) {
            return duorec::success();
        };
        const std::vector<float> silence(4800, 0.0f);
        std::int64_t frames = 0;
        const std::pair<const char*, double> parts[] = {{"me.m4a", 0}, {"me.1.m4a", part1StartMs}};
        for (const auto& [name, startMs] : parts) {
            double started = bench::threadCpuSeconds();
            auto reader = duorec::AudioFileReader::open(source / name,
                                                        duorec::AudioFileReader::Output::mono48k);
            decodeCpu += bench::threadCpuSeconds() - started;
            if (!reader) {
                state.SkipWithError(reader.error().c_str());
                return;
            }
            started = bench::threadCpuSeconds();
            for (const auto target = std::int64_t(startMs * 48); frames < target;) {
                const auto n = std::min<std::int64_t>(4800, target - frames);
                (void)encoder->encode(std::span(silence).first(std::size_t(n)), discard);
                frames += n;
            }
            encodeCpu += bench::threadCpuSeconds() - started;
            for (;;) {
                started = bench::threadCpuSeconds();
                auto buffer = reader->read(48000);
                decodeCpu += bench::threadCpuSeconds() - started;
                if (!buffer || buffer->frameLength == 0)
                    break;
                started = bench::threadCpuSeconds();
                (void)encoder->encode(std::span(buffer->channel(0), buffer->frameLength), discard);
                encodeCpu += bench::threadCpuSeconds() - started;
                frames += buffer->frameLength;
            }
        }
        const double started = bench::threadCpuSeconds();
        (void)encoder->flush(discard);
        encodeCpu += bench::threadCpuSeconds() - started;
    }

    const fs::path meeting = source / "meeting";
    const ChildUsage join = joinEachIteration(state, source, meeting);
    if (join.status != 0)
        return;
    state.counters["audio_min"] = double(minutes);
    state.counters["join_cpu_s"] = join.cpuSeconds;
    state.counters["decode_cpu_s"] = decodeCpu;
    state.counters["encode_cpu_s"] = encodeCpu;
    state.counters["join_per_work"] = join.cpuSeconds / (decodeCpu + encodeCpu);
    state.counters["join_peak_MiB"] = join.peakMiB;
    fs::remove_all(source);
}
BENCHMARK(JoinTwoParts)->Arg(10)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

// Two ten-second parts with `minutes` of gap between them: what the silence in the gap costs,
// read against the run with no gap to speak of (0).
void JoinAcrossAGap(benchmark::State& state) {
    const auto minutes = state.range(0);
    const fs::path source =
        fs::temp_directory_path() / ("duorec-gap-bench-" + std::to_string(getpid()));
    fs::remove_all(source);
    fs::create_directories(source);
    const std::vector<float> signal = bench::voice(48000);
    if (!writePart(source / "me.m4a", signal, 100) ||
        !writePart(source / "me.1.m4a", signal, 100)) {
        state.SkipWithError("could not write the parts");
        return;
    }
    const double gapMs = minutes == 0 ? kGapMs : double(minutes) * 60000;
    std::ofstream(source / duorec::partTimelineFileName(1))
        << duorec::partTimelineJson(10000 + gapMs);
    const fs::path meeting = source / "meeting";
    const ChildUsage join = joinEachIteration(state, source, meeting);
    if (join.status != 0)
        return;
    state.counters["gap_min"] = double(minutes);
    state.counters["join_cpu_s"] = join.cpuSeconds;
    state.counters["joined_MB"] = double(fs::file_size(meeting / "me.m4a")) / 1e6;
    fs::remove_all(source);
}
BENCHMARK(JoinAcrossAGap)
    ->Arg(0)
    ->Arg(60)
    ->Arg(720)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

// A one-hour chunk of 16 kHz samples piped in, as the parent sends one.
void EncodeOneHourChunk(benchmark::State& state) {
    const fs::path out =
        fs::temp_directory_path() / ("duorec-encode-bench-" + std::to_string(getpid()) + ".m4a");
    const std::vector<float> signal = bench::voice(16000);
    constexpr std::int64_t pieces = 36000;
    std::int64_t bytesFed = 0;
    ChildUsage encode;
    for (auto _ : state) {
        fs::remove(out);
        encode = runChild({"encode", "--out", out.string()}, [&](int fd) {
            std::string bytes;
            for (std::int64_t i = 0; i < pieces; ++i) {
                for (const float sample : piece(signal, 16000, i)) {
                    const auto bits = std::bit_cast<std::uint32_t>(sample);
                    for (int shift = 0; shift < 32; shift += 8)
                        bytes += char((bits >> shift) & 0xFF);
                }
                if (bytes.size() >= 65536 || i + 1 == pieces) {
                    if (!duorec::writeAll(fd, bytes))
                        return;
                    bytesFed += std::int64_t(bytes.size());
                    bytes.clear();
                }
            }
        });
        if (encode.status != 0) {
            state.SkipWithError("encode failed");
            return;
        }
        state.SetIterationTime(encode.cpuSeconds);
    }
    state.counters["audio_min"] = 60;
    state.counters["input_MB"] = double(bytesFed) / 1e6;
    state.counters["encode_cpu_s"] = encode.cpuSeconds;
    state.counters["encode_peak_MiB"] = encode.peakMiB;
    state.counters["file_KB"] = double(fs::file_size(out)) / 1000;
    fs::remove(out);
}
BENCHMARK(EncodeOneHourChunk)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // A child that dies must not take the benchmark with it through a broken pipe.
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
