#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/HeardClock.h"
#include "platform/pulse/PulseHandles.h"
#include "platform/pulse/PulseLoop.h"

namespace duorec::pulse {

// What a capture records: a source by name, or one player's stream on an output, taken from
// the output's monitor source.
struct CaptureSource {
    std::string device;
    std::optional<std::uint32_t> sinkInput;
    // A monitor replays an output: its frames are heard when the output plays them.
    bool monitor = false;
};

// Float frames at the device's own rate and layout, so the server does not convert.
struct CaptureFormat {
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    pa_channel_map channelMap{};
    // The read size asked of the server; reads still come in any size.
    std::uint32_t fragmentFrames = 0;
};

// One record stream on the loop thread, pinned to its device: the server never moves it, so a
// device that goes away ends it. It counts the frames it delivers, keeps their heard times,
// and watches for a stream that falls silent while it should deliver.
class CaptureStream {
  public:
    struct Handlers {
        // Once: 0 when the stream runs, else the client library's code for why not.
        std::function<void(int error)> started;
        // Interleaved frames in the stream's layout; a hole in the stream comes as silence.
        std::function<void(const float* frames, std::uint32_t count)> data;
        // Once, after a start: the stream stopped under us.
        std::function<void(int error)> ended;
    };

    CaptureStream(PulseLoop& loop, CaptureFormat format, Handlers handlers);
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Asks the server for the stream; 0, or the code of an immediate refusal. `started` follows.
    int connect(pa_context* context, const CaptureSource& source, const std::string& name);

    const HeardClock& clock() const { return clock_; }
    // Frames delivered so far.
    std::uint64_t frames() const { return frames_; }
    const CaptureFormat& format() const { return format_; }

    // Whether silence counts against the stream (a paused player's stream sends nothing).
    void expectData(bool expected);

    // No callback runs from here on; the stream may then be destroyed at leisure.
    void silence();

  private:
    static void onState(pa_stream* stream, void* self);
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    static void onSuspended(pa_stream* stream, void* self);
    static void onTiming(pa_stream* stream, int success, void* self);

    void read();
    void takeTiming(const pa_timing_info& timing);
    // The graph's quantum in frames, when the server's write positions show it.
    std::optional<std::int64_t> quantum() const;
    void deliver(const float* frames, std::uint32_t count);
    void requestTiming();
    void checkSilence();
    void end(int error);

    PulseLoop& loop_;
    CaptureFormat format_;
    Handlers handlers_;
    StreamHandle stream_;
    OperationHandle timing_;
    HeardClock clock_;
    bool monitor_ = false;
    // Whether the server says how long frames wait before they are written, as PulseAudio does.
    bool latencyReported_ = false;
    std::optional<std::int64_t> lastWritten_;
    std::deque<std::int64_t> writeSteps_;
    int timings_ = 0;
    std::uint64_t frames_ = 0;
    std::vector<char> partial_;
    std::vector<float> scratch_;
    bool started_ = false;
    bool ended_ = false;
    bool expecting_ = true;
    // The device is suspended: silence is expected until it resumes.
    bool suspended_ = false;
    Clock::time_point openedAt_{};
    Clock::time_point lastData_{};
    Clock::time_point expectingSince_{};
    bool gotData_ = false;
    // Frames of the delivery under way, and the longest delivery so far as audio time.
    std::uint64_t burstFrames_ = 0;
    Clock::duration longestBlock_{};
    Clock::time_point lastTimingRequest_{};
    LoopTimer watchdog_;
};

// Silences `stream` and destroys it once the callback now running has returned.
void retire(PulseLoop& loop, std::unique_ptr<CaptureStream> stream);

}  // namespace duorec::pulse
