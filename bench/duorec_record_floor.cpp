// What a recording of MINUTES costs at the least: the codec work of both tracks alone, on the
// same amount of 48 kHz mono speech-like audio in 100 ms buffers, with nothing captured,
// streamed or reported. The floor is two bare HE-AAC encoders plus the two 48 -> 16 kHz
// resamplers of the live stream; two whole file writers (the encoder, fragments every 5 s and
// the final remux) are measured beside it.
//
//   bench_duorec_record_floor MINUTES
//
// One line of key=value pairs: CPU seconds (user + system) of this process for each part.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "VoiceSignal.h"

#include "media/AacEncoder.h"
#include "media/AacFileWriter.h"
#include "media/AudioConverter.h"

namespace {

// Times three separate passes over one synthetic voice signal, and main prints their CPU costs on
// a single line. Each pass opens one codec object per track before its clock starts, then feeds
// both tracks in turn, buffer by buffer, from the shared read-only signal. A pass gives back its
// CPU seconds, or nothing if a step failed. The floor is the sum of the first two passes, while
// the file writers are timed on their own and reported beside it.
constexpr int kRate = 48000;
constexpr std::size_t kBuffer = 4800;  // 100 ms
constexpr int kTracks = 2;

// RUSAGE_SELF sums over all threads of this process, so work a codec hands to its own threads is
// counted, while time spent waiting on the disk is not.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return double(t.tv_sec) + double(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// 100 ms buffer `index` of track `track`; the tracks start at different places in the signal.
std::span<const float> buffer(const std::vector<float>& signal, int track, long index) {
    // Only whole buffers count, so a tail shorter than 4800 samples is never used. The signal must
    // hold at least one whole buffer, because the next line takes a remainder by this count.
    const std::size_t buffers = signal.size() / kBuffer;
    // The signal repeats for as long as the run needs, with track 1 half of it ahead. With 10
    // buffers, index 7 gives buffer 7 for track 0 and (7 + 5) % 10 = 2 for track 1.
    const std::size_t at = (std::size_t(index) + std::size_t(track) * buffers / 2) % buffers;
    // This is a view into the signal, not a copy, so the signal must outlive it.
    return std::span(signal.data() + at * kBuffer, kBuffer);
}

std::optional<double> encoders(const std::vector<float>& signal, long buffers) {
    std::vector<duorec::AacEncoder> open;
    for (int t = 0; t < kTracks; ++t) {
        auto encoder = duorec::AacEncoder::open(duorec::AacSettings::recording(kRate));
        if (!encoder) {
            std::fprintf(stderr, "encoder: %s\n", encoder.error().c_str());
            return std::nullopt;
        }
        open.push_back(std::move(*encoder));
    }
    std::size_t bytes = 0;
    const duorec::AacEncoder::Sink count = [&bytes](std::span<const std::uint8_t> unit) {
        bytes += unit.size();
        return duorec::success();
    };
    const double started = processCpuSeconds();
    for (long i = 0; i < buffers; ++i) {
        for (int t = 0; t < kTracks; ++t) {
            if (!open[std::size_t(t)].encode(buffer(signal, t, i), count))
                return std::nullopt;
        }
    }
    // Flushing is inside the timed part, so the cost of the audio an encoder still holds is
    // counted too.
    for (auto& encoder : open) {
        if (!encoder.flush(count))
            return std::nullopt;
    }
    return processCpuSeconds() - started;
}

std::optional<double> resamplers(const std::vector<float>& signal, long buffers) {
    std::vector<duorec::AudioConverter> open;
    for (int t = 0; t < kTracks; ++t) {
        auto converter = duorec::AudioConverter::make(duorec::AudioFormat::mono(kRate),
                                                      duorec::AudioFormat::mono(16000));
        if (!converter) {
            std::fprintf(stderr, "resampler: %s\n", converter.error().c_str());
            return std::nullopt;
        }
        open.push_back(std::move(*converter));
    }
    duorec::AudioBuffer input;
    input.format = duorec::AudioFormat::mono(kRate);
    input.frameLength = kBuffer;
    double frames = 0;
    const double started = processCpuSeconds();
    for (long i = 0; i < buffers; ++i) {
        for (int t = 0; t < kTracks; ++t) {
            const auto samples = buffer(signal, t, i);
            // The converter takes an AudioBuffer that owns its samples, so each pass copies them
            // here, and that copy is part of the measured time.
            input.blocks = {std::vector<float>(samples.begin(), samples.end())};
            auto converted = duorec::convert(open[std::size_t(t)], input);
            if (!converted)
                return std::nullopt;
            // A successful conversion may still yield no buffer, which is not an error; the total
            // checked below covers it.
            if (*converted)
                frames += (*converted)->frameLength;
        }
    }
    // Taken before the check, and without draining the converters; the 1% slack below leaves room
    // for samples they still hold. One minute is 600 buffers, so at least 600 * 2 * 1600 * 0.99 =
    // 1,900,800 frames must come out.
    const double spent = processCpuSeconds() - started;
    // Each track's stream must come out at a third of the input.
    if (frames < double(buffers) * kTracks * 1600 * 0.99)
        return std::nullopt;
    return spent;
}

std::optional<double> writers(const std::vector<float>& signal, long buffers,
                              const std::filesystem::path& dir) {
    std::vector<duorec::AacFileWriter> open;
    for (int t = 0; t < kTracks; ++t) {
        auto writer = duorec::AacFileWriter::open(dir / ("track" + std::to_string(t) + ".m4a"),
                                                  duorec::AacSettings::recording(kRate), kRate);
        if (!writer) {
            std::fprintf(stderr, "writer: %s\n", writer.error().description.c_str());
            return std::nullopt;
        }
        open.push_back(std::move(*writer));
    }
    const double started = processCpuSeconds();
    for (long i = 0; i < buffers; ++i) {
        for (int t = 0; t < kTracks; ++t) {
            auto& writer = open[std::size_t(t)];
            // Each writer gets its own running frame count as the position, so every buffer
            // follows the last without a gap or overlap.
            if (!writer.append(buffer(signal, t, i), writer.framesAppended())) {
                std::fprintf(stderr, "writer: %s\n", writer.error().c_str());
                return std::nullopt;
            }
        }
    }
    for (auto& writer : open) {
        // Finishing is timed as well, and any end state other than completed fails the whole pass.
        if (writer.finish() != duorec::AacFileWriter::State::completed) {
            std::fprintf(stderr, "writer: %s\n", writer.error().c_str());
            return std::nullopt;
        }
    }
    return processCpuSeconds() - started;
}

}  // namespace

