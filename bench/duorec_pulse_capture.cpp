// The PulseAudio backend's two captures alone, beside parec recording the same two sources in
// the same run, on a private PulseAudio server and then a private PipeWire server:
// - CPU seconds (user + system) per recorded minute: the microphone engine on "vmic" and the
//   system capture of "speakers" in this process (its rusage; the callbacks only look for
//   clicks), against the two parec processes recording "vmic" and "speakers.monitor" to the null
//   device (their /proc times); first with nothing playing, then with three players on the
//   speakers.
// - Latency from a click played to the callback that carries it (our tap or IO proc) and to the
//   parec read that carries it: clicks a second apart into "micfeed" and into "speakers"; p50,
//   p99 and the worst, against the time the sink played the click (the player's first sample
//   time plus the click's offset).
//
//   bench_duorec_pulse_capture [seconds per CPU phase]   (default 30)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dispatch/TaskQueue.h"
#include "platform/pulse/PulseBackend.h"
#include "support/AudioServer.h"

namespace {

using namespace std::chrono_literals;
using duorec::AudioBuffer;
using duorec::AudioFormat;
using duorec::AudioObjectId;
using duorec::IOCycle;
using duorec::IOProcId;
using duorec::MicEngine;
using duorec::testing::AudioServer;
using duorec::testing::Child;
using duorec::testing::ChildSetup;
using duorec::testing::Player;
using duorec::testing::PlayerParent;
using duorec::testing::ServerKind;

constexpr int kClicks = 30;
constexpr auto kClickSpacing = 1000ms;
constexpr auto kLeadIn = 1000ms;
constexpr float kThreshold = 0.3F;
constexpr double kQuietMs = 150;

double monotonicMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double ownCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User + system time of another process, from /proc/<pid>/stat (fields 14 and 15).
double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> values(13);
    for (auto& value : values) {
        fields >> value;
    }
    return (std::stod(values[11]) + std::stod(values[12])) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Notes when each click arrives in a stream of mono samples.
class ClickWatch {
  public:
    void take(const float* samples, std::size_t count, std::size_t stride) {
        const double now = monotonicMs();
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            if (std::abs(samples[i * stride]) > kThreshold) {
                if (quietSamples_ > kQuietMs * 48) {
                    arrivals_.push_back(now);
                }
                quietSamples_ = 0;
            } else {
                ++quietSamples_;
            }
        }
    }
    std::vector<double> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

  private:
    std::mutex mutex_;
    std::vector<double> arrivals_;
    double quietSamples_ = 1e9;
};

// parec on a source, as mono float at 48 kHz; read here when its clicks are watched, else
// written to the null device.
class Parec {
  public:
    Parec(const AudioServer& server, const std::string& source, int latencyMs, bool watched)
        : child_(ChildSetup{
              .command = {"parec", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                          "--latency-msec=" + std::to_string(latencyMs), "--device=" + source},
              .environment = server.clientEnvironment(),
              .pipeOutput = watched}) {
        if (watched) {
            reader_ = std::thread([this] { read(); });
        }
    }
    ~Parec() {
        child_.kill();
        if (reader_.joinable()) {
            reader_.join();
        }
    }
    pid_t pid() const { return child_.pid(); }
    ClickWatch& clicks() { return clicks_; }

  private:
    void read() {
        std::vector<float> buffer(4096);
        std::size_t carry = 0;
        for (;;) {
            auto* bytes = reinterpret_cast<char*>(buffer.data());
            const ssize_t got =
                ::read(child_.output(), bytes + carry, buffer.size() * sizeof(float) - carry);
            if (got <= 0) {
                return;
            }
            const std::size_t total = carry + static_cast<std::size_t>(got);
            clicks_.take(buffer.data(), total / sizeof(float), 1);
            carry = total % sizeof(float);
            std::copy(bytes + total - carry, bytes + total, bytes);
        }
    }

    Child child_;
    ClickWatch clicks_;
    std::thread reader_;
};

// Our two captures, made as the front end makes them.
struct Captures {
    explicit Captures(duorec::pulse::PulseBackend& backend) : taps(backend.outputTaps()) {
        mic = backend.micEngines().make([] {});
        const auto device = mic->deviceShape();
        if (device) {
            mic->setClientRate(device->sampleRate);
        }
        const auto shape = mic->inputShape();
        mic->installTap(static_cast<std::uint32_t>(shape.sampleRate / 10),
                        [this](const AudioBuffer& buffer, std::optional<std::uint64_t>) {
                            micClicks.take(buffer.blocks[0].data(), buffer.frameLength, 1);
                        });
        micRunning = static_cast<bool>(mic->start());
        AudioFormat format;
        systemRunning =
            taps.createTap([](int) { return false; }, tap) == 0 &&
            taps.createAggregate(tap, "speakers", aggregate) == 0 &&
            taps.tapFormat(tap, format) == 0 &&
            taps.createIOProc(
                aggregate,
                [this, channels = format.channelCount](const IOCycle& cycle) {
                    for (const AudioBuffer& buffer : cycle.input) {
                        systemClicks.take(buffer.blocks[0].data(), buffer.frameLength, channels);
                    }
                },
                proc) == 0 &&
            taps.startDevice(aggregate, proc) == 0;
    }
    ~Captures() {
        taps.stopDevice(aggregate, proc);
        taps.destroyIOProc(aggregate, proc);
        taps.destroyAggregate(aggregate);
        taps.destroyTap(tap);
        mic->removeTap();
        mic->stop();
    }

