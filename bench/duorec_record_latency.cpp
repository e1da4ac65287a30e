// How late a sound reaches the parent: `duorec record` runs against a private PulseAudio server
// and then a private PipeWire server, as the child of this program, while 50 clicks a second
// apart are played into the virtual microphone's feed and into the speakers (by a player that is
// no relative of ours, so that "them" carries it). For each click, the latency is the time the
// "pcm" frame carrying it arrived here minus the time the sink played it (the player's first
// sample time plus the click's offset). Prints p50, p99 and the extremes for each track.
//
//   bench_duorec_record_latency
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DuorecCore/Frame.h"
#include "support/AudioServer.h"

namespace {

using namespace std::chrono_literals;
using duorec::testing::AudioServer;
using duorec::testing::Child;
using duorec::testing::ChildSetup;
using duorec::testing::Player;
using duorec::testing::PlayerParent;
using duorec::testing::ServerKind;

constexpr int kClicks = 50;
constexpr auto kLeadIn = 2000ms;  // before the first click: the streams settle on the new sound
constexpr auto kSpacing = 1000ms;
constexpr float kThreshold = 0.3f;
constexpr double kQuietMs = 200;  // below the threshold this long between two clicks

double monotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// A click as it came out of the recorder: its track time, and when its frame arrived here.
struct Heard {
    double trackMs;
    double arrivedMs;
};

// Reads the recorder's frames as they come and notes every click in its "pcm" frames.
class ClickListener {
  public:
    explicit ClickListener(int fd) : fd_(fd), thread_([this] { read(); }) {}
    ~ClickListener() { thread_.join(); }
    ClickListener(const ClickListener&) = delete;
    ClickListener& operator=(const ClickListener&) = delete;

    bool streaming(const std::string& track) {
        std::lock_guard lock(mutex_);
        return framesOf_[track] > 0;
    }
    std::vector<Heard> heard(const std::string& track) {
        std::lock_guard lock(mutex_);
        return heard_[track];
    }

  private:
    void read() {
        std::string pending;
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
            if (got <= 0)
                return;
            const double arrived = monotonicMs();
            pending.append(buffer.data(), std::size_t(got));
            const auto decoded = duorec::decodeFramePrefix(pending);
            pending.erase(0, decoded.consumed);
            std::lock_guard lock(mutex_);
            for (const auto& frame : decoded.frames) {
                const auto kind = frame.header.find("t");
                if (kind == frame.header.end() || kind->second != "pcm")
                    continue;
                const std::string& track = frame.header.at("track");
                ++framesOf_[track];
                const double frameMs = std::stod(frame.header.at("ms"));
                for (std::size_t i = 0; i < frame.samples.size(); ++i) {
                    if (std::abs(frame.samples[i]) < kThreshold)
                        continue;
                    const double ms = frameMs + double(i) / 16;
                    const auto last = lastLoud_.find(track);
                    if (last == lastLoud_.end() || ms - last->second > kQuietMs)
                        heard_[track].push_back({ms, arrived});
                    lastLoud_[track] = ms;
                }
            }
        }
    }

    const int fd_;
    std::mutex mutex_;
    std::map<std::string, int> framesOf_;
    std::map<std::string, double> lastLoud_;
    std::map<std::string, std::vector<Heard>> heard_;
    std::thread thread_;
};

