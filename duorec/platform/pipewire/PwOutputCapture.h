#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "platform/OutputTaps.h"
#include "platform/pipewire/PwCapture.h"
#include "platform/pipewire/PwGraph.h"
#include "platform/pipewire/PwLoop.h"

namespace duorec::pipewire {

// What one output plays, without the family's players, on the loop thread.
//
// One capture node of ours, which the session manager leaves alone, runs all the time. Every
// player routed to the output whose process is known and not of the family has its output
// ports linked to our input ports as well, so the graph mixes them, sample-aligned, in its own
// cycle. A player is linked only once its process is known, so no sample of a family player
// can reach us; its links go when it leaves the output, ends, or turns out to be family.
class PwOutputCapture final : private GraphObserver {
  public:
    PwOutputCapture(PwLoop& loop, PwGraph& graph, std::string sink, AudioLayout layout,
                    std::uint32_t rate, ProcessFilter excluded,
                    std::function<void(const IOCycle&)> deliver, std::function<void()> stopped);
    ~PwOutputCapture();
    PwOutputCapture(const PwOutputCapture&) = delete;
    PwOutputCapture& operator=(const PwOutputCapture&) = delete;

    // Makes our node; `started` runs once, with 0 when it is in the graph or why not. After a
    // start, `stopped` runs once if the capture stops under us.
    void start(std::function<void(int error)> started);
    // No callback runs from here on; the capture may then be destroyed at leisure.
    void silence();

  private:
    using PortPair = std::pair<std::uint32_t, std::uint32_t>;

    void graphChanged() override;
    void graphLost() override;
    void relink();
    std::map<PortPair, std::uint32_t> wantedLinks();
    bool isFamily(std::uint32_t node, const NodeFacts& facts);
    void data(const float* frames, std::uint32_t count, std::optional<std::int64_t> cycleTime);
    void stopUnderUs(bool hadStream = false);

    PwLoop& loop_;
    PwGraph& graph_;
    const std::string sink_;
    const AudioLayout layout_;
    const std::uint32_t rate_;
    const ProcessFilter excluded_;
    std::function<void(const IOCycle&)> deliver_;
    std::function<void()> stopped_;
    std::function<void(int)> started_;
    std::unique_ptr<PwCapture> stream_;
    bool running_ = false;
    // The links we made, by output and input port.
    std::map<PortPair, std::unique_ptr<ProxyHandle>> links_;
    // Players judged, by node: whether they are of the family.
    std::map<std::uint32_t, bool> family_;
};

}  // namespace duorec::pipewire
