#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/AudioDevices.h"
#include "platform/ConnectionAccess.h"
#include "platform/pipewire/PwGraph.h"
#include "platform/pipewire/PwLoop.h"

namespace duorec::pipewire {

// Devices and their events from the graph's mirror: inputs are `Audio/Source` nodes, outputs
// `Audio/Sink` nodes, a device's UID is its node name and its name the node's description.
class PwDevices final : public AudioDevices, private GraphObserver {
  public:
    PwDevices(PwLoop& loop, PwGraph& graph);
    ~PwDevices() override;

    // Stops the events; called on the loop thread before the graph goes.
    void shutdown();

    std::optional<DeviceId> defaultInput() override;
    std::optional<DeviceId> micDevice(const std::string& uid) override;
    std::optional<std::string> deviceName(const DeviceId& device) override;
    std::optional<std::string> defaultOutputUID() override;
    void watch(TaskQueue& queue, DeviceListeners listeners) override;

  private:
    // What a device event is about: the defaults, and each device's layout and rate.
    struct Seen {
        std::string defaultSink;
        std::string defaultSource;
        std::map<std::string, std::pair<std::vector<std::uint32_t>, std::uint32_t>> devices;
        friend bool operator==(const Seen&, const Seen&) = default;
    };

    void graphChanged() override;
    void graphLost() override;
    Seen seen() const;
    template <class T>
    std::optional<T> answer(std::function<std::optional<T>()> fromGraph);

    PwLoop& loop_;
    PwGraph& graph_;
    TaskQueue* queue_ = nullptr;
    DeviceListeners listeners_;
    std::optional<Seen> last_;
    bool lost_ = false;
};

// Access follows from whether the daemon takes our connection: there is no prompt.
class PwAccess final : public ConnectionAccess {
  public:
    PwAccess(PwLoop& loop, PwGraph& graph) : loop_(loop), graph_(graph) {}

    MicAccess micAccess() override;

  private:
    PwLoop& loop_;
    PwGraph& graph_;
};

}  // namespace duorec::pipewire