std::string contents(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The value below which `share` of the sorted `values` lie (nearest rank).
double percentile(const std::vector<double>& sorted, double share) {
    const auto rank = std::size_t(std::ceil(share * double(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Matches each heard click to the click it is, and prints the latencies. `playedMs[k]` is when
// click k was played, `originMs` about when the recorder started. Track time runs from the
// recorder's own start, a little after `originMs`, and places sound by when the server says it
// was heard, so a click's track time sits a steady offset from its play time since `originMs`;
// that offset (the median of the heard clicks' distances from the click grid) is shown too.
void report(const std::string& label, const std::vector<Heard>& heard,
            const std::vector<double>& playedMs, double originMs) {
    if (heard.empty()) {
        std::printf("%-16s no click reached the parent\n", label.c_str());
        return;
    }
    const double spacing = double(kSpacing.count());
    const auto fromFirst = [&](const Heard& click) {
        return click.trackMs - (playedMs.front() - originMs);
    };
    std::vector<double> phases;
    for (const auto& click : heard)
        phases.push_back(fromFirst(click) - spacing * std::round(fromFirst(click) / spacing));
    std::sort(phases.begin(), phases.end());
    const double offset = percentile(phases, 0.5);
    std::map<int, double> latencyOf;
    for (const auto& click : heard) {
        const double since = fromFirst(click) - offset;
        const int k = int(std::lround(since / spacing));
        // Anything else loud enough, or a click heard twice, is no click of the grid.
        if (k < 0 || k >= int(playedMs.size()) || std::abs(since - k * spacing) > 100 ||
            latencyOf.count(k))
            continue;
        latencyOf[k] = click.arrivedMs - playedMs[std::size_t(k)];
    }
    std::vector<double> latencies;
    for (const auto& [k, ms] : latencyOf)
        latencies.push_back(ms);
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) {
        std::printf("%-16s nothing heard on the click grid\n", label.c_str());
        return;
    }
    std::printf(
        "%-16s %2zu/%d clicks   p50 %6.1f ms   p99 %6.1f ms   min %6.1f ms   max %6.1f ms   "
        "track time offset %+.1f ms\n",
        label.c_str(), latencies.size(), kClicks, percentile(latencies, 0.5),
        percentile(latencies, 0.99), latencies.front(), latencies.back(), offset);
}

// `backend` is what HALVEX_DUOREC_AUDIO says, empty for the recorder's own choice.
bool measure(ServerKind kind, const std::string& backend) {
    AudioServer server(kind);
    if (!server.running()) {
        std::fprintf(stderr, "%s did not start: %s\n", server.name().c_str(),
                     server.failure().c_str());
        return false;
    }
    const std::string label = server.name() + (backend.empty() ? "" : " (" + backend + ")");
    const auto log = server.directory() / "duorec.log";
    const double originMs = monotonicMs();
    std::vector<std::string> environment = server.clientEnvironment();
    std::erase_if(environment, [](const std::string& entry) {
        return entry.starts_with("HALVEX_DUOREC_AUDIO=");
    });
    if (!backend.empty())
        environment.push_back("HALVEX_DUOREC_AUDIO=" + backend);
    Child recorder(ChildSetup{
        .command = {DUOREC_BINARY, "record", "--dir", (server.directory() / "meeting").string()},
        .environment = environment,
        .pipeInput = true,
        .pipeOutput = true,
        .errorFile = log});
    if (!recorder.started()) {
        std::fprintf(stderr, "duorec did not start: %s\n", recorder.startError().c_str());
        return false;
    }
    bool ok = true;
    {
        ClickListener listener(recorder.output());
        if (!waitUntil([&] { return listener.streaming("me") && listener.streaming("them"); },
                       15s)) {
            std::fprintf(stderr, "%s: the recorder streams no audio\n", server.name().c_str());
            ok = false;
        }
        std::vector<std::chrono::milliseconds> offsets;
        for (int k = 0; k < kClicks; ++k)
            offsets.push_back(kLeadIn + k * kSpacing);
        const auto length = kLeadIn + kClicks * kSpacing + 500ms;
        std::optional<double> micStart;
        std::optional<double> speakerStart;
        if (ok) {
            Player mic(server, "micfeed", duorec::testing::clicks(offsets, length));
            Player speakers(server, "speakers", duorec::testing::clicks(offsets, length),
                            PlayerParent::ownShell);
            const auto startMs = [](const Player& player) -> std::optional<double> {
                const auto at = player.firstSampleWrittenAt();
                if (!at)
                    return std::nullopt;
                return std::chrono::duration<double, std::milli>(*at).count();
            };
            micStart = startMs(mic);
            speakerStart = startMs(speakers);
            const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(length) + 10s;
            if (!micStart || !speakerStart || !mic.waitUntilFinished(limit) ||
                !speakers.waitUntilFinished(limit)) {
                std::fprintf(stderr, "%s: the players did not play\n", server.name().c_str());
                ok = false;
            }
            // The last clicks' frames.
            std::this_thread::sleep_for(1s);
        }
        const char stop[] = "stop\n";
        if (::write(recorder.input(), stop, sizeof stop - 1) < 0)
            ok = false;
        recorder.closeInput();
        const auto status = recorder.waitForExit(30s);
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
            std::fprintf(stderr, "%s: the recorder did not finish cleanly\n",
                         server.name().c_str());
            recorder.kill();
            ok = false;
        }
        if (micStart && speakerStart) {
            const auto played = [&](double startMs) {
                std::vector<double> at;
                for (const auto offset : offsets)
                    at.push_back(startMs + double(offset.count()));
                return at;
            };
            report(label + " me", listener.heard("me"), played(*micStart), originMs);
            report(label + " them", listener.heard("them"), played(*speakerStart), originMs);
        }
    }
    if (!ok)
        std::fprintf(stderr, "the recorder's log:\n%s\n", contents(log).c_str());
    return ok;
}

}  // namespace

int main() {
    bool ok = true;
    // PipeWire in its own graph (the recorder's choice there), and through its PulseAudio
    // service for comparison.
    ok = measure(ServerKind::pulseAudio, "") && ok;
    ok = measure(ServerKind::pipeWire, "") && ok;
    ok = measure(ServerKind::pipeWire, "pulse") && ok;
    ok = measure(ServerKind::pipeWire14, "") && ok;
    return ok ? 0 : 1;
}