    duorec::OutputTaps& taps;
    std::unique_ptr<MicEngine> mic;
    AudioObjectId tap = 0;
    AudioObjectId aggregate = 0;
    IOProcId proc = 0;
    bool micRunning = false;
    bool systemRunning = false;
    ClickWatch micClicks;
    ClickWatch systemClicks;
};

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
    double worst = 0;
    std::size_t count = 0;
};

Percentiles percentiles(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        return values[std::min(values.size() - 1,
                               static_cast<std::size_t>(q * static_cast<double>(values.size())))];
    };
    return {at(0.5), at(0.99), values.back(), values.size()};
}

// Each click's arrival minus its play time, matched to the nearest click: a monitor can carry a
// sound before it is heard, since the output renders ahead of playing.
std::vector<double> latencies(const std::vector<double>& arrivals, double firstSampleMs) {
    std::vector<double> result;
    for (const double arrived : arrivals) {
        const double sinceStart = arrived - firstSampleMs - static_cast<double>(kLeadIn.count());
        const double index = std::round(sinceStart / static_cast<double>(kClickSpacing.count()));
        if (index < 0 || index >= kClicks) {
            continue;
        }
        result.push_back(sinceStart - index * static_cast<double>(kClickSpacing.count()));
    }
    return result;
}

void printLatency(const char* server, const char* who, const char* track,
                  const std::vector<double>& values) {
    const Percentiles p = percentiles(values);
    std::printf("%s latency %-6s %-4s clicks=%zu p50=%.1f ms p99=%.1f ms worst=%.1f ms\n", server,
                who, track, p.count, p.p50, p.p99, p.worst);
}

bool runServer(ServerKind kind, int seconds) {
    AudioServer server(kind);
    if (!server.running()) {
        std::fprintf(stderr, "%s did not start: %s\n", server.name().c_str(),
                     server.failure().c_str());
        return false;
    }
    server.useInThisProcess();
    const std::string name = server.name();
    duorec::pulse::PulseBackend backend("duorec-bench");

    for (const int players : {0, 3}) {
        std::vector<std::unique_ptr<Player>> playing;
        for (int i = 0; i < players; ++i) {
            playing.push_back(std::make_unique<Player>(
                server, "speakers",
                duorec::testing::tone(300 + 200 * i, std::chrono::seconds(seconds + 5)),
                PlayerParent::ownShell));
        }
        Captures ours(backend);
        Parec micParec(server, "vmic", 100, false);
        Parec systemParec(server, "speakers.monitor", 50, false);
        if (!ours.micRunning || !ours.systemRunning) {
            std::fprintf(stderr, "%s: the captures did not start\n", name.c_str());
            return false;
        }
        // Both settle first: the first reads of a fresh stream cost more than the rest.
        std::this_thread::sleep_for(2s);
        const double oursBefore = ownCpuSeconds();
        const double parecBefore =
            processCpuSeconds(micParec.pid()) + processCpuSeconds(systemParec.pid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double oursCpu = ownCpuSeconds() - oursBefore;
        const double parecCpu =
            processCpuSeconds(micParec.pid()) + processCpuSeconds(systemParec.pid()) - parecBefore;
        std::printf("%s cpu players=%d ours=%.3f s/min parec=%.3f s/min (over %d s)\n",
                    name.c_str(), players, oursCpu * 60 / seconds, parecCpu * 60 / seconds,
                    seconds);
        std::fflush(stdout);
    }

    {
        Captures ours(backend);
        Parec micParec(server, "vmic", 100, true);
        Parec systemParec(server, "speakers.monitor", 50, true);
        std::this_thread::sleep_for(2s);
        std::vector<std::chrono::milliseconds> offsets;
        for (int i = 0; i < kClicks; ++i) {
            offsets.push_back(
                std::chrono::duration_cast<std::chrono::milliseconds>(kLeadIn + i * kClickSpacing));
        }
        const auto length = kLeadIn + kClicks * kClickSpacing;
        Player micPlayer(server, "micfeed", duorec::testing::clicks(offsets, length));
        Player speakerPlayer(server, "speakers", duorec::testing::clicks(offsets, length),
                             PlayerParent::ownShell);
        micPlayer.waitUntilFinished(length + 5s);
        speakerPlayer.waitUntilFinished(5s);
        std::this_thread::sleep_for(1s);
        const auto startMs = [](const Player& player) {
            const auto at = player.firstSampleWrittenAt();
            return at ? static_cast<double>(at->count()) / 1e6 : 0.0;
        };
        const double micStart = startMs(micPlayer);
        const double speakerStart = startMs(speakerPlayer);
        printLatency(name.c_str(), "ours", "me", latencies(ours.micClicks.arrivals(), micStart));
        printLatency(name.c_str(), "parec", "me",
                     latencies(micParec.clicks().arrivals(), micStart));
        printLatency(name.c_str(), "ours", "them",
                     latencies(ours.systemClicks.arrivals(), speakerStart));
        printLatency(name.c_str(), "parec", "them",
                     latencies(systemParec.clicks().arrivals(), speakerStart));
        std::fflush(stdout);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
    bool ok = true;
    for (const ServerKind kind : {ServerKind::pulseAudio, ServerKind::pipeWire}) {
        ok = runServer(kind, seconds) && ok;
    }
    return ok ? 0 : 1;
}
