/*
 * Records a microphone through a server stream and hands its sound to a tap in blocks of fixed
 * size. PulseMicEngine is the side callers see: it moves each request to the loop thread and waits
 * there for the result. MicCapture holds the stream and its state on that thread. A start resolves
 * the source, opens the stream and is answered when the stream reports that it started, fails or
 * runs out of time. Later trouble, such as a lost link or a changed source, ends the stream and
 * calls `onConfigurationChange`.
 */
#include "platform/pulse/PulseMic.h"

#include <pulse/error.h>

#include <atomic>
#include <cmath>

#include "media/BlockAssembler.h"
#include "platform/pulse/CaptureStream.h"

namespace duorec::pulse {

namespace {

// The source an engine records and the rate the server gives streams that ask for none.
struct ResolvedSource {
    DeviceFacts source;
    std::uint32_t serverRate = 0;
};

using Resolved = std::function<void(std::optional<ResolvedSource>, int error)>;

// Finds `device`, or the server's default source when none was chosen. An output's monitor is
// never a microphone: with no real input, PulseAudio (and WirePlumber) make the default output's
// monitor the default source, and recording it would put the speakers, the parent's own sounds
// included, into "me".
void resolveSource(ServerLink& link, std::optional<DeviceId> device, Resolved then) {
    // The steps run one after another as answers arrive, and `then` gets either a source with
    // error 0 or nothing with the reason.
    link.whenReady([&link, device = std::move(device), then = std::move(then)](bool ready) {
        if (!ready) {
            then(std::nullopt, link.lastError());
            return;
        }
        link.fetchServer([&link, device, then](std::optional<ServerFacts> server, int error) {
            if (!server) {
                then(std::nullopt, error);
                return;
            }
            const std::string name = device ? *device : server->defaultSource;
            // An empty name means that no device was chosen and the server has no default source
            // either.
            if (name.empty()) {
                then(std::nullopt, PA_ERR_NOENTITY);
                return;
            }
            link.fetchSource(name, [then, rate = server->rate](std::optional<DeviceFacts> source,
                                                               int sourceError) {
                if (!source) {
                    then(std::nullopt, sourceError);
                    return;
                }
                if (source->monitor || source->channels == 0) {
                    then(std::nullopt, PA_ERR_NOENTITY);
                    return;
                }
                then(ResolvedSource{*source, rate}, 0);
            });
        });
    });
}

// The engine's state, on the loop thread only.
class MicCapture final : public LinkObserver, public std::enable_shared_from_this<MicCapture> {
  public:
    // The deadline answers a start that the server leaves hanging, so `pendingStart_` does not
    // stay set for ever.
    MicCapture(PulseLoop& loop, ServerLink& link, std::function<void()> onConfigurationChange)
        : loop_(loop),
          link_(link),
          onConfigurationChange_(std::move(onConfigurationChange)),
          startDeadline_(loop, [this] { finishStart(PA_ERR_TIMEOUT); }) {
        link_.addObserver(*this);
    }

    ~MicCapture() { link_.removeObserver(*this); }

    // After this nothing of the engine runs again.
    void shutdown() {
        link_.removeObserver(*this);
        // A caller still waiting in `start` gets its answer before the state is taken down.
        finishStart(PA_ERR_KILLED);
        retire(loop_, std::move(stream_));
        running = false;
        tap = nullptr;
        onConfigurationChange_ = nullptr;
    }

    // An engine already running answers 0 and keeps its stream. Otherwise a start that is still
    // pending is answered with PA_ERR_KILLED and this one takes its place.
    void start(Reply<int> reply) {
        if (stream_ && running) {
            reply(0);
            return;
        }
        retire(loop_, std::move(stream_));
        // This comes before the new reply is stored and the deadline armed, because it would
        // answer the new reply and disarm its timer.
        finishStart(PA_ERR_KILLED);
        pendingStart_ = std::move(reply);
        startDeadline_.arm(loopBudget);
        resolveSource(link_, device,
                      [weak = weak_from_this()](std::optional<ResolvedSource> resolved, int error) {
                          const auto self = weak.lock();
                          // The source may be found only after a stop or the deadline has answered
                          // the start; with none pending, no stream is opened.
                          if (!self || !self->pendingStart_) {
                              return;
                          }
                          if (!resolved) {
                              self->finishStart(error);
                              return;
                          }
                          self->open(*resolved);
                      });
    }

    void stop() {
        finishStart(PA_ERR_KILLED);
        retire(loop_, std::move(stream_));
        running = false;
    }

    void linkLost() override {
        // A pending start learns of the loss through its error, which also retires the stream, so
        // the next call then finds nothing to report. A running engine has no pending start and is
        // reported by that call.
        finishStart(PA_ERR_CONNECTIONTERMINATED);
        stoppedUnderUs();
    }

