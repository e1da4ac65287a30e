// Writes the seed files of the reader's fuzz target into the folder given: small real files of
// our writer, finished and unfinished, at each encoder setting the recorder and encode use.
//   duorec_reader_seeds fuzz/corpus/fuzz_duorec_m4a_reader
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <vector>

#include "media/AacFileWriter.h"

namespace {

struct Seed {
    const char* name;
    duorec::AacSettings settings;
    double inputRate;
    double seconds;
    bool finished;
};

// A tone with a click every quarter second: sound the encoder has to spend bits on.
std::vector<float> signal(double rate, double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = double(i) / rate;
        samples[i] = float(0.2 * std::sin(2 * std::numbers::pi * 440 * t));
        if (std::fmod(t, 0.25) < 0.002)
            samples[i] += 0.5f;
    }
    return samples;
}

bool write(const std::filesystem::path& folder, const Seed& seed) {
    const auto path = folder / seed.name;
    std::filesystem::remove(path);
    auto writer = duorec::AacFileWriter::open(path, seed.settings, seed.inputRate);
    if (!writer) {
        std::fprintf(stderr, "%s: %s\n", seed.name, writer.error().description.c_str());
        return false;
    }
    if (!writer->append(signal(seed.inputRate, seed.seconds), 0)) {
        std::fprintf(stderr, "%s: %s\n", seed.name, writer->error().c_str());
        return false;
    }
    // An unfinished file is what a killed recorder leaves: the writer is dropped as it stands.
    if (seed.finished && writer->finish() != duorec::AacFileWriter::State::completed) {
        std::fprintf(stderr, "%s: %s\n", seed.name, writer->error().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: duorec_reader_seeds FOLDER\n");
        return 1;
    }
    using duorec::AacSettings;
    const Seed seeds[] = {
        {"seed-he-aac-48000-finished.m4a", AacSettings::recording(48000), 48000, 1, true},
        {"seed-he-aac-32000-finished.m4a", AacSettings::recording(32000), 48000, 0.5, true},
        {"seed-he-aac-48000-unfinished.m4a", AacSettings::recording(48000), 48000, 2, false},
        // Past the first 5-second fragment, so the file holds one closed fragment.
        {"seed-he-aac-48000-one-fragment.m4a", AacSettings::recording(48000), 48000, 5.2, false},
        {"seed-aac-lc-16000-finished.m4a", AacSettings::chunk(), 16000, 1, true},
        {"seed-aac-lc-16000-one-fragment.m4a", AacSettings::chunk(), 16000, 5.2, false},
    };
    bool allWritten = true;
    for (const Seed& seed : seeds)
        allWritten = write(argv[1], seed) && allWritten;
    return allWritten ? 0 : 1;
}
