/*
 * Drives two sound backends, one that speaks the PulseAudio protocol and one that works in
 * PipeWire's graph, against audio servers started for each test. SetUp starts a server, points
 * this process at it and waits for its default devices; the tests then play tones or clicks,
 * capture them, and judge the recording by tone levels and heard times. Captures and events arrive
 * on other threads, so Captured and Events lock their contents and the tests poll them with
 * waitFor. Captures have to go before the backend, and the backend before the server. The tests at
 * the end, on process parents and the client library's warnings, start no server.
 */
#include <gtest/gtest.h>
#include <pulse/error.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "dispatch/ThreadScheduler.h"
#include "platform/linux/LinuxProcesses.h"
#include "platform/pipewire/PwBackend.h"
#include "platform/pulse/PulseBackend.h"
#include "platform/pulse/PulseHandles.h"
#include "support/AudioServer.h"
#include "support/Child.h"
#include "support/TimedStreams.h"

namespace duorec::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Asks `done` every 10 ms on the calling thread, so a condition on shared data has to take its own
// lock. It is asked before the clock is read: even a limit of zero asks once.
template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Turns a ratio of amplitudes into decibels: a tone 31.6 times as strong as another is 30 dB above
// it. The floor makes a ratio of 0 come out as -240 instead of minus infinity.
double decibels(double ratio) {
    return 20 * std::log10(std::max(ratio, 1e-12));
}

// What a capture handed over, kept from its own thread: the mean of the channels (as the front
// end takes it), each cycle's length and heard time, and the layout it came in.
class Captured {
  public:
    struct Cycle {
        std::size_t first = 0;  // index into `samples`
        std::uint32_t frames = 0;
        std::optional<std::uint64_t> heardNs;
    };

    void add(const AudioBuffer& buffer, std::optional<std::uint64_t> heardNs) {
        const auto mixed = mono(buffer, false);
        std::lock_guard lock(mutex_);
        // The format is kept even when the buffer cannot be mixed down. Such a buffer adds to the
        // malformed count but gives neither a cycle nor samples, so the two lists stay in step.
        format_ = buffer.format;
        if (!mixed) {
            ++malformed_;
            return;
        }
        // `first` is the number of samples before this buffer is appended, so the cycle has to be
        // noted before the samples go in. After two cycles of 480 frames, the third begins at 960.
        cycles_.push_back(Cycle{samples_.size(), mixed->frameLength, heardNs});
        samples_.insert(samples_.end(), mixed->blocks[0].begin(), mixed->blocks[0].end());
    }

    bool waitForSeconds(double seconds, std::chrono::milliseconds limit) {
        return waitFor(
            [&] {
                // As long as the rate is 0, the count asked for would be 0 too, and the wait would
                // end with nothing captured.
                std::lock_guard lock(mutex_);
                return format_.sampleRate > 0 &&
                       static_cast<double>(samples_.size()) >= seconds * format_.sampleRate;
            },
            limit);
    }

    std::size_t size() {
        std::lock_guard lock(mutex_);
        return samples_.size();
    }
    std::vector<float> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::vector<Cycle> cycles() {
        std::lock_guard lock(mutex_);
        return cycles_;
    }
    // Samples and cycles as of one moment.
    std::pair<std::vector<float>, std::vector<Cycle>> both() {
        // Both copies are made under one lock. Fetched one after the other through samples() and
        // cycles(), they could have a buffer arrive in between, and the last cycle would then
        // point past the end of the samples.
        std::lock_guard lock(mutex_);
        return {samples_, cycles_};
    }
    AudioFormat format() {
        std::lock_guard lock(mutex_);
        return format_;
    }
    int malformed() {
        std::lock_guard lock(mutex_);
        return malformed_;
    }

  private:
    std::mutex mutex_;
    std::vector<float> samples_;
    std::vector<Cycle> cycles_;
    AudioFormat format_;
    int malformed_ = 0;
};

// Events as they arrive on the queue they were promised on.
class Events {
  public:
    // Makes a callback that appends the name each time it is called. Repeats are kept, which lets
    // a test check that an event came exactly once.
    std::function<void()> recorder(std::string name) {
        return [this, name] {
            std::lock_guard lock(mutex_);
            seen_.push_back(name);
        };
    }
    bool waitFor(const std::string& name, std::chrono::milliseconds limit) {
        // The qualified name picks the free function; inside this class the plain name would find
        // this member instead.
        return testing::waitFor([&] { return count(name) > 0; }, limit);
    }
    int count(const std::string& name) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(seen_.begin(), seen_.end(), name));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }
    std::string all() {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& name : seen_) {
            text += name + " ";
        }
        return text;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> seen_;
};

// A running system-audio capture made the way the front end makes one.
struct SystemCapture {
    explicit SystemCapture(OutputTaps& outputTaps) : taps(outputTaps) {}
    SystemCapture(const SystemCapture&) = delete;
    SystemCapture& operator=(const SystemCapture&) = delete;

    OutputTaps& taps;
    AudioObjectId tap = 0;
    AudioObjectId aggregate = 0;
    IOProcId proc = 0;
    AudioFormat format;
    Captured captured;

    // Takes apart what startSystemCapture built, in reverse: the proc is stopped and then
    // destroyed, then the aggregate made over the tap, then the tap. An id still at 0 is passed
    // over, so a capture that was only half built is cleaned up as far as it got. The members are
    // destroyed after this body, so `captured` still exists while the device is being stopped.
    ~SystemCapture() {
        if (proc != 0) {
            taps.stopDevice(aggregate, proc);
            taps.destroyIOProc(aggregate, proc);
        }
        if (aggregate != 0) {
            taps.destroyAggregate(aggregate);
        }
        if (tap != 0) {
            taps.destroyTap(tap);
        }
    }
};

