#include <gtest/gtest.h>
#include <pulse/error.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cmath>
#include <condition_variable>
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
#include "platform/pulse/PulseBackend.h"
#include "support/AudioServer.h"
#include "support/Child.h"

namespace duorec::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
        format_ = buffer.format;
        if (!mixed) {
            ++malformed_;
            return;
        }
        cycles_.push_back(Cycle{samples_.size(), mixed->frameLength, heardNs});
        samples_.insert(samples_.end(), mixed->blocks[0].begin(), mixed->blocks[0].end());
    }

    bool waitForSeconds(double seconds, std::chrono::milliseconds limit) {
        return waitFor(
            [&] {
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
    std::function<void()> recorder(std::string name) {
        return [this, name] {
            std::lock_guard lock(mutex_);
            seen_.push_back(name);
        };
    }
    bool waitFor(const std::string& name, std::chrono::milliseconds limit) {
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

std::unique_ptr<SystemCapture> startSystemCapture(OutputTaps& taps, const std::string& output,
                                                  ProcessFilter excluded) {
    auto capture = std::make_unique<SystemCapture>(taps);
    EXPECT_EQ(taps.createTap(std::move(excluded), capture->tap), 0);
    EXPECT_EQ(taps.createAggregate(capture->tap, output, capture->aggregate), 0);
    EXPECT_EQ(taps.tapFormat(capture->tap, capture->format), 0);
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
    std::unique_ptr<MicEngine> engine;
    std::atomic<int> configurationChanges{0};
    Captured captured;
    std::vector<std::uint32_t> blockFrames;
    std::mutex blockMutex;
};

std::unique_ptr<MicCapture> startMic(MicEngines& engines, const std::optional<DeviceId>& device) {
    auto mic = std::make_unique<MicCapture>();
    MicCapture* raw = mic.get();
    mic->engine = engines.make([raw] { ++raw->configurationChanges; });
    if (device) {
        EXPECT_EQ(mic->engine->setDevice(*device), 0);
    }
    const auto deviceSide = mic->engine->deviceShape();
    EXPECT_TRUE(deviceSide);
    if (deviceSide) {
        EXPECT_EQ(mic->engine->setClientRate(deviceSide->sampleRate), 0);
    }
    const StreamShape input = mic->engine->inputShape();
    mic->engine->installTap(static_cast<std::uint32_t>(input.sampleRate / 10),
                            [raw](const AudioBuffer& buffer) {
                                {
                                    std::lock_guard lock(raw->blockMutex);
                                    raw->blockFrames.push_back(buffer.frameLength);
                                }
                                raw->captured.add(buffer, std::nullopt);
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

ToneLevels levels(std::span<const float> samples, double rate, double wanted, double unwanted) {
    return {toneAmplitude(samples, static_cast<int>(rate), wanted),
            toneAmplitude(samples, static_cast<int>(rate), unwanted)};
}

class PulseBackendTest : public ::testing::TestWithParam<ServerKind> {
  protected:
    void SetUp() override {
        server = std::make_unique<AudioServer>(GetParam());
        ASSERT_TRUE(server->running()) << server->failure();
        server->useInThisProcess();
        backend = std::make_unique<pulse::PulseBackend>("duorec-test");
    }

    void TearDown() override {
        backend.reset();
        server.reset();
    }

    bool pipeWire() const { return GetParam() == ServerKind::pipeWire; }

    std::unique_ptr<AudioServer> server;
    std::unique_ptr<pulse::PulseBackend> backend;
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
    EXPECT_EQ(devices.deviceName("oddfeed.monitor"), "Monitor of " + odd);

    struct Case {
        const char* uid;
        bool usable;
    };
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
        Player tone440(*server, feed, tone(440, 4000ms));
        ASSERT_TRUE(tone440.started());
        auto mic = startMic(backend->micEngines(), DeviceId(example.name));
        ASSERT_TRUE(mic->captured.waitForSeconds(1.5, 5s));
        const AudioFormat format = mic->captured.format();
        EXPECT_EQ(format.sampleRate, example.rate);
        EXPECT_EQ(format.channelCount, static_cast<std::uint32_t>(example.channels));
        {
            std::lock_guard lock(mic->blockMutex);
            for (const std::uint32_t frames : mic->blockFrames) {
                ASSERT_EQ(frames, static_cast<std::uint32_t>(example.rate / 10));
            }
        }
        const std::vector<float> samples = mic->captured.samples();
        const auto heard = levels(std::span(samples).last(example.rate), example.rate, 440, 1000);
        EXPECT_GT(heard.wanted, 0.1);
        EXPECT_GT(decibels(heard.wanted / heard.unwanted), 30);
        EXPECT_TRUE(mic->engine->isRunning());
        mic->engine->removeTap();
        mic->engine->stop();
        EXPECT_FALSE(mic->engine->isRunning());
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
        ASSERT_TRUE(capture->captured.waitForSeconds(2.5, 6s));
        EXPECT_EQ(capture->captured.format(), expected);
        EXPECT_EQ(capture->captured.malformed(), 0);
        const std::vector<float> samples = capture->captured.samples();
        const auto heard = levels(std::span(samples).last(example.rate), example.rate, 440, 1000);
        EXPECT_GT(heard.wanted, 0.05);
        EXPECT_GT(decibels(heard.wanted / heard.unwanted), 30);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseBackendTest,
                         ::testing::Values(ServerKind::pulseAudio, ServerKind::pipeWire),
                         [](const auto& info) { return serverName(info.param); });

}  // namespace
}  // namespace duorec::testing
