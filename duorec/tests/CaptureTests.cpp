// Mic and SystemAudio over the platform seam: which samples they keep, how they time them, the
// family they leave out, and what their failures leave behind.

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Process.h"
#include "capture/Mic.h"
#include "capture/SystemAudio.h"
#include "dispatch/VirtualScheduler.h"
#include "platform/simulated/SimulatedAudio.h"

namespace duorec {
namespace {

using namespace std::chrono_literals;
using simulated::SimulatedAudio;

// Output taps that hand over exactly the cycles a test makes.
class ScriptedTaps final : public OutputTaps {
  public:
    // The tap's format and the device's rate are set separately, so that a test can make them
    // disagree. Both must be set before start().
    AudioFormat format{48000, 2, true};
    double deviceRate = 48000;
    // The callback handed to createIOProc(). A test calls it to play the device's part, which
    // works only between start() and stop(), since destroyIOProc() empties it.
    std::function<void(const IOCycle&)> block;
    // Taps, aggregates and listeners made and not yet removed. IO procs are not counted; 0 after a
    // stop means that the rest was undone.
    int live = 0;

    // The ids handed out here are fixed and differ by kind, and none is 0, because the tests read
    // a tap or agg of 0 as "none". A returned 0 means success.
    int createTap(ProcessFilter, AudioObjectId& tap) override {
        tap = 1;
        ++live;
        return 0;
    }
    int tapFormat(AudioObjectId, AudioFormat& out) override {
        out = format;
        return 0;
    }
    std::optional<double> tapRate(AudioObjectId) override { return format.sampleRate; }
    int createAggregate(AudioObjectId, const std::string&, AudioObjectId& aggregate) override {
        aggregate = 2;
        ++live;
        return 0;
    }
    int nominalRate(AudioObjectId, double& rate) override {
        rate = deviceRate;
        return 0;
    }
    bool exists(AudioObjectId) override { return true; }
    std::optional<ListenerId> watch(AudioObjectId, AudioProperty, TaskQueue&,
                                    std::function<void()>) override {
        ++live;
        return ListenerId(3);
    }
    void unwatch(ListenerId) override { --live; }
    int createIOProc(AudioObjectId, std::function<void(const IOCycle&)> made,
                     IOProcId& proc) override {
        block = std::move(made);
        proc = 4;
        return 0;
    }
    int startDevice(AudioObjectId, IOProcId) override { return 0; }
    void stopDevice(AudioObjectId, IOProcId) override {}
    void destroyIOProc(AudioObjectId, IOProcId) override { block = nullptr; }
    void destroyAggregate(AudioObjectId) override { --live; }
    void destroyTap(AudioObjectId) override { --live; }
};

// Four samples on two channels make two frames with a stride of 2. The sample count should be a
// multiple of the channel count, or the division drops the rest.
AudioBuffer interleaved(std::uint32_t channels, std::vector<float> samples) {
    AudioBuffer buffer;
    buffer.format = {48000, channels, true};
    buffer.frameLength = std::uint32_t(samples.size() / channels);
    buffer.stride = channels;
    buffer.blocks = {std::move(samples)};
    return buffer;
}

class CaptureTest : public ::testing::Test {
  protected:
    // The stereo source gives a constant 0.25 on its first channel and 0.75 on its second, so a
    // single sample tells which channel was kept and a mix would show as neither.
    CaptureTest() {
        audio.addSink("speakers", {"Speakers", 48000, 2, false, {}});
        audio.setDefaultSink("speakers");
        audio.addSource("builtin", {"Built-in", 48000, 1, false, {}});
        audio.addSource("stereo", {"Stereo", 48000, 2, false, [](double, std::uint32_t channel) {
                                       return channel == 0 ? 0.25f : 0.75f;
                                   }});
        audio.setDefaultSource("builtin");
    }
    // Returns the whole log since the test began, not just what is new. The seek finds the length
    // and leaves the offset at the end, and pread() does not move it, so later writes still
    // append.
    std::string logged() {
        std::string all(std::size_t(::lseek(logFd, 0, SEEK_END)), '\0');
        if (::pread(logFd, all.data(), all.size(), 0) < 0)
            return {};
        return all;
    }

