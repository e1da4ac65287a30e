#include "platform/pulse/OutputCapture.h"

#include <pulse/error.h>

#include <algorithm>
#include <cmath>

namespace duorec::pulse {

namespace {

using namespace std::chrono_literals;

// Reads of 50 ms: cycles come often enough for a live view, and four streams stay cheap.
constexpr auto fragment = 50ms;
// The crossfade at a switch between the monitor and the players' sum. Players' streams are
// placed on the monitor's time line within a few milliseconds (a PipeWire quantum at worst),
// and the fade covers that.
constexpr auto fade = 20ms;
// The server announces a new player within this of making it. Frames heard longer ago than
// this cannot hold the sound of a player we have not heard of yet, so only those are handed on.
// On a busy machine the announcement can reach us much later than that; but the monitor's
// frames that came before it on the same connection were sent before the player existed, so a
// player's sound is taken to begin no later than where the monitor had reached when we heard
// of it, nor than this before that moment.
constexpr auto announceDelay = 30ms;
// After the family's last player went, what the output rendered of it ahead of time may still
// be heard; the monitor is taken again only after this.
constexpr auto returnDelay = 200ms;
// Frames are handed on in cycles of at least this; they become ready as time passes, not only
// as reads arrive, and a cycle per read of each player's stream would be needlessly small.
constexpr auto shortestCycle = 10ms;
// Cycles never lag the monitor by more, whatever the players' streams are late with.
constexpr auto longestWait = 300ms;
// A player whose stream stopped is given a new one after this, if it still plays here.
constexpr auto reopenDelay = 500ms;

std::int64_t framesIn(Clock::duration span, std::uint32_t rate) {
    return std::chrono::duration_cast<std::chrono::microseconds>(span).count() * rate / 1'000'000;
}

double hostNs(Clock::time_point at) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
}

}  // namespace

OutputCapture::OutputCapture(PulseLoop& loop, ServerLink& link, DeviceFacts sink,
                             ProcessFilter excluded, std::function<void(const IOCycle&)> deliver,
                             std::function<void()> stopped)
    : loop_(loop),
      link_(link),
      sink_(std::move(sink)),
      excluded_(std::move(excluded)),
      deliver_(std::move(deliver)),
      stopped_(std::move(stopped)),
      mixer_(sink_.channels, static_cast<std::uint32_t>(framesIn(fade, sink_.rate))),
      recheck_(loop, [this] {
          for (auto& [index, player] : players_) {
              if (!player.stream && onOutput(player) && player.family == false) {
                  openPlayerStream(player);
              }
          }
      }) {
    link_.addObserver(*this);
}

OutputCapture::~OutputCapture() {
    silence();
}

void OutputCapture::silence() {
    link_.removeObserver(*this);
    retire(loop_, std::move(monitor_));
    for (auto& [index, player] : players_) {
        retire(loop_, std::move(player.stream));
    }
    recheck_.disarm();
    running_ = false;
    started_ = nullptr;
    stopped_ = nullptr;
    deliver_ = nullptr;
}

void OutputCapture::start(std::function<void(int error)> started) {
    started_ = std::move(started);
    const CaptureFormat format{sink_.rate, sink_.channels, sink_.channelMap,
                               static_cast<std::uint32_t>(framesIn(fragment, sink_.rate))};
    monitor_ = std::make_unique<CaptureStream>(
        loop_, format,
        CaptureStream::Handlers{
            .started =
                [this](int error) {
                    const auto started = std::move(started_);
                    started_ = nullptr;
                    if (error != 0) {
                        retire(loop_, std::move(monitor_));
                    } else {
                        running_ = true;
                    }
                    if (started) {
                        started(error);
                    }
                },
            .data = [this](const float* frames,
                           std::uint32_t count) { monitorData(frames, count); },
            .ended = [this](int) { stopUnderUs(); },
        });
    if (const int error = monitor_->connect(link_.context(),
                                            CaptureSource{sink_.monitorSource, std::nullopt, true},
                                            "system audio");
        error != 0) {
        retire(loop_, std::move(monitor_));
        const auto failed = std::move(started_);
        started_ = nullptr;
        failed(error);
        return;
    }
    for (const auto& [index, facts] : link_.sinkInputs()) {
        Player& player = players_[index];
        player.facts = facts;
        player.heldFrom = mixer_.cursor();
        update(player, nullptr);
    }
}

bool OutputCapture::onOutput(const Player& player) const {
    return player.facts.sink == sink_.index;
}

void OutputCapture::judge(Player& player) {
    if (player.family) {
        return;
    }
    // The player's own word first: for PulseAudio clients of PipeWire the socket's process is
    // PipeWire's PulseAudio service.
    std::optional<int> pid = player.facts.pid;
    if (!pid) {
        const auto client = link_.clients().find(player.facts.client);
        if (client == link_.clients().end()) {
            if (player.facts.client == PA_INVALID_INDEX) {
                player.family = false;
            }
            return;
        }
        pid = client->second.pid ? client->second.pid : client->second.socketPid;
    }
    player.family = pid && excluded_(*pid);
}

