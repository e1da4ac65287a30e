// `duorec record` as a parent runs it, against private PulseAudio and PipeWire servers: tones
// and clicks played into a virtual microphone and into the speakers, frames read as they come,
// control lines written, devices changed under it, and both files checked with ffprobe and
// decoded with ffmpeg.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "DuorecCore/Frame.h"
#include "media/tests/MediaTestSupport.h"
#include "support/AudioServer.h"
#include "support/TimedStreams.h"

namespace duorec::testing {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

std::chrono::nanoseconds monotonicNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Whose child the recorder is: the test process's, so that what the test process plays is
// the family's; or a shell's of its own, so that the test process may play as any application.
enum class RecorderParent { testProcess, ownShell };

// One `duorec record` started as a parent starts it, its frames collected as they arrive.
class Recording {
  public:
    struct Arrival {
        std::chrono::nanoseconds at;
        DecodedFrame frame;
    };

    Recording(const AudioServer& server, const std::filesystem::path& dir,
              std::vector<std::string> options = {},
              RecorderParent parent = RecorderParent::testProcess)
        : log_(dir.parent_path() / (dir.filename().string() + ".log")) {
        std::vector<std::string> command = {DUOREC_BINARY, "record", "--dir", dir.string()};
        command.insert(command.end(), options.begin(), options.end());
        if (parent == RecorderParent::ownShell) {
            // The shell stays (a command after it keeps it from handing its process over).
            command.insert(command.begin(), {"sh", "-c", "\"$@\"; exit $?", "sh"});
            underShell_ = true;
        }
        std::vector<std::string> environment = server.clientEnvironment();
        environment.push_back("HALVEX_DUOREC_TEST=1");
        started_ = monotonicNow();
        child_ = std::make_unique<Child>(ChildSetup{command, environment, true, true, {}, log_});
        reader_ = std::thread([this] { read(); });
    }
    ~Recording() {
        child_->kill();
        closeOutput();
        if (reader_.joinable())
            reader_.join();
    }

    bool running() const { return child_->started(); }
    std::chrono::nanoseconds startedAt() const { return started_; }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(child_->input(), text.data(), text.size()), ssize_t(text.size()));
    }
    void closeInput() { child_->closeInput(); }
    // Stops reading and closes our end, as a parent that went away.
    void closeOutput() {
        stopReading_ = true;
        if (reader_.joinable())
            reader_.join();
    }
    // The exit status once it ended by itself.
    std::optional<int> exitStatus(milliseconds limit) {
        const auto status = child_->waitForExit(limit);
        if (!status || !WIFEXITED(*status))
            return std::nullopt;
        return WEXITSTATUS(*status);
    }
    void kill() { child_->kill(); }
    // Stops the recorder for `length`, as a starved or swapping machine stops it.
    void stall(milliseconds length) {
        pid_t recorder = child_->pid();
        if (underShell_) {
            const std::string shell = std::to_string(recorder);
            std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
            ASSERT_TRUE(children >> recorder);
        }
        ASSERT_EQ(::kill(recorder, SIGSTOP), 0);
        std::this_thread::sleep_for(length);
        ASSERT_EQ(::kill(recorder, SIGCONT), 0);
    }

    std::vector<Arrival> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // Waits for a frame whose header matches, among those from `after` on.
    bool waitFor(const std::function<bool(const std::map<std::string, std::string>&)>& match,
                 milliseconds limit, std::size_t after = 0) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                for (std::size_t i = after; i < frames_.size(); ++i) {
                    if (match(frames_[i].frame.header))
                        return true;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    // The 16 kHz stream of a track as received from frame `after` on, placed by "ms" (from
    // the first frame's unless `fromZero`): silence where nothing came.
    std::vector<float> stream(const std::string& track, std::size_t after = 0,
                              bool fromZero = false) {
        std::vector<float> samples;
        std::optional<long long> origin;
        std::lock_guard lock(mutex_);
        for (std::size_t i = after; i < frames_.size(); ++i) {
            const auto& frame = frames_[i].frame;
            if (frame.header.at("t") != "pcm" || frame.header.at("track") != track)
                continue;
            const long long ms = std::stoll(frame.header.at("ms"));
            if (!origin)
                origin = fromZero ? 0 : ms;
            if (ms < *origin)
                continue;
            const auto at = static_cast<std::size_t>((ms - *origin) * 16);
            if (samples.size() < at + frame.samples.size())
                samples.resize(at + frame.samples.size());
            std::copy(frame.samples.begin(), frame.samples.end(),
                      samples.begin() + std::ptrdiff_t(at));
        }
        return samples;
    }
    std::string log() const { return run("cat " + shellQuoted(log_)).output; }

  private:
    void read() {
        std::string pending;
        char buffer[65536];
        while (!stopReading_) {
            pollfd ready{child_->output(), POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const ssize_t got = ::read(child_->output(), buffer, sizeof buffer);
            if (got <= 0)
                break;
            const auto at = monotonicNow();
            pending.append(buffer, std::size_t(got));
            auto decoded = decodeFramePrefix(pending);
            pending.erase(0, decoded.consumed);
            std::lock_guard lock(mutex_);
            for (auto& frame : decoded.frames)
                frames_.push_back({at, std::move(frame)});
        }
        // A parent that stops reading closes its end: the recorder's next write fails.
        const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(nothing, child_->output());
        ::close(nothing);
    }

    std::filesystem::path log_;
    bool underShell_ = false;
    std::chrono::nanoseconds started_{};
    std::unique_ptr<Child> child_;
    std::thread reader_;
    std::atomic<bool> stopReading_ = false;
    std::mutex mutex_;
    std::vector<Arrival> frames_;
};

// A one-shot command's standard output and exit status (none when it did not exit by itself).
std::pair<std::string, std::optional<int>> runOnce(const std::vector<std::string>& command,
                                                   const std::vector<std::string>& environment) {
    Child child(ChildSetup{command, environment, false, true});
    std::string out;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(child.output(), buffer, sizeof buffer)) > 0)
        out.append(buffer, std::size_t(got));
    const auto status = child.waitForExit(20s);
    if (!status || !WIFEXITED(*status))
        return {out, std::nullopt};
    return {out, WEXITSTATUS(*status)};
}

