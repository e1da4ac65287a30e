/*
 * Carries captured audio from the graph's thread to the handlers on the loop thread. `process`
 * copies each buffer with its time into `waiting_`, puts silence in place of short losses and
 * signals an event; `deliverTaken` then empties the queue into the data handler and returns the
 * vectors to `spare_` for reuse. `takenMutex_` guards both lists. State changes are reduced to one
 * report of the start, or of its failure, and one of the end.
 */
#include "platform/pipewire/PwCapture.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <vector>

namespace duorec::pipewire {

// The stream calls plain functions, so each entry casts `data` back to the object that `connect`
// registered with the listener.
const pw_stream_events PwCapture::events = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                              const char* error) {
        static_cast<PwCapture*>(data)->stateChanged(state, error);
    };
    events.process = [](void* data) { static_cast<PwCapture*>(data)->process(); };
    return events;
}();

PwCapture::PwCapture(PwLoop& loop, std::map<std::string, std::string> properties,
                     AudioLayout layout, std::uint32_t rate, Handlers handlers)
    : loop_(loop),
      properties_(std::move(properties)),
      layout_(std::move(layout)),
      rate_(rate),
      handlers_(std::move(handlers)) {}

PwCapture::~PwCapture() {
    // The listener goes first, so the state change that disconnecting causes does not reach the
    // handlers.
    hook_.remove();
    // Out of the graph's thread before the stream goes: until then it may be inside `process`.
    if (stream_) {
        pw_stream_disconnect(stream_.get());
    }
    stream_.reset();
    // Destroyed after the stream, because `process` signals this event for as long as it can run.
    if (taken_ != nullptr) {
        pw_loop_destroy_source(loop_.loop(), taken_);
    }
}

int PwCapture::connect(pw_core* core, bool linkedBySessionManager) {
    if (core == nullptr || layout_.positions.empty() ||
        layout_.positions.size() > SPA_AUDIO_MAX_CHANNELS || rate_ == 0) {
        return -EINVAL;
    }
    PropertiesHandle props(
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", nullptr));
    for (const auto& [key, value] : properties_) {
        pw_properties_set(props.get(), key.c_str(), value.c_str());
    }
    const std::string name = properties_.count(PW_KEY_NODE_NAME) != 0
                                 ? properties_.at(PW_KEY_NODE_NAME)
                                 : std::string("duorec");
    // `pw_stream_new` takes ownership of the properties, even when it fails, hence the `release`.
    stream_.reset(pw_stream_new(core, name.c_str(), props.release()));
    if (!stream_) {
        return -errno;
    }
    pw_stream_add_listener(stream_.get(), hook_.get(), &events, this);
    // Made before the stream connects, since `process` may signal it from the first cycle on.
    if (taken_ == nullptr) {
        taken_ = pw_loop_add_event(loop_.loop(), &PwCapture::deliverTaken, this);
    }

    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = rate_;
    info.channels = channels();
    std::copy(layout_.positions.begin(), layout_.positions.end(), info.position);
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};

    // Buffers are taken on the graph's thread, within their cycle, while the stream's time is
    // still that cycle's. Taken on the loop thread instead, a buffer and the time read beside
    // it may be a cycle apart either way, as the daemon's thread moves on in between.
    auto flags = static_cast<pw_stream_flags>(
        PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DONT_RECONNECT | PW_STREAM_FLAG_RT_PROCESS);
    // Without this flag the session manager does not link the stream, and the links have to be
    // made explicitly.
    if (linkedBySessionManager) {
        flags = static_cast<pw_stream_flags>(flags | PW_STREAM_FLAG_AUTOCONNECT);
    }
    return pw_stream_connect(stream_.get(), PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
}

std::optional<std::uint32_t> PwCapture::nodeId() const {
    if (!stream_) {
        return std::nullopt;
    }
    // The id stays invalid until the daemon has bound the node, so a stream that exists may still
    // have none.
    const std::uint32_t id = pw_stream_get_node_id(stream_.get());
    return id != SPA_ID_INVALID ? std::optional(id) : std::nullopt;
}

void PwCapture::stateChanged(pw_stream_state state, const char*) {
    // A paused stream already has its node in the graph, so it counts as started. Later switches
    // between paused and streaming report nothing more.
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
        if (!started_) {
            started_ = true;
            if (handlers_.started) {
                handlers_.started(0);
            }
        }
        return;
    }
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) {
        return;
    }
    // An error or disconnect before the start is reported as the failure of the start, not as an
    // end.
    if (!started_) {
        started_ = true;
        if (handlers_.started) {
            handlers_.started(-EIO);
        }
        return;
    }
    if (!ended_) {
        ended_ = true;
        if (handlers_.ended) {
            handlers_.ended();
        }
    }
}

