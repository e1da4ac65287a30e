/*
 * Plays clicks and records them on two kinds of stream, and converts the frame numbers of both to
 * times on one monotonic clock so they can be compared. Each stream object owns a thread that runs
 * its mainloop; data callbacks write or scan samples and then request a timing report, and usable
 * reports go into the stream's origin store. Public methods run on the caller's thread, so click
 * lists and origins are read under mutexes, while playback progress is atomic. A frame's time is
 * the median origin reported near it plus the frame's own offset, so callers wait for a click
 * before asking when it happened.
 */
#include "support/TimedStreams.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>

#include "support/AudioServer.h"

namespace duorec::testing {

namespace {

double nanoseconds(const timespec& t) {
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// A wall-clock time (the servers stamp their timing answers so) on CLOCK_MONOTONIC.
double monotonicNsOf(const timeval& wall) {
    // The wall clock read between two monotonic readings; the closest bracket of a few tries,
    // as this thread may be preempted between two reads.
    double offsetNs = 0;
    double closest = std::numeric_limits<double>::max();
    for (int attempt = 0; attempt < 5; ++attempt) {
        timespec before{};
        timespec real{};
        timespec after{};
        ::clock_gettime(CLOCK_MONOTONIC, &before);
        ::clock_gettime(CLOCK_REALTIME, &real);
        ::clock_gettime(CLOCK_MONOTONIC, &after);
        // The wall reading lies somewhere inside the bracket, so taking its middle is wrong by at
        // most half the width: a bracket of 200 ns bounds the error near 100 ns, while a preempted
        // try could be off by milliseconds.
        if (nanoseconds(after) - nanoseconds(before) < closest) {
            closest = nanoseconds(after) - nanoseconds(before);
            offsetNs = nanoseconds(real) - (nanoseconds(before) + nanoseconds(after)) / 2;
        }
    }
    return static_cast<double>(wall.tv_sec) * 1e9 + static_cast<double>(wall.tv_usec) * 1e3 -
           offsetNs;
}

// The condition is tested before the deadline, so it is checked at least once even with a limit of
// zero. It runs on the caller's thread about every 10 ms.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs `mainloop` until `stopping`, making the stream once the context is ready.
void runStream(pa_mainloop* mainloop, const char* name, const std::atomic<bool>& stopping,
               const std::function<pulse::StreamHandle(pa_context*)>& makeStream) {
    pulse::ContextHandle context(pa_context_new(pa_mainloop_get_api(mainloop), name));
    pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pulse::StreamHandle stream;
    // The iteration blocks until something happens, so stopping needs both the flag and a wakeup
    // from the destructor. If the context never becomes ready, no stream is made and the callers'
    // waits run out at their limits.
    while (!stopping && pa_mainloop_iterate(mainloop, 1, nullptr) >= 0) {
        if (!stream && pa_context_get_state(context.get()) == PA_CONTEXT_READY) {
            stream = makeStream(context.get());
        }
    }
    stream.reset();
    context.reset();
}

constexpr pa_sample_spec monoSpec{PA_SAMPLE_FLOAT32NE, soundRate, 1};
constexpr std::uint32_t unset = static_cast<std::uint32_t>(-1);

}  // namespace

void StreamOrigin::add(const timeval& serverStamp, double frame) {
    // At 48 kHz, a stamp that falls at 5 s for frame 96000 puts frame 0 at 3 s.
    const double originNs = monotonicNsOf(serverStamp) - frame * 1e9 / soundRate;
    std::lock_guard lock(mutex_);
    reports_.push_back({frame, originNs});
}

std::optional<double> StreamOrigin::nearNs(double frame) const {
    std::lock_guard lock(mutex_);
    std::vector<double> origins;
    for (const Report& report : reports_) {
        // At 48 kHz a query for frame 60000 takes reports from 36000 to 84000: one at 50000
        // counts, those at 10000 and 90000 don't. With none in the window the result is empty.
        if (std::abs(report.frame - frame) <= soundRate / 2) {
            origins.push_back(report.originNs);
        }
    }
    if (origins.empty()) {
        return std::nullopt;
    }
    const auto middle = origins.begin() + static_cast<std::ptrdiff_t>(origins.size() / 2);
    std::nth_element(origins.begin(), middle, origins.end());
    return *middle;
}

TimedClicks::TimedClicks(const std::string& sink, std::vector<std::int64_t> clickFrames)
    : clickFrames_(std::move(clickFrames)), mainloop_(pa_mainloop_new()) {
    // The thread gets its own copy of `sink`, as the caller's string may be gone before run()
    // reads it.
    thread_ = std::thread([this, sink] { run(sink); });
}

TimedClicks::~TimedClicks() {
    stopping_ = true;
    pa_mainloop_wakeup(mainloop_.get());
    thread_.join();
}

std::size_t TimedClicks::addClick(std::chrono::milliseconds after) {
    std::lock_guard lock(clicksMutex_);
    // Frames already written can't be changed, so the click never lands before written_; write()
    // takes the same mutex, which keeps that count still meanwhile. At 48 kHz, with 96000 played
    // and 98400 written, 500 ms gives frame 120000, but 20 ms would give 96960 and is raised to
    // 98400. The list may therefore be out of order, and an index stays valid because nothing is
    // removed.
    clickFrames_.push_back(std::max(played_ + after.count() * soundRate / 1000, written_));
    return clickFrames_.size() - 1;
}

bool TimedClicks::waitUntilPlayed(std::size_t click, std::chrono::milliseconds limit) {
    std::int64_t frame = 0;
    {
        // The lock is let go before the wait. Held through it, write() would block the mainloop
        // thread, no timing report would be handled and the progress could not move. An unknown
        // index throws.
        std::lock_guard lock(clicksMutex_);
        frame = clickFrames_.at(click);
    }
    return waitUntil([&] { return played_ > frame + soundRate / 10; }, limit);
}

std::chrono::nanoseconds TimedClicks::playedAt(std::size_t i) const {
    std::int64_t click = 0;
    {
        std::lock_guard lock(clicksMutex_);
        click = clickFrames_.at(i);
    }
    // Without a report near the click the origin counts as 0 and the result is just the click's
    // offset into the stream, so it is a clock time only once waitUntilPlayed() has succeeded for
    // this click.
    const auto frame = static_cast<double>(click);
    return std::chrono::nanoseconds(
        std::llround(origin_.nearNs(frame).value_or(0) + frame * 1e9 / soundRate));
}

void TimedClicks::run(const std::string& sink) {
    runStream(mainloop_.get(), "clicks", stopping_, [&](pa_context* context) {
        pulse::StreamHandle stream(pa_stream_new(context, "clicks", &monoSpec, nullptr));
        pa_stream_set_write_callback(
            stream.get(),
            [](pa_stream* s, std::size_t bytes, void* self) {
                static_cast<TimedClicks*>(self)->write(s, bytes);
            },
            this);
        const pa_buffer_attr buffering{unset, soundRate * 4 / 20, unset, unset, unset};
        pa_stream_connect_playback(stream.get(), sink.c_str(), &buffering, PA_STREAM_ADJUST_LATENCY,
                                   nullptr, nullptr);
        return stream;
    });
}

void TimedClicks::write(pa_stream* stream, std::size_t bytes) {
    std::vector<float> samples(bytes / sizeof(float));
    // Held until written_ has moved on, so addClick() sees either the state before this buffer or
    // the state after it, and a new click is never placed in samples already filled.
    std::lock_guard lock(clicksMutex_);
    for (const std::int64_t click : clickFrames_) {
        for (std::int64_t frame = click; frame < click + soundRate / 1000; ++frame) {
            if (frame >= written_ && frame < written_ + static_cast<std::int64_t>(samples.size())) {
                samples[static_cast<std::size_t>(frame - written_)] = 0.9F;
            }
        }
    }
    pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0,
                    PA_SEEK_RELATIVE);
    written_ += static_cast<std::int64_t>(samples.size());
    pulse::OperationHandle(pa_stream_update_timing_info(
        stream,
        [](pa_stream* s, int success, void* self) {
            static_cast<TimedClicks*>(self)->timed(s, success);
        },
        this));
}

void TimedClicks::timed(pa_stream* stream, int success) {
    const pa_timing_info* timing = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
    if (timing == nullptr || timing->playing == 0 || timing->read_index_corrupt != 0) {
        return;
    }
    // At its stamp the server was playing the frame it had read, less what its output still
    // held. The stamp, not the moment this thread got the answer: on a busy machine the answer
    // may wait long before that.
    const double playing = static_cast<double>(timing->read_index) / sizeof(float) -
                           static_cast<double>(timing->sink_usec) * soundRate / 1e6;
    origin_.add(timing->timestamp, playing);
    // The origin goes in first, so a caller who sees this progress also finds the report behind
    // it.
    played_ = static_cast<std::int64_t>(playing);
}

TimedCapture::TimedCapture(const std::string& source) : mainloop_(pa_mainloop_new()) {
    thread_ = std::thread([this, source] { run(source); });
}

TimedCapture::~TimedCapture() {
    stopping_ = true;
    pa_mainloop_wakeup(mainloop_.get());
    thread_.join();
}

bool TimedCapture::waitForClicks(std::size_t count, std::chrono::milliseconds limit) const {
    return waitUntil(
        [&] {
            std::lock_guard lock(mutex_);
            return clickFrames_.size() >= count;
        },
        limit);
}

std::vector<std::chrono::nanoseconds> TimedCapture::clickTimes() const {
    std::vector<std::int64_t> frames;
    {
        // Only the frame numbers are copied under this lock; the origins have their own, so read()
        // isn't held up by the median search.
        std::lock_guard lock(mutex_);
        frames = clickFrames_;
    }
    std::vector<std::chrono::nanoseconds> times;
    for (const std::int64_t click : frames) {
        const auto frame = static_cast<double>(click);
        times.emplace_back(
            std::llround(origin_.nearNs(frame).value_or(0) + frame * 1e9 / soundRate));
    }
    return times;
}

void TimedCapture::run(const std::string& source) {
    runStream(mainloop_.get(), "capture", stopping_, [&](pa_context* context) {
        pulse::StreamHandle stream(pa_stream_new(context, "capture", &monoSpec, nullptr));
        pa_stream_set_read_callback(
            stream.get(),
            [](pa_stream* s, std::size_t bytes, void* self) {
                static_cast<TimedCapture*>(self)->read(s, bytes);
            },
            this);
        // Asks for fragments of 20 ms, in bytes: four a sample, for a fiftieth of a second.
        const pa_buffer_attr buffering{unset, unset, unset, unset, soundRate * 4 / 50};
        pa_stream_connect_record(stream.get(), source.c_str(), &buffering,
                                 PA_STREAM_ADJUST_LATENCY);
        return stream;
    });
}

void TimedCapture::read(pa_stream* stream, std::size_t /*bytes*/) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    // Drains what is queued, whatever size the callback named. An empty queue gives zero bytes and
    // must not be dropped; a hole gives a size with no data, and is still counted and dropped so
    // that later frame numbers keep step with the server's.
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        const std::size_t frames = bytes / sizeof(float);
        const auto* samples = static_cast<const float*>(data);
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < frames; ++i) {
            // A hole reads as silence.
            const bool above = samples != nullptr && std::abs(samples[i]) > 0.3F;
            const std::int64_t frame = captured_ + static_cast<std::int64_t>(i);
            // A click is counted where the level rises, and above_ outlives the fragment, so one
            // cut by a fragment's end isn't counted twice. The distance test ignores ringing: at
            // 48 kHz, after a click at frame 48000, a rise at 50000 is skipped and one at 60000
            // counts.
            if (above && !above_ &&
                (clickFrames_.empty() || frame - clickFrames_.back() > soundRate / 5)) {
                clickFrames_.push_back(frame);
            }
            above_ = above;
        }
        captured_ += static_cast<std::int64_t>(frames);
        pa_stream_drop(stream);
    }
    pulse::OperationHandle(pa_stream_update_timing_info(
        stream,
        [](pa_stream* s, int success, void* self) {
            static_cast<TimedCapture*>(self)->timed(s, success);
        },
        this));
}

void TimedCapture::timed(pa_stream* stream, int success) {
    const pa_timing_info* timing = success != 0 ? pa_stream_get_timing_info(stream) : nullptr;
    if (timing == nullptr || timing->write_index_corrupt != 0) {
        return;
    }
    // At its stamp the server had written what the source had captured up to its own latency
    // before: the device was capturing that much past it.
    const double capturing = static_cast<double>(timing->write_index) / sizeof(float) +
                             static_cast<double>(timing->source_usec) * soundRate / 1e6;
    // The latency is added here, where playback subtracts it. At 48 kHz, 192000 bytes written are
    // 48000 frames, and a source latency of 20 ms puts the device at frame 48960.
    origin_.add(timing->timestamp, capturing);
}

}  // namespace duorec::testing
