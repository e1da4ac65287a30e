/*
 * Plays an audio server in memory, on the scheduler's clock. Microphone engines and output
 * aggregates each keep a position in milliseconds since `origin_`, and a repeating task on the one
 * capture queue renders the frames between that position and now, then hands them to the installed
 * handler. The script methods change devices, defaults or the server's state; they stop the
 * captures concerned and post notices to the listeners' queues. An output capture is built in
 * order: tap, aggregate, IO proc, start. While the server is down, new taps, aggregates and starts
 * are refused.
 */
#include "platform/simulated/SimulatedAudio.h"

#include <algorithm>
#include <cmath>

#include "Process.h"

namespace duorec::simulated {
namespace {

using namespace std::chrono_literals;

// The audio server's error codes, as the real backend reports them.
constexpr int noEntity = -5;
constexpr int connectionRefused = -6;
constexpr int ioFailure = -10;

constexpr Duration cyclePeriod = 100ms;

// Frames of a cycle from `fromMs` to `toMs`: whole frames on the device's own grid, so that
// cycles of any length join without a gap or an overlap.
std::uint32_t framesBetween(double fromMs, double toMs, double rate) {
    // Both ends are rounded, not the length, so a fraction lost in one cycle turns up in a later
    // one. At 44104.41 Hz, 0 to 100 ms gives 4410 frames and ends at 99.99 ms; from there to 200
    // ms gives 8821 - 4410 = 4411.
    const auto first = static_cast<std::int64_t>(std::llround(fromMs * rate / 1000));
    const auto last = static_cast<std::int64_t>(std::llround(toMs * rate / 1000));
    return static_cast<std::uint32_t>(std::max<std::int64_t>(0, last - first));
}

}  // namespace

// Registers itself with the server for as long as it lives, which is how script events reach it;
// the server must therefore outlive its engines.
class SimulatedAudio::Engine final : public MicEngine {
  public:
    Engine(SimulatedAudio& server, std::function<void()> onConfigurationChange)
        : server_(server), onConfigurationChange_(std::move(onConfigurationChange)) {
        server_.engines_.push_back(this);
    }
    ~Engine() override {
        stop();
        std::erase(server_.engines_, this);
    }

    // Takes effect at the next start(); a running engine keeps its device. A refused choice leaves
    // the earlier one in place.
    int setDevice(const DeviceId& device) override {
        if (!server_.serverUp_ || !server_.isUsableInput(device))
            return noEntity;
        chosen_ = device;
        return 0;
    }
    std::optional<StreamShape> deviceShape() override {
        const Device* device = resolved();
        if (device == nullptr)
            return std::nullopt;
        return StreamShape{device->rate, device->channels};
    }
    // The shape buffers are delivered in: the device's channels, but the client's rate, or the
    // server's when none was set. A 44100 Hz device on a 48000 Hz server has a client shape of
    // 48000 Hz, while deviceShape() still says 44100.
    std::optional<StreamShape> clientShape() override {
        const Device* device = resolved();
        if (device == nullptr)
            return std::nullopt;
        return StreamShape{clientRate_.value_or(server_.serverRate), device->channels};
    }
    int setClientRate(double rate) override {
        clientRate_ = rate;
        return 0;
    }
    StreamShape inputShape() override { return clientShape().value_or(StreamShape{}); }
    void installTap(std::uint32_t frames, TapHandler onBuffer) override {
        tapFrames_ = frames;
        onBuffer_ = std::move(onBuffer);
    }
    void removeTap() override { onBuffer_ = nullptr; }

    Status start() override {
        // Attempts are logged before any check, so failed ones count too.
        server_.micStartTimes.push_back(server_.msNow());
        if (!server_.serverUp_)
            return Status::failure("Connection refused");
        const auto device = chosen_ ? chosen_ : server_.usableDefaultInput();
        if (!device || !server_.isUsableInput(*device))
            return Status::failure("No such entity");
        // Used up only by starts that would otherwise succeed: a start refused for a missing
        // server or device leaves the count alone.
        if (server_.failingMicStarts > 0) {
            --server_.failingMicStarts;
            return Status::failure("Input/output error");
        }
        running_ = *device;
        position_ = server_.msNow();
        cycles_ = server_.captureQueue_->repeating(cyclePeriod, [this] { cycle(); });
        return success();
    }
    void stop() override {
        cycles_.cancel();
        running_.reset();
    }
    bool isRunning() override { return running_.has_value(); }

