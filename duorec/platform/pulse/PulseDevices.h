#pragma once

#include <utility>
#include <vector>

#include "platform/AudioDevices.h"
#include "platform/pulse/PulseLoop.h"
#include "platform/pulse/ServerLink.h"

namespace duorec::pulse {

// Devices as the server names them: a device's UID is its name, its name for people the
// description. Queries ask the server afresh; events come from the link's model of it.
class PulseDevices final : public AudioDevices, private LinkObserver {
  public:
    PulseDevices(PulseLoop& loop, ServerLink& link);

    // Drops the listeners; called on the loop thread before the link goes.
    void shutdown();

    std::optional<DeviceId> defaultInput() override;
    std::optional<DeviceId> micDevice(const std::string& uid) override;
    std::optional<std::string> deviceName(const DeviceId& device) override;
    std::optional<std::string> defaultOutputUID() override;
    void watch(TaskQueue& queue, DeviceListeners listeners) override;

  private:
    void linkReady(bool returned) override;
    void serverChanged(const ServerFacts& before, const ServerFacts& after) override;
    void sinkChanged(const DeviceFacts* before, const DeviceFacts* after) override;
    void sourceChanged(const DeviceFacts* before, const DeviceFacts* after) override;

    void tell(std::function<void()> DeviceListeners::*event);
    // Asks `question` once the link is ready; nothing when it is not, or on no answer in time.
    std::optional<std::string> ask(
        std::function<void(std::function<void(std::optional<std::string>)>)> question);

    PulseLoop& loop_;
    ServerLink& link_;
    std::vector<std::pair<TaskQueue*, DeviceListeners>> listeners_;
};

}  // namespace duorec::pulse
