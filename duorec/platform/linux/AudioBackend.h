#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/AudioPlatform.h"

namespace duorec {

namespace pulse {
class PulseBackend;
}
namespace pipewire {
class PwBackend;
}

// The audio backend of this machine: PipeWire's own graph when a PipeWire daemon answers on
// the user's socket, the PulseAudio protocol otherwise. HALVEX_DUOREC_AUDIO=pulse|pipewire
// overrides the choice for a setup where the chosen one misbehaves.
class AudioBackend {
  public:
    // Chooses and connects; the choice is logged once.
    explicit AudioBackend(const std::function<void(std::string_view)>& log);
    ~AudioBackend();
    AudioBackend(const AudioBackend&) = delete;
    AudioBackend& operator=(const AudioBackend&) = delete;

    AudioPlatform platform(Processes& processes);

  private:
    std::unique_ptr<pulse::PulseBackend> pulse_;
    std::unique_ptr<pipewire::PwBackend> pipeWire_;
};

// Whether a PipeWire daemon accepts connections on the socket a client would use.
bool pipeWireAnswers();

}  // namespace duorec
