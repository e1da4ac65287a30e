#pragma once

#include "platform/ConnectionAccess.h"
#include "platform/pulse/PulseLoop.h"
#include "platform/pulse/ServerLink.h"

namespace duorec::pulse {

// There is no prompt: what we may capture follows from whether the server takes our
// connection. It refuses a client it does not trust ("Access denied"); with no server to ask,
// nothing is decided yet.
class PulseAccess final : public ConnectionAccess {
  public:
    PulseAccess(PulseLoop& loop, ServerLink& link);

    MicAccess micAccess() override;

  private:
    PulseLoop& loop_;
    ServerLink& link_;
};

}  // namespace duorec::pulse
