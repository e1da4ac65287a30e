#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/simulated/SimulatedAudio.h"

namespace duorec::simulated {

// A recording's worst day, one event at a time, to be run round and round: unplugging and
// plugging the "usb" microphone, default changes, "mic" choices, rate changes, a pause, the
// server going and returning, failed starts. Made for a server with the sources "builtin" and
// "usb" and the sinks "speakers" and "headset"; `plugUsb` adds "usb" back, `line` hands the
// recorder a control line.
std::vector<std::function<void()>> deviceChurn(SimulatedAudio& audio, std::function<void()> plugUsb,
                                               std::function<void(const std::string&)> line);

}  // namespace duorec::simulated