// Each permission command against `environment`: its one frame, and status 0.
void expectPermissionFrames(const std::vector<std::string>& prefix,
                            const std::vector<std::string>& environment, const char* mic,
                            int systemAudio) {
    const std::string micName = std::string("\"") + mic + "\"";
    const std::vector<std::pair<std::string, std::string>> commands = {
        {"permissions",
         "{\"mic\":" + micName + ",\"systemAudio\":" + std::to_string(systemAudio) + "}\n"},
        {"mic-auth", "{\"status\":" + micName + "}\n"},
        {"audio-auth", "{\"status\":" + std::to_string(systemAudio) + "}\n"},
    };
    for (const auto& [command, frame] : commands) {
        std::vector<std::string> line = prefix;
        line.push_back(DUOREC_BINARY);
        line.push_back(command);
        const auto [out, status] = runOnce(line, environment);
        EXPECT_EQ(status, 0) << command;
        EXPECT_EQ(out, frame) << command;
    }
}

bool isKind(const std::map<std::string, std::string>& header, const std::string& kind) {
    const auto found = header.find("t");
    return found != header.end() && found->second == kind;
}

double amplitudeAt(const std::vector<float>& samples, int rate, double frequency) {
    return samples.empty() ? 0 : toneAmplitude(samples, rate, frequency);
}

class RecordProgram : public ::testing::TestWithParam<ServerKind> {
  protected:
    void SetUp() override {
        server = std::make_unique<AudioServer>(GetParam());
        ASSERT_TRUE(server->running()) << server->failure();
    }

    // Both files finished: HE-AAC at 48 kHz, one channel, the same length.
    void expectFinishedPair(const std::filesystem::path& dir) {
        const auto me = probe(dir / "me.m4a");
        const auto them = probe(dir / "them.m4a");
        for (const auto* info : {&me, &them}) {
            EXPECT_EQ(info->count("codec_name") ? info->at("codec_name") : "", "aac");
            EXPECT_EQ(info->count("profile") ? info->at("profile") : "", "HE-AAC");
            EXPECT_EQ(info->count("sample_rate") ? info->at("sample_rate") : "", "48000");
        }
        const auto meAudio = decodeWithFfmpeg(dir / "me.m4a", 48000);
        const auto themAudio = decodeWithFfmpeg(dir / "them.m4a", 48000);
        EXPECT_GT(meAudio.size(), 0u);
        // Equal to within one access unit of padding.
        EXPECT_NEAR(double(meAudio.size()), double(themAudio.size()), 2048);
    }

    std::unique_ptr<AudioServer> server;
    TempDir dir;
};

TEST_P(RecordProgram, RecordsTheMicrophoneAndTheSpeakersAndEveryEndingFinishesBothFiles) {
    Player voice(*server, "micfeed", tone(440, 60s));
    Player music(*server, "speakers", tone(1000, 60s), PlayerParent::ownShell);
    ASSERT_TRUE(voice.started() && music.started());
    const std::vector<std::pair<const char*, std::function<void(Recording&)>>> endings = {
        {"stop", [](Recording& r) { r.send("stop"); }},
        {"end of input", [](Recording& r) { r.closeInput(); }},
        {"closed output", [](Recording& r) { r.closeOutput(); }},
    };
    for (const auto& [name, end] : endings) {
        SCOPED_TRACE(name);
        const auto out = dir / name;
        Recording recording(*server, out);
        ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s))
            << recording.log();
        std::this_thread::sleep_for(3s);
        const auto me = recording.stream("me");
        const auto them = recording.stream("them");
        end(recording);
        EXPECT_EQ(recording.exitStatus(20s), 0) << recording.log();
        // The live stream carries each source's own tone.
        EXPECT_GT(amplitudeAt(me, 16000, 440), 0.1);
        EXPECT_LT(amplitudeAt(me, 16000, 1000), 0.01);
        EXPECT_GT(amplitudeAt(them, 16000, 1000), 0.1);
        EXPECT_LT(amplitudeAt(them, 16000, 440), 0.01);
        const auto frames = recording.frames();
        EXPECT_GE(std::count_if(frames.begin(), frames.end(),
                                [](auto& a) { return isKind(a.frame.header, "level"); }),
                  20);
        expectFinishedPair(out);
        const auto file = decodeWithFfmpeg(out / "me.m4a", 48000);
        EXPECT_GT(amplitudeAt(file, 48000, 440), 0.1);
    }
}

