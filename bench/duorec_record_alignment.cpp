// How well `duorec record` keeps "me" and "them" on time over a long recording on a private
// audio server: a click every 10 s goes into the virtual microphone's feed and into the
// speakers, from streams of this program whose own timing reports say when the server captured
// or played each one, and the recorder runs under a shell of its own (so that this program's
// sounds are not the family's). After the recording, the files are decoded with ffmpeg and each
// click's place in them is compared with when the server heard it. Prints, every ten minutes
// and at the end, how far each track's clicks have moved since the first click, and how far
// "me" and "them" are apart; then the files' lengths against the time the recording ran, and
// the live stream's frames that did not hold 1600 samples or step "ms" by 100.
//
//   bench_duorec_record_alignment pulseaudio|pipewire|pipewire14 [minutes]   (default 60)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DuorecCore/Frame.h"
#include "support/AudioServer.h"
#include "support/TimedStreams.h"

namespace {

using namespace std::chrono_literals;
using duorec::testing::AudioServer;
using duorec::testing::Child;
using duorec::testing::ChildSetup;
using duorec::testing::ServerKind;
using duorec::testing::soundRate;
using duorec::testing::TimedCapture;
using duorec::testing::TimedClicks;

constexpr std::int64_t kFirstClickFrame = soundRate * 8;
constexpr std::int64_t kSpacingFrames = soundRate * 10;

double monotonicMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Tallies the recorder's live "pcm" frames as they come, so that its output never blocks.
class FrameTally {
  public:
    explicit FrameTally(int fd) : fd_(fd), thread_([this] { read(); }) {}
    ~FrameTally() { thread_.join(); }
    FrameTally(const FrameTally&) = delete;
    FrameTally& operator=(const FrameTally&) = delete;

    struct Track {
        long frames = 0;
        long short_ = 0;   // frames that did not hold 1600 samples
        long stepped = 0;  // frames whose "ms" did not follow the one before by 100
        std::optional<double> lastMs;
    };
    std::map<std::string, Track> tracks() {
        std::lock_guard lock(mutex_);
        return tracks_;
    }

  private:
    void read() {
        std::string pending;
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
            if (got <= 0)
                return;
            pending.append(buffer.data(), std::size_t(got));
            const auto decoded = duorec::decodeFramePrefix(pending);
            pending.erase(0, decoded.consumed);
            std::lock_guard lock(mutex_);
            for (const auto& frame : decoded.frames) {
                const auto kind = frame.header.find("t");
                if (kind == frame.header.end() || kind->second != "pcm")
                    continue;
                Track& track = tracks_[frame.header.at("track")];
                const double ms = std::stod(frame.header.at("ms"));
                ++track.frames;
                if (frame.samples.size() != 1600)
                    ++track.short_;
                if (track.lastMs && std::abs(ms - *track.lastMs - 100) > 1e-6)
                    ++track.stepped;
                track.lastMs = ms;
            }
        }
    }

    const int fd_;
    std::mutex mutex_;
    std::map<std::string, Track> tracks_;
    std::thread thread_;
};

// The clicks in a file, in ms from its start, as ffmpeg decodes it (48 kHz mono).
std::vector<double> clicksInFile(const std::filesystem::path& file, double& lengthMs) {
    const std::string command =
        "ffmpeg -v error -nostdin -i '" + file.string() + "' -f f32le -ac 1 -ar 48000 -";
    std::vector<double> clicks;
    lengthMs = 0;
    FILE* decoder = ::popen(command.c_str(), "r");
    if (decoder == nullptr)
        return clicks;
    std::vector<float> block(48000);
    std::int64_t at = 0;
    bool above = false;
    while (const std::size_t got = std::fread(block.data(), sizeof(float), block.size(), decoder)) {
        for (std::size_t i = 0; i < got; ++i, ++at) {
            const bool now = std::abs(block[i]) > 0.3f;
            const double ms = double(at) / 48;
            if (now && !above && (clicks.empty() || ms - clicks.back() > 200))
                clicks.push_back(ms);
            above = now;
        }
    }
    ::pclose(decoder);
    lengthMs = double(at) / 48;
    return clicks;
}

