// The recorder on the simulated audio server and the virtual clock: device events in; frames,
// log lines, file contents and times out.

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DuorecCore/Frame.h"
#include "Process.h"
#include "dispatch/VirtualScheduler.h"
#include "platform/simulated/DeviceChurn.h"
#include "platform/simulated/SimulatedAudio.h"
#include "recorder/Recorder.h"

namespace duorec {
namespace {

using namespace std::chrono_literals;
using simulated::SimulatedAudio;

// A descriptor whose contents a test takes and empties as it goes.
class Drain {
  public:
    Drain() : fd_(memfd_create("drain", 0)) {}
    ~Drain() { ::close(fd_); }
    int fd() const { return fd_; }
    std::string take() {
        std::string all;
        char buffer[65536];
        off_t at = 0;
        ssize_t got;
        while ((got = ::pread(fd_, buffer, sizeof buffer, at)) > 0) {
            all.append(buffer, std::size_t(got));
            at += got;
        }
        if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
            ADD_FAILURE() << "cannot empty the capture file";
        return all;
    }

  private:
    int fd_;
};

// A track file that keeps only its length and where its clicks are.
struct ClickFile {
    std::int64_t frames = 0;
    std::vector<double> clicksMs;
    bool above = false;
    bool finished = false;
};

class ClickWriter final : public TrackWriter {
  public:
    explicit ClickWriter(ClickFile& file) : file_(file) {}
    bool isWriting() const override { return !file_.finished; }
    bool append(std::span<const float> samples, std::int64_t pts) override {
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const bool above = samples[i] > 0.5f;
            if (above && !file_.above)
                file_.clicksMs.push_back(double(pts + std::int64_t(i)) / 48);
            file_.above = above;
        }
        file_.frames = pts + std::int64_t(samples.size());
        return true;
    }
    bool finish() override {
        file_.finished = true;
        return true;
    }
    void cancel() override { file_.finished = true; }
    std::string error() const override { return {}; }
    int fragmentIntervalMs() const override { return 5000; }

  private:
    ClickFile& file_;
};

// A 1 ms click every second, `offsetMs` past the second; the same on every channel unless
// `firstOnly`, when the other channels carry a steady level that would hide it.
SimulatedAudio::Sound clicks(double offsetMs, bool firstOnly = false) {
    return [offsetMs, firstOnly](double ms, std::uint32_t channel) {
        if (firstOnly && channel > 0)
            return 0.9f;
        const double into = std::fmod(ms, 1000.0);
        return into >= offsetMs && into < offsetMs + 1 ? 1.0f : 0.0f;
    };
}

struct Event {
    double ms;
    std::string text;
};

class RecorderTest : public ::testing::Test {
  public:
    RecorderTest() {
        audio.addSource("builtin", {"Built-in Microphone", 48000, 1, false, clicks(500)});
        audio.addSource("usb", {"USB Microphone", 44100, 2, false, clicks(500, true)});
        audio.addSource("speakers.monitor", {"Monitor of Speakers", 48000, 2, true, {}});
        audio.addSink("speakers", {"Speakers", 48000, 2, false, {}});
        audio.addSink("headset", {"Headset", 44100, 2, false, {}});
        audio.setDefaultSource("builtin");
        audio.setDefaultSink("speakers");
        audio.play({5000, "speakers", clicks(250)});
        audio.play({5000, "headset", clicks(250)});
        scheduler.runUntilIdle();
    }

    std::unique_ptr<Recorder> makeRecorder(std::optional<std::string> micUID = std::nullopt) {
        environment.micUID = std::move(micUID);
        return std::make_unique<Recorder>(environment);
    }