void PwCapture::process() {
    pw_time time{};
    const bool timed = pw_stream_get_time_n(stream_.get(), &time, sizeof time) == 0 &&
                       time.now > 0 && time.rate.denom > 0;
    // The delay comes in ticks of `time.rate`: 480 ticks of 1/48000 s are 10,000,000 ns.
    const std::int64_t delay =
        timed ? time.delay * SPA_NSEC_PER_SEC * time.rate.num / time.rate.denom : 0;
    // All waiting buffers are dequeued before any is copied, because an earlier buffer's time
    // depends on how many frames follow it.
    std::vector<pw_buffer*> buffers;
    while (pw_buffer* taken = pw_stream_dequeue_buffer(stream_.get())) {
        buffers.push_back(taken);
    }
    const std::uint32_t frameBytes = channels() * sizeof(float);
    const auto framesOf = [&](const pw_buffer* taken) -> std::pair<const float*, std::uint32_t> {
        const spa_buffer* buffer = taken->buffer;
        if (buffer->n_datas == 0 || buffer->datas[0].data == nullptr ||
            buffer->datas[0].chunk == nullptr) {
            return {nullptr, 0};
        }
        const spa_data& data = buffer->datas[0];
        const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
        // Offset and size are both held within the mapped memory. A partial frame at the end is
        // dropped by the division: in stereo, 4100 bytes at 8 per frame give 512 frames.
        const std::uint32_t size = std::min(data.chunk->size, data.maxsize - offset);
        return {
            reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(data.data) + offset),
            size / frameBytes};
    };
    // Normally one buffer, this cycle's. Any before it are counted back from this cycle's time.
    std::uint64_t framesAfter = 0;
    // With two buffers of 1024 frames at 48000 Hz, the sum is 2048. The first buffer then has 1024
    // after it and is timed 21,333,333 ns before `time.now`; the second has 0 and gets `time.now`
    // itself.
    for (const pw_buffer* taken : buffers) {
        framesAfter += framesOf(taken).second;
    }
    const auto nsOf = [&](std::uint64_t frames) {
        return static_cast<std::int64_t>(frames * SPA_NSEC_PER_SEC /
                                         std::max<std::uint32_t>(rate_, 1));
    };
    {
        std::lock_guard lock(takenMutex_);
        for (pw_buffer* taken : buffers) {
            const auto [frames, count] = framesOf(taken);
            framesAfter -= count;
            if (count > 0) {
                Taken copy;
                copy.frames = spareFrames();
                copy.frames.assign(frames, frames + std::size_t{count} * channels());
                copy.count = count;
                if (timed) {
                    copy.cycleTime = time.now - nsOf(framesAfter);
                    // Any silence is queued before the buffer itself, so the frames reach the
                    // handler in the order of their times.
                    takeLostCycles(*copy.cycleTime, delay);
                    // A time earlier than the frames so far reach (a cycle's time given twice,
                    // or a quantum change's early first cycle) moves the reach no further back,
                    // so that the next cycle, on time again, is not taken for a loss.
                    const std::int64_t from =
                        reached_ ? std::max(reached_->time, *copy.cycleTime) : *copy.cycleTime;
                    reached_ = Reached{from + nsOf(count), nsOf(count)};
                }
                copy.delay = delay;
                waiting_.push_back(std::move(copy));
            }
            // Every dequeued buffer goes back, even one without frames; a buffer kept here would
            // be lost to the stream.
            pw_stream_queue_buffer(stream_.get(), taken);
        }
    }
    // Several signals may merge into one wake-up. Nothing is lost by that, since `deliverTaken`
    // takes everything waiting.
    pw_loop_signal_event(loop_.loop(), taken_);
}

std::vector<float> PwCapture::spareFrames() {
    if (spare_.empty()) {
        return {};
    }
    std::vector<float> frames = std::move(spare_.back());
    spare_.pop_back();
    return frames;
}

void PwCapture::takeLostCycles(std::int64_t firstTime, std::int64_t delay) {
    // The first timed buffer has nothing before it to measure a gap against.
    if (!reached_) {
        return;
    }
    // A lost cycle is a whole quantum; the few microseconds a driver's clock wanders by in a
    // cycle, or a frame a resampler rounds away, are not.
    const std::int64_t lostNs = firstTime - reached_->time;
    // The gap must be at least half the last buffer's span. After 21,333,333 ns, a gap of 10,000
    // ns is ignored and one of 21,333,333 ns is filled. A negative gap, from a buffer timed early,
    // also returns here.
    if (lostNs * 2 < reached_->lastSpan || lostNs > longestFilledLossNs) {
        return;
    }
    // Rounded because nanosecond times are truncated: 21,333,333 ns at 48000 Hz is just under 1024
    // frames, and cutting it off would give 1023.
    const auto lostFrames = static_cast<std::uint32_t>(
        std::llround(static_cast<double>(lostNs) * rate_ / SPA_NSEC_PER_SEC));
    Taken silence;
    silence.frames = spareFrames();
    silence.frames.assign(std::size_t{lostFrames} * channels(), 0.0f);
    silence.count = lostFrames;
    silence.cycleTime = reached_->time;
    silence.delay = delay;
    waiting_.push_back(std::move(silence));
}

void PwCapture::deliverTaken(void* data, std::uint64_t) {
    auto* self = static_cast<PwCapture*>(data);
    std::vector<Taken> taken;
    {
        // The lock is held only for the swap. The handlers run without it, so a slow one does not
        // hold up the graph's thread.
        std::lock_guard lock(self->takenMutex_);
        taken.swap(self->waiting_);
    }
    for (Taken& each : taken) {
        // Looked up each time: a handler may silence us.
        if (self->handlers_.data) {
            self->handlers_.data(each.frames.data(), each.count, each.cycleTime, each.delay);
        }
    }
    // The vectors keep their capacity, so `spareFrames` can hand them back to the graph's thread
    // without a new allocation.
    std::lock_guard lock(self->takenMutex_);
    for (Taken& each : taken) {
        self->spare_.push_back(std::move(each.frames));
    }
}

// Silenced first, because the stream may live on until the graph lets it go, and its handlers may
// refer to an owner that is gone by then. A null capture is ignored.
void retire(PwGraph& graph, std::unique_ptr<PwCapture> capture) {
    if (capture) {
        capture->silence();
        graph.retire(std::shared_ptr<PwCapture>(std::move(capture)));
    }
}

}  // namespace duorec::pipewire
