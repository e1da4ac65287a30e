/*
 * Plays clicks at chosen frame numbers from a thread of its own and works out when the server
 * played them. The write callback fills the server's requests and asks for a timing report after
 * each; the report callback turns a usable report into an estimate of when frame 0 was played, and
 * a click's time is the median estimate plus the click's offset. The count of written samples
 * belongs to the mainloop thread, the estimates are shared under a mutex, and two atomics carry
 * the progress and the stop flag. Callers wait for the last click before they ask for times.
 */
#include "support/TimedClicks.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <ctime>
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
        if (nanoseconds(after) - nanoseconds(before) < closest) {
            closest = nanoseconds(after) - nanoseconds(before);
            // The wall reading is taken to fall midway between the two monotonic ones. With
            // readings 100, 1000 and 104 the offset is 1000 - 102 = 898, so a wall stamp of 950
            // becomes 52.
            offsetNs = nanoseconds(real) - (nanoseconds(before) + nanoseconds(after)) / 2;
        }
    }
    return static_cast<double>(wall.tv_sec) * 1e9 + static_cast<double>(wall.tv_usec) * 1e3 -
           offsetNs;
}

}  // namespace

TimedClicks::TimedClicks(const std::string& sink, std::vector<std::int64_t> clickFrames)
    : clickFrames_(std::move(clickFrames)), mainloop_(pa_mainloop_new()) {
    thread_ = std::thread([this, sink] { run(sink); });
}

TimedClicks::~TimedClicks() {
    // Set before the wakeup: the other way round, the loop could wake, find the flag still clear
    // and block again, leaving join() to wait.
    stopping_ = true;
    pa_mainloop_wakeup(mainloop_.get());
    thread_.join();
}

bool TimedClicks::waitUntilPlayed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Needs at least one click, with the latest one last in the list. Progress moves when a timing
    // report arrives, so without usable reports this ends at the limit.
    while (played_ <= clickFrames_.back() + soundRate / 10) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::chrono::nanoseconds TimedClicks::playedAt(std::size_t i) {
    std::lock_guard lock(mutex_);
    std::vector<double> origins = origins_;
    const auto middle = origins.begin() + static_cast<std::ptrdiff_t>(origins.size() / 2);
    // For an even count this picks the upper of the two middle values, the third smallest of four.
    // There must be at least one estimate, as `middle` is dereferenced below.
    std::nth_element(origins.begin(), middle, origins.end());
    return std::chrono::nanoseconds(
        std::llround(*middle + static_cast<double>(clickFrames_[i]) * 1e9 / soundRate));
}

void TimedClicks::run(const std::string& sink) {
    pulse::ContextHandle context(pa_context_new(pa_mainloop_get_api(mainloop_.get()), "clicks"));
    pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pulse::StreamHandle stream;
    while (!stopping_ && pa_mainloop_iterate(mainloop_.get(), 1, nullptr) >= 0) {
        if (!stream && pa_context_get_state(context.get()) == PA_CONTEXT_READY) {
            const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, soundRate, 1};
            stream.reset(pa_stream_new(context.get(), "clicks", &spec, nullptr));
            pa_stream_set_write_callback(
                stream.get(),
                [](pa_stream* s, std::size_t bytes, void* self) {
                    static_cast<TimedClicks*>(self)->write(s, bytes);
                },
                this);
            const std::uint32_t unset = static_cast<std::uint32_t>(-1);
            // The target length is in bytes: four a sample, for a twentieth of a second, so 50 ms.
            const pa_buffer_attr buffering{unset, soundRate * 4 / 20, unset, unset, unset};
            pa_stream_connect_playback(stream.get(), sink.c_str(), &buffering,
                                       PA_STREAM_ADJUST_LATENCY, nullptr, nullptr);
        }
    }
    // The stream goes before its context, and both before the mainloop they run on, which is a
    // member and outlives this thread.
    stream.reset();
    context.reset();
}

void TimedClicks::write(pa_stream* stream, std::size_t bytes) {
    std::vector<float> samples(bytes / sizeof(float));
    for (const std::int64_t click : clickFrames_) {
        for (std::int64_t frame = click; frame < click + soundRate / 1000; ++frame) {
            // A click may straddle two requests. At 48 kHz, with 4800 frames written and 2400
            // asked for, a click at 7180 puts 20 of its 48 frames here and 28 in the next buffer.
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
    // At the moment of its answer the server was playing the frame it had read, less what its
    // output still held. That moment is the server's own stamp: on a busy machine the answer
    // may wait long before this thread gets to it.
    const double playing = static_cast<double>(timing->read_index) / sizeof(float) -
                           static_cast<double>(timing->sink_usec) * soundRate / 1e6;
    const double answeredNs = monotonicNsOf(timing->timestamp);
    std::lock_guard lock(mutex_);
    origins_.push_back(answeredNs - playing * 1e9 / soundRate);
    // Stored after the estimate is added, so a caller who sees the progress move finds at least
    // one estimate.
    played_ = static_cast<std::int64_t>(playing);
}

}  // namespace duorec::testing