TEST_P(RecordProgram, TheParentsOtherChildrenAreLeftOutOfThem) {
    // The test process is the recorder's parent; a player it starts is the recorder's sibling.
    Player other(*server, "speakers", tone(1000, 60s), PlayerParent::ownShell);
    ASSERT_TRUE(other.started());
    Recording recording(*server, dir / "family");
    ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s));
    std::this_thread::sleep_for(1s);
    std::size_t from = recording.count();
    {
        // The family's own sound starts mid-recording and stops again.
        Player own(*server, "speakers", tone(600, 60s), PlayerParent::testProcess);
        ASSERT_TRUE(own.started());
        std::this_thread::sleep_for(3s);
        const auto them = recording.stream("them", from);
        EXPECT_GT(amplitudeAt(them, 16000, 1000), 0.1) << recording.log();
        EXPECT_LT(amplitudeAt(them, 16000, 600), 0.01) << recording.log();
        from = recording.count();
    }
    std::this_thread::sleep_for(2s);
    EXPECT_GT(amplitudeAt(recording.stream("them", from), 16000, 1000), 0.1);
    recording.send("stop");
    EXPECT_EQ(recording.exitStatus(20s), 0) << recording.log();
    const auto file = decodeWithFfmpeg(dir / "family" / "them.m4a", 48000);
    EXPECT_LT(amplitudeAt(file, 48000, 600), 0.01);
}

TEST_P(RecordProgram, MicrophoneChoicesUnplugsAndDefaultChanges) {
    Player voice(*server, "micfeed", tone(440, 60s));
    const auto secondModule = server->addMicrophone("vmic2");
    ASSERT_TRUE(secondModule);
    Player second(*server, "vmic2feed", tone(700, 60s));
    Recording recording(*server, dir / "devices");
    ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s));

    std::size_t from = recording.count();
    recording.send("mic vmic2");
    ASSERT_TRUE(recording.waitFor(
        [](auto& h) { return isKind(h, "mic") && h.at("uid") == "vmic2"; }, 5s, from))
        << recording.log();
    std::this_thread::sleep_for(2s);
    EXPECT_GT(amplitudeAt(recording.stream("me", from), 16000, 700), 0.1);

    // Unplugged: the recorder says so and goes on from the default.
    from = recording.count();
    ASSERT_TRUE(server->unloadModule(*secondModule));
    ASSERT_TRUE(recording.waitFor(
        [](auto& h) { return h.count("code") && h.at("code") == "mic-gone"; }, 5s, from))
        << recording.log();
    ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic") && h.at("uid") == "null"; },
                                  5s, from));
    std::this_thread::sleep_for(2s);
    EXPECT_GT(
        amplitudeAt(recording.stream("me", std::max<std::size_t>(from, recording.count() - 20)),
                    16000, 440),
        0.1)
        << recording.log();

    // A new default input while following the default: the recorder moves to it.
    const auto thirdModule = server->addMicrophone("vmic3");
    ASSERT_TRUE(thirdModule);
    Player third(*server, "vmic3feed", tone(900, 60s));
    from = recording.count();
    ASSERT_TRUE(server->setDefaultSource("vmic3"));
    ASSERT_TRUE(recording.waitFor(
        [](auto& h) { return h.count("code") && h.at("code") == "device-changed"; }, 5s, from))
        << recording.log();
    from = recording.count();
    std::this_thread::sleep_for(2s);
    EXPECT_GT(amplitudeAt(recording.stream("me", from), 16000, 900), 0.1) << recording.log();

    // A new default output: "them" is rebuilt on it.
    ASSERT_TRUE(server->addSink("headset"));
    from = recording.count();
    ASSERT_TRUE(server->setDefaultSink("headset"));
    EXPECT_TRUE(recording.waitFor(
        [](auto& h) { return h.count("code") && h.at("code") == "device-changed"; }, 5s, from))
        << recording.log();
    recording.send("stop");
    EXPECT_EQ(recording.exitStatus(20s), 0) << recording.log();
    expectFinishedPair(dir / "devices");
}

// With no real input the server may make the output's monitor its default source; that would
// put the speakers, the parent's own sounds included, into "me".
TEST_P(RecordProgram, AnOutputsMonitorIsNeverTheMicrophone) {
    Player voice(*server, "micfeed", tone(440, 60s));
    Player music(*server, "speakers", tone(600, 60s), PlayerParent::ownShell);
    Recording recording(*server, dir / "monitor");
    ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s));

    ASSERT_TRUE(server->setDefaultSource("speakers.monitor"));
    // The microphone is given up (and tried again, and again given up) once the server has
    // told of the change, however long that takes on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (recording.log().find("microphone lost") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    if (recording.log().find("microphone lost") == std::string::npos) {
        fprintf(stderr, "DBG info: %s\nDBG sources: %s\n",
                server->pactl({"info"}).value_or("?").c_str(),
                server->pactl({"list", "short", "sources"}).value_or("?").c_str());
        for (const auto& a : recording.frames()) {
            if (a.frame.header.at("t") == "pcm" || a.frame.header.at("t") == "levels")
                continue;
            std::string h;
            for (auto& [k, v] : a.frame.header)
                h += k + "=" + v + " ";
            fprintf(stderr, "DBG %.3f %s\n", a.at.count() / 1e9, h.c_str());
        }
    }
    ASSERT_NE(recording.log().find("microphone lost"), std::string::npos) << recording.log();
    const std::size_t from = recording.count();
    std::this_thread::sleep_for(3s);
    // "Me" sends nothing while there is no microphone; on a busy machine, though, the frames of
    // the microphone's last moments may still be on their way when the loss is logged, so its
    // first second after that is left out.
    std::vector<float> meanwhile = recording.stream("me", from);
    meanwhile.erase(meanwhile.begin(),
                    meanwhile.begin() + std::min<std::ptrdiff_t>(16000, std::ssize(meanwhile)));
    EXPECT_LT(amplitudeAt(meanwhile, 16000, 600), 0.01) << recording.log();
    EXPECT_LT(amplitudeAt(meanwhile, 16000, 440), 0.01) << recording.log();

    // A microphone again: "me" follows it.
    ASSERT_TRUE(server->setDefaultSource("vmic"));
    ASSERT_TRUE(recording.waitFor(
        [](auto& h) { return h.count("code") && h.at("code") == "device-changed"; }, 10s, from))
        << recording.log();
    const std::size_t back = recording.count();
    std::this_thread::sleep_for(2s);
    EXPECT_GT(amplitudeAt(recording.stream("me", back), 16000, 440), 0.1) << recording.log();
    recording.send("stop");
    EXPECT_EQ(recording.exitStatus(20s), 0) << recording.log();
}

