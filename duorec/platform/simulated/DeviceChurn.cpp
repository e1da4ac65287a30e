/*
 * Returns one round of steps as closures to be run in order, since later ones build on earlier
 * ones: "usb" is chosen only after `plugUsb` has put it back. They hold `audio` by reference, so
 * it must outlive them.
 */
#include "platform/simulated/DeviceChurn.h"

namespace duorec::simulated {

std::vector<std::function<void()>> deviceChurn(SimulatedAudio& audio, std::function<void()> plugUsb,
                                               std::function<void(const std::string&)> line) {
    return {
        [&audio] { audio.removeSource("usb"); },
        plugUsb,
        [&audio] { audio.setDefaultSink("headset"); },
        [line] { line("mic usb"); },
        [&audio] { audio.setRate("speakers", 44100); },
        [&audio] { audio.setDefaultSource("usb"); },
        [&audio] { audio.setDefaultSink("speakers"); },
        [line] { line("pause"); },
        [line] { line("resume"); },
        [&audio] { audio.serverGoesAway(); },
        [&audio] { audio.serverReturns(); },
        [&audio] { audio.failingMicStarts = 2; },
        [line] { line("mic auto"); },
        [&audio] { audio.setDefaultSource("builtin"); },
        [&audio] { audio.setRate("speakers", 48000); },
        [&audio] {
            // Set before the switch, so that a capture started in answer to the new default meets
            // the failure.
            audio.failingSystemStarts = 1;
            audio.setDefaultSink("headset");
        },
        [&audio] { audio.setDefaultSink("speakers"); },
    };
}

}  // namespace duorec::simulated
