#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Output.h"
#include "capture/HostClock.h"
#include "dispatch/TaskQueue.h"
#include "platform/AudioDevices.h"
#include "platform/MicEngine.h"

namespace duorec {

// The microphone capture of the "me" track. Each tapped block is cut to its first channel on
// the capture's thread and handed to `onBuffer` on `work`, with the time it was heard when the
// engine tells. Every operation runs on `work`.
class Mic {
  public:
    using BufferHandler = std::function<void(const AudioBuffer&, std::optional<double> heardMs)>;

    Mic(TaskQueue& work, MicEngines& engines, const Output& output, HostClock clock,
        BufferHandler onBuffer)
        : onBuffer(std::move(onBuffer)),
          work_(work),
          engines_(engines),
          output_(output),
          clock_(clock) {}
    Mic(const Mic&) = delete;
    Mic& operator=(const Mic&) = delete;

    // Builds a new engine and starts capturing on it.
    bool start();
    // Starts the existing engine again after it stopped.
    bool restart();
    // Switches the existing engine to `target`.
    bool move(const DeviceId& target);
    // Removes the tap, stops the engine and drops it.
    void tearDown();

    // The running engine; none before the first successful start and after a tear-down.
    std::unique_ptr<MicEngine> engine;
    // The input to use; none means the default input.
    std::optional<DeviceId> device;
    const BufferHandler onBuffer;
    // Runs on `work` when something stopped the current engine under us.
    std::function<void()> onConfigurationChange;

  private:
    bool tap(MicEngine& target);
    bool choose(const DeviceId& target, MicEngine& on);
    void log(const std::string& message) const { output_.log(message); }

    TaskQueue& work_;
    MicEngines& engines_;
    const Output& output_;
    const HostClock clock_;
    // Tells the current engine's configuration changes from those of engines already dropped.
    std::uint64_t engineSerial_ = 0;
};

}  // namespace duorec
