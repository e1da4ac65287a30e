#pragma once

#include <memory>
#include <string>

#include "platform/AudioPlatform.h"

namespace duorec::pipewire {

class PwLoop;
class PwGraph;
class PwDevices;
class PwMicEngines;
class PwOutputTaps;
class PwAccess;

// The audio platform on a PipeWire daemon, through its own graph. It connects when made and
// again whenever the daemon comes back. Objects made from it (microphone engines, taps) go
// before it does.
class PwBackend {
  public:
    // `clientName` is how the daemon lists us.
    explicit PwBackend(const std::string& clientName);
    ~PwBackend();
    PwBackend(const PwBackend&) = delete;
    PwBackend& operator=(const PwBackend&) = delete;

    AudioDevices& devices();
    MicEngines& micEngines();
    OutputTaps& outputTaps();
    AudioAccess& access();
    AudioPlatform platform(Processes& processes);

  private:
    std::unique_ptr<PwLoop> loop_;
    std::unique_ptr<PwGraph> graph_;
    std::unique_ptr<PwDevices> devices_;
    std::unique_ptr<PwMicEngines> micEngines_;
    std::unique_ptr<PwOutputTaps> outputTaps_;
    std::unique_ptr<PwAccess> access_;
};

}  // namespace duorec::pipewire
