#pragma once

#include <istream>

#include "Process.h"
#include "track/Track.h"

namespace duorec {

// The diagnostic run of the track writer, for tests: feeds the `--me` and `--them` fixture
// files through two tracks at about real-time pace, reports "writer-fed", then finishes both
// files when standard input says "finish" and leaves them unfinished otherwise. Gives the exit
// status.
int writerProbe(const ProcessState& state, TrackEnvironment& environment, std::istream& input);

}  // namespace duorec