void OutputCapture::update(Player& player, const SinkInputFacts* before) {
    judge(player);
    const bool movedHere = before == nullptr || before->sink != player.facts.sink;
    if (!onOutput(player) || player.family != false) {
        if (player.stream) {
            retire(loop_, std::move(player.stream));
            mixer_.dropPlayer(player.facts.index);
        }
    } else if (!player.stream || movedHere) {
        // On PipeWire a player's stream that moved elsewhere goes quiet without a word, so
        // a move always brings a new stream.
        openPlayerStream(player);
    }
    if (player.stream) {
        player.stream->expectData(!player.facts.corked);
    }
    familyMayHaveChanged(Clock::now());
}

void OutputCapture::openPlayerStream(Player& player) {
    const std::uint32_t index = player.facts.index;
    retire(loop_, std::move(player.stream));
    mixer_.dropPlayer(index);
    player.offset.reset();
    player.early.clear();
    const CaptureFormat format{sink_.rate, sink_.channels, sink_.channelMap,
                               static_cast<std::uint32_t>(framesIn(fragment, sink_.rate))};
    player.stream = std::make_unique<CaptureStream>(
        loop_, format,
        CaptureStream::Handlers{
            .started =
                [this, index](int error) {
                    if (error != 0) {
                        playerEnded(index);
                    }
                },
            .data = [this, index](const float* frames,
                                  std::uint32_t count) { playerData(index, frames, count); },
            .ended = [this, index](int) { playerEnded(index); },
        });
    if (player.stream->connect(link_.context(), CaptureSource{sink_.monitorSource, index, true},
                               "system audio player") != 0) {
        retire(loop_, std::move(player.stream));
        recheck_.arm(reopenDelay);
        return;
    }
    player.stream->expectData(!player.facts.corked);
}

void OutputCapture::playerEnded(std::uint32_t index) {
    const auto player = players_.find(index);
    if (player == players_.end() || !player->second.stream) {
        return;
    }
    retire(loop_, std::move(player->second.stream));
    if (!recheck_.armed()) {
        recheck_.arm(reopenDelay);
    }
}

void OutputCapture::playerData(std::uint32_t index, const float* frames, std::uint32_t count) {
    const auto found = players_.find(index);
    if (found == players_.end() || !found->second.stream) {
        return;
    }
    Player& player = found->second;
    const std::size_t channels = sink_.channels;
    if (!player.offset) {
        const HeardClock& own = player.stream->clock();
        if (!own.known() || !monitor_ || !monitor_->clock().known()) {
            player.early.insert(player.early.end(), frames, frames + count * channels);
            return;
        }
        player.offset = std::llround(monitor_->clock().frameAt(own.heardAt(0)));
        if (!player.early.empty()) {
            mixer_.addPlayer(index, *player.offset, player.early.data(),
                             static_cast<std::uint32_t>(player.early.size() / channels));
            player.early.clear();
        }
    }
    const auto first = static_cast<std::int64_t>(player.stream->frames() - count);
    mixer_.addPlayer(index, *player.offset + first, frames, count);
    handOn();
}

void OutputCapture::monitorData(const float* frames, std::uint32_t count) {
    mixer_.addMonitor(frames, count);
    handOn();
}

std::int64_t OutputCapture::positionAt(Clock::time_point at) const {
    if (!monitor_ || !monitor_->clock().known()) {
        return mixer_.cursor();
    }
    return std::llround(monitor_->clock().frameAt(hostNs(at)));
}

std::int64_t OutputCapture::holdPosition() const {
    return std::min(positionAt(Clock::now() - announceDelay), mixer_.monitorEnd()) -
           framesIn(fade, sink_.rate);
}

void OutputCapture::familyMayHaveChanged(Clock::time_point at) {
    std::optional<std::int64_t> firstHeld;
    for (const auto& [index, player] : players_) {
        if (player.family == true && onOutput(player) &&
            (!firstHeld || player.heldFrom < *firstHeld)) {
            firstHeld = player.heldFrom;
        }
    }
    if (firstHeld.has_value() == familyPlaying_) {
        return;
    }
    familyPlaying_ = firstHeld.has_value();
    if (familyPlaying_) {
        mixer_.leaveFamilyOut(true, *firstHeld);
    } else {
        mixer_.leaveFamilyOut(false, positionAt(at + returnDelay));
    }
}

