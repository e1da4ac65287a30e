#pragma once

#include <cstdint>
#include <optional>

namespace duorec::pulse {

// When each frame of a capture stream was heard, on the host clock (CLOCK_MONOTONIC
// nanoseconds). Frames are counted from the stream's first; the server's timing readings say
// which frame was being heard at some host time. Heard times follow the frame count at the
// stream's rate, and the origin drifts slowly towards the readings, so one reading's error
// barely shows while a server clock that runs slow or fast is followed.
class HeardClock {
  public:
    explicit HeardClock(double rate);

    // A timing reading: at host time `hostNs` the frame being heard was `frame` (fractional).
    void observe(double hostNs, double frame);

    bool known() const { return originNs_.has_value(); }
    // The host time of `frame`; only when known.
    double heardAt(double frame) const;
    // The frame heard at `hostNs`; only when known.
    double frameAt(double hostNs) const;

  private:
    double rate_;
    // The host time of frame 0.
    std::optional<double> originNs_;
    // Readings in a row that disagree by more than a jump: the stream lost or skipped frames.
    int disagreeing_ = 0;
};

}  // namespace duorec::pulse