    // Something happened to `device`: an engine running on it stops under us.
    void deviceChanged(const DeviceId& device) {
        if (running_ != device)
            return;
        // Stopped before the callback, which runs inside the script call, so the handler finds
        // isRunning() false and may start the engine again.
        stop();
        onConfigurationChange_();
    }
    void serverWent() {
        if (!running_)
            return;
        stop();
        onConfigurationChange_();
    }

  private:
    // A chosen device that is gone gives null; there is no falling back to the default.
    const Device* resolved() const {
        const auto device = chosen_ ? chosen_ : server_.usableDefaultInput();
        if (!device)
            return nullptr;
        const auto found = server_.sources_.find(*device);
        return found == server_.sources_.end() ? nullptr : &found->second;
    }

    void cycle() {
        const Device* device = running_ ? &server_.sources_.at(*running_) : nullptr;
        const StreamShape shape = inputShape();
        // The buffer says the nominal rate; the device's clock makes frames at its own.
        const double clockRate = shape.sampleRate * (1 + (device ? device->fast : 0));
        const double now = server_.msNow();
        const std::uint32_t frames = framesBetween(position_, now, clockRate);
        auto buffer =
            AudioBuffer::make(AudioFormat{shape.sampleRate, shape.channelCount, false}, frames);
        // Leaves position_ where it was, so the next buffer delivered also covers the skipped
        // time: after two cycles without a tap, the third brings 300 ms.
        if (device == nullptr || !buffer || !onBuffer_)
            return;
        for (std::uint32_t channel = 0; channel < shape.channelCount; ++channel) {
            for (std::uint32_t i = 0; i < frames; ++i) {
                buffer->channel(channel)[i] =
                    device->sound ? device->sound(position_ + i * 1000.0 / clockRate, channel)
                                  : 0.0f;
            }
        }
        // The time of the buffer's first frame, taken before position_ moves on. Milliseconds
        // times 1e6 are nanoseconds: a position of 250 adds 250,000,000.
        const auto heard = hostTicks(server_.origin_) + static_cast<std::uint64_t>(position_ * 1e6);
        // Moves by the frames made and not to `now`, which carries the rounding remainder into the
        // next cycle. It comes before the handler because a restart from there sets position_
        // anew.
        position_ += frames * 1000.0 / clockRate;
        onBuffer_(*buffer, heard);
    }