// A laptop that sleeps during a meeting: its devices are suspended for a while, then resumed.
TEST_P(RecordProgram, SuspendedDevicesCarrySoundAgainOnceResumed) {
    Player voice(*server, "micfeed", tone(440, 60s));
    Player music(*server, "speakers", tone(1000, 60s), PlayerParent::ownShell);
    Recording recording(*server, dir / "suspend");
    ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s));
    std::this_thread::sleep_for(2s);
    const std::size_t before = recording.count();
    ASSERT_TRUE(server->pactl({"suspend-source", "vmic", "1"}));
    ASSERT_TRUE(server->pactl({"suspend-sink", "speakers", "1"}));
    std::this_thread::sleep_for(10s);
    ASSERT_TRUE(server->pactl({"suspend-source", "vmic", "0"}));
    ASSERT_TRUE(server->pactl({"suspend-sink", "speakers", "0"}));
    const auto resumed = monotonicNow();
    std::this_thread::sleep_for(3s);

    // What arrived from a second after the resume (and the frames' own way to the parent) on.
    const auto frames = recording.frames();
    std::size_t from = frames.size();
    while (from > 0 && frames[from - 1].at > resumed + 1200ms)
        --from;
    EXPECT_GT(amplitudeAt(recording.stream("me", from), 16000, 440), 0.1) << recording.log();
    EXPECT_GT(amplitudeAt(recording.stream("them", from), 16000, 1000), 0.1) << recording.log();
    // A suspended device is waited for, not restarted again and again.
    const auto changes = std::count_if(
        frames.begin() + std::ptrdiff_t(before), frames.end(), [](const Recording::Arrival& a) {
            return a.frame.header.count("code") && a.frame.header.at("code") == "device-changed";
        });
    EXPECT_LE(changes, 2) << recording.log();
    recording.send("stop");
    EXPECT_EQ(recording.exitStatus(20s), 0) << recording.log();
}

TEST_P(RecordProgram, BothTracksCarryAudioAgainAfterTheServerRestarts) {
    Recording recording(*server, dir / "restart");
    {
        Player voice(*server, "micfeed", tone(440, 60s));
        ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s));
        std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(server->restart()) << server->failure();
    Player voice(*server, "micfeed", tone(440, 60s));
    Player music(*server, "speakers", tone(1000, 60s), PlayerParent::ownShell);
    std::this_thread::sleep_for(4s);
    const std::size_t from = recording.count() > 40 ? recording.count() - 40 : 0;
    EXPECT_GT(amplitudeAt(recording.stream("me", from), 16000, 440), 0.1) << recording.log();
    EXPECT_GT(amplitudeAt(recording.stream("them", from), 16000, 1000), 0.1) << recording.log();
    recording.send("stop");
    EXPECT_EQ(recording.exitStatus(20s), 0) << recording.log();
    expectFinishedPair(dir / "restart");
}

// Where clicks lie in a stream or file, in ms from its start.
std::vector<double> clickTimes(const std::vector<float>& samples, int rate) {
    std::vector<double> times;
    bool above = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const bool now = std::abs(samples[i]) > 0.3f;
        if (now && !above && (times.empty() || double(i) / rate * 1000 - times.back() > 200))
            times.push_back(double(i) / rate * 1000);
        above = now;
    }
    return times;
}

// A recording under a shell of its own, with clicks played into the microphone's feed and into
// the speakers and the microphone captured from this process, on streams that the server's
// timing reports place: a busy machine delays this process, not those reports. The first click
// on each side comes 8 s into the players' streams: they start seconds before it, as a
// meeting's sounds do, since the graph's latency changes when a stream joins it, and a track
// follows such a change of its heard times over seconds, not at once.
class ClickedRecording {
  public:
    ClickedRecording(const AudioServer& server, const std::filesystem::path& dir)
        : dir_(usedFromHere(server, dir)),
          microphone_("vmic"),
          recording_(server, dir, {}, RecorderParent::ownShell) {}

    Recording& recording() { return recording_; }

