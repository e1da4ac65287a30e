/*
 * Builds one output's sound on a time line of frame numbers, from the monitor or from the sum of
 * the players' runs, with a crossfade at each switch between them. Monitor frames extend the time
 * line, players' frames are placed on it by position, and take() reads from cursor_ up to the
 * asked end, then drops what it has read. leaveFamilyOut() queues switches that take() applies on
 * reaching their positions, so one asked for behind the cursor begins at the cursor.
 * needsPlayers() tells beforehand whether a span reads the players' runs.
 */
#include "platform/pulse/OutputMixer.h"

#include <algorithm>

namespace duorec::pulse {

namespace {

// A gap larger than this (about 20 s at 48 kHz) is no gap but a stream placed afresh.
constexpr std::int64_t largestGap = 1 << 20;

}  // namespace

std::int64_t FrameRun::end() const {
    return start_ + static_cast<std::int64_t>((samples_.size() - head_) / channels_);
}

// Keeps the run contiguous: a gap is filled with silence, and where frames overlap the ones
// already held win. With a run ending at 1000, 30 frames at 990 lose their first 10 and the other
// 20 are appended.
void FrameRun::add(std::int64_t position, const float* frames, std::uint32_t count) {
    if (empty() || position - end() > largestGap) {
        samples_.clear();
        head_ = 0;
        start_ = position;
    }
    if (position > end()) {
        samples_.resize(samples_.size() + static_cast<std::size_t>(position - end()) * channels_);
    } else if (position < end()) {
        const std::int64_t known = end() - position;
        if (known >= count) {
            return;
        }
        frames += static_cast<std::size_t>(known) * channels_;
        count -= static_cast<std::uint32_t>(known);
    }
    samples_.insert(samples_.end(), frames, frames + static_cast<std::size_t>(count) * channels_);
}

const float* FrameRun::at(std::int64_t position) const {
    if (position < start_ || position >= end()) {
        return nullptr;
    }
    return samples_.data() + head_ + static_cast<std::size_t>(position - start_) * channels_;
}

void FrameRun::dropBefore(std::int64_t position) {
    // Clamped to the end, so an emptied run still has its old end as its position; addMonitor()
    // relies on this to continue the time line.
    const std::int64_t dropped = std::min(position, end()) - start_;
    if (dropped <= 0) {
        return;
    }
    head_ += static_cast<std::size_t>(dropped) * channels_;
    start_ += dropped;
    // Dropping only moves head_; the samples are shifted down once the dropped part outweighs the
    // rest, which keeps frequent small drops cheap.
    if (head_ > 4096 && head_ * 2 > samples_.size()) {
        samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

OutputMixer::OutputMixer(std::uint32_t channels, std::uint32_t fadeFrames)
    : channels_(channels),
      fadeFrames_(std::max<std::uint32_t>(fadeFrames, 1)),
      monitor_(channels) {}

void OutputMixer::addMonitor(const float* frames, std::uint32_t count) {
    monitor_.add(monitor_.end(), frames, count);
}

void OutputMixer::addPlayer(std::uint32_t key, std::int64_t position, const float* frames,
                            std::uint32_t count) {
    FrameRun& run = players_.try_emplace(key, channels_).first->second;
    run.add(position, frames, count);
    // The span behind the cursor has already been handed out, so frames that arrive late for it
    // are discarded.
    run.dropBefore(cursor_);
}

std::optional<std::int64_t> OutputMixer::playerEnd(std::uint32_t key) const {
    const auto player = players_.find(key);
    if (player == players_.end()) {
        return std::nullopt;
    }
    return player->second.end();
}

void OutputMixer::dropPlayer(std::uint32_t key) {
    players_.erase(key);
}

void OutputMixer::leaveFamilyOut(bool out, std::int64_t position) {
    const bool current = switches_.empty() ? outBefore_ : switches_.back().out;
    if (current == out) {
        return;
    }
    const std::int64_t asked = position;
    // Positions never run backwards in switches_, which lets take() and needsPlayers() walk it in
    // order.
    position = std::max(position, cursor_);
    if (!switches_.empty()) {
        position = std::max(position, switches_.back().position);
    }
    // Late news of a family player must not fade its first frames in: the part of the fade
    // that would have come before the cursor counts as done.
    const std::int64_t fadeFrom = out ? std::max(asked, position - fadeFrames_) : position;
    // With a fade of 960 and the cursor at 10000, a switch out asked for at 9500 starts at 10000
    // with weight 500.5/960; asked for at 9000, it has no fade left.
    switches_.push_back(Switch{position, out, fadeFrom});
}

bool OutputMixer::needsPlayers(std::int64_t from, std::int64_t to) const {
    bool now = outBefore_;
    bool before = outBefore_;
    bool fading = false;
    for (const Switch& change : switches_) {
        if (change.position > from) {
            // Queued switches alternate, so one inside the span has the players on one side of it.
            if (change.position < to) {
                return true;
            }
            break;
        }
        before = now;
        now = change.out;
        fading = from < change.position + fadeFrames_;
    }
    return now || (fading && before);
}

std::vector<float> OutputMixer::take(std::int64_t end) {
    // Past the monitor's end at() would give null, which the copy below cannot take.
    end = std::min(end, monitor_.end());
    if (end <= cursor_) {
        return {};
    }
    std::vector<float> output(static_cast<std::size_t>(end - cursor_) * channels_);
    std::vector<float> nowMix(channels_);
    std::vector<float> beforeMix(channels_);
    const auto frameAt = [&](bool players, std::int64_t position,
                             std::vector<float>& mix) -> const float* {
        if (!players) {
            return monitor_.at(position);
        }
        std::fill(mix.begin(), mix.end(), 0.0F);
        for (const auto& [key, run] : players_) {
            if (const float* frame = run.at(position)) {
                for (std::uint32_t channel = 0; channel < channels_; ++channel) {
                    mix[channel] += frame[channel];
                }
            }
        }
        return mix.data();
    };
    std::size_t next = 0;  // the first switch after the current frame
    bool before = outBefore_;
    bool now = outBefore_;
    std::optional<std::int64_t> switchedAt;
    float* out = output.data();
    for (std::int64_t position = cursor_; position < end; ++position, out += channels_) {
        while (next < switches_.size() && switches_[next].position <= position) {
            before = now;
            now = switches_[next].out;
            switchedAt = switches_[next].fadeFrom;
            ++next;
        }
        const float* nowFrame = frameAt(now, position, nowMix);
        // The half frame centres the weights: a fade of 4 frames gives 0.125, 0.375, 0.625 and
        // 0.875.
        const double faded = switchedAt ? static_cast<double>(position - *switchedAt) + 0.5 : 0;
        if (!switchedAt || faded >= fadeFrames_) {
            std::copy(nowFrame, nowFrame + channels_, out);
            continue;
        }
        const float weight = static_cast<float>(faded / fadeFrames_);
        const float* beforeFrame = frameAt(before, position, beforeMix);
        for (std::uint32_t channel = 0; channel < channels_; ++channel) {
            out[channel] = weight * nowFrame[channel] + (1.0F - weight) * beforeFrame[channel];
        }
    }
    cursor_ = end;
    monitor_.dropBefore(cursor_);
    for (auto& [key, run] : players_) {
        run.dropBefore(cursor_);
    }
    // A switch stays queued until its fade is over, so that the next call can resume a fade cut by
    // the end of this one.
    while (!switches_.empty() && switches_.front().position + fadeFrames_ <= cursor_) {
        outBefore_ = switches_.front().out;
        switches_.erase(switches_.begin());
    }
    return output;
}

}  // namespace duorec::pulse