    void start(std::optional<std::string> micUID = std::nullopt) {
        recorder = makeRecorder(std::move(micUID));
        work->async([this] { recorder->start(); });
        step(0ms);
    }
    void line(const std::string& text) {
        work->async([this, text] { recorder->command(text); });
        step(0ms);
    }
    // Advances in 10 ms steps, noting what came out at each.
    void step(Duration span) {
        const MonoTime end = scheduler.now() + span;
        do {
            const Duration next = std::min<Duration>(10ms, end - scheduler.now());
            scheduler.advance(next);
            collect();
        } while (scheduler.now() < end);
    }
    double nowMs() const {
        return std::chrono::duration<double, std::milli>(scheduler.now() - origin).count();
    }
    void collect() {
        const std::string bytes = frames.take();
        if (exits > 0 && bytes.size() > bytesBeforeExit)
            ADD_FAILURE() << "a frame after the end";
        bytesBeforeExit = 0;
        for (auto& frame : decodeFrames(bytes)) {
            ++frameCount;
            const std::string kind = frame.header["t"];
            if (kind == "pcm") {
                const std::string& track = frame.header["track"];
                const double ms = std::stod(frame.header["ms"]);
                pcm[track].push_back({std::stoll(frame.header["ms"]), frame.samples.size()});
                // Looked up once a frame: the hour's scenario passes a hundred million samples.
                bool& wasAbove = streamAbove[track];
                std::vector<double>& clicksHeard = streamClicks[track];
                for (std::size_t i = 0; i < frame.samples.size(); ++i) {
                    const bool above = frame.samples[i] > 0.5f;
                    if (above && !wasAbove)
                        clicksHeard.push_back(ms + double(i) / 16);
                    wasAbove = above;
                }
            } else if (kind == "level") {
                levels.push_back(frame.header);
            } else {
                std::string text = kind;
                for (const char* key : {"code", "uid", "name"}) {
                    if (frame.header.contains(key))
                        text += " " + frame.header[key];
                }
                events.push_back({nowMs(), text});
            }
        }
        std::string logged = logs.take();
        for (std::size_t at = 0; at < logged.size();) {
            const std::size_t end = logged.find('\n', at);
            events.push_back({nowMs(), "log " + logged.substr(at, end - at)});
            at = end + 1;
        }
    }
    // Log lines first, then frames, each in order: a log line is written at once and a frame
    // when the output queue gets to it, so their order across the two is not kept.
    std::vector<std::string> texts() const {
        std::vector<std::string> all;
        for (const auto& event : events)
            all.push_back(event.text);
        std::stable_partition(all.begin(), all.end(),
                              [](const std::string& text) { return text.starts_with("log "); });
        return all;
    }
    std::vector<std::string> takeTexts() {
        auto all = texts();
        events.clear();
        return all;
    }

    VirtualScheduler scheduler;
    const MonoTime origin = scheduler.now();
    std::unique_ptr<TaskQueue> outQ = scheduler.makeSerialQueue("out");
    std::unique_ptr<TaskQueue> work = scheduler.makeSerialQueue("work");
    Drain frames;
    Drain logs;
    Output output{*outQ, frames.fd(), logs.fd()};
    std::map<std::string, ClickFile> files;
    TrackEnvironment tracks{
        scheduler,
        origin,
        0,
        output,
        [this](const std::filesystem::path& path,
               int) -> Expected<std::unique_ptr<TrackWriter>, TrackWriterOpenError> {
            return std::unique_ptr<TrackWriter>(new ClickWriter(files[path.stem().string()]));
        },
        AudioFormat::mono(16000),
        AudioFormat::mono(48000)};
    SimulatedAudio audio{scheduler, origin};
    int exits = 0;
    RecorderEnvironment environment{
        .work = *work,
        .outQ = *outQ,
        .output = output,
        .tracks = tracks,
        .platform = audio.platform(),
        .hostClock = {hostTicks(origin), 1e-6},
        .dir = "/nonexistent/recording",
        .part = 0,
        .micUID = std::nullopt,
        .testing = false,
        .exit =
            [this] {
                ++exits;
                bytesBeforeExit = std::size_t(::lseek(frames.fd(), 0, SEEK_END));
            },
    };
    std::unique_ptr<Recorder> recorder;