    // Starts the clicks once the recorder has its microphone, and waits until both tracks
    // carry the first: what was heard is on its way to the recorder for a while (seconds on a
    // loaded machine).
    void startClicksAndWaitForTheFirst() {
        ASSERT_TRUE(recording_.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s));
        intoMicrophone_ =
            std::make_unique<TimedClicks>("micfeed", std::vector<std::int64_t>{soundRate * 8});
        intoSpeakers_ =
            std::make_unique<TimedClicks>("speakers", std::vector<std::int64_t>{soundRate * 8});
        const auto hasClick = [&](const char* track) {
            const auto samples = recording_.stream(track, 0, true);
            return std::any_of(samples.begin(), samples.end(),
                               [](float sample) { return std::abs(sample) > 0.3f; });
        };
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!(hasClick("me") && hasClick("them")) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(hasClick("me") && hasClick("them")) << recording_.log();
    }

    // A second click on each side `after` from now; waits until both were heard, then stops.
    void clickAgainAndStop(milliseconds after) {
        const std::size_t second = intoMicrophone_->addClick(after);
        ASSERT_EQ(intoSpeakers_->addClick(after), second);
        ASSERT_TRUE(intoSpeakers_->waitUntilPlayed(second, 20s));
        ASSERT_TRUE(microphone_.waitForClicks(2, 5s));
        std::this_thread::sleep_for(1s);
        recording_.send("stop");
        ASSERT_EQ(recording_.exitStatus(20s), 0) << recording_.log();
    }

    // Both files and both streams hold each click where it was heard: the same offset for both
    // clicks and both tracks (the time between the recorder's start and its origin).
    void expectClicksWhereHeard() {
        // When each click was heard, in ms after the recorder was started.
        const auto ms = [&](std::chrono::nanoseconds at) {
            return std::chrono::duration<double, std::milli>(at - recording_.startedAt()).count();
        };
        const std::vector<double> themPlayed = {ms(intoSpeakers_->playedAt(0)),
                                                ms(intoSpeakers_->playedAt(1))};
        std::vector<double> meCaptured;
        for (const auto at : microphone_.clickTimes())
            meCaptured.push_back(ms(at));
        ASSERT_EQ(meCaptured.size(), 2u);

        const auto me = clickTimes(decodeWithFfmpeg(dir_ / "me.m4a", 48000), 48000);
        const auto them = clickTimes(decodeWithFfmpeg(dir_ / "them.m4a", 48000), 48000);
        const auto meStream = clickTimes(recording_.stream("me", 0, true), 16000);
        const auto themStream = clickTimes(recording_.stream("them", 0, true), 16000);
        ASSERT_EQ(me.size(), 2u) << recording_.log();
        ASSERT_EQ(them.size(), 2u);
        ASSERT_EQ(meStream.size(), 2u);
        ASSERT_EQ(themStream.size(), 2u);
        // The stream says what the files hold.
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_NEAR(meStream[i], me[i], 5) << i;
            EXPECT_NEAR(themStream[i], them[i], 5) << i;
        }
        const double offset = me[0] - meCaptured[0];
        std::ostringstream offsets;
        offsets << "offsets (ms): me " << offset << ", " << me[1] - meCaptured[1] << "; them "
                << them[0] - themPlayed[0] << ", " << them[1] - themPlayed[1];
        SCOPED_TRACE(offsets.str());
        EXPECT_NEAR(them[0] - themPlayed[0], offset, 20);
        EXPECT_NEAR(me[1] - meCaptured[1], offset, 20);
        EXPECT_NEAR(them[1] - themPlayed[1], offset, 20);
        EXPECT_NEAR(them[1] - themPlayed[1], me[1] - meCaptured[1], 20);
    }

  private:
    // This process's streams go to `server` from before the first of them starts.
    static std::filesystem::path usedFromHere(const AudioServer& server,
                                              const std::filesystem::path& dir) {
        server.useInThisProcess();
        return dir;
    }

    std::filesystem::path dir_;
    TimedCapture microphone_;
    Recording recording_;
    std::unique_ptr<TimedClicks> intoMicrophone_;
    std::unique_ptr<TimedClicks> intoSpeakers_;
};

TEST_P(RecordProgram, PauseLeavesSilenceOfThePausedLengthAndClicksKeepTheirTimes) {
    ClickedRecording clicked(*server, dir / "clicks");
    ASSERT_NO_FATAL_FAILURE(clicked.startClicksAndWaitForTheFirst());
    clicked.recording().send("pause");
    std::this_thread::sleep_for(2s);
    clicked.recording().send("resume");
    ASSERT_NO_FATAL_FAILURE(clicked.clickAgainAndStop(2s));
    // The pause is silence of its own length.
    clicked.expectClicksWhereHeard();
}

TEST_P(RecordProgram, ClicksAfterTheRecorderStalledKeepTheirTimes) {
    // Stopped for 150 ms, the recorder misses PipeWire's cycles meanwhile (PulseAudio keeps
    // what it captured for it). What it hears after the stall still lies where it was heard,
    // not as much earlier until the track has caught up.
    ClickedRecording clicked(*server, dir / "stalled");
    ASSERT_NO_FATAL_FAILURE(clicked.startClicksAndWaitForTheFirst());
    ASSERT_NO_FATAL_FAILURE(clicked.recording().stall(150ms));
    ASSERT_NO_FATAL_FAILURE(clicked.clickAgainAndStop(1s));
    clicked.expectClicksWhereHeard();
}

