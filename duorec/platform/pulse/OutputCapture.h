#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/OutputTaps.h"
#include "platform/pulse/CaptureStream.h"
#include "platform/pulse/OutputMixer.h"
#include "platform/pulse/PulseLoop.h"
#include "platform/pulse/ServerLink.h"

namespace duorec::pulse {

// What one output plays, without the family's players, on the loop thread.
//
// The output's monitor runs all the time and is the clock: its frames set the time line and
// its heard times are the cycles' host times. While no family player is on the output the
// cycles carry the monitor itself. Every other player has its own stream running beside it
// (a monitor of that one player), so when a family player appears the cycles switch to the
// sum of those streams at once, without waiting for new streams to start, and back to the
// monitor when the family player is gone; the switches are crossfaded.
class OutputCapture final : public LinkObserver {
  public:
    OutputCapture(PulseLoop& loop, ServerLink& link, DeviceFacts sink, ProcessFilter excluded,
                  std::function<void(const IOCycle&)> deliver, std::function<void()> stopped);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Opens the streams; `started` runs once, with 0 when the monitor runs or the code of why
    // not. After a start, `stopped` runs once if the capture stops under us.
    void start(std::function<void(int error)> started);

    // No callback runs from here on; the capture may then be destroyed at leisure.
    void silence();

    void linkLost() override;
    void sinkChanged(const DeviceFacts* before, const DeviceFacts* after) override;
    void sinkInputChanged(const SinkInputFacts* before, const SinkInputFacts* after) override;
    void sinkInputAnnounced(std::uint32_t index) override;
    void clientChanged(const ClientFacts* before, const ClientFacts* after) override;

  private:
    struct Player {
        SinkInputFacts facts;
        // Undecided while its process is not known yet.
        std::optional<bool> family;
        std::unique_ptr<CaptureStream> stream;
        // Where frame 0 of its stream lies on the monitor's time line, once both clocks run.
        std::optional<std::int64_t> offset;
        // Frames that came before the offset was known.
        std::vector<float> early;
        // Where on the monitor's time line its sound could begin, less a fade: cycles are held
        // back from here while it may be family, and a switch away from the monitor for it is
        // over by here.
        std::int64_t heldFrom = 0;
    };

    bool onOutput(const Player& player) const;
    void judge(Player& player);
    void update(Player& player, const SinkInputFacts* before);
    void openPlayerStream(Player& player);
    void playerData(std::uint32_t index, const float* frames, std::uint32_t count);
    void playerEnded(std::uint32_t index);
    void monitorData(const float* frames, std::uint32_t count);
    void familyMayHaveChanged(Clock::time_point at);
    std::int64_t positionAt(Clock::time_point at) const;
    // `heldFrom` for a player the server tells of now.
    std::int64_t holdPosition() const;
    void handOn();
    void stopUnderUs();

    PulseLoop& loop_;
    ServerLink& link_;
    const DeviceFacts sink_;
    const ProcessFilter excluded_;
    std::function<void(const IOCycle&)> deliver_;
    std::function<void()> stopped_;
    std::function<void(int)> started_;
    std::unique_ptr<CaptureStream> monitor_;
    OutputMixer mixer_;
    std::map<std::uint32_t, Player> players_;
    // Players announced and not yet described, with their `heldFrom`.
    std::map<std::uint32_t, std::int64_t> announced_;
    // Players gone whose last frames the mixer still holds.
    std::vector<std::uint32_t> departed_;
    bool familyPlaying_ = false;
    bool running_ = false;
    LoopTimer recheck_;
};

}  // namespace duorec::pulse
