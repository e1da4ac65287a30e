#pragma once

#include <memory>

#include "platform/MicEngine.h"
#include "platform/pulse/PulseLoop.h"
#include "platform/pulse/ServerLink.h"

namespace duorec::pulse {

// Microphone engines: one record stream each, on the chosen source or the server's default
// one, at the source's own layout and at the rate the front end settles on.
class PulseMicEngines final : public MicEngines {
  public:
    PulseMicEngines(PulseLoop& loop, ServerLink& link);

    std::unique_ptr<MicEngine> make(std::function<void()> onConfigurationChange) override;

  private:
    PulseLoop& loop_;
    ServerLink& link_;
};

}  // namespace duorec::pulse
