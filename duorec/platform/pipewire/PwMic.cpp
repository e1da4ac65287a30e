/*
 * Captures one input node and hands its samples to a tap in blocks, each with the time it was
 * heard once the graph has given one. PwMicEngine carries its caller's requests to the loop
 * thread, where MicCapture holds the state. A start waits for the graph, opens a stream on a
 * usable source and is answered through finishStart by the stream, an error or a deadline. Device,
 * rate and block size are read when the stream opens, so they must be set before start. When the
 * source goes or changes under a running stream, the stream is dropped and the configuration
 * callback runs.
 */
#include "platform/pipewire/PwMic.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "media/BlockAssembler.h"
#include "platform/pipewire/PwCapture.h"

namespace duorec::pipewire {

// The pointer comes from the graph's own lookup, so it is used within the same step on the loop
// thread; what must last longer is copied, as open does with source_.
const NodeFacts* usableSource(const PwGraph& graph, const std::string& name) {
    const auto id = graph.nodeNamed(name.empty() ? graph.defaultSource() : name);
    const NodeFacts* node = id ? graph.node(*id) : nullptr;
    if (node == nullptr || !node->isSource() || !node->layout || node->layout->positions.empty()) {
        return nullptr;
    }
    return node;
}

namespace {

// The engine's state, on the loop thread only.
class MicCapture final : public GraphObserver, public std::enable_shared_from_this<MicCapture> {
  public:
    MicCapture(PwLoop& loop, PwGraph& graph, std::function<void()> onConfigurationChange)
        : loop_(loop),
          graph_(graph),
          onConfigurationChange_(std::move(onConfigurationChange)),
          startDeadline_(loop, [this] { finishStart(-ETIMEDOUT); }) {
        graph_.addObserver(*this);
    }

    ~MicCapture() { graph_.removeObserver(*this); }

    // After this nothing of the engine runs again.
    void shutdown() {
        // Leaves the graph first, so no event arrives halfway through. Clearing the callbacks
        // matters because a queued start may still hold a shared pointer to this object after the
        // engine has let go of it.
        graph_.removeObserver(*this);
        finishStart(-ECANCELED);
        retire(graph_, std::move(stream_));
        running = false;
        tap = nullptr;
        onConfigurationChange_ = nullptr;
    }

    void start(Reply<int> reply) {
        if (stream_ && running) {
            reply(0);
            return;
        }
        // An unfinished earlier start may have left a stream. It goes, and that start is answered
        // as cancelled, before the new reply takes its place.
        retire(graph_, std::move(stream_));
        finishStart(-ECANCELED);
        pendingStart_ = std::move(reply);
        startDeadline_.arm(loopBudget);
        // The graph may become ready much later. The weak pointer covers an engine that has gone
        // by then, and the pendingStart_ check a start that was already answered by the deadline
        // or by stop.
        graph_.whenReady([weak = weak_from_this()](bool ready) {
            const auto self = weak.lock();
            if (self && self->pendingStart_) {
                self->open(ready);
            }
        });
    }

    void stop() {
        // Does nothing unless a start is pending, so the stream of a completed start is retired by
        // the next line. The configuration callback stays quiet, since this stop was asked for.
        finishStart(-ECANCELED);
        retire(graph_, std::move(stream_));
        running = false;
    }

    void graphLost() override {
        // The stream goes with the connection: now, while the connection is still there.
        const bool hadStream = stream_ != nullptr;
        if (hadStream) {
            stream_->silence();
            stream_.reset();
        }
        // The stream is already gone here, so this just answers a pending start. That leaves
        // running false, so a failed start is told through its reply and not through the
        // configuration callback as well.
        finishStart(-EPIPE);
        const bool wasRunning = running.exchange(false);
        if (hadStream && wasRunning && onConfigurationChange_) {
            onConfigurationChange_();
        }
    }

    void graphChanged() override {
        if (!stream_ || !running) {
            return;
        }
        // Looked up by name and compared with the copy taken in open: a node that returns under
        // the same name with the same positions and rate counts as unchanged. Blocks and anchor
        // were set up for the old shape, so a difference ends the stream.
        const auto id = graph_.nodeNamed(source_.name);
        const NodeFacts* now = id ? graph_.node(*id) : nullptr;
        if (now == nullptr || !now->isSource() || !now->layout ||
            now->layout->positions != source_.layout->positions ||
            graph_.rateOf(*now) != sourceRate_) {
            stoppedUnderUs();
        }
    }

    // Unset means the default source, looked up afresh at each open.
    std::optional<DeviceId> device;
    std::optional<double> clientRate;
    // In frames at the client's rate; zero selects a tenth of a second.
    std::uint32_t tapFrames = 0;
    MicEngine::TapHandler tap;
    // Atomic because isRunning reads it from the caller's thread without going through the loop.
    std::atomic<bool> running{false};

