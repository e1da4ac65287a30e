#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/TaskQueue.h"
#include "media/AudioBuffer.h"

namespace duorec {

// Objects of the system-audio service: taps, aggregate devices, IO procs, listeners. 0 is none.
using AudioObjectId = std::uint32_t;
using IOProcId = std::uint32_t;
using ListenerId = std::uint32_t;

// Which processes a tap leaves out; asked on any thread, with the process id of a player.
using ProcessFilter = std::function<bool(int pid)>;

// One cycle of captured output, valid only during the call that hands it over.
struct IOCycle {
    // Interleaved buffers in the tap's format; a capture may offer several.
    std::vector<AudioBuffer> input;
    // The host clock (CLOCK_MONOTONIC nanoseconds, or the virtual clock) when the first frame
    // was heard; nothing when the capture cannot tell.
    std::optional<std::uint64_t> hostTime;
};

// A property of a tap or aggregate device that can be watched. `deviceIsAlive` changes once:
// when the running device was stopped under us (its output or the server went away, or it
// stopped delivering).
enum class AudioProperty { nominalSampleRate, tapFormat, deviceIsAlive };

// Capture of what the computer plays. A tap takes every stream of the default output except
// those of excluded processes; an aggregate device binds a tap to one output device and runs
// its clock; an IO proc receives the aggregate device's cycles on the capture's own thread.
// Calls come from one queue and each returns within a bounded time.
//
// Statuses are 0 on success or a negative number from the audio server's error codes.
class OutputTaps {
  public:
    virtual ~OutputTaps() = default;

    virtual int createTap(ProcessFilter excluded, AudioObjectId& tap) = 0;
    virtual int tapFormat(AudioObjectId tap, AudioFormat& format) = 0;
    // The tap's current rate; nothing when it cannot be read.
    virtual std::optional<double> tapRate(AudioObjectId tap) = 0;
    virtual int createAggregate(AudioObjectId tap, const std::string& outputUID,
                                AudioObjectId& aggregate) = 0;
    virtual int nominalRate(AudioObjectId aggregate, double& rate) = 0;
    virtual bool exists(AudioObjectId object) = 0;

    // `handler` runs on `queue` whenever `property` of `object` changes; nothing when the
    // listener cannot be installed.
    virtual std::optional<ListenerId> watch(AudioObjectId object, AudioProperty property,
                                            TaskQueue& queue, std::function<void()> handler) = 0;
    virtual void unwatch(ListenerId listener) = 0;

    // Nothing runs after `destroyIOProc` returns.
    virtual int createIOProc(AudioObjectId aggregate, std::function<void(const IOCycle&)> block,
                             IOProcId& proc) = 0;
    virtual int startDevice(AudioObjectId aggregate, IOProcId proc) = 0;
    virtual void stopDevice(AudioObjectId aggregate, IOProcId proc) = 0;
    virtual void destroyIOProc(AudioObjectId aggregate, IOProcId proc) = 0;
    virtual void destroyAggregate(AudioObjectId aggregate) = 0;
    virtual void destroyTap(AudioObjectId tap) = 0;
};

}  // namespace duorec
