#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DuorecCore/Frame.h"

namespace duorec {

// The wire name of a raw microphone authorisation state; unknown values are "notDetermined".
std::string_view micStatusName(std::int64_t rawValue);

// The `permissions` report: {"mic": <name>, "systemAudio": <0 granted, 1 denied, 2 undecided>}.
FrameHeader permissionsJSON(std::string_view mic, std::int64_t systemAudio);

}  // namespace duorec
