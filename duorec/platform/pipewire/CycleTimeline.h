#pragma once

#include <cstdint>
#include <optional>

namespace duorec::pipewire {

// The cycle times of one capture stream's buffers, in order. The daemon hands a buffer over a
// moment before it moves the stream's time to that buffer's cycle; read in between (on a loaded
// machine the daemon's thread may wait there), the time is the cycle before's. Such a time lies
// up to one buffer before where the frames so far reach, and those frames' own count places the
// buffer instead. A time further back is a new time line (a new driver, a restart); one further
// on is cycles the graph skipped.
class CycleTimeline {
  public:
    // The cycle time (nanoseconds) of a buffer of `frames` at `rate` that the graph times at
    // `graphTime`.
    std::int64_t place(std::int64_t graphTime, std::uint32_t frames, std::uint32_t rate);

  private:
    std::optional<std::int64_t> next_;
};

}  // namespace duorec::pipewire