    void sourceChanged(const DeviceFacts* before, const DeviceFacts* after) override {
        // The source is matched by index, and only while running; during a start `running` is
        // still false and changes are passed over.
        if (!stream_ || !running || before == nullptr || before->index != source_.index) {
            return;
        }
        // Blocks and stream were set up for one rate and channel layout. A source going from 48000
        // to 44100 Hz, or disappearing, therefore ends the stream, while a new description alone
        // does not.
        if (after == nullptr || after->rate != source_.rate ||
            after->channels != source_.channels ||
            !pa_channel_map_equal(&after->channelMap, &source_.channelMap)) {
            stoppedUnderUs();
        }
    }

    std::optional<DeviceId> device;
    std::optional<double> clientRate;
    // Read when a stream opens, so a new size counts from the next start, whereas `tap` is looked
    // up for every delivery and a new one counts at once.
    std::uint32_t tapFrames = 0;
    MicEngine::TapHandler tap;
    // Atomic because `isRunning` reads it on the caller's thread without going through the loop.
    std::atomic<bool> running{false};

  private:
    void open(const ResolvedSource& resolved) {
        // A rate the client set is rounded to whole hertz; without one the stream takes the
        // server's rate, not the source's own.
        const std::uint32_t rate =
            clientRate ? static_cast<std::uint32_t>(std::lround(*clientRate)) : resolved.serverRate;
        // Kept as the format that `sourceChanged` compares later reports with.
        source_ = resolved.source;
        // Without a size from the tap a block is a tenth of a second, 4800 frames at 48000 Hz.
        const std::uint32_t frames = tapFrames > 0 ? tapFrames : rate / 10;
        // Made before the stream, whose data handler uses it.
        blocks_.emplace(rate, source_.channels, frames);
        stream_ = std::make_unique<CaptureStream>(
            loop_, CaptureFormat{rate, source_.channels, source_.channelMap, frames},
            CaptureStream::Handlers{
                .started = [this](int error) { finishStart(error); },
                .data =
                    [this](const float* samples, std::uint32_t count) {
                        // Copied: the tap may remove itself.
                        const auto deliver = tap;
                        if (!deliver) {
                            return;
                        }
                        // One delivery may complete no block, one or several. `first` is the
                        // block's own first frame, so each block gets its own time.
                        blocks_->add(
                            samples, count, [&](const AudioBuffer& block, std::uint64_t first) {
                                // Stays empty until the stream's clock is known; the block is
                                // delivered all the same.
                                std::optional<std::uint64_t> heard;
                                if (stream_ && stream_->clock().known()) {
                                    heard = static_cast<std::uint64_t>(
                                        std::llround(stream_->clock().heardAt(double(first))));
                                }
                                deliver(block, heard);
                            });
                    },
                .ended = [this](int) { stoppedUnderUs(); },
            });
        // An error known at once is answered here; otherwise the `started` handler answers later.
        if (const int error = stream_->connect(
                link_.context(), CaptureSource{source_.name, std::nullopt, false}, "microphone");
            error != 0) {
            finishStart(error);
        }
    }

    // Each answer to a pending start goes through here, and whichever of success, failure, stop or
    // deadline comes first wins. With none pending it changes nothing, so `stop` can call it on a
    // running engine.
    void finishStart(int error) {
        if (!pendingStart_) {
            return;
        }
        startDeadline_.disarm();
        // Taken out before it is answered, so a second call finds no pending start and cannot
        // answer twice.
        const Reply<int> reply = std::move(*pendingStart_);
        pendingStart_.reset();
        if (error != 0) {
            retire(loop_, std::move(stream_));
        }
        // Set before the reply, so a caller whose start succeeded already sees the engine running.
        running = error == 0;
        reply(error);
    }

    void stoppedUnderUs() {
        if (!stream_) {
            return;
        }
        retire(loop_, std::move(stream_));
        // The exchange reports each running stream's end once, and a stream that never got to run
        // gives no report. The flag is already false when the callback runs.
        const bool wasRunning = running.exchange(false);
        if (wasRunning && onConfigurationChange_) {
            onConfigurationChange_();
        }
    }

    PulseLoop& loop_;
    ServerLink& link_;
    std::function<void()> onConfigurationChange_;
    std::unique_ptr<CaptureStream> stream_;
    std::optional<BlockAssembler> blocks_;
    DeviceFacts source_;
    std::optional<Reply<int>> pendingStart_;
    LoopTimer startDeadline_;
};

class PulseMicEngine final : public MicEngine {
  public:
    PulseMicEngine(PulseLoop& loop, ServerLink& link, std::function<void()> onConfigurationChange)
        : loop_(loop), link_(link) {
        // Built on the loop thread because MicCapture makes a LoopTimer and registers with the
        // link.
        loop_.run([&] {
            capture_ = std::make_shared<MicCapture>(loop, link, std::move(onConfigurationChange));
        });
    }

