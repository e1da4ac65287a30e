#pragma once

#include <optional>

namespace duorec {

// Follows a capture device's clock against the host clock. A device's samples come at its own
// rate, which runs a little fast or slow against the host (real devices differ by about 0.3 s an
// hour, a loaded server's graph by more); counted as they come, every later sound would move by
// the difference. From how far each buffer's heard time lies from where the samples so far
// reach, this gives the stretch to resample the next samples by, so the track follows the
// device without dropping or inserting a sample.
//
// A proportional-integral control over an error smoothed for half a second: the integral learns
// the device's steady drift, the proportional part takes out what is left, critically damped
// over about two seconds. A device 0.3% off stays within about 3 ms of its heard times, one 2%
// off within about 20 ms; a stray that stays (a step in the heard times) is taken out in a few
// seconds, and the stretch never moves further than 3% from 1.
class ClockFollower {
  public:
    // `strayMs`: the buffer's heard time less where the samples so far reach; more than 0 when
    // the device delivered fewer samples than the time that passed. `spanMs`: the buffer's
    // length. Returns the stretch for the buffer and those after it.
    double follow(double strayMs, double spanMs);

    double stretch() const { return stretch_; }

    static constexpr double maxCorrection = 0.03;

  private:
    std::optional<double> smoothedMs_;
    double drift_ = 0;
    double stretch_ = 1;
};

}  // namespace duorec
