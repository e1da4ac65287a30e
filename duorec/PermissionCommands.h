#pragma once

#include <chrono>

#include "Output.h"
#include "platform/AudioAccess.h"

namespace duorec {

// How long a request for access may wait for its answer.
inline constexpr std::chrono::seconds accessRequestLimit{120};

// `permissions`: {"mic": <name>, "systemAudio": <0, 1 or 2>}. Asks nobody.
int reportPermissions(AudioAccess& access, Output& output);
// `mic-auth`: asks when undecided, then {"status": <name>}.
int requestMicPermission(AudioAccess& access, Output& output);
// `audio-auth`: asks when undecided, then {"status": <0, 1 or 2>}.
int requestSystemAudioPermission(AudioAccess& access, Output& output);

}  // namespace duorec