// Each step needs the id the one before it filled in: tap, aggregate over tap and output, proc on
// the aggregate, start. `excluded` answers true for a process whose sound is to stay out. A step
// that fails is recorded as a test failure, but the caller gets its object all the same.
std::unique_ptr<SystemCapture> startSystemCapture(OutputTaps& taps, const std::string& output,
                                                  ProcessFilter excluded) {
    auto capture = std::make_unique<SystemCapture>(taps);
    EXPECT_EQ(taps.createTap(std::move(excluded), capture->tap), 0);
    EXPECT_EQ(taps.createAggregate(capture->tap, output, capture->aggregate), 0);
    EXPECT_EQ(taps.tapFormat(capture->tap, capture->format), 0);
    // The callback holds the address of a member of the object on the heap, which stays the same
    // when the unique_ptr is handed to the caller.
    Captured* captured = &capture->captured;
    EXPECT_EQ(taps.createIOProc(
                  capture->aggregate,
                  [captured](const IOCycle& cycle) {
                      for (const AudioBuffer& buffer : cycle.input) {
                          captured->add(buffer, cycle.hostTime);
                      }
                  },
                  capture->proc),
              0);
    EXPECT_EQ(taps.startDevice(capture->aggregate, capture->proc), 0);
    return capture;
}

// A microphone engine started the way the front end starts one: following the device's rate,
// tapped in 100 ms blocks of all its channels.
struct MicCapture {
    // The tap writes into the members below, which go before the engine: it must stop
    // delivering first, or a block arriving during the teardown lands in freed memory.
    ~MicCapture() {
        if (engine) {
            engine->removeTap();
        }
    }

    std::unique_ptr<MicEngine> engine;
    std::atomic<int> configurationChanges{0};
    Captured captured;
    std::vector<std::uint32_t> blockFrames;
    std::mutex blockMutex;
};

std::unique_ptr<MicCapture> startMic(MicEngines& engines, const std::optional<DeviceId>& device) {
    auto mic = std::make_unique<MicCapture>();
    // Both callbacks keep this pointer. It stays good after the return, since only the unique_ptr
    // moves and not the object it owns.
    MicCapture* raw = mic.get();
    mic->engine = engines.make([raw] { ++raw->configurationChanges; });
    // Without a device, setDevice is not called and the choice is left to the engine.
    if (device) {
        EXPECT_EQ(mic->engine->setDevice(*device), 0);
    }
    // The client rate is set to the device's before the input shape is read, because the block
    // length comes from that shape: 48000 Hz gives blocks of 4800 frames.
    const auto deviceSide = mic->engine->deviceShape();
    EXPECT_TRUE(deviceSide);
    if (deviceSide) {
        EXPECT_EQ(mic->engine->setClientRate(deviceSide->sampleRate), 0);
    }
    const StreamShape input = mic->engine->inputShape();
    mic->engine->installTap(static_cast<std::uint32_t>(input.sampleRate / 10),
                            [raw](const AudioBuffer& buffer, std::optional<std::uint64_t> heard) {
                                {
                                    std::lock_guard lock(raw->blockMutex);
                                    raw->blockFrames.push_back(buffer.frameLength);
                                }
                                raw->captured.add(buffer, heard);
                            });
    const Status started = mic->engine->start();
    EXPECT_TRUE(started) << (started ? "" : started.error());
    return mic;
}

// A tone's level in `samples` against another's, from a window that skips the edges.
struct ToneLevels {
    double wanted;
    double unwanted;
};

// Measures both frequencies in the same samples. Their ratio tells a recorded tone from mere
// noise, which a level alone could not do.
ToneLevels levels(std::span<const float> samples, double rate, double wanted, double unwanted) {
    return {toneAmplitude(samples, static_cast<int>(rate), wanted),
            toneAmplitude(samples, static_cast<int>(rate), unwanted)};
}

// Either backend, as the tests drive it.
class Backend {
  public:
    // Exactly one of the two pointers gets set here, and the accessors choose by whether `graph_`
    // is set.
    explicit Backend(bool graph) {
        if (graph) {
            graph_ = std::make_unique<pipewire::PwBackend>("duorec-test");
        } else {
            pulse_ = std::make_unique<pulse::PulseBackend>("duorec-test");
        }
    }
    AudioDevices& devices() { return graph_ ? graph_->devices() : pulse_->devices(); }
    MicEngines& micEngines() { return graph_ ? graph_->micEngines() : pulse_->micEngines(); }
    OutputTaps& outputTaps() { return graph_ ? graph_->outputTaps() : pulse_->outputTaps(); }
    AudioAccess& access() { return graph_ ? graph_->access() : pulse_->access(); }

  private:
    std::unique_ptr<pipewire::PwBackend> graph_;
    std::unique_ptr<pulse::PulseBackend> pulse_;
};

// A server, and whether the backend works in PipeWire's graph or speaks the PulseAudio protocol.
struct BackendCase {
    ServerKind server;
    bool graph;
};

// The name becomes part of the test's name, where GoogleTest takes only letters, digits and
// underscores, so the text from serverName has to keep to these too.
std::string caseName(const BackendCase& backendCase) {
    return serverName(backendCase.server) + (backendCase.graph ? "_graph" : "");
}

// GoogleTest finds this function by its name and the argument's namespace and uses it in failure
// messages; without it the case would show as raw bytes.
void PrintTo(const BackendCase& backendCase, std::ostream* out) {
    *out << caseName(backendCase);
}

class PulseBackendTest : public ::testing::TestWithParam<BackendCase> {
  protected:
    void SetUp() override {
        // The order matters: the server has to run, and this process has to be pointed at it,
        // before the backend is made, or the backend would look for some other server.
        server = std::make_unique<AudioServer>(GetParam().server);
        ASSERT_TRUE(server->running()) << server->failure();
        server->useInThisProcess();
        backend = std::make_unique<Backend>(GetParam().graph);
        // On a loaded machine the backend may learn the devices a moment after it connects.
        ASSERT_TRUE(waitFor(
            [&] {
                return backend->devices().defaultInput() == DeviceId("vmic") &&
                       backend->devices().defaultOutputUID() == std::string("speakers");
            },
            5s));
    }

    void TearDown() override {
        // The backend goes while its server still runs. The other way round it would see the
        // server vanish and start trying to reach it again.
        backend.reset();
        server.reset();
    }

    // True for both PipeWire versions, whether the backend works in the graph or goes through
    // PipeWire's PulseAudio service. What depends on the server hangs on this one; what depends on
    // the backend hangs on graph().
    bool pipeWire() const { return GetParam().server != ServerKind::pulseAudio; }
    bool graph() const { return GetParam().graph; }

    std::unique_ptr<AudioServer> server;
    std::unique_ptr<Backend> backend;
    ThreadScheduler scheduler;
};

