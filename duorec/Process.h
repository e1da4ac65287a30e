#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dispatch/TaskQueue.h"
#include "media/AudioBuffer.h"

namespace duorec {

// Process-wide state, made once at start-up before any command runs.
struct ProcessState {
    std::unique_ptr<TaskQueue> outQ;  // every frame written while recording
    std::unique_ptr<TaskQueue> work;  // all recorder and track state
    std::chrono::system_clock::time_point started;
    // The origin of track time. Kept on the monotonic clock so that a wall-clock step during a
    // recording cannot move an anchor.
    MonoTime startedMono;
    std::vector<std::string> args;
    std::int64_t part = 0;
    double startOffsetMs = 0;
    // Host clock ticks (CLOCK_MONOTONIC nanoseconds) at start-up, the base of heard times.
    std::uint64_t startedHost = 0;
    double hostMsPerTick = 0;
    AudioFormat mono16;  // the stream's format: float, one channel, 16000 Hz
    AudioFormat mono48;  // the files' format: float, one channel, 48000 Hz
    bool testing = false;
    std::filesystem::path dir;

    // Milliseconds since start-up on the monotonic clock.
    double trackTimeMs(MonoTime now) const {
        return std::chrono::duration<double, std::milli>(now - startedMono).count();
    }
};

inline constexpr const char* outQueueLabel = "halvex.meeting.out";
inline constexpr const char* workQueueLabel = "halvex.meeting.work";

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open. Run first: otherwise the
// first file, socket or pipe the program opens becomes standard output (say), and every frame
// goes into it. False when one could not be opened.
bool openMissingStandardDescriptors();

ProcessState startUp(Scheduler& scheduler, std::vector<std::string> args,
                     const char* testEnvironmentValue);

// Host clock ticks of a monotonic instant.
std::uint64_t hostTicks(MonoTime time);

}  // namespace duorec
