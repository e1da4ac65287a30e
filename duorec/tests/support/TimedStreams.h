#pragma once

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse/PulseHandles.h"

namespace duorec::testing {

// Streams of this process whose own timing reports tell when the server played or captured each
// of their frames: the server's accounting, independent of the recorder's and of when this
// process got to run. (A player in another process can only say when it was handed the sound;
// on a busy machine, or on PipeWire, which starts a stream up to a quantum after its first data,
// it plays later than that.) The streams go to the server in PULSE_SERVER.

// When a stream's frame 0 was played or captured, on CLOCK_MONOTONIC, by the server's timing
// reports, each stamped by the server when it answered. A busy server can lose time (a cycle it
// missed is gone from its count of frames), so the origin is taken near the frame in question.
class StreamOrigin {
  public:
    // At `serverStamp` (the server's wall-clock stamp) the device was at `frame`.
    void add(const timeval& serverStamp, double frame);
    // The median origin of the reports within half a second of `frame`.
    std::optional<double> nearNs(double frame) const;

  private:
    struct Report {
        double frame;
        double originNs;
    };
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

// Clicks of 1 ms played on a playback stream; the stream plays silence after the last click
// until the object is destroyed.
class TimedClicks {
  public:
    // `clickFrames` count from the stream's first frame, at `soundRate`.
    TimedClicks(const std::string& sink, std::vector<std::int64_t> clickFrames);
    ~TimedClicks();
    TimedClicks(const TimedClicks&) = delete;
    TimedClicks& operator=(const TimedClicks&) = delete;

    // One more click, `after` from now (at least a little more than the stream keeps queued at
    // the server, 0.2 s); its number.
    std::size_t addClick(std::chrono::milliseconds after);
    // Waits until the stream has played past click `click`.
    bool waitUntilPlayed(std::size_t click, std::chrono::milliseconds limit);
    // When click `i` was played, on CLOCK_MONOTONIC; only once played.
    std::chrono::nanoseconds playedAt(std::size_t i) const;

  private:
    void run(const std::string& sink);
    void write(pa_stream* stream, std::size_t bytes);
    void timed(pa_stream* stream, int success);

    mutable std::mutex clicksMutex_;
    std::vector<std::int64_t> clickFrames_;
    std::int64_t written_ = 0;
    pulse::MainloopHandle mainloop_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> played_{0};
    StreamOrigin origin_;
    std::thread thread_;
};

// A record stream on a source, mono at `soundRate`, that finds the clicks in what it captures.
class TimedCapture {
  public:
    explicit TimedCapture(const std::string& source);
    ~TimedCapture();
    TimedCapture(const TimedCapture&) = delete;
    TimedCapture& operator=(const TimedCapture&) = delete;

    // Waits until the stream has captured `count` clicks (samples above 0.3, each at least
    // 200 ms after the one before).
    bool waitForClicks(std::size_t count, std::chrono::milliseconds limit) const;
    // When each click was captured, on CLOCK_MONOTONIC.
    std::vector<std::chrono::nanoseconds> clickTimes() const;

  private:
    void run(const std::string& source);
    void read(pa_stream* stream, std::size_t bytes);
    void timed(pa_stream* stream, int success);

    pulse::MainloopHandle mainloop_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::int64_t captured_ = 0;
    std::vector<std::int64_t> clickFrames_;
    bool above_ = false;
    StreamOrigin origin_;
    std::thread thread_;
};

}  // namespace duorec::testing