TEST_P(RecordProgram, AKilledRecorderLeavesFilesThatDecodeToTheLastFragment) {
    Player voice(*server, "micfeed", tone(440, 60s));
    Recording recording(*server, dir / "killed");
    ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s));
    std::this_thread::sleep_for(12s);
    recording.kill();
    const auto me = decodeWithFfmpeg(dir / "killed" / "me.m4a", 48000);
    EXPECT_GE(double(me.size()) / 48000, 9.9);
}

TEST_P(RecordProgram, PermissionsWithAServer) {
    expectPermissionFrames({}, server->clientEnvironment(), "authorized", 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordProgram,
                         ::testing::Values(ServerKind::pulseAudio, ServerKind::pipeWire,
                                           ServerKind::pipeWire14),
                         [](const auto& info) { return serverName(info.param); });

// Only PipeWire changes rates while it runs.
TEST(RecordProgramOnPipeWire, ARateChangeOfTheOutputRebuildsThemAndAudioGoesOn) {
    AudioServer pipeWire(ServerKind::pipeWire);
    ASSERT_TRUE(pipeWire.running()) << pipeWire.failure();
    TempDir dir;
    Player music(pipeWire, "speakers", tone(1000, 60s), PlayerParent::ownShell);
    Recording recording(pipeWire, dir / "rate");
    ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s));
    std::this_thread::sleep_for(1s);
    const std::size_t from = recording.count();
    ASSERT_TRUE(pipeWire.forceRate(44100));
    EXPECT_TRUE(recording.waitFor(
        [](auto& h) { return h.count("code") && h.at("code") == "device-changed"; }, 5s, from))
        << recording.log();
    std::this_thread::sleep_for(2s);
    EXPECT_GT(amplitudeAt(recording.stream("them", recording.count() - 20), 16000, 1000), 0.1)
        << recording.log();
    recording.send("stop");
    EXPECT_EQ(recording.exitStatus(20s), 0) << recording.log();
    EXPECT_EQ(probe(dir / "rate" / "them.m4a")["sample_rate"], "48000");
}

// A second socket of the daemon, for a user that is not the daemon's and has no cookie: the
// server refuses that user.
// PulseAudio's sine source delivers in blocks of two seconds, ahead of real time, as some USB and
// Bluetooth sources deliver large fragments. Such a source is not silent between its blocks.
TEST(RecordProgramOnPulseAudio, ASourceThatDeliversInLongBlocksIsNotRestarted) {
    AudioServer server(ServerKind::pulseAudio);
    ASSERT_TRUE(server.running()) << server.failure();
    ASSERT_TRUE(server.loadModule("module-sine-source", {"source_name=sine", "frequency=440"}));
    TempDir dir;
    Recording recording(server, dir / "bursts", {"--mic", "sine"});
    ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s));
    const auto running = monotonicNow();
    std::this_thread::sleep_for(10s);
    recording.send("stop");
    const auto stopped = monotonicNow();
    EXPECT_EQ(recording.exitStatus(20s), 0) << recording.log();

    std::map<std::string, long long> lastMs;
    for (const auto& arrival : recording.frames()) {
        const auto& header = arrival.frame.header;
        EXPECT_FALSE(header.count("code") && header.at("code") == "device-changed")
            << recording.log();
        if (!isKind(header, "pcm"))
            continue;
        const long long ms = std::stoll(header.at("ms"));
        const auto [last, first] = lastMs.try_emplace(header.at("track"), ms);
        EXPECT_TRUE(first || ms > last->second) << header.at("track") << " " << ms;
        last->second = ms;
    }
    // Each file is as long as the recording ran: from its start (before the first frame) to
    // the stop, within 200 ms.
    const auto seconds = [](std::chrono::nanoseconds span) {
        return std::chrono::duration<double>(span).count();
    };
    for (const char* track : {"me.m4a", "them.m4a"}) {
        const double length =
            double(decodeWithFfmpeg(dir / "bursts" / track, 48000).size()) / 48000;
        EXPECT_GT(length, seconds(stopped - running) - 0.2) << track;
        EXPECT_LT(length, seconds(stopped - recording.startedAt()) + 0.2) << track;
    }
    EXPECT_GT(amplitudeAt(recording.stream("me"), 16000, 440), 0.1);
}

// What a busy machine runs beside a meeting: processes that take whole cores at normal
// priority, as a video call does.
class BusyCores {
  public:
    explicit BusyCores(int count) {
        for (int core = 0; core < count; ++core) {
            loops_.push_back(std::make_unique<Child>(
                ChildSetup{.command = {"sh", "-c", "while :; do :; done"}}));
        }
    }

  private:
    std::vector<std::unique_ptr<Child>> loops_;
};

// Tenths of a second of `samples` (16 kHz) that carry the tone at `frequency`.
int tenthsWithTone(const std::vector<float>& samples, double frequency) {
    int carrying = 0;
    for (std::size_t at = 0; at + 1600 <= samples.size(); at += 1600) {
        const std::vector<float> tenth(samples.begin() + std::ptrdiff_t(at),
                                       samples.begin() + std::ptrdiff_t(at + 1600));
        carrying += amplitudeAt(tenth, 16000, frequency) > 0.1 ? 1 : 0;
    }
    return carrying;
}

// The loudest 10 ms of `samples` (16 kHz), in dBFS.
double loudestHundredthDb(const std::vector<float>& samples) {
    double loudest = 0;
    for (std::size_t at = 0; at + 160 <= samples.size(); at += 160) {
        double energy = 0;
        for (std::size_t i = at; i < at + 160; ++i)
            energy += double(samples[i]) * samples[i];
        loudest = std::max(loudest, std::sqrt(energy / 160));
    }
    return loudest > 0 ? 20 * std::log10(loudest) : -200;
}