    SimulatedAudio& server_;
    const std::function<void()> onConfigurationChange_;
    // Empty means whatever the default input is when asked.
    std::optional<DeviceId> chosen_;
    std::optional<double> clientRate_;
    std::uint32_t tapFrames_ = 0;
    TapHandler onBuffer_;
    // The device found at start(). Sound keeps coming from it when the default moves elsewhere.
    std::optional<DeviceId> running_;
    ScheduledTask cycles_;
    double position_ = 0;
};

SimulatedAudio::SimulatedAudio(Scheduler& scheduler, MonoTime origin)
    : scheduler_(scheduler), origin_(origin), captureQueue_(scheduler.makeSerialQueue("capture")) {}

SimulatedAudio::~SimulatedAudio() {
    // The repeating tasks hold `this`, so they are cancelled before the members go.
    for (auto& [id, aggregate] : aggregates_)
        aggregate.cycles.cancel();
}

double SimulatedAudio::msNow() const {
    return std::chrono::duration<double, std::milli>(scheduler_.now() - origin_).count();
}

bool SimulatedAudio::isUsableInput(const DeviceId& id) const {
    const auto found = sources_.find(id);
    return serverUp_ && found != sources_.end() && found->second.channels > 0 &&
           !found->second.monitor;
}

// A default that is a monitor, has no channels or is gone counts as none; no other source is
// picked instead.
std::optional<DeviceId> SimulatedAudio::usableDefaultInput() const {
    if (defaultSource_ && isUsableInput(*defaultSource_))
        return defaultSource_;
    return std::nullopt;
}

// Script

void SimulatedAudio::deviceEvent(std::function<void()> DeviceListeners::*which) {
    // `which` selects the handler, and listeners that left it empty are passed over. Handlers are
    // posted to their own queue, unlike the engines' callbacks, which run inside the script call.
    for (auto& [queue, listeners] : deviceListeners_) {
        if (listeners.*which)
            queue->async(listeners.*which);
    }
}

void SimulatedAudio::stopCapturesOn(const DeviceId& id) {
    // A copy, because the callbacks run within the loop and an engine made there is added to
    // engines_.
    const std::vector<Engine*> engines = engines_;
    for (Engine* engine : engines)
        engine->deviceChanged(id);
    for (auto& [aggregateId, aggregate] : aggregates_) {
        if (aggregate.sink == id)
            stopAggregate(aggregate, true, aggregateId);
    }
}

void SimulatedAudio::addSource(const DeviceId& id, Device device) {
    sources_[id] = std::move(device);
    deviceEvent(&DeviceListeners::devicesChanged);
}

void SimulatedAudio::removeSource(const DeviceId& id) {
    // Captures stop while the entry still exists, since cycle() looks its device up with at(),
    // which throws for an unknown id.
    stopCapturesOn(id);
    sources_.erase(id);
    deviceEvent(&DeviceListeners::devicesChanged);
    if (defaultSource_ == id)
        setDefaultSource(std::nullopt);
}

void SimulatedAudio::setDefaultSource(std::optional<DeviceId> id) {
    defaultSource_ = std::move(id);
    deviceEvent(&DeviceListeners::defaultInputChanged);
}

void SimulatedAudio::addSink(const DeviceId& id, Device device) {
    sinks_[id] = std::move(device);
    deviceEvent(&DeviceListeners::devicesChanged);
}

void SimulatedAudio::removeSink(const DeviceId& id) {
    // Stops the aggregates on this sink before runCycle() could miss it. They stay in the table,
    // stopped, until destroyed.
    stopCapturesOn(id);
    sinks_.erase(id);
    deviceEvent(&DeviceListeners::devicesChanged);
    if (defaultSink_ == id)
        setDefaultSink(std::nullopt);
}

void SimulatedAudio::setDefaultSink(std::optional<DeviceId> id) {
    defaultSink_ = std::move(id);
    deviceEvent(&DeviceListeners::defaultOutputChanged);
}

void SimulatedAudio::setRate(const DeviceId& id, double rate) {
    if (auto source = sources_.find(id); source != sources_.end()) {
        source->second.rate = rate;
        // The new rate is already stored, so a handler that restarts the engine reads it.
        stopCapturesOn(id);
    }
    if (auto sink = sinks_.find(id); sink != sinks_.end()) {
        sink->second.rate = rate;
        // Unlike microphone engines, output captures run on through a rate change. The next cycle
        // uses the new rate, and the owner learns of it from these two notices.
        for (const auto& [aggregateId, aggregate] : aggregates_) {
            if (aggregate.sink == id) {
                notify(aggregateId, AudioProperty::nominalSampleRate);
                notify(aggregate.tap, AudioProperty::tapFormat);
            }
        }
    }
    deviceEvent(&DeviceListeners::devicesChanged);
}

void SimulatedAudio::play(Player player) {
    players_.push_back(std::move(player));
}

void SimulatedAudio::stopPlaying(int pid) {
    std::erase_if(players_, [pid](const Player& player) { return player.pid == pid; });
}

void SimulatedAudio::serverGoesAway() {
    // Cleared first, so an engine restarted from its callback is refused. Devices, taps and
    // aggregates stay in their tables, but serverReturns() restarts nothing: the captures' owners
    // have to.
    serverUp_ = false;
    const std::vector<Engine*> engines = engines_;
    for (Engine* engine : engines)
        engine->serverWent();
    for (auto& [id, aggregate] : aggregates_)
        stopAggregate(aggregate, true, id);
}

void SimulatedAudio::serverReturns() {
    serverUp_ = true;
    deviceEvent(&DeviceListeners::serverReturned);
}

int SimulatedAudio::runningMicEngines() const {
    return static_cast<int>(
        std::count_if(engines_.begin(), engines_.end(), [](Engine* e) { return e->isRunning(); }));
}

int SimulatedAudio::runningSystemCaptures() const {
    return static_cast<int>(std::count_if(aggregates_.begin(), aggregates_.end(), [](auto& a) {
        // A position below zero means never started. Stopping cancels the cycles but leaves the
        // position, so both are tested.
        return a.second.block && !a.second.cycles.isCancelled() && a.second.position >= 0;
    }));
}

int SimulatedAudio::liveObjects() const {
    return static_cast<int>(taps_.size() + aggregates_.size() + listeners_.size());
}

// AudioDevices

std::optional<DeviceId> SimulatedAudio::defaultInput() {
    return usableDefaultInput();
}

std::optional<DeviceId> SimulatedAudio::micDevice(const std::string& uid) {
    return isUsableInput(uid) ? std::optional<DeviceId>(uid) : std::nullopt;
}

std::optional<std::string> SimulatedAudio::deviceName(const DeviceId& device) {
    if (!serverUp_)
        return std::nullopt;
    if (auto source = sources_.find(device); source != sources_.end())
        return source->second.name;
    if (auto sink = sinks_.find(device); sink != sinks_.end())
        return sink->second.name;
    return std::nullopt;
}

std::optional<std::string> SimulatedAudio::defaultOutputUID() {
    return serverUp_ ? defaultSink_ : std::nullopt;
}

void SimulatedAudio::watch(TaskQueue& queue, DeviceListeners listeners) {
    // The queue is kept as a plain pointer and must outlive later events.
    deviceListeners_.emplace_back(&queue, std::move(listeners));
}

std::unique_ptr<MicEngine> SimulatedAudio::make(std::function<void()> onConfigurationChange) {
    return std::make_unique<Engine>(*this, std::move(onConfigurationChange));
}

// OutputTaps

int SimulatedAudio::createTap(ProcessFilter excluded, AudioObjectId& tap) {
    if (!serverUp_)
        return connectionRefused;
    // As on a real server, a tap is of the default output.
    if (!defaultSink_)
        return noEntity;
    // Taps, aggregates, listeners and IO procs draw on one counter, so an id never names both a
    // tap and an aggregate, and exists() can search both tables.
    tap = nextObject_++;
    taps_[tap] = Tap{std::move(excluded), std::nullopt};
    return 0;
}

int SimulatedAudio::tapFormat(AudioObjectId tap, AudioFormat& format) {
    const auto found = taps_.find(tap);
    if (!serverUp_ || found == taps_.end())
        return connectionRefused;
    // Until createAggregate() ties the tap to a sink, its format follows the current default
    // output; afterwards it stays with that sink.
    const auto sink = sinks_.find(found->second.sink.value_or(defaultSink_.value_or("")));
    if (sink == sinks_.end())
        return noEntity;
    format = AudioFormat{sink->second.rate, sink->second.channels, true};
    return 0;
}

std::optional<double> SimulatedAudio::tapRate(AudioObjectId tap) {
    AudioFormat format;
    if (tapFormat(tap, format) != 0)
        return std::nullopt;
    return format.sampleRate;
}

int SimulatedAudio::createAggregate(AudioObjectId tap, const std::string& outputUID,
                                    AudioObjectId& aggregate) {
    if (!serverUp_)
        return connectionRefused;
    if (!taps_.contains(tap) || !sinks_.contains(outputUID))
        return noEntity;
    taps_[tap].sink = outputUID;
    aggregate = nextObject_++;
    // The position of -1 marks an aggregate that has not been started.
    aggregates_[aggregate] = Aggregate{tap, outputUID, nullptr, {}, -1};
    return 0;
}

int SimulatedAudio::nominalRate(AudioObjectId aggregate, double& rate) {
    const auto found = aggregates_.find(aggregate);
    if (!serverUp_ || found == aggregates_.end())
        return connectionRefused;
    const auto sink = sinks_.find(found->second.sink);
    if (sink == sinks_.end())
        return noEntity;
    rate = sink->second.rate;
    return 0;
}

bool SimulatedAudio::exists(AudioObjectId object) {
    return taps_.contains(object) || aggregates_.contains(object);
}

std::optional<ListenerId> SimulatedAudio::watch(AudioObjectId object, AudioProperty property,
                                                TaskQueue& queue, std::function<void()> handler) {
    if (!exists(object))
        return std::nullopt;
    // A listener outlasts its object: destroying a tap or aggregate leaves it in place, and
    // counted by liveObjects(), until unwatch().
    const ListenerId id = nextObject_++;
    listeners_[id] = Listener{object, property, &queue, std::move(handler)};
    return id;
}

void SimulatedAudio::unwatch(ListenerId listener) {
    listeners_.erase(listener);
}

void SimulatedAudio::notify(AudioObjectId object, AudioProperty property) {
    for (const auto& [id, listener] : listeners_) {
        if (listener.object == object && listener.property == property)
            listener.queue->async(listener.handler);
    }
}

int SimulatedAudio::createIOProc(AudioObjectId aggregate, std::function<void(const IOCycle&)> block,
                                 IOProcId& proc) {
    const auto found = aggregates_.find(aggregate);
    if (found == aggregates_.end())
        return noEntity;
    // An aggregate has one block, so a second call replaces the first. Starting, stopping and
    // destroying go by the aggregate alone and ignore the proc id.
    found->second.block = std::move(block);
    proc = nextObject_++;
    return 0;
}

int SimulatedAudio::startDevice(AudioObjectId aggregate, IOProcId) {
    const auto found = aggregates_.find(aggregate);
    if (!serverUp_)
        return connectionRefused;
    if (found == aggregates_.end() || !sinks_.contains(found->second.sink))
        return noEntity;
    if (failingSystemStarts > 0) {
        --failingSystemStarts;
        return ioFailure;
    }
    found->second.position = msNow();
    // Captures the id and not a pointer, so a cycle that comes after the aggregate was destroyed
    // finds nothing and returns.
    found->second.cycles =
        captureQueue_->repeating(cyclePeriod, [this, aggregate] { runCycle(aggregate); });
    return 0;
}

void SimulatedAudio::runCycle(AudioObjectId id) {
    auto found = aggregates_.find(id);
    if (found == aggregates_.end() || !found->second.block)
        return;
    Aggregate& aggregate = found->second;
    // Both lookups throw for a missing key: the sink is removed only after its captures stop, and
    // the caller must stop the aggregate before destroying its tap.
    const Device& sink = sinks_.at(aggregate.sink);
    const Tap& tap = taps_.at(aggregate.tap);
    const double clockRate = sink.rate * (1 + sink.fast);
    const double now = msNow();
    const std::uint32_t frames = framesBetween(aggregate.position, now, clockRate);
    auto buffer = AudioBuffer::make(AudioFormat{sink.rate, sink.channels, true}, frames);
    if (!buffer)
        return;
    for (const Player& player : players_) {
        if (player.sink != aggregate.sink || (tap.excluded && tap.excluded(player.pid)))
            continue;
        for (std::uint32_t i = 0; i < frames; ++i) {
            for (std::uint32_t channel = 0; channel < sink.channels; ++channel) {
                // Players are summed without limiting, so two at 0.7 give 1.4. With no player on
                // the sink the buffer is still delivered.
                buffer->blocks[0][i * sink.channels + channel] +=
                    player.sound(aggregate.position + i * 1000.0 / clockRate, channel);
            }
        }
    }
    IOCycle cycle;
    cycle.hostTime = hostTicks(origin_) + static_cast<std::uint64_t>(aggregate.position * 1e6);
    cycle.input.push_back(std::move(*buffer));
    aggregate.position += frames * 1000.0 / clockRate;
    aggregate.block(cycle);
}

void SimulatedAudio::stopAggregate(Aggregate& aggregate, bool underUs, AudioObjectId id) {
    // Read before the cancel, which would hide it. Only a running capture that lost its device or
    // server is reported: the owner's own stop is silent, and a second loss says nothing new.
    const bool wasRunning = aggregate.position >= 0 && !aggregate.cycles.isCancelled();
    aggregate.cycles.cancel();
    if (underUs && wasRunning)
        notify(id, AudioProperty::deviceIsAlive);
}

void SimulatedAudio::stopDevice(AudioObjectId aggregate, IOProcId) {
    if (auto found = aggregates_.find(aggregate); found != aggregates_.end())
        stopAggregate(found->second, false, aggregate);
}

void SimulatedAudio::destroyIOProc(AudioObjectId aggregate, IOProcId) {
    // The cycles may go on, but runCycle() returns at once without a block.
    if (auto found = aggregates_.find(aggregate); found != aggregates_.end())
        found->second.block = nullptr;
}

void SimulatedAudio::destroyAggregate(AudioObjectId aggregate) {
    if (auto found = aggregates_.find(aggregate); found != aggregates_.end()) {
        found->second.cycles.cancel();
        aggregates_.erase(found);
    }
}

void SimulatedAudio::destroyTap(AudioObjectId tap) {
    taps_.erase(tap);
}

// AudioAccess and Processes

void SimulatedAudio::requestMicAccess(std::function<void(bool granted)> answered) {
    ++micRequests;
    // Answered before the call returns, so the caller must be ready for the callback by then.
    answered(micAnswer == MicAccess::authorized);
}

void SimulatedAudio::requestSystemAudioAccess(std::function<void(bool granted)> answered) {
    ++systemRequests;
    answered(systemRequestGrants);
}

std::optional<int> SimulatedAudio::parentOf(int pid) {
    const auto found = parents.find(pid);
    return found == parents.end() ? std::nullopt : std::optional<int>(found->second);
}

}  // namespace duorec::simulated
