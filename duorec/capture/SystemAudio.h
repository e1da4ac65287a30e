#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Output.h"
#include "capture/HostClock.h"
#include "dispatch/TaskQueue.h"
#include "platform/AudioDevices.h"
#include "platform/OutputTaps.h"
#include "platform/Processes.h"

namespace duorec {

// The system-audio capture of the "them" track: everything the default output plays except our
// own process family, mixed to one channel, each buffer with the time it was heard. Buffers
// reach `onBuffer` on `work`; every operation runs on `work`.
class SystemAudio {
  public:
    using BufferHandler = std::function<void(const AudioBuffer&, std::optional<double> heardMs)>;

    SystemAudio(TaskQueue& work, OutputTaps& taps, AudioDevices& devices, Processes& processes,
                const Output& output, HostClock clock, BufferHandler onBuffer)
        : onBuffer(std::move(onBuffer)),
          work_(work),
          taps_(taps),
          devices_(devices),
          processes_(processes),
          output_(output),
          clock_(clock) {}
    SystemAudio(const SystemAudio&) = delete;
    SystemAudio& operator=(const SystemAudio&) = delete;

    // Which players are ours: this process, its parent, and the parent's other children.
    ProcessFilter ownProcesses() const;

    // Builds tap, aggregate device, listeners and IO proc and starts the device; on any failure
    // undoes what it built and gives false.
    bool start();
    // Tears everything down; safe in any state and more than once.
    void stop();

    AudioObjectId tap = 0;
    AudioObjectId agg = 0;
    std::optional<IOProcId> proc;
    const BufferHandler onBuffer;
    std::function<void()> onRateChange;
    // Runs when the running capture was stopped under us (its device or server went away).
    std::function<void()> onStopped;
    double rate = 0;
    std::vector<ListenerId> listeners;

  private:
    void watch(AudioObjectId object, AudioProperty property, std::function<void()> handler);
    void deliver(const IOCycle& cycle, const AudioFormat& format) const;
    bool fail(const std::string& message);
    void log(const std::string& message) const { output_.log(message); }

    TaskQueue& work_;
    OutputTaps& taps_;
    AudioDevices& devices_;
    Processes& processes_;
    const Output& output_;
    const HostClock clock_;
};

}  // namespace duorec