// On a busy machine the recorder hears of a new player late, after the output may already
// have played its first samples: the family's first samples stay out of "them" all the same.
TEST_P(RecordProgram, TheFamilysFirstSamplesNeverReachThemOnABusyMachine) {
    BusyCores busy(2);
    Recording recording(*server, dir / "family-starts");
    ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s));
    std::this_thread::sleep_for(1s);
    const std::size_t from = recording.count();
    for (int start = 0; start < 5; ++start) {
        // The test process is the recorder's parent: its player is the recorder's sibling.
        Player own(*server, "speakers", tone(600, 60s), PlayerParent::testProcess);
        ASSERT_TRUE(own.started());
        std::this_thread::sleep_for(1s);
    }
    std::this_thread::sleep_for(1s);
    EXPECT_LT(loudestHundredthDb(recording.stream("them", from)), -60) << recording.log();
    recording.send("stop");
    EXPECT_EQ(recording.exitStatus(20s), 0) << recording.log();
}

// The recorder on PipeWire's own graph: the faults that reaching it through its PulseAudio
// service brings (HALVEX_DUOREC_AUDIO=pulse shows them), and links that follow the players.
class RecordProgramOnTheGraph : public RecordProgram {};

using GraphCase = std::tuple<ServerKind, int>;
class MicrophoneBesidePlayers : public ::testing::TestWithParam<GraphCase> {};

TEST_P(MicrophoneBesidePlayers, MeIsAsWholeAsABareCaptureOnABusyMachine) {
    const auto [kind, playerCount] = GetParam();
    AudioServer server(kind);
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir dir;
    BusyCores busy(2);
    Player voice(server, "micfeed", tone(440, 60s));
    std::vector<std::unique_ptr<Player>> players;
    for (int i = 0; i < playerCount; ++i) {
        players.push_back(std::make_unique<Player>(server, "speakers", tone(1000 + 300 * i, 60s),
                                                   PlayerParent::ownShell));
        ASSERT_TRUE(players.back()->started()) << players.back()->log();
    }
    Recording recording(server, dir / "mic");
    ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s));
    std::this_thread::sleep_for(1s);
    const std::size_t from = recording.count();
    // The bare client records the same input over the same seconds.
    std::vector<std::string> bareCommand = {
        "pw-record", "--target",   "vmic", "--rate",
        "16000",     "--channels", "1",    (dir / "bare.wav").string()};
    auto bare = std::make_unique<Child>(
        ChildSetup{.command = bareCommand, .environment = server.clientEnvironment()});
    std::this_thread::sleep_for(8s);
    ::kill(bare->pid(), SIGINT);
    std::this_thread::sleep_for(300ms);
    bare.reset();
    recording.send("stop");
    EXPECT_EQ(recording.exitStatus(20s), 0) << recording.log();

    const int bareTenths = tenthsWithTone(decodeWithFfmpeg(dir / "bare.wav", 16000), 440);
    auto me = recording.stream("me", from);
    me.resize(std::min(me.size(), std::size_t(16000 * 8)));
    const int meTenths = tenthsWithTone(me, 440);
    ASSERT_GT(bareTenths, 60) << server.log();
    EXPECT_GE(meTenths, bareTenths * 99 / 100) << recording.log();
}

INSTANTIATE_TEST_SUITE_P(Graph, MicrophoneBesidePlayers,
                         ::testing::Combine(::testing::Values(ServerKind::pipeWire,
                                                              ServerKind::pipeWire14),
                                            ::testing::Values(0, 1, 3)),
                         [](const auto& info) {
                             return serverName(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "players";
                         });

TEST_P(RecordProgramOnTheGraph, TheFamilyNeverReachesThemAndPlayersWithLongBuffersStay) {
    Recording recording(*server, dir / "family");
    ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s));
    std::this_thread::sleep_for(1s);
    std::size_t from = recording.count();
    // The test process is the recorder's parent: its player is the recorder's sibling.
    Player own(*server, "speakers", tone(600, 60s), PlayerParent::testProcess);
    ASSERT_TRUE(own.started());
    std::this_thread::sleep_for(2s);
    // Not even the family's first 10 ms.
    EXPECT_LT(loudestHundredthDb(recording.stream("them", from)), -60) << recording.log();

    from = recording.count();
    std::vector<std::unique_ptr<Player>> others;
    const std::vector<std::pair<double, std::chrono::milliseconds>> buffers = {
        {1000, 20ms}, {1400, 100ms}, {1800, 2000ms}};
    for (const auto& [frequency, buffer] : buffers) {
        others.push_back(std::make_unique<Player>(*server, "speakers", tone(frequency, 60s),
                                                  PlayerParent::ownShell, buffer));
        ASSERT_TRUE(others.back()->started()) << others.back()->log();
    }
    std::this_thread::sleep_for(1s);
    from = recording.count();
    // What the output itself played over the same seconds: on a busy machine a player with a
    // short buffer drops out there as well, now and then.
    auto played =
        std::async(std::launch::async, [&] { return recordFrom(*server, "speakers.monitor", 3s); });
    std::this_thread::sleep_for(3s);
    const auto them = recording.stream("them", from);
    const auto output = played.get();
    ASSERT_TRUE(output) << server->log();
    for (const auto& [frequency, buffer] : buffers) {
        const double inOutput = toneAmplitude(*output, soundRate, frequency);
        // "Them" is a mono mix of the output's channels and the monitor's mix is 3 dB louder:
        // about a fifth of the monitor's level when whole, nothing when the player vanished.
        EXPECT_GT(amplitudeAt(them, 16000, frequency), inOutput / 20)
            << frequency << " Hz, buffer " << buffer.count() << " ms, " << inOutput
            << " in the output\n"
            << recording.log();
    }
    // The others' drop-outs spread a little of everything; the family's tone would be at 0.5.
    EXPECT_LT(amplitudeAt(them, 16000, 600), 0.01);
    recording.send("stop");
    EXPECT_EQ(recording.exitStatus(20s), 0) << recording.log();
}

