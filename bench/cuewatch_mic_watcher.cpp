// One meeting-detection poll a second; the goal is at most 20 µs for `MicWatcher.update` with
// 50 processes holding the microphone.

#include <benchmark/benchmark.h>

#include <set>
#include <string>
#include <vector>

#include "CuewatchCore/MicWatcher.h"

namespace {

using cuewatch::MicUse;

// 50 processes of the kinds a busy machine shows: helpers, meeting applications, excluded
// system components and plain applications.
std::vector<MicUse> fiftyUsers() {
    std::vector<MicUse> users = {
        {"us.zoom.xos", "Zoom"},
        {"us.zoom.xos.helper", "Zoom"},
        {"com.microsoft.teams2", "Microsoft Teams"},
        {"com.apple.WebKit.GPU", "Safari"},
        {"com.google.Chrome.helper.Renderer", "Google Chrome"},
        {"com.apple.voicememos", "Voice Memos"},
        {"com.apple.siri.embeddedspeech", "Siri"},
        {"com.halvexlabs.desktop.helper", "Halvex"},
    };
    for (int i = 0; static_cast<int>(users.size()) < 50; ++i) {
        users.push_back({"org.example.recorder" + std::to_string(i) + (i % 2 ? ".helper" : ""),
                         "Recorder " + std::to_string(i)});
    }
    return users;
}

void micWatcherUpdate(benchmark::State& state) {
    const std::vector<MicUse> users = fiftyUsers();
    const std::set<std::string> windows = {"com.google.Chrome"};
    cuewatch::MicWatcher watcher;
    double now = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(watcher.update(now, users, windows));
        now += 1;
    }
}
BENCHMARK(micWatcherUpdate)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void micWatcherHoldersChanged(benchmark::State& state) {
    const std::vector<MicUse> users = fiftyUsers();
    cuewatch::MicWatcher watcher;
    for (auto _ : state) {
        benchmark::DoNotOptimize(watcher.holdersChanged(users));
    }
}
BENCHMARK(micWatcherHoldersChanged)->Unit(benchmark::kMicrosecond);

}  // namespace
