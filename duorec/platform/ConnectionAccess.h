#pragma once

#include "platform/AudioAccess.h"

namespace duorec {

// Access where there is no prompt: what we may capture follows from whether the audio server
// takes our connection. A backend says only that (`micAccess`); the rest follows from it.
class ConnectionAccess : public AudioAccess {
  public:
    // Answers at once, on the calling thread.
    void requestMicAccess(std::function<void(bool granted)> answered) override {
        answered(micAccess() == MicAccess::authorized);
    }

    std::optional<int> systemAudioAccess() override {
        switch (micAccess()) {
            case MicAccess::authorized:
                return 0;
            case MicAccess::denied:
                return 1;
            case MicAccess::notDetermined:
            case MicAccess::restricted:
                break;
        }
        return 2;
    }

    // Granted unless the server refused us: without a server the capture fails to start and
    // is tried again when one appears.
    void requestSystemAudioAccess(std::function<void(bool granted)> answered) override {
        answered(micAccess() != MicAccess::denied);
    }
};

}  // namespace duorec
