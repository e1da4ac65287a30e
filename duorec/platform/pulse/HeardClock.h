#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace duorec::pulse {

// When each frame of a capture stream was heard, on the host clock (CLOCK_MONOTONIC
// nanoseconds). Frames are counted from the stream's first; the server's timing readings say
// which frame was being heard at some host time. Heard times follow the frame count at the
// stream's rate from an origin (the heard time of frame 0) taken from the readings: the median
// of the last few, so that a reading a whole PipeWire quantum off does not show, followed at a
// bounded pace, so that heard times stay within a few milliseconds of the frame count while a
// server clock that runs slow or fast is still followed. When the latest few readings all put
// the origin far to the same side, the stream lost or gained frames, and heard times step with
// them; readings scatter too much under load for them to agree closely with each other.
class HeardClock {
  public:
    explicit HeardClock(double rate);

    // A timing reading: at host time `hostNs` the frame being heard was `frame` (fractional),
    // counting the lead apart.
    void observe(double hostNs, double frame);
    // How many frames the frame heard runs ahead of what the readings say. It changes with the
    // server's processing (PipeWire's quantum), and heard times step with it.
    void setLead(double frames) { leadFrames_ = frames; }

    // Whether enough readings came, and the lead, to tell heard times.
    bool known() const;
    // The host time of `frame`; only when known.
    double heardAt(double frame) const;
    // The frame heard at `hostNs`; only when known.
    double frameAt(double hostNs) const;

  private:
    double rate_;
    // Frame 0's heard time by each of the last readings.
    std::deque<double> readings_;
    double originNs_ = 0;
    std::optional<double> leadFrames_;
};

}  // namespace duorec::pulse
