#pragma once

#include "Output.h"
#include "Process.h"
#include "platform/AudioPlatform.h"
#include "track/Track.h"

namespace duorec {

// The microphone check before a recording: a refused or undecided-and-refused microphone is
// reported with a "no-mic" warning, and the recording goes on regardless.
void checkMicAccess(AudioAccess& access, Output& output);

// `record`: writes this part's timeline, checks the microphone, starts the recorder on `work`
// and feeds it the control lines of standard input. Never returns: the process ends when the
// recorder has finished both files.
[[noreturn]] void record(ProcessState& state, TrackEnvironment& tracks, Output& output,
                         AudioPlatform platform);

}  // namespace duorec