  private:
    void open(bool ready) {
        if (!ready) {
            finishStart(graph_.reach() == Reach::refused ? -EACCES : -EHOSTUNREACH);
            return;
        }
        const NodeFacts* source = usableSource(graph_, device.value_or(""));
        if (source == nullptr) {
            finishStart(-ENOENT);
            return;
        }
        // Kept by value: graphChanged needs the facts as they were at opening, whatever the graph
        // holds later.
        source_ = *source;
        sourceRate_ = graph_.rateOf(*source);
        const std::uint32_t rate =
            clientRate ? static_cast<std::uint32_t>(std::lround(*clientRate)) : sourceRate_;
        const auto channels = static_cast<std::uint32_t>(source_.layout->positions.size());
        // Without a requested size, a rate of 48000 gives 48000 / 10 = 4800 frames.
        const std::uint32_t frames = tapFrames > 0 ? tapFrames : rate / 10;
        // The assembler, the frame count and the anchor restart together, because block times are
        // worked out by subtracting one frame number from another.
        blocks_.emplace(rate, channels, frames);
        framesSeen_ = 0;
        anchor_.reset();
        stream_ = std::make_unique<PwCapture>(
            loop_,
            std::map<std::string, std::string>{
                {PW_KEY_NODE_NAME, "duorec-microphone"},
                {PW_KEY_MEDIA_ROLE, "Communication"},
                {PW_KEY_TARGET_OBJECT, source_.name},
                {PW_KEY_NODE_DONT_RECONNECT, "true"},
            },
            *source_.layout, rate,
            PwCapture::Handlers{
                .started = [this](int error) { finishStart(error); },
                .data = [this, rate](
                            const float* samples, std::uint32_t count,
                            std::optional<std::int64_t> cycleTime,
                            std::int64_t delay) { data(samples, count, rate, cycleTime, delay); },
                .ended = [this] { stoppedUnderUs(); },
            });
        // A negative result is answered at once. Otherwise the start stays pending until the
        // started handler reports or the deadline fires.
        if (const int error = stream_->connect(graph_.core(), /*linkedBySessionManager=*/true);
            error < 0) {
            finishStart(error);
        }
    }

    void data(const float* samples, std::uint32_t count, std::uint32_t rate,
              std::optional<std::int64_t> cycleTime, std::int64_t delay) {
        // The graph's account of when this read's first frame was heard anchors the frames'
        // count, so the blocks' times need no estimate and follow the graph's clock.
        if (cycleTime) {
            // Taken before the count grows, so framesSeen_ is still the number of this read's
            // first frame. A read without a cycle time keeps the previous anchor, and times are
            // extrapolated from it.
            anchor_ = Anchor{framesSeen_, *cycleTime - delay};
        }
        framesSeen_ += count;
        // Copied: the tap may remove itself.
        const auto deliver = tap;
        if (!deliver) {
            return;
        }
        blocks_->add(samples, count, [&](const AudioBuffer& block, std::uint64_t first) {
            std::optional<std::uint64_t> heard;
            if (anchor_) {
                // A block often begins before the read that completes it, so the difference is
                // taken in doubles and may be negative. With 480-frame reads at 48000 and
                // 4800-frame blocks, the block from frame 0 completes in the read anchored at
                // 4320: -4320 * 1e9 / 48000 is 90 ms before that anchor.
                const double offset =
                    (static_cast<double>(first) - static_cast<double>(anchor_->frame)) * 1e9 / rate;
                heard = static_cast<std::uint64_t>(
                    std::llround(static_cast<double>(anchor_->heardAt) + offset));
            }
            deliver(block, heard);
        });
    }

    // The one place that answers a start. The stream, the deadline, stop and a lost graph may all
    // call it in any order: the first one answers, and later ones find nothing pending.
    void finishStart(int error) {
        if (!pendingStart_) {
            return;
        }
        startDeadline_.disarm();
        // Taken out before anything else runs, so a call that comes back in here cannot answer
        // twice.
        const Reply<int> reply = std::move(*pendingStart_);
        pendingStart_.reset();
        if (error != 0) {
            retire(graph_, std::move(stream_));
        }
        // Set before the reply, so a caller released by it already sees the right isRunning.
        running = error == 0;
        reply(error);
    }

    // Reached from the stream's ended handler and from graphChanged. Whichever comes second finds
    // no stream and returns, so the owner is told once.
    void stoppedUnderUs() {
        if (!stream_) {
            return;
        }
        retire(graph_, std::move(stream_));
        const bool wasRunning = running.exchange(false);
        if (wasRunning && onConfigurationChange_) {
            onConfigurationChange_();
        }
    }

    // A frame number and the graph time in nanoseconds at which that frame was heard.
    struct Anchor {
        std::uint64_t frame = 0;
        std::int64_t heardAt = 0;
    };

