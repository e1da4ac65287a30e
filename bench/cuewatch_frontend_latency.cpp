// From a keyboard record to its written line, through the real main loop, the device-reading
// code, the combo machine and the line writer, while the timers poll a private PulseAudio
// daemon (with a meeting application recording) and a private Xvfb server (with a browser in
// front, sites on) as they would on a desktop. Each event's time runs from writing the record
// to reading the whole line back; the counters give the distribution in microseconds.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "LineWriter.h"
#include "Watcher.h"
#include "platform/evdev/EvdevKeyboard.h"
#include "platform/linux/LinuxProcesses.h"
#include "platform/linux/PollLoop.h"
#include "platform/linux/ProbeThread.h"
#include "platform/linux/SilentHaptics.h"
#include "platform/pulse/PulseAudioSystem.h"
#include "platform/x11/X11WindowSystem.h"
#include "support/ChildProcess.h"
#include "support/PulseClients.h"
#include "support/Servers.h"
#include "support/TempDir.h"
#include "support/TestDesktop.h"
#include "support/TestInputNodes.h"

namespace {

using namespace cuewatch;
using Clock = std::chrono::steady_clock;

class PipeDevice final : public evdev::EventDevice {
  public:
    explicit PipeDevice(int readEnd) : readEnd_(readEnd) {}
    ~PipeDevice() override { ::close(readEnd_); }
    int fd() const override { return readEnd_; }
    std::optional<evdev::KeyBits> liveKeys() override { return evdev::KeyBits{}; }
    bool typingKeyboard() const override { return true; }

  private:
    int readEnd_;
};

void sendKey(int fd, std::uint16_t code, int value) {
    input_event records[2] = {};
    records[0].type = EV_KEY;
    records[0].code = code;
    records[0].value = value;
    records[1].type = EV_SYN;
    records[1].code = SYN_REPORT;
    if (::write(fd, records, sizeof records) != static_cast<ssize_t>(sizeof records)) {
        std::abort();
    }
}

// Reads one whole line; the output carries nothing but the lines the keys cause.
void readLine(int fd) {
    char c = 0;
    while (c != '\n') {
        if (::read(fd, &c, 1) != 1) {
            std::abort();
        }
    }
}

double percentile(std::vector<double> sorted, double p) {
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

void BM_KeyEventToLine(benchmark::State& state) {
    testing::PulseServer pulse;
    testing::XServer x;
    if (!pulse.running() || !x.running()) {
        state.SkipWithError("the private PulseAudio or Xvfb server did not start");
        return;
    }
    for (const auto& [name, value] : pulse.clientEnvironment()) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::setenv("DISPLAY", x.display().c_str(), 1);

    testing::TempDir dir;
    testing::NamedRecorder zoom(pulse, "zoom", testing::PulseServer::microphone, "zoom");
    testing::TestDesktop desktop(x.display());
    testing::OwnedWindow page(x.display(), "firefox",
                              "Weekly sync - Google Docs \u2014 Mozilla Firefox");
    desktop.showAloneInFront(page.window());

    int keys[2];
    int lines[2];
    if (::pipe2(keys, O_NONBLOCK | O_CLOEXEC) != 0 || ::pipe2(lines, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipes");
        return;
    }
    // The polls' own lines (holders, meeting, site) go elsewhere: only key lines are timed.
    std::filesystem::create_directory(dir.path() / "input");
    testing::addTestNode(dir.path() / "input", "event0", testing::TestNode::typingKeyboard);
    LineWriter keyLines(lines[1]);
    PollLoop loop;
    evdev::EvdevKeyboard keyboard(loop, dir.path() / "input", testing::openTestNode);
    pulse::PulseAudioSystem audio;
    x11::X11WindowSystem windows;
    LinuxProcesses processes;
    SilentHaptics haptics;
    ProbeThread probes(loop);
    Watcher watcher(Services{loop, keyboard, audio, windows, processes, haptics, probes},
                    [&](std::string_view line) {
                        if (line.find(R"("type":"ptt")") != std::string_view::npos) {
                            keyLines.emit(line);
                        }
                    });
    watcher.start();
    watcher.apply(Command::sites(true));
    keyboard.attach("event0", std::make_unique<PipeDevice>(keys[0]));
    std::thread runner([&] { loop.run(); });

    std::vector<double> micros;
    for (auto _ : state) {
        sendKey(keys[1], KEY_LEFTCTRL, 1);
        for (const int value : {1, 0}) {
            const Clock::time_point start = Clock::now();
            sendKey(keys[1], KEY_LEFTALT, value);
            readLine(lines[0]);
            micros.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        sendKey(keys[1], KEY_LEFTCTRL, 0);
        // Paced like typing, so the measurement spans many timer ticks.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    loop.post([&] { loop.stop(); });
    runner.join();
    ::close(keys[1]);
    ::close(lines[0]);
    ::close(lines[1]);

    state.counters["events"] = static_cast<double>(micros.size());
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
    state.counters["max_us"] = percentile(micros, 1.0);
}

BENCHMARK(BM_KeyEventToLine)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