void OutputCapture::handOn() {
    if (!running_ || !monitor_ || !monitor_->clock().known()) {
        return;
    }
    const std::int64_t monitorEnd = mixer_.monitorEnd();
    std::int64_t end = std::min(monitorEnd, positionAt(Clock::now() - announceDelay - fade));
    // A player that went before it was described holds nothing back for longer than a wait.
    std::erase_if(announced_, [&](const auto& entry) {
        return entry.second < monitorEnd - framesIn(longestWait, sink_.rate);
    });
    for (const auto& [index, heldFrom] : announced_) {
        end = std::min(end, heldFrom);
    }
    for (const auto& [index, player] : players_) {
        // A player that may turn out to be family on this output holds the cycles back from
        // where its sound could begin, until we know.
        const bool undecided = !player.family.has_value();
        const bool unplaced = player.family != false && player.facts.sink == PA_INVALID_INDEX;
        if ((undecided && (onOutput(player) || player.facts.sink == PA_INVALID_INDEX)) ||
            unplaced) {
            end = std::min(end, player.heldFrom);
        }
    }
    if (mixer_.needsPlayers(mixer_.cursor(), end)) {
        for (const auto& [index, player] : players_) {
            if (player.stream && player.offset && !player.facts.corked) {
                if (const auto playerEnd = mixer_.playerEnd(index)) {
                    end = std::min(end, *playerEnd);
                }
            }
        }
    }
    end = std::max(end, monitorEnd - framesIn(longestWait, sink_.rate));
    const std::int64_t from = mixer_.cursor();
    if (end - from < framesIn(shortestCycle, sink_.rate)) {
        return;
    }
    std::vector<float> frames = mixer_.take(end);
    std::erase_if(departed_, [&](std::uint32_t index) {
        if (players_.count(index) != 0) {
            return true;  // PipeWire gave the number to a new player
        }
        if (mixer_.playerEnd(index).value_or(end) > end) {
            return false;
        }
        mixer_.dropPlayer(index);
        return true;
    });
    IOCycle cycle;
    AudioBuffer buffer;
    buffer.format = AudioFormat{static_cast<double>(sink_.rate), sink_.channels, true};
    buffer.frameLength = static_cast<std::uint32_t>(end - from);
    buffer.stride = sink_.channels;
    buffer.blocks.push_back(std::move(frames));
    cycle.input.push_back(std::move(buffer));
    const double heard = monitor_->clock().heardAt(static_cast<double>(from));
    if (heard > 0) {
        cycle.hostTime = static_cast<std::uint64_t>(std::llround(heard));
    }
    const auto deliver = deliver_;
    deliver(cycle);
}

void OutputCapture::stopUnderUs() {
    if (started_) {
        const auto failed = std::move(started_);
        started_ = nullptr;
        retire(loop_, std::move(monitor_));
        failed(PA_ERR_CONNECTIONTERMINATED);
        return;
    }
    if (!running_) {
        return;
    }
    running_ = false;
    retire(loop_, std::move(monitor_));
    for (auto& [index, player] : players_) {
        retire(loop_, std::move(player.stream));
    }
    const auto stopped = std::move(stopped_);
    stopped_ = nullptr;
    if (stopped) {
        stopped();
    }
}

void OutputCapture::linkLost() {
    stopUnderUs();
}

void OutputCapture::sinkChanged(const DeviceFacts* before, const DeviceFacts* after) {
    if (before != nullptr && before->index == sink_.index && after == nullptr) {
        stopUnderUs();
    }
}

void OutputCapture::sinkInputChanged(const SinkInputFacts* before, const SinkInputFacts* after) {
    if (!monitor_) {
        return;
    }
    if (after == nullptr) {
        const auto gone = players_.find(before->index);
        if (gone == players_.end()) {
            return;
        }
        retire(loop_, std::move(gone->second.stream));
        players_.erase(gone);
        announced_.erase(before->index);
        // Its frames still in the mixer are handed on before they go.
        departed_.push_back(before->index);
        familyMayHaveChanged(Clock::now());
        return;
    }
    const auto [found, isNew] = players_.try_emplace(after->index);
    Player& player = found->second;
    if (isNew) {
        const auto announced = announced_.find(after->index);
        player.heldFrom = announced != announced_.end() ? announced->second : holdPosition();
        if (announced != announced_.end()) {
            announced_.erase(announced);
        }
    }
    const SinkInputFacts previous = player.facts;
    player.facts = *after;
    update(player, isNew ? nullptr : &previous);
}

void OutputCapture::sinkInputAnnounced(std::uint32_t index) {
    if (monitor_) {
        announced_.emplace(index, holdPosition());
    }
}

void OutputCapture::clientChanged(const ClientFacts*, const ClientFacts* after) {
    if (!monitor_ || after == nullptr) {
        return;
    }
    for (auto& [index, player] : players_) {
        if (!player.family && player.facts.client == after->index) {
            const SinkInputFacts unchanged = player.facts;
            update(player, &unchanged);
        }
    }
}

}  // namespace duorec::pulse