// The index of the time in `grid` nearest `ms`, when it is within `within` ms.
std::optional<std::size_t> nearest(const std::vector<double>& grid, double ms, double within) {
    if (grid.empty())
        return std::nullopt;
    const auto at = std::min_element(grid.begin(), grid.end(), [&](double a, double b) {
        return std::abs(a - ms) < std::abs(b - ms);
    });
    if (std::abs(*at - ms) > within)
        return std::nullopt;
    return std::size_t(at - grid.begin());
}

// Each click's place in a file less when the server heard it, by click number. The first click
// fixes the file's origin; every later one is looked for within a second of where that origin
// puts it.
std::map<std::size_t, double> offsetsOf(const std::vector<double>& inFile,
                                        const std::map<std::size_t, double>& heardMs) {
    std::map<std::size_t, double> offsets;
    if (inFile.empty() || heardMs.empty())
        return offsets;
    std::vector<double> heard;
    std::vector<std::size_t> numbers;
    for (const auto& [k, ms] : heardMs) {
        numbers.push_back(k);
        heard.push_back(ms);
    }
    const double origin = inFile.front() - heard.front();
    for (const double click : inFile) {
        if (const auto i = nearest(heard, click - origin, 1000))
            offsets[numbers[*i]] = click - heard[*i];
    }
    return offsets;
}

