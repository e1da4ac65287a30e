#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipewire/PwGraph.h"
#include "platform/pipewire/PwHandles.h"
#include "platform/pipewire/PwLoop.h"

namespace duorec::pipewire {

// One capture stream of ours in the daemon's graph, delivering interleaved float frames in a
// layout we choose (the daemon converts to it), on the loop thread.
class PwCapture {
  public:
    struct Handlers {
        // Once: 0 when the stream is in the graph, or a negative errno of why not.
        std::function<void(int error)> started;
        // Each cycle's frames, with the graph's time of the cycle (CLOCK_MONOTONIC nanoseconds)
        // and how long before it the first frame was heard, when the graph says.
        std::function<void(const float* frames, std::uint32_t count,
                           std::optional<std::int64_t> cycleTime, std::int64_t delay)>
            data;
        // Once, after a start: the stream failed or was disconnected under us.
        std::function<void()> ended;
    };

    // `properties` are the node's (a name, a target, whether the session manager links it).
    PwCapture(PwLoop& loop, std::map<std::string, std::string> properties, AudioLayout layout,
              std::uint32_t rate, Handlers handlers);
    ~PwCapture();
    PwCapture(const PwCapture&) = delete;
    PwCapture& operator=(const PwCapture&) = delete;

    // 0, or a negative errno when the stream cannot even be made.
    int connect(pw_core* core, bool linkedBySessionManager);
    // Our node in the graph once started.
    std::optional<std::uint32_t> nodeId() const;
    // No handler runs from here on.
    void silence() { handlers_ = {}; }
    std::uint32_t channels() const { return static_cast<std::uint32_t>(layout_.positions.size()); }

  private:
    // One buffer's frames as the graph's thread took them, for the loop thread.
    struct Taken {
        std::vector<float> frames;
        std::uint32_t count = 0;
        std::optional<std::int64_t> cycleTime;
        std::int64_t delay = 0;
    };

    // Where the frames taken so far reach on the graph's clock, and the last buffer's span.
    struct Reached {
        std::int64_t time = 0;
        std::int64_t lastSpan = 0;
    };

    // The graph's clock runs on while we are late: a cycle whose wake-up a stalled or starved
    // process missed brings no buffer, and its frames are gone. They are taken as silence of
    // their length, so that what follows keeps its place in the count of frames and the track
    // need not stretch to catch up (at 3%, seconds for a loss of tens of ms). Longer losses are
    // left as gaps, which the track starts its time line again after.
    static constexpr std::int64_t longestFilledLossNs = 250'000'000;
    // With `takenMutex_` held: a vector delivered before, for reuse, so that the graph's thread
    // allocates only while the vectors grow.
    std::vector<float> spareFrames();
    // With `takenMutex_` held, before a buffer whose first frame the graph's clock puts at
    // `firstTime`, with `delay`.
    void takeLostCycles(std::int64_t firstTime, std::int64_t delay);

    static const pw_stream_events events;
    void stateChanged(pw_stream_state state, const char* error);
    // On the graph's thread, within the cycle.
    void process();
    // On the loop thread.
    static void deliverTaken(void* data, std::uint64_t count);

    PwLoop& loop_;
    std::map<std::string, std::string> properties_;
    AudioLayout layout_;
    std::uint32_t rate_;
    Handlers handlers_;
    StreamHandle stream_;
    Hook hook_;
    spa_source* taken_ = nullptr;
    std::mutex takenMutex_;
    std::vector<Taken> waiting_;
    std::vector<std::vector<float>> spare_;
    // The graph's thread's own.
    std::optional<Reached> reached_;
    bool started_ = false;
    bool ended_ = false;
};

// Streams are not destroyed from inside their own callbacks: the graph lets them go after.
void retire(PwGraph& graph, std::unique_ptr<PwCapture> capture);

}  // namespace duorec::pipewire
