#pragma once

#include <memory>

#include "platform/MicEngine.h"
#include "platform/pipewire/PwGraph.h"
#include "platform/pipewire/PwLoop.h"

namespace duorec::pipewire {

// Microphone engines: each a capture stream on one input node, linked by the session manager
// and never moved by it.
class PwMicEngines final : public MicEngines {
  public:
    PwMicEngines(PwLoop& loop, PwGraph& graph) : loop_(loop), graph_(graph) {}

    std::unique_ptr<MicEngine> make(std::function<void()> onConfigurationChange) override;

  private:
    PwLoop& loop_;
    PwGraph& graph_;
};

// The input named `name`, or the default one when `name` is empty, when it is usable: an input
// device (never an output's monitor) with a known layout.
const NodeFacts* usableSource(const PwGraph& graph, const std::string& name);

}  // namespace duorec::pipewire