TEST_P(PulseBackendTest, AnswersDeviceQueriesFromTheServer) {
    AudioDevices& devices = backend->devices();
    EXPECT_EQ(devices.defaultInput(), DeviceId("vmic"));
    EXPECT_EQ(devices.defaultOutputUID(), std::string("speakers"));

    // Descriptions come back byte for byte, whatever they hold.
    const std::string odd = "Zoë «mic» ✓ 🎤 (USB) [2]";
    const auto module = server->loadModule(
        "module-null-sink",
        {"sink_name=oddfeed", "sink_properties=\"device.description='" + odd + "'\""});
    ASSERT_TRUE(module) << server->log();
    ASSERT_TRUE(waitFor([&] { return devices.deviceName("oddfeed").has_value(); }, 2s));
    EXPECT_EQ(devices.deviceName("oddfeed"), odd);
    // In PipeWire's graph an output's monitor is no device of its own.
    EXPECT_EQ(devices.deviceName("oddfeed.monitor"),
              graph() ? std::nullopt : std::optional("Monitor of " + odd));

    struct Case {
        const char* uid;
        bool usable;
    };
    // Only a real source will do as a microphone. An output's monitor is turned down even where
    // the server lists it as a source, and so is a name the server does not know.
    for (const Case& example : {Case{"vmic", true}, Case{"speakers.monitor", false},
                                Case{"oddfeed.monitor", false}, Case{"no-such-source", false}}) {
        EXPECT_EQ(devices.micDevice(example.uid).has_value(), example.usable) << example.uid;
    }
    EXPECT_FALSE(devices.deviceName("no-such-device"));
}

TEST_P(PulseBackendTest, MicrophoneEngineRecordsAToneAtTheDevicesOwnLayout) {
    struct Case {
        const char* name;
        int rate;
        int channels;
    };
    std::vector<Case> cases = {{"vmic", 48000, 1}};
    if (!pipeWire()) {
        // PulseAudio keeps a device at the rate it was made with.
        cases.push_back({"widemic", 96000, 6});
        cases.push_back({"cdmic", 44100, 2});
    }
    for (const Case& example : cases) {
        SCOPED_TRACE(example.name);
        // A microphone here is a source remapped from the monitor of a null sink, so it hears what
        // is played into that sink, its feed. The feed of vmic is there from the start; the other
        // cases load a sink and a source of their own, both at the rate and channel count under
        // test.
        std::string feed = "micfeed";
        if (std::string(example.name) != "vmic") {
            feed = std::string(example.name) + "feed";
            const std::string layout = "rate=" + std::to_string(example.rate) +
                                       " channels=" + std::to_string(example.channels);
            ASSERT_TRUE(server->loadModule(
                "module-null-sink", {"sink_name=" + feed, "rate=" + std::to_string(example.rate),
                                     "channels=" + std::to_string(example.channels)}));
            ASSERT_TRUE(server->loadModule(
                "module-remap-source",
                {std::string("source_name=") + example.name, "master=" + feed + ".monitor",
                 "rate=" + std::to_string(example.rate),
                 "channels=" + std::to_string(example.channels)}));
        }
        // The tone starts before the engine does and lasts longer than the 1.5 s waited for, so
        // the last second of the recording, which is judged below, lies inside it.
        Player tone440(*server, feed, tone(440, 4000ms));
        ASSERT_TRUE(tone440.started());
        auto mic = startMic(backend->micEngines(), DeviceId(example.name));
        ASSERT_TRUE(mic->captured.waitForSeconds(1.5, 5s));
        const AudioFormat format = mic->captured.format();
        EXPECT_EQ(format.sampleRate, example.rate);
        EXPECT_EQ(format.channelCount, static_cast<std::uint32_t>(example.channels));
        {
            std::lock_guard lock(mic->blockMutex);
            // Blocks are a tenth of a second long whatever the device: 4800 frames at 48000 Hz,
            // 9600 at 96000 and 4410 at 44100.
            for (const std::uint32_t frames : mic->blockFrames) {
                ASSERT_EQ(frames, static_cast<std::uint32_t>(example.rate / 10));
            }
        }
        const std::vector<float> samples = mic->captured.samples();
        // `rate` samples make one second, so only the last second counts and the start of the
        // recording is left out. Nothing plays at 1000 Hz here: a 440 Hz tone 30 dB above it was
        // recorded without much noise or distortion.
        const auto heard = levels(std::span(samples).last(example.rate), example.rate, 440, 1000);
        EXPECT_GT(heard.wanted, 0.1);
        EXPECT_GT(decibels(heard.wanted / heard.unwanted), 30);
        EXPECT_TRUE(mic->engine->isRunning());
        mic->engine->removeTap();
        mic->engine->stop();
        EXPECT_FALSE(mic->engine->isRunning());
        // Neither starting nor stopping on request counts as a configuration change; the callback
        // is for changes that come from outside.
        EXPECT_EQ(mic->configurationChanges, 0);
    }
}

TEST_P(PulseBackendTest, SystemAudioRecordsWhatTheOutputPlaysInItsLayout) {
    struct Case {
        const char* sink;
        int rate;
        int channels;
    };
    std::vector<Case> cases = {{"speakers", 48000, 2}};
    if (!pipeWire()) {
        cases.push_back({"cdspeakers", 44100, 2});
        cases.push_back({"surround", 96000, 6});
    }
    for (const Case& example : cases) {
        SCOPED_TRACE(example.sink);
        if (std::string(example.sink) != "speakers") {
            ASSERT_TRUE(server->loadModule(
                "module-null-sink",
                {std::string("sink_name=") + example.sink, "rate=" + std::to_string(example.rate),
                 "channels=" + std::to_string(example.channels)}));
        }
        // Captured first: PulseAudio moves an idle sink to the rate of the first stream it
        // gets, and our capture keeps it at its own.
        auto capture =
            startSystemCapture(backend->outputTaps(), example.sink, [](int) { return false; });
        const AudioFormat expected{static_cast<double>(example.rate),
                                   static_cast<std::uint32_t>(example.channels), true};
        EXPECT_EQ(capture->format, expected);
        double rate = 0;
        EXPECT_EQ(backend->outputTaps().nominalRate(capture->aggregate, rate), 0);
        EXPECT_EQ(rate, example.rate);
        Player tone440(*server, example.sink, tone(440, 4000ms), PlayerParent::ownShell);
        ASSERT_TRUE(tone440.started());
        // The capture began before the player, so the recording opens with silence. After 2.5 s
        // its last second should lie well inside the tone of 4 s.
        ASSERT_TRUE(capture->captured.waitForSeconds(2.5, 6s));
        EXPECT_EQ(capture->captured.format(), expected);
        EXPECT_EQ(capture->captured.malformed(), 0);
        const std::vector<float> samples = capture->captured.samples();
        const auto heard = levels(std::span(samples).last(example.rate), example.rate, 440, 1000);
        EXPECT_GT(heard.wanted, 0.05);
        EXPECT_GT(decibels(heard.wanted / heard.unwanted), 30);
    }
}