bool measure(ServerKind kind, int minutes) {
    AudioServer server(kind);
    if (!server.running()) {
        std::fprintf(stderr, "%s did not start: %s\n", server.name().c_str(),
                     server.failure().c_str());
        return false;
    }
    server.useInThisProcess();
    const auto meeting = server.directory() / "meeting";
    const auto log = server.directory() / "duorec.log";
    std::vector<std::int64_t> clickFrames;
    for (std::int64_t at = kFirstClickFrame; at < std::int64_t(minutes) * 60 * soundRate;
         at += kSpacingFrames)
        clickFrames.push_back(at);

    TimedCapture microphone("vmic");
    Child recorder(ChildSetup{.command = {"sh", "-c", "\"$@\"; exit $?", "sh", DUOREC_BINARY,
                                          "record", "--dir", meeting.string()},
                              .environment = server.clientEnvironment(),
                              .pipeInput = true,
                              .pipeOutput = true,
                              .errorFile = log});
    const double startedMs = monotonicMs();
    if (!recorder.started()) {
        std::fprintf(stderr, "duorec did not start: %s\n", recorder.startError().c_str());
        return false;
    }
    bool ok = true;
    double stoppedMs = 0;
    std::map<std::string, FrameTally::Track> tallies;
    std::map<std::size_t, double> spokenMs;  // by click number
    std::map<std::size_t, double> playedMs;
    {
        FrameTally tally(recorder.output());
        // The recorder settles on its devices first, as it does at a meeting's start.
        std::this_thread::sleep_for(3s);
        TimedClicks intoMicrophone("micfeed", clickFrames);
        TimedClicks intoSpeakers("speakers", clickFrames);
        const auto limit = std::chrono::minutes(minutes) + 2min;
        if (!intoSpeakers.waitUntilPlayed(clickFrames.size() - 1, limit) ||
            !intoMicrophone.waitUntilPlayed(clickFrames.size() - 1, 1min) ||
            !microphone.waitForClicks(clickFrames.size(), 10s)) {
            std::fprintf(stderr, "%s: the clicks were not all played and captured\n",
                         server.name().c_str());
            ok = false;
        }
        std::this_thread::sleep_for(1s);
        const char stop[] = "stop\n";
        if (::write(recorder.input(), stop, sizeof stop - 1) < 0)
            ok = false;
        stoppedMs = monotonicMs();
        recorder.closeInput();
        const auto status = recorder.waitForExit(60s);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            std::fprintf(stderr, "%s: the recorder did not finish cleanly\n",
                         server.name().c_str());
            recorder.kill();
            ok = false;
        }
        tallies = tally.tracks();
        const auto sinceStart = [&](std::chrono::nanoseconds at) {
            return std::chrono::duration<double, std::milli>(at).count() - startedMs;
        };
        std::vector<double> fedMs;
        for (std::size_t i = 0; i < clickFrames.size(); ++i) {
            fedMs.push_back(sinceStart(intoMicrophone.playedAt(i)));
            playedMs[i] = sinceStart(intoSpeakers.playedAt(i));
        }
        // The virtual microphone carries each click a moment after its feed played it.
        for (const auto at : microphone.clickTimes()) {
            if (const auto k = nearest(fedMs, sinceStart(at), 500))
                spokenMs[*k] = sinceStart(at);
        }
    }

    double meLength = 0;
    double themLength = 0;
    const auto me = offsetsOf(clicksInFile(meeting / "me.m4a", meLength), spokenMs);
    const auto them = offsetsOf(clicksInFile(meeting / "them.m4a", themLength), playedMs);
    if (me.empty() || them.empty()) {
        std::fprintf(stderr, "%s: no click found in the files\n", server.name().c_str());
        std::ifstream in(log);
        std::ostringstream text;
        text << in.rdbuf();
        std::fprintf(stderr, "the recorder's log:\n%s\n", text.str().c_str());
        return false;
    }
    // Each track's clicks against its first, and the two tracks against each other.
    const double meFirst = me.begin()->second;
    const double themFirst = them.begin()->second;
    double meWorst = 0;
    double themWorst = 0;
    double apartWorst = 0;
    std::printf(
        "%s, %d minutes: ms each track's clicks moved since its first (me, them), and "
        "how far apart the tracks are\n",
        server.name().c_str(), minutes);
    const std::size_t perRow = 60;  // ten minutes of clicks
    for (std::size_t from = 0; from < clickFrames.size(); from += perRow) {
        double meRow = 0;
        double themRow = 0;
        double apartRow = 0;
        int found = 0;
        for (std::size_t k = from; k < std::min(from + perRow, clickFrames.size()); ++k) {
            const auto m = me.find(k);
            const auto t = them.find(k);
            if (m == me.end() || t == them.end())
                continue;
            ++found;
            const double meMoved = m->second - meFirst;
            const double themMoved = t->second - themFirst;
            const double apart = m->second - t->second - (meFirst - themFirst);
            if (std::abs(meMoved) > std::abs(meRow))
                meRow = meMoved;
            if (std::abs(themMoved) > std::abs(themRow))
                themRow = themMoved;
            if (std::abs(apart) > std::abs(apartRow))
                apartRow = apart;
        }
        meWorst = std::max(meWorst, std::abs(meRow));
        themWorst = std::max(themWorst, std::abs(themRow));
        apartWorst = std::max(apartWorst, std::abs(apartRow));
        std::printf(
            "  minutes %3zu-%-3zu  %2d clicks   worst: me %+7.2f  them %+7.2f  apart %+7.2f\n",
            from / 6, std::min(from + perRow, clickFrames.size()) / 6, found, meRow, themRow,
            apartRow);
    }
    std::printf(
        "  clicks found: me %zu, them %zu of %zu; worst over the run: me %.2f, them %.2f, "
        "apart %.2f ms (first clicks %.2f ms apart)\n",
        me.size(), them.size(), clickFrames.size(), meWorst, themWorst, apartWorst,
        meFirst - themFirst);
    const double ranMs = stoppedMs - startedMs;
    std::printf("  recording ran %.1f s; me.m4a %.1f s (%+.1f ms), them.m4a %.1f s (%+.1f ms)\n",
                ranMs / 1000, meLength / 1000, meLength - ranMs, themLength / 1000,
                themLength - ranMs);
    for (const auto& [name, track] : tallies)
        std::printf("  stream %-4s %ld frames, %ld not of 1600 samples, %ld not 100 ms on\n",
                    name.c_str(), track.frames, track.short_, track.stepped);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::map<std::string, ServerKind> kinds = {{"pulseaudio", ServerKind::pulseAudio},
                                                     {"pipewire", ServerKind::pipeWire},
                                                     {"pipewire14", ServerKind::pipeWire14}};
    if (argc < 2 || argc > 3 || kinds.count(argv[1]) == 0) {
        std::fprintf(stderr, "usage: %s pulseaudio|pipewire|pipewire14 [minutes]\n", argv[0]);
        return 2;
    }
    const int minutes = argc == 3 ? std::max(1, std::atoi(argv[2])) : 60;
    return measure(kinds.at(argv[1]), minutes) ? 0 : 1;
}
