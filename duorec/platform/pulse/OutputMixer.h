#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace duorec::pulse {

// Interleaved frames from a position on a time line, dropped from the front as they are used.
class FrameRun {
  public:
    explicit FrameRun(std::uint32_t channels) : channels_(channels) {}

    bool empty() const { return samples_.size() == head_; }
    std::int64_t start() const { return start_; }
    std::int64_t end() const;
    // Appends frames at `position`: a gap before it is silence, frames before end() are
    // already there and skipped.
    void add(std::int64_t position, const float* frames, std::uint32_t count);
    // The frame at `position`, or null outside the run.
    const float* at(std::int64_t position) const;
    void dropBefore(std::int64_t position);

  private:
    std::uint32_t channels_;
    std::int64_t start_ = 0;
    std::vector<float> samples_;
    std::size_t head_ = 0;
};

// What the system-audio capture hands on, on the time line of the output's monitor (frame k of
// the monitor is position k). While the family plays nothing the output is the monitor itself;
// while it does, the output is the sum of every other player's own stream. At each switch the
// two are crossfaded, so the hand-over neither drops nor doubles sound when the players' frames
// are placed within the fade of where the monitor has them.
class OutputMixer {
  public:
    OutputMixer(std::uint32_t channels, std::uint32_t fadeFrames);

    // The monitor's next frames.
    void addMonitor(const float* frames, std::uint32_t count);
    std::int64_t monitorEnd() const { return monitor_.end(); }

    // Frames of player `key` placed at `position` on the time line.
    void addPlayer(std::uint32_t key, std::int64_t position, const float* frames,
                   std::uint32_t count);
    // Where the frames given for `key` end; nothing before the first.
    std::optional<std::int64_t> playerEnd(std::uint32_t key) const;
    void dropPlayer(std::uint32_t key);

    // From `position` the output leaves the family out, or takes the monitor again, fading over
    // the frames after it. Frames already handed on stay as they were: a switch asked for before
    // the cursor happens at the cursor, as far into its fade as it would be there by then.
    void leaveFamilyOut(bool out, std::int64_t position);
    // Whether any frame in [from, to) takes the players' sum.
    bool needsPlayers(std::int64_t from, std::int64_t to) const;

    // Where the next frame handed on starts.
    std::int64_t cursor() const { return cursor_; }
    // The output for [cursor, end), interleaved; `end` is at most monitorEnd().
    std::vector<float> take(std::int64_t end);

  private:
    struct Switch {
        std::int64_t position;
        bool out;
        std::int64_t fadeFrom;  // where its fade began, `position` or before it
    };
    // The family rule's state just before `switches_` begins.
    bool outBefore_ = false;
    std::uint32_t channels_;
    std::uint32_t fadeFrames_;
    std::int64_t cursor_ = 0;
    FrameRun monitor_;
    std::map<std::uint32_t, FrameRun> players_;
    std::vector<Switch> switches_;
};

}  // namespace duorec::pulse
