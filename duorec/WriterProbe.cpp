/*
 * Plays two fixture files into two tracks, a tenth of a second at a time, to exercise the writers
 * without a live capture. All checks on a fixture come before its track is opened, and any failure
 * ends the run with status 1. Once both fixtures are used up it reports the fact and waits for one
 * line of input, which decides whether the files are finished.
 */
#include "WriterProbe.h"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "media/AudioFileReader.h"

namespace duorec {
namespace {

constexpr double longestFixtureSeconds = 60;

struct ProbeTrack {
    std::unique_ptr<Track> track;
    AudioFileReader fixture;
    // Frames already appended, counted at the fixture's own rate; the next slice's time is derived
    // from it.
    std::int64_t position = 0;
    std::int64_t length = 0;
};

}  // namespace

int writerProbe(const ProcessState& state, TrackEnvironment& environment, std::istream& input) {
    Output& output = environment.output;
    const auto dir = argValue(state.args, "--dir");
    const auto me = argValue(state.args, "--me");
    const auto them = argValue(state.args, "--them");
    if (!state.testing || !dir || !me || !them) {
        output.log("writer-probe requires HALVEX_DUOREC_TEST=1 and fixture paths");
        return 1;
    }
    std::error_code ignored;
    std::filesystem::create_directories(*dir, ignored);

    const char* const unusable = "writer-probe requires new output and a short readable fixture";
    std::vector<ProbeTrack> tracks;
    for (const auto& [name, fixturePath] : {std::pair{"me", *me}, std::pair{"them", *them}}) {
        const auto file = std::filesystem::path(*dir) / (std::string(name) + ".m4a");
        // symlink_status doesn't follow links, so a dangling link counts as existing output too
        // and nothing is written through it.
        if (std::filesystem::exists(std::filesystem::symlink_status(file, ignored))) {
            output.log(unusable);
            return 1;
        }
        auto fixture = AudioFileReader::open(fixturePath);
        if (!fixture) {
            output.log(unusable);
            return 1;
        }
        const double rate = fixture->sampleRate();
        // Written as a negation so that a NaN rate is refused along with zero and negative ones.
        // At 48000 Hz, 2,880,000 frames are exactly 60 seconds and still pass.
        if (!(rate > 0) || double(fixture->lengthFrames()) / rate > longestFixtureSeconds) {
            output.log(unusable);
            return 1;
        }
        auto track = Track::forFile(name, file, environment);
        track->stream = false;
        track->openWriter();
        if (!track->hasWriter()) {
            output.log("writer-probe could not open writer");
            return 1;
        }
        tracks.push_back({std::move(track), std::move(*fixture), 0, 0});
        tracks.back().length = tracks.back().fixture.lengthFrames();
    }

    double longestMs = 0;
    for (const auto& probe : tracks) {
        longestMs = std::max(longestMs, double(probe.length) / probe.fixture.sampleRate() * 1000);
    }

    std::vector<bool> ended(tracks.size(), false);
    // Each round gives every unfinished track one slice and then sleeps 100 ms, which keeps the
    // feed near real time. A shorter fixture drops out early while the other goes on.
    while (std::find(ended.begin(), ended.end(), false) != ended.end()) {
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            if (ended[i])
                continue;
            ProbeTrack& probe = tracks[i];
            const double rate = probe.fixture.sampleRate();
            // At 44100 Hz a slice is 4410 frames. The floor of one matters below 10 Hz, where
            // truncation gives 0 and an empty read would pass for the end of the file.
            const auto pass = static_cast<std::uint32_t>(std::max(1.0, std::trunc(rate / 10)));
            auto buffer = probe.fixture.read(pass);
            if (!buffer) {
                output.log("writer-probe fixture read failed");
                return 1;
            }
            if (buffer->frameLength == 0) {
                ended[i] = true;
                continue;
            }
            // The slice's time comes from frames fed, not from a clock, so uneven sleeps leave no
            // gaps: after 4410 frames at 44100 Hz the next slice starts at 100 ms.
            probe.track->append(*buffer, double(probe.position) / rate * 1000);
            probe.position += buffer->frameLength;
            if (!probe.track->isWriting()) {
                output.log("writer-probe writer stopped");
                return 1;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // Sent after the last append and before any finish, so whoever reads it can look at the files
    // while they are still unfinished.
    output.sendNow({{"t", "writer-fed"},
                    {"inputMs", longestMs},
                    {"fragmentMs", tracks.front().track->fragmentIntervalMs()}});

    std::string line;
    // End of input or any other line skips the finish, and the status is still 0.
    if (std::getline(input, line) && line == "finish") {
        TaskGroup group;
        for (auto& probe : tracks)
            probe.track->finish(group);
        group.wait();
    }
    return 0;
}

}  // namespace duorec
