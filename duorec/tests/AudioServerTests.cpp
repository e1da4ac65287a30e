/*
 * Starts one sound server per test, plays generated sound into its sinks through player processes
 * and measures what its sources give back. Tones are judged by their amplitude in a one-second
 * recording, clicks by the times at which they are heard. The helpers read /proc, so parentage,
 * scheduling and exit are judged by the kernel's view and not by what the server object says of
 * itself. The same tests run for three server kinds and branch only where the kinds differ: in
 * process count, lost cycles and whether a rate can be forced.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/AudioServer.h"
#include "support/TimedStreams.h"

namespace duorec::testing {
namespace {

using namespace std::chrono_literals;

// The parent of a process, from /proc/<pid>/stat (the fields after the command's last ')').
pid_t parentOf(pid_t pid) {
    // For a process that is gone the file does not open, the string stays empty and no ')' is
    // found, so the result is -1.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command can hold spaces and ')' itself, hence the search from the end: in "12 (a) b) S
    // 7" the text after the last ')' is " S 7", which gives state S and parent 7.
    const auto end = stat.rfind(')');
    if (end == std::string::npos) {
        return -1;
    }
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

// A process that has exited but was not yet reaped by its parent still has its /proc entry and
// counts as existing.
bool processExists(pid_t pid) {
    return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Returns a copy, so callers may pass the temporary list of sinks() or sources() directly.
std::optional<DeviceSummary> find(const std::vector<DeviceSummary>& devices,
                                  const std::string& name) {
    const auto found =
        std::find_if(devices.begin(), devices.end(),
                     [&](const DeviceSummary& device) { return device.name == name; });
    return found == devices.end() ? std::nullopt : std::optional(*found);
}

// The servers share the machine's cores with everything else: no thread of theirs may run in
// real time or at a raised priority.
void expectOrdinaryScheduling(pid_t pid) {
    // Each entry under task is named by a thread id, and on Linux both scheduling calls below
    // accept a thread id, so threads are checked one by one and not just the main one.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t thread = std::stoi(task.path().filename().string());
        const int policy = ::sched_getscheduler(thread);
        if (policy < 0) {
            continue;  // ended meanwhile
        }
        // The kernel may report the policy with the reset-on-fork flag added, so the flag is
        // masked out before comparing. A nice value below 0 would be a raised priority.
        EXPECT_EQ(policy & ~SCHED_RESET_ON_FORK, SCHED_OTHER) << "thread " << thread;
        EXPECT_GE(::getpriority(PRIO_PROCESS, static_cast<id_t>(thread)), 0) << "thread " << thread;
    }
}

class AudioServerTest : public ::testing::TestWithParam<ServerKind> {};

TEST_P(AudioServerTest, StartsWithItsDevicesAndEachToneIsHeardOnItsOwnSourceOnly) {
    AudioServer server(GetParam());
    ASSERT_TRUE(server.running()) << server.failure();

    const auto defaults = server.defaults();
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->sink, "speakers");
    EXPECT_EQ(defaults->source, "vmic");
    struct Expected {
        bool sink;
        const char* name;
        int channels;
    };
    // What is played into the sink micfeed is heard on the source vmic, and what goes to speakers
    // on speakers.monitor. The checks further down rest on these pairs.
    for (const Expected& expected :
         {Expected{true, "speakers", 2}, Expected{true, "micfeed", 1}, Expected{false, "vmic", 1},
          Expected{false, "speakers.monitor", 2}}) {
        const auto device = find(expected.sink ? server.sinks() : server.sources(), expected.name);
        ASSERT_TRUE(device) << expected.name;
        EXPECT_EQ(device->channels, expected.channels) << expected.name;
        EXPECT_EQ(device->rate, 48000) << expected.name;
    }

    // One player is the test's own child, the other runs under a shell of its own.
    Player intoMicrophone(server, "micfeed", tone(440, 20s), PlayerParent::testProcess);
    // Both tones last 20 s so that they still sound together during both recordings. If one had
    // ended, its absence from the other source would prove nothing.
    Player intoSpeakers(server, "speakers", tone(1000, 20s), PlayerParent::ownShell);
    ASSERT_TRUE(intoMicrophone.started()) << intoMicrophone.log() << server.log();
    ASSERT_TRUE(intoSpeakers.started()) << intoSpeakers.log() << server.log();
    EXPECT_EQ(parentOf(intoMicrophone.pid()), ::getpid());
    EXPECT_NE(parentOf(intoSpeakers.pid()), ::getpid());
    // Two steps up from this player: its parent is the shell, and the shell's parent is the test.
    EXPECT_EQ(parentOf(parentOf(intoSpeakers.pid())), ::getpid());
    EXPECT_TRUE(intoMicrophone.firstSampleWrittenAt());

    struct Heard {
        const char* source;
        double frequency;
        double otherFrequency;
    };
    for (const Heard& heard : {Heard{"vmic", 440, 1000}, Heard{"speakers.monitor", 1000, 440}}) {
        const auto recording = recordFrom(server, heard.source, 1s);
        ASSERT_TRUE(recording) << heard.source << "\n" << server.log();
        // Played at 0.5; the other tone must be at least 40 dB below that.
        EXPECT_GT(toneAmplitude(*recording, soundRate, heard.frequency), 0.25) << heard.source;
        // 40 dB is a factor of 100 in amplitude: 0.5 / 100 = 0.005. The tone that belongs here
        // needs only half its played amplitude.
        EXPECT_LT(toneAmplitude(*recording, soundRate, heard.otherFrequency), 0.005)
            << heard.source;
    }

    for (const pid_t pid : server.processIds()) {
        expectOrdinaryScheduling(pid);
    }
}

TEST_P(AudioServerTest, PlugsAndUnplugsDevicesAndARestartBringsBackAFreshServer) {
    // Held by pointer so that the test can destroy the server midway and then look for what is
    // left of it.
    auto server = std::make_unique<AudioServer>(GetParam());
    ASSERT_TRUE(server->running()) << server->failure();

    // One call makes a pair, the sink extmicfeed and the source extmic, and the one handle it
    // returns removes both again below.
    const auto microphone = server->addMicrophone("extmic");
    ASSERT_TRUE(microphone) << server->log();
    EXPECT_TRUE(find(server->sinks(), "extmicfeed"));
    // A missing device is compared as a default DeviceSummary, which avoids reading an empty
    // optional.
    EXPECT_EQ(find(server->sources(), "extmic").value_or(DeviceSummary{}).channels, 1);
    {
        // The block ends the player's life before its sink is unplugged.
        Player voice(*server, "extmicfeed", tone(660, 20s));
        ASSERT_TRUE(voice.started()) << voice.log() << server->log();
        const auto recording = recordFrom(*server, "extmic", 1s);
        ASSERT_TRUE(recording) << server->log();
        EXPECT_GT(toneAmplitude(*recording, soundRate, 660), 0.25);
    }
    ASSERT_TRUE(server->addSink("extra"));
    ASSERT_TRUE(server->setDefaultSink("extra"));
    ASSERT_TRUE(server->setDefaultSource("extmic"));
    EXPECT_TRUE(server->waitForDefaults("extra", "extmic", 5s)) << server->log();

    EXPECT_TRUE(server->unloadModule(*microphone));
    EXPECT_FALSE(find(server->sources(), "extmic"));
    EXPECT_FALSE(find(server->sinks(), "extmicfeed"));

    // Read before the kill, so that the old process can still be looked up afterwards.
    const pid_t killed = server->pulseServicePid();
    ASSERT_TRUE(server->kill());
    EXPECT_FALSE(server->running());
    EXPECT_FALSE(processExists(killed));
    EXPECT_FALSE(server->defaults()) << "a killed server still answers";

    ASSERT_TRUE(server->restart()) << server->failure();
    // With no time to wait, the defaults must already be back when restart() returns. The sink
    // added at run time and the changed defaults do not survive it.
    EXPECT_TRUE(server->waitForDefaults("speakers", "vmic", 0ms));
    EXPECT_FALSE(find(server->sinks(), "extra"));
    {
        Player voice(*server, "micfeed", tone(440, 20s));
        ASSERT_TRUE(voice.started()) << voice.log() << server->log();
        const auto recording = recordFrom(*server, "vmic", 1s);
        ASSERT_TRUE(recording) << server->log();
        EXPECT_GT(toneAmplitude(*recording, soundRate, 440), 0.25);
    }

    // Ids and folder are copied out first, because reset() destroys the object that knows them.
    const std::vector<pid_t> started = server->processIds();
    const std::filesystem::path folder = server->directory();
    // PulseAudio runs as one process, either PipeWire kind as four.
    EXPECT_EQ(started.size(), GetParam() == ServerKind::pulseAudio ? 1u : 4u);
    server.reset();
    for (const pid_t pid : started) {
        EXPECT_FALSE(processExists(pid)) << pid << " outlived its server";
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_P(AudioServerTest, APlayerPlaysItsSoundWithoutGapsAndEndsByItself) {
    AudioServer server(GetParam());
    ASSERT_TRUE(server.running()) << server.failure();
    // The clicks are placed by the server's own timing of its output: a busy server may lose a
    // cycle's frames from what it records of its output, but not from its clock.
    server.useInThisProcess();
    // The capture gets only a source name and no server, so the call above has to come first. It
    // must also exist before the player, or early clicks would go unheard.
    TimedCapture output("speakers.monitor");

    // Late enough to be heard even when the recording misses its first second or two, as
    // PulseAudio's monitors do.
    const std::vector offsets = {2500ms, 3000ms, 3700ms};
    Player player(server, "speakers", clicks(offsets, 4500ms));
    ASSERT_TRUE(player.started()) << player.log() << server.log();
    EXPECT_TRUE(player.waitUntilFinished(10s)) << player.log();
    ASSERT_TRUE(output.waitForClicks(offsets.size(), 5s))
        << output.clickTimes().size() << " clicks heard\n"
        << server.log();

    // waitForClicks() returned once enough clicks were there. The exact count also catches a click
    // heard twice.
    const auto onsets = output.clickTimes();
    ASSERT_EQ(onsets.size(), offsets.size()) << player.log();
    // PipeWire, loaded past real time (the test servers may not take real-time priority), loses
    // whole cycles of 512 frames or more: the output is silent for them, and the sound after
    // plays that much later. Anything else is a gap in the player.
    const double cycleMs = server.isPipeWire() ? 512.0 * 1000 / soundRate : 0;
    // Only distances between neighbouring clicks are compared, so the delay before the player
    // starts does not matter.
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        const auto played = std::chrono::duration<double, std::milli>(onsets[i] - onsets[i - 1]);
        const auto written = std::chrono::duration<double, std::milli>(offsets[i] - offsets[i - 1]);
        // With a rate of 48000 Hz a cycle is 10.67 ms: clicks written 500 ms apart and played
        // 521.5 ms apart give round(21.5 / 10.67) = 2 lost cycles and an expected 521.3 ms. The
        // lower bound of 0 keeps a distance that is too short from being excused as a negative
        // number of cycles.
        const double lostCycles =
            cycleMs > 0 ? std::max(0.0, std::round((played - written).count() / cycleMs)) : 0;
        EXPECT_NEAR(played.count(), written.count() + lostCycles * cycleMs, 2) << "click " << i;
    }
}

TEST_P(AudioServerTest, AForcedRateReachesTheRunningSpeakersOnPipeWire0365Only) {
    AudioServer server(GetParam());
    ASSERT_TRUE(server.running()) << server.failure();
    Player player(server, "speakers", tone(1000, 20s));
    ASSERT_TRUE(player.started()) << player.log() << server.log();

    // Where forcing is not supported, the request itself must be refused, and the rest of the test
    // does not apply.
    if (!server.canForceRate()) {
        EXPECT_FALSE(server.forceRate(44100));
        return;
    }
    ASSERT_TRUE(server.forceRate(44100)) << server.log();
    // Asks the server anew at each call, since the rate changes some time after the request.
    const auto speakersRate = [&] {
        return find(server.sinks(), "speakers").value_or(DeviceSummary{}).rate;
    };
    // Up to 50 waits of 100 ms, about 5 s. Running out of polls is reported by the check after the
    // loop.
    for (int poll = 0; poll < 50 && speakersRate() != 44100; ++poll) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(speakersRate(), 44100);
    // The tone is measured at soundRate although the speakers now run at 44100 Hz, so this relies
    // on recordFrom() delivering that rate whatever the device does.
    const auto recording = recordFrom(server, "speakers.monitor", 1s);
    ASSERT_TRUE(recording) << server.log();
    EXPECT_GT(toneAmplitude(*recording, soundRate, 1000), 0.25);
    EXPECT_TRUE(server.forceRate(0));
}

// GoogleTest builds the test names from serverName(), so its results must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, AudioServerTest,
                         ::testing::Values(ServerKind::pulseAudio, ServerKind::pipeWire,
                                           ServerKind::pipeWire14),
                         [](const auto& info) { return serverName(info.param); });

}  // namespace
}  // namespace duorec::testing