    int frameCount = 0;
    std::size_t bytesBeforeExit = 0;
    std::vector<Event> events;
    std::vector<std::map<std::string, std::string>> levels;
    std::map<std::string, std::vector<double>> streamClicks;
    struct PcmFrame {
        std::int64_t ms;
        std::size_t samples;
    };
    std::map<std::string, std::vector<PcmFrame>> pcm;
    std::map<std::string, bool> streamAbove;
};

using Texts = std::vector<std::string>;

TEST_F(RecorderTest, RecordsBothTracksOnTheirTimeLinesAndFinishesThemEqual) {
    start();
    EXPECT_EQ(takeTexts(), (Texts{"mic null Built-in Microphone"}));
    step(3s);
    line("stop");
    step(100ms);
    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(files["me"].finished && files["them"].finished);
    EXPECT_EQ(files["me"].frames, files["them"].frames);
    EXPECT_EQ(files["me"].clicksMs, (std::vector<double>{500, 1500, 2500}));
    EXPECT_EQ(files["them"].clicksMs, (std::vector<double>{250, 1250, 2250}));
    // The stream carries the same clicks at 16 kHz, placed by "ms".
    ASSERT_EQ(streamClicks["me"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(streamClicks["me"][i], 500 + 1000 * double(i), 1);
    // Levels every 100 ms on the beat; none after the stop.
    EXPECT_EQ(levels.size(), 30u);
    const int framesAtExit = frameCount;
    step(1s);
    EXPECT_EQ(frameCount, framesAtExit);
}

class Endings : public RecorderTest,
                public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(Endings, StopAndEndOfInputFinishOnce) {
    start();
    for (const auto& text : GetParam())
        line(text);
    work->async([this] { recorder->finish(); });
    step(100ms);
    EXPECT_EQ(exits, 1);
    // Stopped before any audio: nothing to equalise, nothing written.
    EXPECT_EQ(files["me"].frames, 0);
    EXPECT_EQ(files["them"].frames, 0);
}

INSTANTIATE_TEST_SUITE_P(Recorder, Endings,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"stop"},
                                           std::vector<std::string>{"stop", "stop"}));

TEST_F(RecorderTest, PauseDropsAudioAndResumeLeavesSilenceOfThePausedLength) {
    start();
    step(1200ms);
    line("pause");
    step(5s);
    for (std::size_t i = levels.size() - 45; i < levels.size(); ++i)
        EXPECT_EQ(levels[i]["me"], "0") << i;
    line("resume");
    step(1800ms);
    line("stop");
    step(100ms);
    // Clicks heard while paused are gone; those after keep their times.
    EXPECT_EQ(files["me"].clicksMs, (std::vector<double>{500, 6500, 7500}));
    EXPECT_EQ(files["me"].frames, files["them"].frames);
    // What the stream's converter still held at the pause comes out first after it.
    EXPECT_NEAR(streamClicks["me"].back(), 7500, 15);
}

TEST_F(RecorderTest, ControlLinesThatAreNoCommands) {
    start();
    takeTexts();
    line("mic");
    line("test-mic-restart");
    line("mic nowhere");
    EXPECT_EQ(takeTexts(),
              (Texts{"log unknown command: mic", "log unknown command: test-mic-restart",
                     "log no microphone nowhere here", "mic null Built-in Microphone"}));
}

struct RecoveryCase {
    const char* name;
    std::optional<std::string> chosen;
    std::function<void(RecorderTest&, SimulatedAudio&)> script;
    Texts expected;
};

class Recovery : public RecorderTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(Recovery, EventsGiveTheseFramesAndLogLines) {
    start(GetParam().chosen);
    takeTexts();
    GetParam().script(*this, audio);
    step(2s);
    EXPECT_EQ(takeTexts(), GetParam().expected);
    // Recording goes on whatever happened, and ends with equal files.
    line("stop");
    step(100ms);
    EXPECT_EQ(files["me"].frames, files["them"].frames);
    EXPECT_EQ(exits, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Recorder, Recovery,
    ::testing::Values(
        RecoveryCase{"DefaultOutputChangedTwiceRebuildsOnce",
                     std::nullopt,
                     [](RecorderTest& t, SimulatedAudio& a) {
                         a.setDefaultSink("headset");
                         t.step(100ms);
                         a.setDefaultSink("speakers");
                     },
                     {"warn device-changed"}},
        RecoveryCase{"DefaultInputChangeRebuildsWhenFollowingTheDefault",
                     std::nullopt,
                     [](RecorderTest&, SimulatedAudio& a) { a.setDefaultSource("usb"); },
                     {"log the microphone runs at 44100 Hz, not 48000: following it",
                      "warn device-changed", "mic null USB Microphone"}},
        RecoveryCase{"DefaultInputChangeIsIgnoredWithAChosenMicrophone",
                     "builtin",
                     [](RecorderTest&, SimulatedAudio& a) { a.setDefaultSource("usb"); },
                     {}},
        RecoveryCase{"ChosenMicrophoneUnplugged",
                     "usb",
                     [](RecorderTest&, SimulatedAudio& a) { a.removeSource("usb"); },
                     // The engine stops under us; its restart finds the device gone.
                     {"log the chosen microphone went away: using the computer's", "warn mic-gone",
                      "warn device-changed", "mic null Built-in Microphone"}},
        RecoveryCase{
            "ChoosingAnotherMicrophoneAndBack",
            std::nullopt,
            [](RecorderTest& t, SimulatedAudio&) {
                t.line("mic usb");
                t.line("mic usb");
                t.line("mic auto");
                t.line("mic auto");
            },
            // The engine keeps the rate it was told to follow until the next device
            // says otherwise.
            {"log the microphone runs at 44100 Hz, not 48000: following it",
             "log the microphone runs at 48000 Hz, not 44100: following it", "warn device-changed",
             "mic usb USB Microphone", "mic usb USB Microphone", "warn device-changed",
             "mic null Built-in Microphone", "mic null Built-in Microphone"}},
        RecoveryCase{"OutputRateChangeRebuildsTheSystemCapture",
                     std::nullopt,
                     [](RecorderTest&, SimulatedAudio& a) { a.setRate("speakers", 44100); },
                     {"log the device's rate changed to 44100 Hz",
                      "log the tap's rate changed to 44100 Hz", "warn device-changed"}},
        RecoveryCase{"OutputRemovedLeavesThemSilentUntilAnotherComes",
                     std::nullopt,
                     [](RecorderTest&, SimulatedAudio& a) { a.removeSink("speakers"); },
                     {"log system audio stopped", "log no output device", "warn no-system-audio",
                      "warn device-changed"}},
        RecoveryCase{
            "ServerGoesAwayAndReturns",
            std::nullopt,
            [](RecorderTest& t, SimulatedAudio& a) {
                a.serverGoesAway();
                t.step(200ms);
                a.serverReturns();
            },
            // The return replaces both pending rebuilds with one each.
            {"log no microphone", "log restarting the microphone failed: building it again",
             "log system audio stopped", "warn device-changed", "warn device-changed",
             "mic null Built-in Microphone"}},
        RecoveryCase{"SystemRebuildThatFailsSaysSoThenThatTheDeviceChanged",
                     std::nullopt,
                     [](RecorderTest&, SimulatedAudio& a) {
                         a.failingSystemStarts = 1;
                         a.setDefaultSink("headset");
                     },
                     {"log start failed: -10", "warn no-system-audio", "warn device-changed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecorderTest, AMicrophoneThatNeverStartsIsRetriedWithGrowingDelays) {
    audio.failingMicStarts = 1000;
    start("usb");
    step(20s);
    std::vector<double> gaps;
    for (std::size_t i = 1; i < audio.micStartTimes.size(); ++i)
        gaps.push_back(std::round(audio.micStartTimes[i] - audio.micStartTimes[i - 1]));
    EXPECT_EQ(gaps, (std::vector<double>{1000, 2000, 4000, 5000, 5000}));
    // "microphone lost" after the first two failed rebuilds only; the chosen microphone is
    // given up at the second failure in a row.
    EXPECT_EQ(texts(), (Texts{"log the microphone runs at 44100 Hz, not 48000: following it",
                              "log microphone failed: Input/output error",
                              "log recording without the microphone for now: trying again",
                              "log the microphone runs at 44100 Hz, not 48000: following it",
                              "log microphone failed: Input/output error", "log microphone lost",
                              "log the chosen microphone won't start: using the computer's",
                              "log microphone failed: Input/output error", "log microphone lost",
                              "log microphone failed: Input/output error",
                              "log microphone failed: Input/output error",
                              "log microphone failed: Input/output error", "mic usb USB Microphone",
                              "warn mic-gone"}));
}

// A headset's profile switch: the server names the new input as default before it lists it.
// Once listed it is recorded at once, whatever the retries' schedule has come to.
TEST_F(RecorderTest, AnInputThatAppearsIsTakenAtItsDeviceEventNotAtTheNextRetry) {
    audio.removeSource("builtin");
    start();
    step(20s);
    audio.setDefaultSource("headset");
    step(1s);
    const double appeared = nowMs();
    audio.addSource("headset", {"Headset", 16000, 1, false, clicks(500)});
    step(1s);
    ASSERT_FALSE(audio.micStartTimes.empty());
    EXPECT_GE(audio.micStartTimes.back(), appeared);
    EXPECT_LT(audio.micStartTimes.back(), appeared + 1000);
    EXPECT_EQ(takeTexts().back(), "mic null Headset");
}

// Refused outright, or refused when asked.
class Refusals : public RecorderTest,
                 public ::testing::WithParamInterface<std::pair<std::optional<int>, bool>> {};

TEST_P(Refusals, SystemAudioRefusedIsFinal) {
    audio.systemAnswer = GetParam().first;
    audio.systemRequestGrants = GetParam().second;
    start();
    audio.setDefaultSink("headset");
    step(1s);
    EXPECT_EQ(texts(), (Texts{"mic null Built-in Microphone", "warn no-system-audio"}));
    EXPECT_EQ(audio.runningSystemCaptures(), 0);
}

INSTANTIATE_TEST_SUITE_P(Recorder, Refusals,
                         ::testing::Values(std::pair<std::optional<int>, bool>{1, true},
                                           std::pair<std::optional<int>, bool>{2, false}));

TEST_F(RecorderTest, NothingHappensAfterTheStop) {
    start("usb");
    audio.setDefaultSink("headset");  // a rebuild is pending
    line("stop");
    takeTexts();
    audio.removeSource("usb");
    audio.setRate("speakers", 44100);
    audio.setDefaultSource("usb");
    step(10s);
    EXPECT_EQ(texts(), Texts{});
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(audio.runningMicEngines() + audio.runningSystemCaptures(), 0);
}

}  // namespace
}  // namespace duorec

namespace duorec {
namespace {

// Every `offsetMs` past a second, within `tolerance`.
bool onTheBeat(const std::vector<double>& clicks, double offsetMs, double tolerance) {
    return std::all_of(clicks.begin(), clicks.end(), [&](double ms) {
        const double off = std::fmod(ms - offsetMs + 500, 1000.0) - 500;
        return std::abs(off) <= tolerance;
    });
}

// Devices whose clocks run 0.3% fast and slow against the host's would drift apart by 22 s an
// hour; stretched to their heard times, the tracks keep every click where it was played, and the
// stream runs on in whole frames 100 ms apart.
TEST_F(RecorderTest, DevicesRunningFastAndSlowStayOnTheClockInWholeFrames) {
    audio.addSource("builtin", {"Built-in Microphone", 48000, 1, false, clicks(500), 0.003});
    audio.addSink("speakers", {"Speakers", 48000, 2, false, {}, -0.003});
    start();
    const int seconds = 60;
    step(std::chrono::seconds(seconds));
    line("stop");
    step(1s);
    for (const std::string track : {"me", "them"}) {
        SCOPED_TRACE(track);
        const double offsetMs = track == "me" ? 500 : 250;
        EXPECT_TRUE(onTheBeat(files[track].clicksMs, offsetMs, 5))
            << ::testing::PrintToString(files[track].clicksMs);
        EXPECT_TRUE(onTheBeat(streamClicks[track], offsetMs, 5))
            << ::testing::PrintToString(streamClicks[track]);
        EXPECT_GE(files[track].clicksMs.size(), std::size_t(seconds - 1));
        const auto& frames = pcm[track];
        ASSERT_GT(frames.size(), std::size_t(seconds * 10 - 5));
        for (std::size_t k = 1; k + 1 < frames.size(); ++k) {
            ASSERT_EQ(frames[k].samples, 1600u) << "frame " << k;
            ASSERT_EQ(frames[k].ms, frames[k - 1].ms + 100) << "frame " << k;
        }
    }
}

// A long recording with a device event every few seconds, the built-in devices' clocks running
// 0.3% fast and slow. After every step: nothing runs twice, no object leaks, and every click that
// reached a file or the stream sits where it was played.
TEST_F(RecorderTest, AnHourOfDeviceEventsKeepsBothTimeLines) {
    const int minutes = 60;
    // The built-in devices drift; the plugged-in ones keep the host's time, as a track that
    // stretches costs several times the resampling of one that does not.
    audio.addSource("builtin", {"Built-in Microphone", 48000, 1, false, clicks(500), 0.003});
    audio.addSink("speakers", {"Speakers", 48000, 2, false, {}, -0.003});
    start();
    const auto script = simulated::deviceChurn(
        audio,
        [&] {
            audio.addSource("usb", {"USB Microphone", 44100, 2, false, clicks(500, true)});
        },
        [&](const std::string& text) { line(text); });
    std::size_t next = 0;
    for (int second = 0; second < minutes * 60; second += 3) {
        script[next++ % script.size()]();
        step(3s);
        ASSERT_LE(audio.runningMicEngines(), 1) << second;
        ASSERT_LE(audio.runningSystemCaptures(), 1) << second;
        ASSERT_LE(audio.liveObjects(), 5) << second;
        ASSERT_TRUE(onTheBeat(files["me"].clicksMs, 500, 5)) << second;
        ASSERT_TRUE(onTheBeat(files["them"].clicksMs, 250, 5))
            << second << ::testing::PrintToString(files["them"].clicksMs);
        ASSERT_TRUE(onTheBeat(streamClicks["me"], 500, 20)) << second;
        ASSERT_TRUE(onTheBeat(streamClicks["them"], 250, 20)) << second;
        events.clear();
    }
    line("stop");
    step(1s);
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(files["me"].frames, files["them"].frames);
    // Most of the clicks made it: the gaps are the rebuilds, the pauses and the outages.
    EXPECT_GT(files["me"].clicksMs.size(), std::size_t(minutes * 60 / 2));
    EXPECT_GT(files["them"].clicksMs.size(), std::size_t(minutes * 60 / 2));
}

}  // namespace
}  // namespace duorec
