// One hour of 48 kHz mono audio, fed in 100 ms buffers as a recording track does: through the
// bare HE-AAC encoder (the figure a track is measured against), through the whole file writer
// (encoder, muxing, a synced fragment every 5 s, and the final remux), and through a whole
// track (the file, plus resampling to 16 kHz, stream frames and level sums). Memory must not
// grow with the length: resident memory is sampled after the first minute and at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <span>
#include <vector>

#include <benchmark/benchmark.h>

#include "VoiceSignal.h"

#include "dispatch/VirtualScheduler.h"
#include "media/AacEncoder.h"
#include "media/AacFileWriter.h"
#include "track/Track.h"

namespace {

constexpr int kRate = 48000;
constexpr int kBuffer = 4800;  // 100 ms
constexpr int kBuffersPerHour = 36000;
constexpr int kBuffersPerMinute = 600;

const std::vector<float>& voice() {
    static const std::vector<float> samples = bench::voice(kRate);
    return samples;
}

std::span<const float> buffer(int index) {
    const std::vector<float>& samples = voice();
    const std::size_t per = samples.size() / kBuffer;
    return std::span(samples.data() + (static_cast<std::size_t>(index) % per) * kBuffer, kBuffer);
}

double residentMiB() {
    long pages = 0;
    long resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void HeAacEncoderOneHour(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoder = duorec::AacEncoder::open(duorec::AacSettings::recording(kRate));
        if (!encoder) {
            state.SkipWithError(encoder.error().c_str());
            return;
        }
        const duorec::AacEncoder::Sink count = [&bytes](std::span<const std::uint8_t> unit) {
            bytes += unit.size();
            return duorec::success();
        };
        for (int i = 0; i < kBuffersPerHour; ++i) {
            if (!encoder->encode(buffer(i), count)) {
                state.SkipWithError("encoding failed");
                return;
            }
        }
        if (!encoder->flush(count)) {
            state.SkipWithError("flush failed");
            return;
        }
    }
    state.counters["audio_s"] = 3600;
    state.counters["KB_out"] = static_cast<double>(bytes) / 1000.0 / state.iterations();
    state.counters["peak_MiB"] = peakMiB();
}
BENCHMARK(HeAacEncoderOneHour)->Unit(benchmark::kSecond)->Iterations(1);

void AacFileWriterOneHour(benchmark::State& state) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("duorec-media-bench-" + std::to_string(getpid()) + ".m4a");
    double afterMinute = 0;
    double atEnd = 0;
    double finishCpu = 0;
    for (auto _ : state) {
        std::filesystem::remove(file);
        auto writer =
            duorec::AacFileWriter::open(file, duorec::AacSettings::recording(kRate), kRate);
        if (!writer) {
            state.SkipWithError(writer.error().description.c_str());
            return;
        }
        for (int i = 0; i < kBuffersPerHour; ++i) {
            if (!writer->append(buffer(i), writer->framesAppended())) {
                state.SkipWithError(writer->error().c_str());
                return;
            }
            if (i + 1 == kBuffersPerMinute) {
                afterMinute = residentMiB();
            }
        }
        atEnd = residentMiB();
        const double before = bench::threadCpuSeconds();
        if (writer->finish() != duorec::AacFileWriter::State::completed) {
            state.SkipWithError(writer->error().c_str());
            return;
        }
        finishCpu = bench::threadCpuSeconds() - before;
    }
    state.counters["audio_s"] = 3600;
    state.counters["finish_cpu_s"] = finishCpu;
    state.counters["file_KB"] = static_cast<double>(std::filesystem::file_size(file)) / 1000.0;
    state.counters["rss_1min_MiB"] = afterMinute;
    state.counters["rss_60min_MiB"] = atEnd;
    state.counters["peak_MiB"] = peakMiB();
    std::filesystem::remove(file);
}
BENCHMARK(AacFileWriterOneHour)->Unit(benchmark::kSecond)->Iterations(1);

void TrackOneHour(benchmark::State& state) {
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("duorec-track-bench-" + std::to_string(getpid()) + ".m4a");
    // Frames go to /dev/null on the output queue, drained as the recorder's would be.
    duorec::VirtualScheduler clock;
    auto outQ = clock.makeSerialQueue("out");
    const int sink = open("/dev/null", O_WRONLY);
    duorec::Output output(*outQ, sink, sink);
    duorec::TrackEnvironment environment{clock,
                                         clock.now(),
                                         0,
                                         output,
                                         duorec::heAacTrackWriters(),
                                         duorec::AudioFormat::mono(16000),
                                         duorec::AudioFormat::mono(48000)};
    double afterMinute = 0;
    double atEnd = 0;
    for (auto _ : state) {
        auto track = duorec::Track::forFile("me", file, environment);
        track->openWriter();
        if (!track->isWriting()) {
            state.SkipWithError("track writer did not open");
            return;
        }
        duorec::AudioBuffer input;
        input.format = duorec::AudioFormat::mono(kRate);
        input.frameLength = kBuffer;
        for (int i = 0; i < kBuffersPerHour; ++i) {
            const auto samples = buffer(i);
            input.blocks = {std::vector<float>(samples.begin(), samples.end())};
            track->append(input, i * 100.0);
            clock.advance(std::chrono::milliseconds(100));
            if (i + 1 == kBuffersPerMinute) {
                afterMinute = residentMiB();
            }
        }
        atEnd = residentMiB();
        duorec::TaskGroup group;
        track->finish(group);
        clock.runUntilIdle();
    }
    close(sink);
    state.counters["audio_s"] = 3600;
    state.counters["rss_1min_MiB"] = afterMinute;
    state.counters["rss_60min_MiB"] = atEnd;
    state.counters["peak_MiB"] = peakMiB();
    std::filesystem::remove(file);
}
BENCHMARK(TrackOneHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