    // The order of these members matters, since they are initialised from top to bottom: the
    // queues and origin need the scheduler, output needs out and logFd, and audio and clock need
    // origin.
    VirtualScheduler scheduler;
    const MonoTime origin = scheduler.now();
    std::unique_ptr<TaskQueue> work = scheduler.makeSerialQueue("work");
    std::unique_ptr<TaskQueue> out = scheduler.makeSerialQueue("out");
    int logFd = memfd_create("log", 0);
    Output output{*out, -1, logFd};
    SimulatedAudio audio{scheduler, origin};
    // A tick counts as 1e-6 ms, so a host time 250,000,000 ticks after origin becomes 250 ms.
    HostClock clock{hostTicks(origin), 1e-6};
    std::vector<std::pair<AudioBuffer, std::optional<double>>> received;
    // Copies each buffer, so the tests can look at it after the callback has returned.
    SystemAudio::BufferHandler keep = [this](const AudioBuffer& buffer, std::optional<double> ms) {
        received.emplace_back(buffer, ms);
    };
};

TEST_F(CaptureTest, SystemCyclesBecomeOneChannelWithTheirHeardTime) {
    ScriptedTaps taps;
    SystemAudio system(*work, taps, audio, audio, output, clock, keep);
    ASSERT_TRUE(system.start());
    // Two frames: (0.2 + 0.4) / 2 = 0.3 and (-1.0 + 0.0) / 2 = -0.5.
    const auto stereo = interleaved(2, {0.2f, 0.4f, -1.0f, 0.0f});
    const auto other = interleaved(2, {1.0f, 1.0f, 1.0f, 1.0f});
    struct Case {
        IOCycle cycle;
        // No value here means that the handler must not be called for the cycle at all.
        std::optional<std::vector<float>> samples;
        std::optional<double> heardMs;
    };
    const std::vector<Case> cases = {
        // The mean of the channels, heard 250 ms after start-up.
        {{{stereo}, hostTicks(origin) + 250'000'000}, std::vector<float>{0.3f, -0.5f}, 250.0},
        // Of two buffers in the format, the later one; no host time, no heard time.
        {{{stereo, other}, std::nullopt}, std::vector<float>{1.0f, 1.0f}, std::nullopt},
        // A buffer of another channel count is no buffer of this cycle.
        {{{interleaved(1, {0.5f, 0.5f})}, std::nullopt}, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        received.clear();
        taps.block(c.cycle);
        // Runs the queued work to its end in virtual time, so that an empty list means nothing was
        // delivered and not that it is still on its way.
        scheduler.runUntilIdle();
        if (!c.samples) {
            EXPECT_TRUE(received.empty());
            continue;
        }
        ASSERT_EQ(received.size(), 1u);
        const auto& [buffer, heard] = received[0];
        EXPECT_EQ(buffer.format.channelCount, 1u);
        EXPECT_EQ(std::vector<float>(buffer.channel(0), buffer.channel(0) + buffer.frameLength),
                  *c.samples);
        EXPECT_EQ(heard, c.heardMs);
    }
}

TEST_F(CaptureTest, ANonInterleavedStereoTapGivesNothingAndADifferentDeviceRateIsFollowed) {
    ScriptedTaps taps;
    // Set before start(), which reads it. The false marks channels kept in separate blocks.
    taps.format = {44100, 2, false};
    SystemAudio system(*work, taps, audio, audio, output, clock, keep);
    ASSERT_TRUE(system.start());
    EXPECT_EQ(logged(), "the tap says 44100 Hz, the device runs at 48000 Hz\n");
    // The device's rate wins over the one the tap states.
    EXPECT_EQ(system.rate, 48000);
    // The buffer has exactly the tap's format, so it is turned away for its layout and not for a
    // mismatch.
    AudioBuffer planar;
    planar.format = {44100, 2, false};
    planar.frameLength = 2;
    planar.blocks = {{0.1f, 0.1f}, {0.2f, 0.2f}};
    taps.block({{planar}, std::nullopt});
    scheduler.runUntilIdle();
    EXPECT_TRUE(received.empty());
}

TEST_F(CaptureTest, StopUndoesEverythingInAnyStateAndTheObjectStartsAgain) {
    ScriptedTaps taps;
    SystemAudio system(*work, taps, audio, audio, output, clock, keep);
    // Stopping an object that never started, even twice, must not take the count below 0.
    system.stop();
    system.stop();
    EXPECT_EQ(taps.live, 0);
    // The second round shows that a stop leaves nothing behind that would hinder the next start.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(system.start());
        EXPECT_GT(taps.live, 0);
        system.stop();
        EXPECT_EQ(taps.live, 0);
        EXPECT_EQ(system.tap, 0u);
        EXPECT_EQ(system.agg, 0u);
        EXPECT_FALSE(system.proc);
    }
}

TEST_F(CaptureTest, TheFamilyIsThisProcessItsParentAndTheParentsOtherChildren) {
    // The map goes from process to parent: 41 was started by 40, and 42 by 30. It has no entry for
    // 40, 30 or 99, so the first two must be known by their own ids.
    audio.ownProcess = 40;
    audio.parentProcess = 30;
    audio.parents = {{41, 40}, {42, 30}, {43, 1}};
    SystemAudio system(*work, audio, audio, audio, output, clock, keep);
    // The filter answers true for a process of the family.
    const ProcessFilter own = system.ownProcesses();
    const std::map<int, bool> expected = {
        {40, true},   // this process
        {30, true},   // its parent
        {42, true},   // a sibling
        {41, false},  // a child of ours is not the parent's
        {43, false},  // unrelated
        {99, false},  // gone: no parent to read
    };
    for (const auto& [pid, family] : expected)
        EXPECT_EQ(own(pid), family) << pid;
}

TEST_F(CaptureTest, NoOutputDeviceFailsTheStartAndLeavesNothing) {
    audio.setDefaultSink(std::nullopt);
    ScriptedTaps taps;
    SystemAudio system(*work, taps, audio, audio, output, clock, keep);
    EXPECT_FALSE(system.start());
    EXPECT_EQ(logged(), "no output device\n");
    EXPECT_EQ(system.tap, 0u);
    // Unlike the zero tap id, this also covers aggregates and listeners.
    EXPECT_EQ(taps.live, 0);

    // The server's own taps refuse to be made without an output: that is not what is said.
    SystemAudio onServer(*work, audio, audio, audio, output, clock, keep);
    EXPECT_FALSE(onServer.start());
    // The log still holds the first failure, so one more line is expected, and nothing about taps.
    EXPECT_EQ(logged(), "no output device\nno output device\n");
    EXPECT_EQ(onServer.tap, 0u);
}

TEST_F(CaptureTest, TheMicrophoneKeepsOnlyItsFirstChannel) {
    std::vector<float> firstSamples;
    Mic mic(*work, audio, output, clock, [&](const AudioBuffer& buffer, std::optional<double>) {
        firstSamples.insert(firstSamples.end(), buffer.channel(0),
                            buffer.channel(0) + buffer.frameLength);
        EXPECT_EQ(buffer.format.channelCount, 1u);
    });
    // Chosen before start(), so the engine opens this source and not the default one.
    mic.device = "stereo";
    ASSERT_TRUE(mic.start());
    // Virtual time: the simulated source delivers its buffers without any real waiting.
    scheduler.advance(300ms);
    ASSERT_FALSE(firstSamples.empty());
    for (const float sample : firstSamples)
        ASSERT_EQ(sample, 0.25f);
}

TEST_F(CaptureTest, MicrophoneRestartsAndMovesLeaveTheRightState) {
    Mic mic(*work, audio, output, clock, [](const AudioBuffer&, std::optional<double>) {});
    // Both calls need the engine that start() makes, and fail without touching the device.
    EXPECT_FALSE(mic.restart());  // no engine yet
    EXPECT_FALSE(mic.move("stereo"));
    ASSERT_TRUE(mic.start());
    EXPECT_TRUE(mic.restart());  // still running: nothing to do
    // One start time recorded in all: the restart of a running microphone did not start it again.
    EXPECT_EQ(audio.micStartTimes.size(), 1u);

    // A device the server does not have: the move fails, the engine stays stopped and the
    // device is what it was.
    EXPECT_FALSE(mic.move("nowhere"));
    EXPECT_EQ(logged(), "couldn't choose the microphone: -5\n");
    EXPECT_FALSE(mic.engine->isRunning());
    EXPECT_FALSE(mic.device);
    // A failed move does not block the next one, which works from the stopped engine.
    EXPECT_TRUE(mic.move("stereo"));
    EXPECT_EQ(mic.device, "stereo");

    // A chosen device that cannot be used at start: the default input instead.
    mic.tearDown();
    // Written to the field directly, because move() would refuse this name and the start would
    // never see it.
    mic.device = "nowhere";
    EXPECT_TRUE(mic.start());
    // The choice is cleared as well, so the state says that the default input is in use.
    EXPECT_FALSE(mic.device);
}

}  // namespace
}  // namespace duorec
