#include "platform/pulse/CaptureStream.h"

#include <pulse/error.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace duorec::pulse {

namespace {

using namespace std::chrono_literals;

constexpr auto watchdogPeriod = 250ms;
// A running stream that delivers nothing for this long past what its own pattern leads us to
// expect has stopped under us.
constexpr auto silenceLimit = 1s;
// Reads this close together are one delivery of the source.
constexpr auto burstGap = 50ms;
// A source that delivers in blocks sends the next one about a block's length later (PulseAudio's
// sine source: 2 s; some USB and Bluetooth sources use large fragments). Longer blocks than this
// are not waited for.
constexpr auto longestAwaitedBlock = 4s;
// An idle PulseAudio null sink delivers its first frames 1-2 s after the stream is ready.
constexpr auto firstDataLimit = 3s;
// Timing readings are asked for after reads, at most this often.
constexpr auto timingInterval = 100ms;

double hostNowNs() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

}  // namespace

CaptureStream::CaptureStream(PulseLoop& loop, CaptureFormat format, Handlers handlers)
    : loop_(loop),
      format_(format),
      handlers_(std::move(handlers)),
      clock_(format.rate),
      watchdog_(loop, [this] { checkSilence(); }) {}

CaptureStream::~CaptureStream() {
    silence();
}

int CaptureStream::connect(pa_context* context, const CaptureSource& source,
                           const std::string& name) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, format_.rate, format_.channels};
    stream_.reset(pa_stream_new(context, name.c_str(), &spec, &format_.channelMap));
    if (!stream_) {
        return pa_context_errno(context);
    }
    if (source.sinkInput && pa_stream_set_monitor_stream(stream_.get(), *source.sinkInput) < 0) {
        return pa_context_errno(context);
    }
    pa_stream_set_state_callback(stream_.get(), &CaptureStream::onState, this);
    pa_stream_set_read_callback(stream_.get(), &CaptureStream::onRead, this);
    pa_stream_set_suspended_callback(stream_.get(), &CaptureStream::onSuspended, this);
    const std::uint32_t unlimited = static_cast<std::uint32_t>(-1);
    const pa_buffer_attr buffering{
        unlimited, unlimited, unlimited, unlimited,
        static_cast<std::uint32_t>(format_.fragmentFrames * pa_frame_size(&spec))};
    // We follow devices ourselves, from events: a stream the server moved would record
    // something else without a word (a player's monitor ending up on the microphone).
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_.get(), source.device.c_str(), &buffering, flags) < 0) {
        return pa_context_errno(context);
    }
    monitor_ = source.monitor;
    openedAt_ = Clock::now();
    return 0;
}

void CaptureStream::expectData(bool expected) {
    if (expected && !expecting_) {
        expectingSince_ = Clock::now();
    }
    expecting_ = expected;
}

void CaptureStream::silence() {
    if (timing_ && pa_operation_get_state(timing_.get()) == PA_OPERATION_RUNNING) {
        pa_operation_cancel(timing_.get());
    }
    timing_.reset();
    if (stream_) {
        pa_stream_set_state_callback(stream_.get(), nullptr, nullptr);
        pa_stream_set_read_callback(stream_.get(), nullptr, nullptr);
        pa_stream_set_suspended_callback(stream_.get(), nullptr, nullptr);
    }
    watchdog_.disarm();
    handlers_ = {};
}

void CaptureStream::onState(pa_stream* stream, void* self) {
    auto* capture = static_cast<CaptureStream*>(self);
    switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY: {
            capture->started_ = true;
            capture->expectingSince_ = Clock::now();
            capture->suspended_ = pa_stream_is_suspended(stream) == 1;
            capture->watchdog_.arm(watchdogPeriod);
            capture->requestTiming();
            if (const auto started = capture->handlers_.started) {
                started(0);
            }
            break;
        }
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            capture->end(pa_context_errno(pa_stream_get_context(stream)));
            break;
        default:
            break;
    }
}

void CaptureStream::onRead(pa_stream*, std::size_t, void* self) {
    static_cast<CaptureStream*>(self)->read();
}

// A suspended device (a laptop asleep, a user's `pactl suspend-source`) keeps our stream and
// delivers into it again once it resumes; a new stream would be just as suspended. So the stream
// is kept and waited for, and after the resume it has as long to deliver as a new one.
void CaptureStream::onSuspended(pa_stream* stream, void* self) {
    auto* capture = static_cast<CaptureStream*>(self);
    const bool suspended = pa_stream_is_suspended(stream) == 1;
    if (capture->suspended_ && !suspended) {
        capture->expectingSince_ = Clock::now();
        capture->gotData_ = false;
    }
    capture->suspended_ = suspended;
}

void CaptureStream::read() {
    const std::size_t frameBytes = sizeof(float) * format_.channels;
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Reads end early when a handler silenced the stream.
    while (handlers_.data && pa_stream_peek(stream_.get(), &data, &bytes) == 0 && bytes > 0) {
        if (data == nullptr) {
            // A hole: frames the server lost, kept as silence so the count stays true.
            scratch_.assign(bytes / frameBytes * format_.channels, 0.0F);
        } else {
            partial_.insert(partial_.end(), static_cast<const char*>(data),
                            static_cast<const char*>(data) + bytes);
            const std::size_t whole = partial_.size() / frameBytes;
            scratch_.resize(whole * format_.channels);
            std::memcpy(scratch_.data(), partial_.data(), whole * frameBytes);
            partial_.erase(partial_.begin(),
                           partial_.begin() + static_cast<std::ptrdiff_t>(whole * frameBytes));
        }
        pa_stream_drop(stream_.get());
        deliver(scratch_.data(), static_cast<std::uint32_t>(scratch_.size() / format_.channels));
    }
    if (handlers_.data) {
        requestTiming();
    }
}