    PwLoop& loop_;
    PwGraph& graph_;
    std::function<void()> onConfigurationChange_;
    std::unique_ptr<PwCapture> stream_;
    std::optional<BlockAssembler> blocks_;
    NodeFacts source_;
    // The node's own rate, which may differ from the rate the stream was opened with.
    std::uint32_t sourceRate_ = 0;
    std::uint64_t framesSeen_ = 0;
    std::optional<Anchor> anchor_;
    std::optional<Reply<int>> pendingStart_;
    // Declared last, so it is destroyed first, before the members its action uses.
    LoopTimer startDeadline_;
};

// The caller's side of a MicCapture. Work that needs no answer from the daemon goes through run;
// work that may wait for the graph goes through ask with a time limit.
class PwMicEngine final : public MicEngine {
  public:
    PwMicEngine(PwLoop& loop, PwGraph& graph, std::function<void()> onConfigurationChange)
        : loop_(loop), graph_(graph) {
        // MicCapture owns a LoopTimer, so it has to be made on the loop thread. Capturing by
        // reference works because run returns after the task is done.
        loop_.run([&] {
            capture_ = std::make_shared<MicCapture>(loop, graph, std::move(onConfigurationChange));
        });
    }

    ~PwMicEngine() override {
        // Waits for the loop thread, so the configuration callback cannot run once the destructor
        // has returned.
        loop_.run([this] {
            capture_->shutdown();
            capture_.reset();
        });
    }

    int setDevice(const DeviceId& device) override {
        // The caller may give up before the graph is ready, so the inner callback owns its copies
        // of the name and the weak pointer, and refers to the graph itself rather than to this
        // engine.
        const std::optional<int> error = loop_.ask<int>(
            answerBudget,
            [&graph = graph_, weak = std::weak_ptr(capture_), device](Reply<int> reply) {
                graph.whenReady([&graph, weak, device, reply](bool ready) {
                    if (!ready) {
                        reply(-EHOSTUNREACH);
                        return;
                    }
                    if (usableSource(graph, device) == nullptr) {
                        reply(-ENOENT);
                        return;
                    }
                    if (const auto capture = weak.lock()) {
                        // Read at the next open; a stream already running keeps its source.
                        capture->device = device;
                    }
                    reply(0);
                });
            });
        return error.value_or(-ETIMEDOUT);
    }

    std::optional<StreamShape> deviceShape() override {
        return shape([](const NodeFacts& source, std::uint32_t rate, const MicCapture&) {
            return StreamShape{static_cast<double>(rate),
                               static_cast<std::uint32_t>(source.layout->positions.size())};
        });
    }

    std::optional<StreamShape> clientShape() override {
        return shape([](const NodeFacts& source, std::uint32_t rate, const MicCapture& capture) {
            return StreamShape{capture.clientRate.value_or(rate),
                               static_cast<std::uint32_t>(source.layout->positions.size())};
        });
    }

    int setClientRate(double rate) override {
        if (!isUsableSampleRate(rate)) {
            return -EINVAL;
        }
        // Takes effect at the next open, like the device.
        loop_.run([&] { capture_->clientRate = rate; });
        return 0;
    }

    StreamShape inputShape() override { return clientShape().value_or(StreamShape{}); }

    void installTap(std::uint32_t frames, TapHandler onBuffer) override {
        // The handler is replaced at once, but a stream that is already open keeps the block size
        // it was opened with.
        loop_.run([&] {
            capture_->tapFrames = frames;
            capture_->tap = std::move(onBuffer);
        });
    }

    void removeTap() override {
        // From another thread this returns after the loop thread has cleared the tap. Called from
        // inside the tap it runs in place, while data goes on with its own copy.
        loop_.run([this] { capture_->tap = nullptr; });
    }

    Status start() override {
        // Holds the capture by shared pointer, so a task that runs after the caller gave up still
        // finds it alive.
        const std::optional<int> error = loop_.ask<int>(
            answerBudget,
            [capture = capture_](Reply<int> reply) { capture->start(std::move(reply)); });
        const int code = error.value_or(-ETIMEDOUT);
        if (code != 0) {
            // Codes are negated errno values, so -ENOENT is turned back into ENOENT for its text.
            return Status::failure(std::strerror(-code));
        }
        return success();
    }

    void stop() override {
        loop_.run([this] { capture_->stop(); });
    }

    bool isRunning() override { return capture_->running; }

  private:
    // Calls make on the loop thread, while the node's facts are at hand. Two optionals are nested:
    // the outer is empty when no answer came in time, the inner when there is no usable source.
    // Both end up as nothing for the caller.
    template <class Shape>
    std::optional<StreamShape> shape(Shape make) {
        return loop_
            .ask<std::optional<StreamShape>>(
                answerBudget,
                [&graph = graph_, weak = std::weak_ptr(capture_),
                 make](Reply<std::optional<StreamShape>> reply) {
                    graph.whenReady([&graph, weak, make, reply](bool ready) {
                        const auto capture = weak.lock();
                        const NodeFacts* source =
                            ready && capture ? usableSource(graph, capture->device.value_or(""))
                                             : nullptr;
                        if (source == nullptr) {
                            reply(std::nullopt);
                            return;
                        }
                        reply(make(*source, graph.rateOf(*source), *capture));
                    });
                })
            .value_or(std::nullopt);
    }

    PwLoop& loop_;
    PwGraph& graph_;
    std::shared_ptr<MicCapture> capture_;
};

}  // namespace

std::unique_ptr<MicEngine> PwMicEngines::make(std::function<void()> onConfigurationChange) {
    return std::make_unique<PwMicEngine>(loop_, graph_, std::move(onConfigurationChange));
}

}  // namespace duorec::pipewire
