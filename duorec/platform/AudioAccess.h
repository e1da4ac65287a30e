#pragma once

#include <functional>
#include <optional>

namespace duorec {

// Microphone access in the wire's raw values.
enum class MicAccess { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

// What the platform lets us capture. There is no prompt on this platform: access follows
// from whether the audio server takes our connection.
class AudioAccess {
  public:
    virtual ~AudioAccess() = default;

    virtual MicAccess micAccess() = 0;
    // Asks for microphone access; `answered` runs with the answer, on any thread.
    virtual void requestMicAccess(std::function<void(bool granted)> answered) = 0;
    // 0 granted, 1 denied, 2 not decided; nothing when there is no service to ask.
    virtual std::optional<int> systemAudioAccess() = 0;
    // Asks for system-audio access; `answered` runs with the answer, on any thread.
    virtual void requestSystemAudioAccess(std::function<void(bool granted)> answered) = 0;
};

}  // namespace duorec