    ~PulseMicEngine() override {
        // Waits for the loop thread, so no tap or configuration callback runs once the destructor
        // has returned. The timer inside also has to be destroyed there.
        loop_.run([this] {
            capture_->shutdown();
            capture_.reset();
        });
    }

    // The device is looked up first and remembered only if it can be recorded, so a failed call
    // leaves the earlier choice in place. A stream already open keeps its source until the next
    // start.
    int setDevice(const DeviceId& device) override {
        const std::optional<int> error = loop_.ask<int>(
            answerBudget, [this, weak = std::weak_ptr(capture_), device](Reply<int> reply) {
                resolveSource(link_, device,
                              [weak, device, reply](std::optional<ResolvedSource> found, int why) {
                                  const auto capture = weak.lock();
                                  if (capture && found) {
                                      capture->device = device;
                                  }
                                  reply(found ? 0 : why);
                              });
            });
        // Error codes are positive in the library's enum and are returned negated here, so a
        // timeout gives -PA_ERR_TIMEOUT and success stays 0.
        return -error.value_or(PA_ERR_TIMEOUT);
    }

    std::optional<StreamShape> deviceShape() override {
        return shape([](const ResolvedSource& resolved, const MicCapture&) {
            return StreamShape{static_cast<double>(resolved.source.rate), resolved.source.channels};
        });
    }

    // Gives the rate `open` would use before rounding. With a 44100 Hz source, a 48000 Hz server
    // and no client rate this is 48000, while `deviceShape` says 44100.
    std::optional<StreamShape> clientShape() override {
        return shape([](const ResolvedSource& resolved, const MicCapture& capture) {
            return StreamShape{capture.clientRate.value_or(resolved.serverRate),
                               resolved.source.channels};
        });
    }

    int setClientRate(double rate) override {
        if (!isUsableSampleRate(rate)) {
            return -PA_ERR_INVALID;
        }
        // Takes effect when the next stream opens; one already open keeps its rate.
        loop_.run([&] { capture_->clientRate = rate; });
        return 0;
    }

    StreamShape inputShape() override { return clientShape().value_or(StreamShape{}); }

    void installTap(std::uint32_t frames, TapHandler onBuffer) override {
        loop_.run([&] {
            capture_->tapFrames = frames;
            capture_->tap = std::move(onBuffer);
        });
    }

    void removeTap() override {
        loop_.run([this] { capture_->tap = nullptr; });
    }

    Status start() override {
        // The wait here is 500 ms and the start's own deadline 400 ms, so a hanging start normally
        // ends on the loop thread first and leaves no stream that the caller believes failed.
        const std::optional<int> error = loop_.ask<int>(
            answerBudget,
            [capture = capture_](Reply<int> reply) { capture->start(std::move(reply)); });
        const int code = error.value_or(PA_ERR_TIMEOUT);
        if (code != 0) {
            return Status::failure(pa_strerror(code));
        }
        return success();
    }

    void stop() override {
        loop_.run([this] { capture_->stop(); });
    }

    bool isRunning() override { return capture_->running; }

  private:
    // Looks the source up afresh on each call, so a shape is available before any start. No usable
    // source and no answer in time both give nothing.
    template <class Shape>
    std::optional<StreamShape> shape(Shape make) {
        return loop_
            .ask<std::optional<StreamShape>>(
                answerBudget,
                [this, weak = std::weak_ptr(capture_),
                 make](Reply<std::optional<StreamShape>> reply) {
                    // The server may answer after the engine is gone, so the callback holds the
                    // capture weakly and checks it first.
                    resolveSource(link_, capture_->device,
                                  [weak, make, reply](std::optional<ResolvedSource> found, int) {
                                      const auto capture = weak.lock();
                                      if (!capture || !found) {
                                          reply(std::nullopt);
                                          return;
                                      }
                                      reply(make(*found, *capture));
                                  });
                })
            .value_or(std::nullopt);
    }

    PulseLoop& loop_;
    ServerLink& link_;
    std::shared_ptr<MicCapture> capture_;
};

}  // namespace

PulseMicEngines::PulseMicEngines(PulseLoop& loop, ServerLink& link) : loop_(loop), link_(link) {}

// Returns once the capture exists on the loop thread; no stream is opened before `start`.
std::unique_ptr<MicEngine> PulseMicEngines::make(std::function<void()> onConfigurationChange) {
    return std::make_unique<PulseMicEngine>(loop_, link_, std::move(onConfigurationChange));
}

}  // namespace duorec::pulse
