#pragma once

#include "platform/AudioAccess.h"
#include "platform/pulse/PulseLoop.h"
#include "platform/pulse/ServerLink.h"

namespace duorec::pulse {

// There is no prompt: what we may capture follows from whether the server takes our
// connection. It refuses a client it does not trust ("Access denied"); with no server to ask,
// nothing is decided yet.
class PulseAccess final : public AudioAccess {
  public:
    PulseAccess(PulseLoop& loop, ServerLink& link);

    MicAccess micAccess() override;
    // Answers at once, on the calling thread.
    void requestMicAccess(std::function<void(bool granted)> answered) override;
    std::optional<int> systemAudioAccess() override;
    // Granted unless the server refused us: without a server the capture fails to start and
    // is tried again when one appears.
    void requestSystemAudioAccess(std::function<void(bool granted)> answered) override;

  private:
    PulseLoop& loop_;
    ServerLink& link_;
};

}  // namespace duorec::pulse
