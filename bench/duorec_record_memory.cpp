// Resident memory of a recording as it gets longer: a Recorder on the simulated audio server
// and the virtual clock, with the real HE-AAC track files in a temporary folder, records an
// hour of speech-like sound on both tracks while devices change under it every few seconds
// (unplugs, default and rate changes, pauses, the server going away, starts that fail). Frames
// and log lines go to the null device. VmRSS is printed after 1, 10, 30 and 60 recorded
// minutes; memory that grows with the length of a meeting shows up as a rise between them.
//
//   bench_duorec_record_memory
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "VoiceSignal.h"

#include "Output.h"
#include "Process.h"
#include "dispatch/VirtualScheduler.h"
#include "platform/simulated/DeviceChurn.h"
#include "platform/simulated/SimulatedAudio.h"
#include "recorder/Recorder.h"
#include "track/TrackWriter.h"

namespace {

using namespace std::chrono_literals;
using duorec::simulated::SimulatedAudio;

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    double kib = 0;
    while (status >> key) {
        if (key == field + ":") {
            status >> kib;
            return kib / 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// The null device, closed when done with.
class NullDevice {
  public:
    NullDevice() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
    ~NullDevice() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    NullDevice(const NullDevice&) = delete;
    NullDevice& operator=(const NullDevice&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// The voice signal, played in a loop from `offsetMs` on, on every channel.
SimulatedAudio::Sound speech(double offsetMs) {
    static const std::vector<float> samples = bench::voice(48000);
    return [offsetMs](double ms, std::uint32_t) {
        const auto index = static_cast<long long>(std::llround((ms + offsetMs) * 48));
        return samples[static_cast<std::size_t>(index) % samples.size()];
    };
}

}  // namespace

int main() {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("duorec-memory-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    duorec::VirtualScheduler scheduler;
    const duorec::MonoTime origin = scheduler.now();
    auto outQ = scheduler.makeSerialQueue("out");
    auto work = scheduler.makeSerialQueue("work");
    NullDevice sink;
    duorec::Output output(*outQ, sink.fd(), sink.fd());
    duorec::TrackEnvironment tracks{scheduler,
                                    origin,
                                    0,
                                    output,
                                    duorec::heAacTrackWriters(),
                                    duorec::AudioFormat::mono(16000),
                                    duorec::AudioFormat::mono(48000)};

    SimulatedAudio audio(scheduler, origin);
    audio.addSource("builtin", {"Built-in Microphone", 48000, 1, false, speech(0)});
    const auto usb = [&] {
        audio.addSource("usb", {"USB Microphone", 44100, 2, false, speech(2500)});
    };
    usb();
    audio.addSource("speakers.monitor", {"Monitor of Speakers", 48000, 2, true, {}});
    audio.addSink("speakers", {"Speakers", 48000, 2, false, {}});
    audio.addSink("headset", {"Headset", 44100, 2, false, {}});
    audio.setDefaultSource("builtin");
    audio.setDefaultSink("speakers");
    audio.play({5000, "speakers", speech(5000)});
    audio.play({5001, "headset", speech(7500)});
    scheduler.runUntilIdle();

    int exits = 0;
    duorec::RecorderEnvironment environment{
        .work = *work,
        .outQ = *outQ,
        .output = output,
        .tracks = tracks,
        .platform = audio.platform(),
        .hostClock = {duorec::hostTicks(origin), 1e-6},
        .dir = dir,
        .part = 0,
        .micUID = std::nullopt,
        .testing = false,
        .exit = [&exits] { ++exits; },
    };
    duorec::Recorder recorder(environment);
    const auto step = [&](duorec::Duration span) {
        const duorec::MonoTime end = scheduler.now() + span;
        while (scheduler.now() < end)
            scheduler.advance(std::min<duorec::Duration>(10ms, end - scheduler.now()));
    };
    const auto line = [&](const std::string& text) {
        work->async([&recorder, text] { recorder.command(text); });
    };
    work->async([&] { recorder.start(); });
    step(0ms);

    // One event every 3 s, round and round.
    const auto events = duorec::simulated::deviceChurn(audio, usb, line);
    const std::vector<int> reportAt = {1, 10, 30, 60};
    std::printf("%-8s %10s %10s\n", "minutes", "VmRSS_MiB", "VmHWM_MiB");
    std::printf("%-8s %10.1f %10.1f\n", "started", statusMiB("VmRSS"), statusMiB("VmHWM"));
    std::size_t next = 0;
    for (const int minutes : reportAt) {
        while (scheduler.now() - origin < std::chrono::minutes(minutes)) {
            events[next++ % events.size()]();
            step(3s);
        }
        std::printf("%-8d %10.1f %10.1f\n", minutes, statusMiB("VmRSS"), statusMiB("VmHWM"));
        std::fflush(stdout);
    }
    line("stop");
    step(1s);

    bool finished = exits == 1;
    for (const char* name : {"me.m4a", "them.m4a"}) {
        std::error_code error;
        const auto size = std::filesystem::file_size(dir / name, error);
        finished = finished && !error && size > 0;
        std::printf("%s: %.1f kB\n", name, error ? 0.0 : double(size) / 1000);
    }
    std::printf("after the stop: VmRSS %.1f MiB, peak %.1f MiB; %d device events\n",
                statusMiB("VmRSS"), statusMiB("VmHWM"), int(next));
    std::filesystem::remove_all(dir);
    if (!finished) {
        std::fprintf(stderr, "the recording did not finish both files\n");
        return 1;
    }
    return 0;
}
