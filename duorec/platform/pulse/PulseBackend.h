#pragma once

#include <memory>
#include <string>

#include "platform/AudioPlatform.h"

namespace duorec::pulse {

class PulseLoop;
class ServerLink;
class PulseDevices;
class PulseMicEngines;
class PulseOutputTaps;
class PulseAccess;

// The audio platform on a PulseAudio server, or on PipeWire's PulseAudio service. It connects
// when first asked and again whenever the server comes back. Objects made from it (microphone
// engines, taps) go before it does.
class PulseBackend {
  public:
    // `clientName` is how the server lists us.
    explicit PulseBackend(const std::string& clientName);
    ~PulseBackend();
    PulseBackend(const PulseBackend&) = delete;
    PulseBackend& operator=(const PulseBackend&) = delete;

    AudioDevices& devices();
    MicEngines& micEngines();
    OutputTaps& outputTaps();
    AudioAccess& access();
    AudioPlatform platform(Processes& processes);

  private:
    std::unique_ptr<PulseLoop> loop_;
    std::unique_ptr<ServerLink> link_;
    std::unique_ptr<PulseDevices> devices_;
    std::unique_ptr<PulseMicEngines> micEngines_;
    std::unique_ptr<PulseOutputTaps> outputTaps_;
    std::unique_ptr<PulseAccess> access_;
};

}  // namespace duorec::pulse
