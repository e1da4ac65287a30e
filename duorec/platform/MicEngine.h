#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "media/AudioBuffer.h"
#include "media/Expected.h"
#include "platform/AudioDevices.h"

namespace duorec {

// The rate and channel count of one side of a capture.
struct StreamShape {
    double sampleRate = 0;
    std::uint32_t channelCount = 0;
};

// One microphone capture engine: pointed at an input (the default one unless told otherwise),
// tapped in blocks, started, stopped and started again. Calls come from one queue; each
// returns within a bounded time even when the audio server hangs.
//
// Statuses are 0 on success or a negative number from the audio server's error codes.
class MicEngine {
  public:
    virtual ~MicEngine() = default;

    // Points the engine at `device`.
    virtual int setDevice(const DeviceId& device) = 0;
    // The device side: the rate and channels the input itself runs at.
    virtual std::optional<StreamShape> deviceShape() = 0;
    // The client side: what the engine would deliver if left alone.
    virtual std::optional<StreamShape> clientShape() = 0;
    virtual int setClientRate(double rate) = 0;
    // What the tap will deliver; a rate of 0 or no channels when there is no input to tap.
    virtual StreamShape inputShape() = 0;

    // From the next start on, blocks of `frames` frames in the input shape (non-interleaved)
    // go to `onBuffer` on the capture's own thread, each with the host time (CLOCK_MONOTONIC
    // nanoseconds, or the virtual clock) at which its first frame was heard when the engine can
    // tell. Nothing runs after `removeTap` returns.
    using TapHandler =
        std::function<void(const AudioBuffer&, std::optional<std::uint64_t> hostTime)>;
    virtual void installTap(std::uint32_t frames, TapHandler onBuffer) = 0;
    virtual void removeTap() = 0;

    // Prepares and starts capturing; the error says why not.
    virtual Status start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() = 0;
};

class MicEngines {
  public:
    virtual ~MicEngines() = default;

    // A new engine. `onConfigurationChange` runs, on any thread, whenever something stops the
    // running engine under us: its device vanished, was suspended or changed, the stream
    // failed or fell silent, the server went away. Never after the engine is destroyed.
    virtual std::unique_ptr<MicEngine> make(std::function<void()> onConfigurationChange) = 0;
};

}  // namespace duorec