int main(int argc, char** argv) {
    // atof gives 0 for text that is not a number, so such an argument ends in the usage message,
    // as a missing one does.
    const double minutes = argc == 2 ? std::atof(argv[1]) : 0;
    if (minutes <= 0) {
        std::fprintf(stderr, "usage: bench_duorec_record_floor MINUTES\n");
        return 2;
    }
    // There are 600 buffers of 100 ms in a minute, so 1.5 minutes gives 900; a fraction of a
    // buffer is dropped.
    const long buffers = long(minutes * 600);
    const std::vector<float> signal = bench::voice(kRate);
    // The process id keeps runs at the same time out of each other's files.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("duorec-floor-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto encoded = encoders(signal, buffers);
    const auto resampled = resamplers(signal, buffers);
    const auto written = writers(signal, buffers, dir);
    // Removed before the results are checked, so a failed pass leaves no track files behind.
    std::filesystem::remove_all(dir);
    if (!encoded || !resampled || !written) {
        std::fprintf(stderr, "the codec work failed\n");
        return 1;
    }
    // The writers do their own encoding, so adding writers_s to floor_s would count that work
    // twice.
    std::printf("audio_min=%.2f encoders_s=%.3f resamplers_s=%.3f floor_s=%.3f writers_s=%.3f\n",
                minutes, *encoded, *resampled, *encoded + *resampled, *written);
    return 0;
}