TEST_P(RecordProgramOnTheGraph, PlayersLeaveThemWhenMovedAwayAndTheNewDefaultOutputIsTaken) {
    ASSERT_TRUE(server->addSink("headphones"));
    Player music(*server, "speakers", tone(1000, 60s), PlayerParent::ownShell);
    Recording recording(*server, dir / "moves");
    ASSERT_TRUE(recording.waitFor([](auto& h) { return isKind(h, "mic"); }, 10s));
    std::this_thread::sleep_for(1s);
    std::size_t from = recording.count();
    std::this_thread::sleep_for(1s);
    EXPECT_GT(amplitudeAt(recording.stream("them", from), 16000, 1000), 0.1) << recording.log();

    // The player moves to another output: it leaves "them". WirePlumber 0.4 now and then lets
    // a move pass unheeded, so the test moves it until the server shows it there.
    const auto sinkIndex = [&](const std::string& name) {
        const auto sinks = server->pactl({"list", "short", "sinks"});
        std::istringstream lines(sinks.value_or(""));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\t" + name + "\t") != std::string::npos)
                return line.substr(0, line.find('\t'));
        }
        return std::string();
    };
    const std::string headphones = sinkIndex("headphones");
    ASSERT_FALSE(headphones.empty());
    bool moved = false;
    for (int attempt = 0; attempt < 10 && !moved; ++attempt) {
        const auto inputs = server->pactl({"list", "short", "sink-inputs"});
        ASSERT_TRUE(inputs && !inputs->empty());
        const std::string input = inputs->substr(0, inputs->find('\t'));
        moved = inputs->find(input + "\t" + headphones + "\t") == 0;
        if (!moved) {
            server->pactl({"move-sink-input", input, "headphones"});
            std::this_thread::sleep_for(300ms);
        }
    }
    ASSERT_TRUE(moved) << server->log();
    std::this_thread::sleep_for(500ms);
    from = recording.count();
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(amplitudeAt(recording.stream("them", from), 16000, 1000), 0.01) << recording.log();

    // That output becomes the default: "them" follows it, and the player is back.
    ASSERT_TRUE(server->setDefaultSink("headphones"));
    std::this_thread::sleep_for(1500ms);
    from = recording.count();
    std::this_thread::sleep_for(1500ms);
    EXPECT_GT(amplitudeAt(recording.stream("them", from), 16000, 1000), 0.1) << recording.log();
    recording.send("stop");
    EXPECT_EQ(recording.exitStatus(20s), 0) << recording.log();
}

INSTANTIATE_TEST_SUITE_P(Graph, RecordProgramOnTheGraph,
                         ::testing::Values(ServerKind::pipeWire, ServerKind::pipeWire14),
                         [](const auto& info) { return serverName(info.param); });

TEST(RecordProgramRefused, PermissionsAreDenied) {
    AudioServer server(ServerKind::pulseAudio);
    ASSERT_TRUE(server.running()) << server.failure();
    TempDir open;
    std::filesystem::permissions(open.path(), std::filesystem::perms(0755));
    const auto socket = open / "refusing";
    ASSERT_TRUE(server.loadModule(
        "module-native-protocol-unix",
        {"auth-anonymous=0", "auth-cookie-enabled=1", "socket=" + socket.string()}));
    std::filesystem::permissions(socket, std::filesystem::perms(0777));
    const std::vector<std::string> environment = {
        "PULSE_SERVER=unix:" + socket.string(), "HOME=/nonexistent",
        "PULSE_COOKIE=/nonexistent/cookie", "XDG_RUNTIME_DIR=/nonexistent"};
    // Another user than the daemon's: the same user would be let in on its credentials.
    expectPermissionFrames({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
                           environment, "denied", 1);
}

TEST(RecordProgramWithoutServer, PermissionsAreUndecidedAndARecordingStillFinishes) {
    TempDir dir;
    const std::vector<std::string> environment = {
        "PULSE_SERVER=unix:" + (dir / "nothing-here").string(), "HOME=" + dir.path().string(),
        "XDG_RUNTIME_DIR=" + dir.path().string()};
    expectPermissionFrames({}, environment, "notDetermined", 2);
    const auto recorded =
        run("echo stop | env -i " + environment[0] + " " + environment[1] + " " + environment[2] +
            " " DUOREC_BINARY " record --dir " + shellQuoted(dir / "out"));
    EXPECT_EQ(recorded.exitCode, 0);
    EXPECT_NE(recorded.output.find("{\"code\":\"no-mic\",\"t\":\"warn\"}"), std::string::npos);
}

}  // namespace
}  // namespace duorec::testing