void CaptureStream::deliver(const float* frames, std::uint32_t count) {
    if (count == 0) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (!gotData_ || now - lastData_ > burstGap) {
        burstFrames_ = 0;
    }
    burstFrames_ += count;
    longestBlock_ = std::max(
        longestBlock_, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           static_cast<double>(burstFrames_) / format_.rate)));
    gotData_ = true;
    lastData_ = now;
    // The count moves before the handler runs, so heard times asked for inside it hold.
    frames_ += count;
    const auto data = handlers_.data;
    data(frames, count);
}

void CaptureStream::requestTiming() {
    if (timing_ && pa_operation_get_state(timing_.get()) == PA_OPERATION_RUNNING) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (clock_.known() && now - lastTimingRequest_ < timingInterval) {
        return;
    }
    lastTimingRequest_ = now;
    timing_.reset(pa_stream_update_timing_info(stream_.get(), &CaptureStream::onTiming, this));
}

void CaptureStream::onTiming(pa_stream* stream, int success, void* self) {
    const pa_timing_info* timing = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
    if (timing != nullptr && timing->write_index_corrupt == 0 && timing->playing != 0) {
        static_cast<CaptureStream*>(self)->takeTiming(*timing);
    }
}

void CaptureStream::takeTiming(const pa_timing_info& timing) {
    // When it answered, the server had written `write_index` bytes into our queue. The frame
    // heard at that moment lies `source_usec` later (frames wait in the device before they are
    // written) and `sink_usec` earlier (a monitor's frames are heard after the output got
    // them). The answer took `transport_usec` to arrive.
    const double rate = format_.rate;
    const auto written =
        static_cast<std::int64_t>(timing.write_index / (sizeof(float) * format_.channels));
    if (lastWritten_ && written > *lastWritten_) {
        writeSteps_.push_back(written - *lastWritten_);
        if (writeSteps_.size() > 8) {
            writeSteps_.pop_front();
        }
    }
    lastWritten_ = written;
    ++timings_;
    latencyReported_ = latencyReported_ || timing.source_usec != 0 || timing.sink_usec != 0;
    const double hearing = static_cast<double>(written) + (static_cast<double>(timing.source_usec) -
                                                           static_cast<double>(timing.sink_usec)) *
                                                              rate / 1e6;
    const double answeredNs = hostNowNs() - static_cast<double>(timing.transport_usec) * 1e3;
    clock_.observe(answeredNs, hearing);
    if (!monitor_ || latencyReported_) {
        clock_.setLead(0);
    } else if (const auto graphQuantum = quantum()) {
        // PipeWire reports no latency for a monitor, and its frames reach us one graph cycle
        // after the output played them: measured against its playback streams' own timing, the
        // frame heard is one quantum past the last one written, whatever the quantum (256 and
        // 1024 frames tried).
        clock_.setLead(static_cast<double>(*graphQuantum));
    } else if (!clock_.known() && timings_ > 10) {
        clock_.setLead(0);
    }
}

std::optional<std::int64_t> CaptureStream::quantum() const {
    // The server writes whole cycles, so every step of its write position is a multiple of the
    // quantum; PipeWire's quanta are powers of two up to 8192 frames, so the quantum is the
    // largest power of two that divides every recent step.
    if (writeSteps_.size() < 4) {
        return std::nullopt;
    }
    int shift = 13;
    for (const std::int64_t step : writeSteps_) {
        shift = std::min(shift, std::countr_zero(static_cast<std::uint64_t>(step)));
    }
    return std::int64_t{1} << shift;
}

void CaptureStream::checkSilence() {
    const Clock::time_point now = Clock::now();
    if (expecting_ && !suspended_) {
        const Clock::time_point since =
            gotData_ ? std::max(lastData_, expectingSince_) : expectingSince_;
        const auto allowed =
            gotData_ ? silenceLimit + std::min<Clock::duration>(longestBlock_, longestAwaitedBlock)
                     : Clock::duration(firstDataLimit);
        if (now - since > allowed) {
            end(PA_ERR_TIMEOUT);
            return;
        }
    }
    watchdog_.arm(watchdogPeriod);
}

void CaptureStream::end(int error) {
    if (ended_) {
        return;
    }
    ended_ = true;
    const Handlers handlers = handlers_;
    silence();
    if (!started_) {
        if (handlers.started) {
            handlers.started(error != 0 ? error : PA_ERR_UNKNOWN);
        }
        return;
    }
    if (handlers.ended) {
        handlers.ended(error != 0 ? error : PA_ERR_UNKNOWN);
    }
}

void retire(PulseLoop& loop, std::unique_ptr<CaptureStream> stream) {
    if (!stream) {
        return;
    }
    stream->silence();
    loop.post([gone = std::shared_ptr<CaptureStream>(std::move(stream))] {});
}

}  // namespace duorec::pulse
