#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioPlatform.h"

namespace duorec::simulated {

// A scripted audio server on a virtual clock, for tests of everything above the platform seam:
// devices that come and go, defaults, rates, starts that fail, a server that goes away and
// returns, permission answers, a process table, and captures that deliver known sound in
// 100 ms cycles on a queue of their own.
class SimulatedAudio final : public AudioDevices,
                             public MicEngines,
                             public OutputTaps,
                             public AudioAccess,
                             public Processes {
  public:
    // A sound as a function of time in milliseconds since `origin`, and of the channel.
    using Sound = std::function<float(double ms, std::uint32_t channel)>;

    struct Device {
        std::string name;
        double rate = 48000;
        std::uint32_t channels = 1;
        bool monitor = false;  // a monitor of an output is no microphone
        Sound sound;           // what an input records; unused for outputs
        // How much faster the device's clock runs than its rate says: at 0.003 it makes 0.3%
        // more frames a second than `rate`, as real devices drift against the host clock.
        double fast = 0;
    };
    struct Player {
        int pid = 0;
        DeviceId sink;
        Sound sound;
    };

    SimulatedAudio(Scheduler& scheduler, MonoTime origin);
    ~SimulatedAudio() override;

    AudioPlatform platform() { return {*this, *this, *this, *this, *this}; }

    // The script.
    void addSource(const DeviceId& id, Device device);
    void removeSource(const DeviceId& id);
    void setDefaultSource(std::optional<DeviceId> id);
    void addSink(const DeviceId& id, Device device);
    void removeSink(const DeviceId& id);
    void setDefaultSink(std::optional<DeviceId> id);
    void setRate(const DeviceId& id, double rate);
    void play(Player player);
    void stopPlaying(int pid);
    void serverGoesAway();
    void serverReturns();
    // The next `count` starts fail.
    int failingMicStarts = 0;
    int failingSystemStarts = 0;
    // The rate a capture takes when not told otherwise.
    double serverRate = 48000;

    MicAccess micAnswer = MicAccess::authorized;
    std::optional<int> systemAnswer = 0;
    bool systemRequestGrants = true;
    int micRequests = 0;
    // When microphone engines were asked to start, in ms since the origin.
    std::vector<double> micStartTimes;
    int systemRequests = 0;

    int ownProcess = 4000;
    int parentProcess = 3000;
    std::map<int, int> parents;

    // What is running now.
    int runningMicEngines() const;
    int runningSystemCaptures() const;
    int liveObjects() const;

    // AudioDevices
    std::optional<DeviceId> defaultInput() override;
    std::optional<DeviceId> micDevice(const std::string& uid) override;
    std::optional<std::string> deviceName(const DeviceId& device) override;
    std::optional<std::string> defaultOutputUID() override;
    void watch(TaskQueue& queue, DeviceListeners listeners) override;

    // MicEngines
    std::unique_ptr<MicEngine> make(std::function<void()> onConfigurationChange) override;

    // OutputTaps
    int createTap(ProcessFilter excluded, AudioObjectId& tap) override;
    int tapFormat(AudioObjectId tap, AudioFormat& format) override;
    std::optional<double> tapRate(AudioObjectId tap) override;
    int createAggregate(AudioObjectId tap, const std::string& outputUID,
                        AudioObjectId& aggregate) override;
    int nominalRate(AudioObjectId aggregate, double& rate) override;
    bool exists(AudioObjectId object) override;
    std::optional<ListenerId> watch(AudioObjectId object, AudioProperty property, TaskQueue& queue,
                                    std::function<void()> handler) override;
    void unwatch(ListenerId listener) override;
    int createIOProc(AudioObjectId aggregate, std::function<void(const IOCycle&)> block,
                     IOProcId& proc) override;
    int startDevice(AudioObjectId aggregate, IOProcId proc) override;
    void stopDevice(AudioObjectId aggregate, IOProcId proc) override;
    void destroyIOProc(AudioObjectId aggregate, IOProcId proc) override;
    void destroyAggregate(AudioObjectId aggregate) override;
    void destroyTap(AudioObjectId tap) override;

    // AudioAccess
    MicAccess micAccess() override { return micAnswer; }
    void requestMicAccess(std::function<void(bool granted)> answered) override;
    std::optional<int> systemAudioAccess() override { return systemAnswer; }
    void requestSystemAudioAccess(std::function<void(bool granted)> answered) override;

    // Processes
    int ownPid() override { return ownProcess; }
    int parentPid() override { return parentProcess; }
    std::optional<int> parentOf(int pid) override;

  private:
    class Engine;
    struct Tap {
        ProcessFilter excluded;
        std::optional<DeviceId> sink;  // set by the aggregate device
    };
    struct Aggregate {
        AudioObjectId tap = 0;
        DeviceId sink;
        std::function<void(const IOCycle&)> block;
        ScheduledTask cycles;
        double position = 0;  // ms of the next frame
    };
    struct Listener {
        AudioObjectId object = 0;
        AudioProperty property{};
        TaskQueue* queue = nullptr;
        std::function<void()> handler;
    };

    void notify(AudioObjectId object, AudioProperty property);
    void deviceEvent(std::function<void()> DeviceListeners::*which);
    void stopCapturesOn(const DeviceId& id);
    void stopAggregate(Aggregate& aggregate, bool underUs, AudioObjectId id);
    void runCycle(AudioObjectId aggregate);
    double msNow() const;
    bool isUsableInput(const DeviceId& id) const;
    std::optional<DeviceId> usableDefaultInput() const;

    Scheduler& scheduler_;
    const MonoTime origin_;
    std::unique_ptr<TaskQueue> captureQueue_;
    bool serverUp_ = true;
    std::map<DeviceId, Device> sources_;
    std::map<DeviceId, Device> sinks_;
    std::optional<DeviceId> defaultSource_;
    std::optional<DeviceId> defaultSink_;
    std::vector<Player> players_;
    std::vector<std::pair<TaskQueue*, DeviceListeners>> deviceListeners_;
    std::vector<Engine*> engines_;
    std::map<AudioObjectId, Tap> taps_;
    std::map<AudioObjectId, Aggregate> aggregates_;
    std::map<ListenerId, Listener> listeners_;
    std::uint32_t nextObject_ = 1;
};

}  // namespace duorec::simulated
