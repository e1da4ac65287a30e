#pragma once

#include "platform/AudioAccess.h"
#include "platform/AudioDevices.h"
#include "platform/MicEngine.h"
#include "platform/OutputTaps.h"
#include "platform/Processes.h"

namespace duorec {

// The services a recording runs on, from one backend.
struct AudioPlatform {
    AudioDevices& devices;
    MicEngines& micEngines;
    OutputTaps& outputTaps;
    AudioAccess& access;
    Processes& processes;
};

}  // namespace duorec
