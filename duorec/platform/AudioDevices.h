#pragma once

#include <functional>
#include <optional>
#include <string>

#include "dispatch/TaskQueue.h"

namespace duorec {

// An audio device as the audio server names it: a source for inputs, a sink for outputs. The
// name is stable across reconnections and is what the parent sees as a microphone's UID.
using DeviceId = std::string;

// What the recorder hears about devices. Each handler runs on the queue given to `watch`.
struct DeviceListeners {
    std::function<void()> defaultOutputChanged;
    std::function<void()> defaultInputChanged;
    // A device came or went, or changed in a way a capture may care about.
    std::function<void()> devicesChanged;
    // The audio server went away and is back: every capture made before is gone.
    std::function<void()> serverReturned;
};

// Device queries and device events. Queries may be made on any thread; each answers within a
// bounded time, with nothing when the server cannot be asked.
class AudioDevices {
  public:
    virtual ~AudioDevices() = default;

    // The default input when it is usable (see `micDevice`).
    virtual std::optional<DeviceId> defaultInput() = 0;
    // The input named `uid` when it is usable: it exists, has at least one channel and is not
    // the monitor of an output.
    virtual std::optional<DeviceId> micDevice(const std::string& uid) = 0;
    // A device's name for people.
    virtual std::optional<std::string> deviceName(const DeviceId& device) = 0;
    // The default output's UID.
    virtual std::optional<std::string> defaultOutputUID() = 0;

    // Installs the listeners for good; events are delivered on `queue`.
    virtual void watch(TaskQueue& queue, DeviceListeners listeners) = 0;
};

}  // namespace duorec