TEST_P(PulseBackendTest, ReportsDeviceAndDefaultChangesOnTheWatchQueue) {
    auto queue = scheduler.makeSerialQueue("events");
    std::thread::id queueThread;
    // The queue runs its tasks in order, so the thread's id is noted before any event put on the
    // queue later compares itself with it.
    queue->async([&] { queueThread = std::this_thread::get_id(); });
    Events events;
    std::atomic<bool> offQueue{false};
    const auto recorder = [&](const std::string& name) {
        return [&, record = events.recorder(name)] {
            // Once a call has come on another thread the flag stays set, so the one check at the
            // end covers all the steps.
            offQueue = offQueue || std::this_thread::get_id() != queueThread;
            record();
        };
    };
    backend->devices().watch(*queue, DeviceListeners{recorder("output"), recorder("input"),
                                                     recorder("devices"), recorder("returned")});
    ASSERT_EQ(backend->devices().defaultInput(), DeviceId("vmic"));
    // Filled in by the first step and needed by the last one to unload the microphone again, so
    // the steps cannot be reordered freely.
    std::optional<std::string> plugged;

    struct Step {
        const char* what;
        std::function<bool()> act;
        std::vector<std::string> expected;
    };
    // Each step starts from the state the one before it left. Plugging in a microphone changes the
    // device list and no default. Unplugging it at the end brings all three events, because by
    // then the microphone is the default input and its feed the default output.
    const std::vector<Step> steps = {
        {"plug a microphone",
         [&] { return (plugged = server->addMicrophone("extramic")).has_value(); },
         {"devices"}},
        {"choose it", [&] { return server->setDefaultSource("extramic"); }, {"input"}},
        {"choose its feed as output",
         [&] { return server->setDefaultSink("extramicfeed"); },
         {"output"}},
        {"choose the same output again",
         [&] { return server->setDefaultSink("extramicfeed"); },
         {}},
        {"unplug it",
         [&] { return server->unloadModule(*plugged); },
         {"devices", "input", "output"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Cleared before the step acts: cleared afterwards, an event that came quickly could be
        // lost.
        events.clear();
        ASSERT_TRUE(step.act()) << server->log();
        for (const std::string& name : step.expected) {
            EXPECT_TRUE(events.waitFor(name, 3s)) << events.all();
        }
        // Nothing else comes: not the other default, not a change that changed nothing.
        std::this_thread::sleep_for(500ms);
        // An event the step does not list must not have come, so a callback that fires on every
        // change of the server fails here even though the waits above succeed.
        for (const std::string name : {"output", "input", "devices", "returned"}) {
            if (std::find(step.expected.begin(), step.expected.end(), name) ==
                step.expected.end()) {
                EXPECT_EQ(events.count(name), 0) << name << " in " << events.all();
            }
        }
    }
    EXPECT_FALSE(offQueue);
}

TEST_P(PulseBackendTest, FollowsTheServerThroughAKillAndARestart) {
    auto queue = scheduler.makeSerialQueue("events");
    Events events;
    backend->devices().watch(
        *queue, DeviceListeners{events.recorder("output"), events.recorder("input"),
                                events.recorder("devices"), events.recorder("returned")});
    auto mic = startMic(backend->micEngines(), std::nullopt);
    auto system = startSystemCapture(backend->outputTaps(), "speakers", [](int) { return false; });
    ASSERT_TRUE(backend->outputTaps().watch(system->aggregate, AudioProperty::deviceIsAlive, *queue,
                                            events.recorder("stopped")));
    ASSERT_TRUE(mic->engine->isRunning());

    ASSERT_TRUE(server->kill());
    // Each user of the server learns of its loss in its own way: the engine calls its
    // configuration callback and stops, the watch on the aggregate fires, and the aggregate and
    // the default input are gone. `returned` must not come until a server is there again.
    EXPECT_TRUE(waitFor([&] { return mic->configurationChanges > 0; }, 3s));
    EXPECT_FALSE(mic->engine->isRunning());
    EXPECT_TRUE(events.waitFor("stopped", 3s));
    EXPECT_FALSE(backend->outputTaps().exists(system->aggregate));
    EXPECT_EQ(events.count("returned"), 0);
    EXPECT_FALSE(backend->devices().defaultInput());

    ASSERT_TRUE(server->restart()) << server->failure();
    // The clock is read after restart() has returned, so the limit below measures how fast the
    // backend finds the server and not how long the server takes to start.
    const auto back = Clock::now();
    ASSERT_TRUE(events.waitFor("returned", 5s));
    // Tried every quarter second: back within a second of the server.
    EXPECT_LT(Clock::now() - back, 1s);
    EXPECT_EQ(events.count("returned"), 1);

    // Everything works afresh on the new server.
    EXPECT_EQ(backend->devices().defaultInput(), DeviceId("vmic"));
    mic->engine->removeTap();
    auto again = startMic(backend->micEngines(), std::nullopt);
    EXPECT_TRUE(again->captured.waitForSeconds(0.3, 5s));
    auto systemAgain =
        startSystemCapture(backend->outputTaps(), "speakers", [](int) { return false; });
    EXPECT_TRUE(systemAgain->captured.waitForSeconds(0.3, 5s));
}

TEST_P(PulseBackendTest, LeavesTheFamilysPlayersOutWithoutABreakInTheTimeLine) {
    // The family rule as the front end applies it: we and the test's own children.
    LinuxProcesses processes;
    const int self = processes.ownPid();
    // Looks only one step up: a player whose parent is a shell between it and the test is not
    // family, and PlayerParent::ownShell makes such a player. For a process that is gone parentOf
    // has no value, which equals no id, so it is not family either.
    const ProcessFilter family = [self, &processes](int pid) {
        return pid == self || processes.parentOf(pid) == self;
    };
    Player other(*server, "speakers", tone(440, 10000ms), PlayerParent::ownShell);
    ASSERT_TRUE(other.started());
    auto capture = startSystemCapture(backend->outputTaps(), "speakers", family);
    ASSERT_TRUE(capture->captured.waitForSeconds(1.5, 6s));
    std::size_t familyFrom = 0;
    std::size_t familyTo = 0;
    {
        Player sibling(*server, "speakers", tone(1000, 10000ms), PlayerParent::testProcess);
        ASSERT_TRUE(sibling.started());
        // The limits are counted in captured samples, the same measure as the windows below. With
        // 48000 samples to the second, the family's player sounds for two seconds of the
        // recording, and two more are taken after it has ended.
        familyFrom = capture->captured.size();
        const std::size_t until = familyFrom + 2 * 48000;
        ASSERT_TRUE(waitFor([&] { return capture->captured.size() >= until; }, 6s));
        familyTo = capture->captured.size();
    }
    const std::size_t end = capture->captured.size() + 2 * 48000;
    ASSERT_TRUE(waitFor([&] { return capture->captured.size() >= end; }, 6s));

    const std::vector<float> samples = capture->captured.samples();
    const double rate = capture->format.sampleRate;
    // Before, while and after the family plays, in 100 ms windows: the other player's tone
    // throughout, the family's nowhere.
    const auto window = static_cast<std::size_t>(rate / 10);
    // The first half second is not judged. After that each window of a tenth of a second is judged
    // by itself: a short leak or gap that would be lost in the average of the whole recording
    // stands out in one window.
    const std::size_t settled = static_cast<std::size_t>(rate / 2);
    for (std::size_t at = settled; at + window <= samples.size(); at += window) {
        const auto heard = levels(std::span(samples).subspan(at, window), rate, 440, 1000);
        // Used only in the failure messages; the limits are the same with and without the family
        // playing.
        const bool whileFamily = at + window > familyFrom && at < familyTo;
        ASSERT_GT(heard.wanted, 0.05) << "at " << at / rate << " s, family playing " << whileFamily;
        ASSERT_GT(decibels(heard.wanted / heard.unwanted), 30)
            << "at " << at / rate << " s, family playing " << whileFamily;
    }
    // Heard times advance by the frames handed on, across both switches. (The first second is
    // left out: PulseAudio settles the output's latency to ours then, and heard times follow.)
    const auto cycles = capture->captured.cycles();
    ASSERT_GT(cycles.size(), 10U);
    int repeatedCycleTimes = 0;
    for (std::size_t i = 1; i < cycles.size(); ++i) {
        // Each cycle needs a heard time, since the sums below read both values without asking
        // again.
        ASSERT_TRUE(cycles[i].heardNs && cycles[i - 1].heardNs);
        if (cycles[i].first < rate) {
            continue;
        }
        // Both times are unsigned, so they become doubles before the subtraction. A time that ran
        // backwards then gives a negative number rather than a huge one.
        const double advanced =
            static_cast<double>(*cycles[i].heardNs) - static_cast<double>(*cycles[i - 1].heardNs);
        // The start of a cycle lies one length of the cycle before it later, so the earlier
        // cycle's frames count: 480 frames at 48000 Hz are 10 ms, or 1e7 ns.
        const double handedOn = cycles[i - 1].frames / rate * 1e9;
        if (graph()) {
            // A graph starved on a loaded machine skips whole cycles: their frames never
            // existed, and the next cycle's time says so. Loaded, PipeWire 1.4 once gave two
            // buffers in a row one cycle's time, as the family's player joined the graph (1 run
            // of 6); a time read a cycle late would repeat again and again.
            const double wholeCycles = std::round(advanced / handedOn);
            // A repeated time rounds to 0 cycles, and the first one is let through. From the
            // second on, the check below runs and asks for at least one whole cycle.
            if (wholeCycles == 0 && repeatedCycleTimes++ == 0) {
                continue;
            }
            // Skipped cycles are allowed for by taking the nearest whole number of them. With
            // cycles of 1024 frames at 48000 Hz, 21.3 ms each, an advance of 42.7 ms counts as two
            // and passes, while one of 32 ms is more than 4 ms from any whole number and fails.
            EXPECT_NEAR(advanced, std::max(1.0, wholeCycles) * handedOn, 4e6) << "cycle " << i;
        } else {
            EXPECT_NEAR(advanced, handedOn, 4e6) << "cycle " << i;
        }
    }
}

TEST_P(PulseBackendTest, HeardTimesPlaceAClickWhereTheServerPlayedIt) {
    auto capture = startSystemCapture(backend->outputTaps(), "speakers", [](int) { return false; });
    // The capture has to be delivering before the clicker starts, or the first click could be
    // missed and the counts below would differ.
    ASSERT_TRUE(capture->captured.waitForSeconds(0.3, 6s));
    // Clicks at 0.5, 1.5 and 2.5 seconds, far enough apart for the 100 ms rule below to keep them
    // separate.
    const std::vector<std::int64_t> clickFrames = {soundRate / 2, soundRate * 3 / 2,
                                                   soundRate * 5 / 2};
    TimedClicks clicker("speakers", clickFrames);
    ASSERT_TRUE(clicker.waitUntilPlayed(clickFrames.size() - 1, 8s));
    // Half a second more than has arrived by now, so that the last click, already played, has time
    // to come through the capture.
    const std::size_t end = capture->captured.size() + soundRate / 2;
    ASSERT_TRUE(waitFor([&] { return capture->captured.size() >= end; }, 3s));

    const auto [samples, cycles] = capture->captured.both();
    const double rate = capture->format.sampleRate;
    std::vector<double> heard;
    for (const auto& cycle : cycles) {
        ASSERT_TRUE(cycle.heardNs);
        for (std::uint32_t frame = 0; frame < cycle.frames; ++frame) {
            // A cycle's heard time is that of its first frame, and a later frame is counted on
            // from there: at 48000 Hz, frame 240 is heard 5 ms after it. One click can pass 0.3 in
            // several samples, so those within 100 ms of the last one noted count as the same
            // click.
            const double at = static_cast<double>(*cycle.heardNs) + frame / rate * 1e9;
            if (std::abs(samples[cycle.first + frame]) > 0.3 &&
                (heard.empty() || at - heard.back() > 100e6)) {
                heard.push_back(at);
            }
        }
    }
    // This has to stop the test, because the loop below uses the index of a click to read `heard`.
    ASSERT_EQ(heard.size(), clickFrames.size());
    for (std::size_t i = 0; i < clickFrames.size(); ++i) {
        const auto played = static_cast<double>(clicker.playedAt(i).count());
        EXPECT_NEAR(heard[i], played, 20e6)
            << "click " << i << " off by " << (heard[i] - played) / 1e6 << " ms";
    }
}

TEST_P(PulseBackendTest, FollowsAnOutputsRateWhenItChanges) {
    if (pipeWire() && !server->canForceRate()) {
        GTEST_SKIP() << "this PipeWire keeps a running null sink at its own rate when forced";
    }
    auto queue = scheduler.makeSerialQueue("events");
    Events events;
    std::string output = "speakers";
    if (!pipeWire()) {
        // PulseAudio moves an idle sink to the rate of the first stream it gets.
        output = "cdspeakers";
        ASSERT_TRUE(server->loadModule("module-null-sink",
                                       {"sink_name=cdspeakers", "rate=44100", "channels=2"}));
    }
    OutputTaps& taps = backend->outputTaps();
    // Only a tap and an aggregate are made, and no capture is started on them: a running one would
    // keep PulseAudio's sink at its own rate, and the change would not come.
    AudioObjectId tap = 0;
    AudioObjectId aggregate = 0;
    ASSERT_EQ(taps.createTap([](int) { return false; }, tap), 0);
    ASSERT_EQ(taps.createAggregate(tap, output, aggregate), 0);
    // The rate moves in opposite directions. PipeWire's output begins at 48000 and is forced to
    // 44100; PulseAudio's sink is loaded at 44100 and goes to 48000 with the player's stream.
    const double before = pipeWire() ? 48000 : 44100;
    const double after = pipeWire() ? 44100 : 48000;
    double rate = 0;
    ASSERT_EQ(taps.nominalRate(aggregate, rate), 0);
    ASSERT_EQ(rate, before);
    // One change of rate has to be reported twice, as the aggregate's new rate and as the tap's
    // new format, so each is watched by itself.
    ASSERT_TRUE(taps.watch(aggregate, AudioProperty::nominalSampleRate, *queue,
                           events.recorder("device rate")));
    ASSERT_TRUE(taps.watch(tap, AudioProperty::tapFormat, *queue, events.recorder("tap format")));

    // PipeWire changes rates when told to, for devices that run; PulseAudio when the idle sink
    // gets a stream at another rate.
    if (pipeWire()) {
        ASSERT_TRUE(server->forceRate(44100));
    }
    Player player(*server, output, tone(440, 3000ms));
    ASSERT_TRUE(player.started());
    EXPECT_TRUE(events.waitFor("device rate", 5s)) << events.all();
    EXPECT_TRUE(events.waitFor("tap format", 5s)) << events.all();
    EXPECT_EQ(taps.nominalRate(aggregate, rate), 0);
    EXPECT_EQ(rate, after);
    EXPECT_EQ(taps.tapRate(tap), after);
    if (pipeWire()) {
        // A forced rate of 0 gives the choice of the rate back to PipeWire.
        server->forceRate(0);
    }
    taps.destroyAggregate(aggregate);
    taps.destroyTap(tap);
}

TEST_P(PulseBackendTest, AMicrophoneUnpluggedStopsItsEngineAndOneSuspendedWaits) {
    MicEngines& engines = backend->micEngines();
    {
        SCOPED_TRACE("unplugged between the query and the start");
        const auto module = server->addMicrophone("brief");
        ASSERT_TRUE(module) << server->log();
        ASSERT_TRUE(waitFor([&] { return backend->devices().micDevice("brief").has_value(); }, 2s));
        std::atomic<int> changes{0};
        auto engine = engines.make([&] { ++changes; });
        ASSERT_EQ(engine->setDevice("brief"), 0);
        engine->installTap(4800, [](const AudioBuffer&, std::optional<std::uint64_t>) {});
        // The device was still there when setDevice accepted it, so start() is the first call that
        // can find it missing.
        ASSERT_TRUE(server->unloadModule(*module));
        const Status started = engine->start();
        ASSERT_FALSE(started);
        // The text comes from the layer that refused: the system's error text in the graph, the
        // PulseAudio library's own otherwise.
        EXPECT_EQ(started.error(), graph() ? std::strerror(ENOENT) : pa_strerror(PA_ERR_NOENTITY));
        EXPECT_FALSE(engine->isRunning());
        // A failed start is told by its return value alone; the callback stays quiet.
        EXPECT_EQ(changes, 0);
    }
    {
        SCOPED_TRACE("unplugged while it records");
        const auto module = server->addMicrophone("unplugged");
        ASSERT_TRUE(module) << server->log();
        ASSERT_TRUE(
            waitFor([&] { return backend->devices().micDevice("unplugged").has_value(); }, 2s));
        auto mic = startMic(engines, DeviceId("unplugged"));
        ASSERT_TRUE(mic->engine->isRunning());
        ASSERT_TRUE(server->unloadModule(*module));
        EXPECT_TRUE(waitFor([&] { return mic->configurationChanges == 1; }, 3s));
        EXPECT_FALSE(mic->engine->isRunning());
        // The engine stays bound to the device it was given: with that one gone a new start fails
        // and does not move to another microphone.
        EXPECT_FALSE(mic->engine->start());
        mic->engine->removeTap();
    }
    // PipeWire's service does not suspend a source that is in use; PulseAudio does. A suspended
    // source keeps the stream and delivers into it again once resumed; a new stream would be
    // as suspended, so the engine waits rather than restarting again and again.
    if (!pipeWire()) {
        SCOPED_TRACE("suspended while it records, then resumed");
        auto mic = startMic(engines, DeviceId("vmic"));
        ASSERT_TRUE(mic->engine->isRunning());
        ASSERT_TRUE(mic->captured.waitForSeconds(0.2, 5s));
        ASSERT_TRUE(server->pactl({"suspend-source", "vmic", "true"})) << server->log();
        // Longer than a running stream may be silent.
        std::this_thread::sleep_for(4s);
        EXPECT_EQ(mic->configurationChanges, 0);
        EXPECT_TRUE(mic->engine->isRunning());
        // Seconds recorded up to now, so that the wait after the resume asks for 0.3 s of new
        // sound. The sound from before the suspension would otherwise satisfy it at once.
        const double taken = double(mic->captured.size()) / mic->captured.format().sampleRate;
        ASSERT_TRUE(server->pactl({"suspend-source", "vmic", "false"})) << server->log();
        EXPECT_TRUE(mic->captured.waitForSeconds(taken + 0.3, 5s));
        EXPECT_EQ(mic->configurationChanges, 0);
        mic->engine->removeTap();
    }
}

TEST_P(PulseBackendTest, PlayersThatEndAsTheirStreamsOpenLeaveTheCaptureRunning) {
    auto queue = scheduler.makeSerialQueue("events");
    Events events;
    auto capture = startSystemCapture(backend->outputTaps(), "speakers", [](int) { return false; });
    ASSERT_TRUE(backend->outputTaps().watch(capture->aggregate, AudioProperty::deviceIsAlive,
                                            *queue, events.recorder("stopped")));
    // Each player's own stream is opened as it appears; these end while that happens.
    for (int round = 0; round < 8; ++round) {
        Player brief(*server, "speakers", tone(700, 30ms), PlayerParent::ownShell);
        ASSERT_TRUE(brief.started());
        // Even rounds stop the player right after it has started, odd rounds let its 30 ms run
        // out, so the streams vanish both by force and on their own.
        if (round % 2 == 0) {
            brief.stop();
        } else {
            EXPECT_TRUE(brief.waitUntilFinished(3s));
        }
    }
    Player lasting(*server, "speakers", tone(440, 3000ms), PlayerParent::ownShell);
    ASSERT_TRUE(lasting.started());
    // Counting starts here, so two more seconds have to arrive after all the short players are
    // gone. The last of them is judged, while the 3 s tone should still be playing.
    const std::size_t from = capture->captured.size();
    ASSERT_TRUE(waitFor([&] { return capture->captured.size() >= from + soundRate * 2; }, 6s));
    const std::vector<float> samples = capture->captured.samples();
    const auto heard = levels(std::span(samples).last(soundRate), soundRate, 440, 1000);
    EXPECT_GT(heard.wanted, 0.05);
    EXPECT_TRUE(backend->outputTaps().exists(capture->aggregate));
    EXPECT_EQ(events.count("stopped"), 0);
}

TEST_P(PulseBackendTest, AStoppedServerCannotHoldCallsUp) {
    auto queue = scheduler.makeSerialQueue("events");
    Events events;
    auto mic = startMic(backend->micEngines(), std::nullopt);
    auto system = startSystemCapture(backend->outputTaps(), "speakers", [](int) { return false; });
    ASSERT_TRUE(backend->outputTaps().watch(system->aggregate, AudioProperty::deviceIsAlive, *queue,
                                            events.recorder("stopped")));
    ASSERT_TRUE(system->captured.waitForSeconds(0.2, 5s));
    // The process to stop is the one the backend talks to: PipeWire's daemon for the graph, the
    // process that serves the PulseAudio protocol otherwise.
    const pid_t service = graph() ? server->pipeWireDaemonPid() : server->pulseServicePid();
    ASSERT_GT(service, 0);
    // A stopped process keeps its connections open but answers nothing. Unlike after a kill, no
    // closed connection tells the backend, so only its own time limits can end a call.
    ASSERT_EQ(::kill(service, SIGSTOP), 0);

    struct Call {
        const char* name;
        std::function<bool()> failed;
    };
    AudioDevices& devices = backend->devices();
    OutputTaps& taps = backend->outputTaps();
    auto engine = backend->micEngines().make([] {});
    // Each function returns true when its call failed. Only createTap is held to a certain code,
    // the timeout; the others count as failed when they give no value or a status other than 0.
    const std::vector<Call> calls = {
        {"defaultInput", [&] { return !devices.defaultInput(); }},
        {"micDevice", [&] { return !devices.micDevice("vmic"); }},
        {"deviceName", [&] { return !devices.deviceName("vmic"); }},
        {"defaultOutputUID", [&] { return !devices.defaultOutputUID(); }},
        {"deviceShape", [&] { return !engine->deviceShape(); }},
        {"start", [&] { return !engine->start(); }},
        {"createTap",
         [&] {
             AudioObjectId tap = 0;
             return taps.createTap([](int) { return false; }, tap) == -PA_ERR_TIMEOUT;
         }},
        {"nominalRate",
         [&] {
             double rate = 0;
             return taps.nominalRate(system->aggregate, rate) != 0;
         }},
    };
    for (const Call& call : calls) {
        const auto asked = Clock::now();
        // In the graph, what is known already answers at once; anything that needs the daemon
        // fails within the budget.
        const bool failed = call.failed();
        if (!graph()) {
            EXPECT_TRUE(failed) << call.name;
        }
        // Half a second is the budget; anything near it is no hang.
        EXPECT_LT(Clock::now() - asked, 2s) << call.name;
    }
    // Running captures that stopped delivering count as stopped under us. In the graph a
    // capture that gets no cycles is waited for, as for a suspended device.
    if (!graph()) {
        EXPECT_TRUE(waitFor([&] { return mic->configurationChanges > 0; }, 4s));
        EXPECT_TRUE(events.waitFor("stopped", 4s));
    }

    // From the SIGSTOP to this line only EXPECT checks are used, which go on after a failure. An
    // ASSERT in between would leave the test with the service still stopped, just as the teardown
    // needs it.
    ASSERT_EQ(::kill(service, SIGCONT), 0);
    EXPECT_TRUE(waitFor([&] { return devices.defaultInput() == DeviceId("vmic"); }, 5s));
    mic->engine->removeTap();
}

TEST_P(PulseBackendTest, AccessFollowsWhetherTheServerTakesUs) {
    struct Case {
        const char* what;
        std::string server;
        MicAccess mic;
        int system;
        bool micGranted;
        bool systemGranted;
    };
    // Without a server both kinds of access are undecided, yet the two requests end differently:
    // the one for the microphone is answered with no, the one for system audio with yes.
    std::vector<Case> cases = {
        {"our server", std::getenv("PULSE_SERVER"), MicAccess::authorized, 0, true, true},
        {"no server", "unix:" + (server->directory() / "nobody-listens").string(),
         MicAccess::notDetermined, 2, false, true},
    };
    if (!pipeWire()) {
        // Over TCP PulseAudio cannot see that we are its own user and asks for a cookie we do
        // not have. (PipeWire's PulseAudio service takes every client.)
        const int port = 40000 + static_cast<int>(::getpid() % 20000);
        ASSERT_TRUE(server->loadModule(
            "module-native-protocol-tcp",
            {"port=" + std::to_string(port), "listen=127.0.0.1", "auth-anonymous=0",
             "auth-cookie=" + (server->directory() / "server-cookie").string()}))
            << server->log();
        cases.push_back({"a server that refuses us", "tcp:127.0.0.1:" + std::to_string(port),
                         MicAccess::denied, 1, false, false});
    }
    for (const Case& example : cases) {
        SCOPED_TRACE(example.what);
        ::setenv("PULSE_SERVER", example.server.c_str(), 1);
        // A backend of its own, made after the variable has changed, because the fixture's was
        // made for the first server. It is the PulseAudio one even in the cases where the fixture
        // uses the graph.
        pulse::PulseBackend probe("duorec-access");
        AudioAccess& access = probe.access();
        EXPECT_EQ(access.micAccess(), example.mic);
        EXPECT_EQ(access.systemAudioAccess(), example.system);
        // Both start without a value and are checked right after the requests, with no wait: the
        // callbacks have to be called before the requests return.
        std::optional<bool> micGranted;
        std::optional<bool> systemGranted;
        access.requestMicAccess([&](bool granted) { micGranted = granted; });
        access.requestSystemAudioAccess([&](bool granted) { systemGranted = granted; });
        EXPECT_EQ(micGranted, example.micGranted);
        EXPECT_EQ(systemGranted, example.systemGranted);
    }
}

// The PulseAudio protocol runs against both kinds of server, since PipeWire answers it too; the
// graph backend exists only on PipeWire and runs against two versions of it.
INSTANTIATE_TEST_SUITE_P(Servers, PulseBackendTest,
                         ::testing::Values(BackendCase{ServerKind::pulseAudio, false},
                                           BackendCase{ServerKind::pipeWire, false},
                                           BackendCase{ServerKind::pipeWire, true},
                                           BackendCase{ServerKind::pipeWire14, true}),
                         [](const auto& info) { return caseName(info.param); });

// The family rule reads parents from /proc: the command name in the middle may hold anything.
TEST(LinuxProcesses, ReadsTheParentAfterTheCommandName) {
    struct Case {
        const char* stat;
        std::optional<int> parent;
    };
    // The parent is the second field after the last closing bracket, as the name can hold brackets
    // itself. In "5 (a) b) S 42", counting from the first one would take "b)" for the state and
    // "S" for the parent; from the last one the parent is 42. A line that is cut short or has no
    // number there gives no value, which is not the same as the valid parent 0.
    for (const Case& example : {
             Case{"1234 (bash) S 1 1234 1234 0 -1", 1},
             Case{"7 (sd-pam) S 3 7 7 0 -1", 3},
             Case{"5 (a) b) S 42 5 5 0 -1", 42},
             Case{"9 (name with spaces) R 77 9 9 0 -1", 77},
             Case{"11 () Z 0 0 0 0 -1", 0},
             Case{"12 (cut short", std::nullopt},
             Case{"13 (x) S", std::nullopt},
             Case{"14 (x) S y 1 1", std::nullopt},
         }) {
        EXPECT_EQ(parentFromStat(example.stat), example.parent) << example.stat;
    }
    LinuxProcesses processes;
    EXPECT_EQ(processes.parentOf(processes.ownPid()), processes.parentPid());
    EXPECT_EQ(processes.parentPid(), static_cast<int>(::getppid()));
    EXPECT_FALSE(processes.parentOf(-1));
    // Far above the highest process id Linux gives out, 4194304, so no process can have it.
    EXPECT_FALSE(processes.parentOf(0x3fffffff));
}

// Standard error is the parent's log channel: what the client library says goes elsewhere.
TEST(PulseBackendLog, TheClientLibrarysWarningsStayOffStandardError) {
    // A runtime folder whose "pulse" is a file makes the library warn when it connects.
    const auto folder =
        std::filesystem::temp_directory_path() / ("duorec-log-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The stream is a temporary and closes at the end of the statement, so the file is written
    // before the library looks at it.
    std::ofstream(folder / "pulse") << "not a folder";
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_RUNTIME_PATH");
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    ::setenv("HOME", folder.c_str(), 1);

    // The same client library in a program of its own does warn there.
    std::vector<std::string> environment;
    // Copied after the variables above were changed, so the child meets the same folder as the
    // backend below.
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.emplace_back(*variable);
    }
    {
        Child pactl(ChildSetup{.command = {"pactl", "info"},
                               .environment = environment,
                               .errorFile = folder / "pactl.err"});
        ASSERT_TRUE(pactl.started()) << pactl.startError();
        pactl.waitForExit(10s);
    }
    std::ifstream said(folder / "pactl.err");
    const std::string pactlSaid((std::istreambuf_iterator<char>(said)),
                                std::istreambuf_iterator<char>());
    // Shows that this folder does bring the warning out. Without this check, an empty file from
    // our own backend further down would prove nothing.
    ASSERT_NE(pactlSaid.find("secure directory"), std::string::npos) << pactlSaid;

    // Descriptor 2 itself is replaced, because a C library writes there whatever becomes of the
    // C++ streams. It is put back only after the inner block, when the backend has been destroyed,
    // so whatever is said during its teardown is caught as well.
    const int saved = ::dup(STDERR_FILENO);
    const int caught = ::open((folder / "ours.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(caught, 0);
    ::dup2(caught, STDERR_FILENO);
    {
        pulse::PulseBackend backend("duorec-log");
        EXPECT_EQ(backend.access().micAccess(), MicAccess::notDetermined);
        EXPECT_FALSE(backend.devices().defaultInput());
    }
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(caught);
    std::ifstream ours(folder / "ours.err");
    const std::string oursSaid((std::istreambuf_iterator<char>(ours)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(oursSaid, "");
    // This variable makes the client library log to the system log instead of standard error. If
    // it were still set here, programs started later would inherit it and their own warnings would
    // go there too.
    EXPECT_EQ(std::getenv("PULSE_LOG_SYSLOG"), nullptr) << "left for child programs";
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace duorec::testing
