#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse/PulseHandles.h"

namespace duorec::testing {

// Clicks of 1 ms played from this process on a playback stream whose own timing reports tell
// when the server played each of them: the server's playback accounting, independent of any
// capture's and of when this process got to run. (A player in another process can only say
// when it was handed the sound; on a busy machine, or on PipeWire, which starts a stream up to
// a quantum after its first data, it plays later than that.) The stream goes to the server in
// PULSE_SERVER, and plays silence after the last click until the object is destroyed.
class TimedClicks {
  public:
    // `clickFrames` count from the stream's first frame, at `soundRate`.
    TimedClicks(const std::string& sink, std::vector<std::int64_t> clickFrames);
    ~TimedClicks();
    TimedClicks(const TimedClicks&) = delete;
    TimedClicks& operator=(const TimedClicks&) = delete;

    // Waits until the stream has played past the last click.
    bool waitUntilPlayed(std::chrono::milliseconds limit);
    // When click `i` was played, on CLOCK_MONOTONIC, by the median of the stream's timing
    // reports; only once played.
    std::chrono::nanoseconds playedAt(std::size_t i);

  private:
    void run(const std::string& sink);
    void write(pa_stream* stream, std::size_t bytes);
    void timed(pa_stream* stream, int success);

    const std::vector<std::int64_t> clickFrames_;
    pulse::MainloopHandle mainloop_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> played_{0};
    std::int64_t written_ = 0;
    std::mutex mutex_;
    // The host time at which the stream's frame 0 was played, by each timing report.
    std::vector<double> origins_;
    std::thread thread_;
};

}  // namespace duorec::testing
