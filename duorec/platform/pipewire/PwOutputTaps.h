#pragma once

#include <atomic>
#include <map>
#include <memory>

#include "platform/OutputTaps.h"
#include "platform/PropertyListeners.h"
#include "platform/pipewire/PwGraph.h"
#include "platform/pipewire/PwLoop.h"
#include "platform/pipewire/PwOutputCapture.h"

namespace duorec::pipewire {

// System audio as taps and aggregate devices. A tap is the family rule and, until an aggregate
// device binds it, the default output; the aggregate device binds it to one output by name and
// runs that output's capture. Objects live on the loop thread; calls wait for it.
class PwOutputTaps final : public OutputTaps, private GraphObserver {
  public:
    PwOutputTaps(PwLoop& loop, PwGraph& graph);
    ~PwOutputTaps() override;

    // Stops every capture; called on the loop thread before the graph goes.
    void shutdown();

    int createTap(ProcessFilter excluded, AudioObjectId& tap) override;
    int tapFormat(AudioObjectId tap, AudioFormat& format) override;
    std::optional<double> tapRate(AudioObjectId tap) override;
    int createAggregate(AudioObjectId tap, const std::string& outputUID,
                        AudioObjectId& aggregate) override;
    int nominalRate(AudioObjectId aggregate, double& rate) override;
    bool exists(AudioObjectId object) override;
    std::optional<ListenerId> watch(AudioObjectId object, AudioProperty property, TaskQueue& queue,
                                    std::function<void()> handler) override;
    void unwatch(ListenerId listener) override;
    int createIOProc(AudioObjectId aggregate, std::function<void(const IOCycle&)> block,
                     IOProcId& proc) override;
    int startDevice(AudioObjectId aggregate, IOProcId proc) override;
    void stopDevice(AudioObjectId aggregate, IOProcId proc) override;
    void destroyIOProc(AudioObjectId aggregate, IOProcId proc) override;
    void destroyAggregate(AudioObjectId aggregate) override;
    void destroyTap(AudioObjectId tap) override;

  private:
    // An output as a capture sees it: its layout and the rate it runs at.
    struct Output {
        std::string name;
        AudioLayout layout;
        std::uint32_t rate = 0;
    };
    struct Tap {
        ProcessFilter excluded;
        // The output it takes: the default output when made, then the aggregate device's.
        Output output;
    };
    struct Aggregate {
        AudioObjectId tap = 0;
        Output output;
        // False once its output or the daemon went away, or its capture stopped under us.
        bool alive = true;
        std::unique_ptr<PwOutputCapture> capture;
        // The IO proc the capture runs, while it runs or starts.
        IOProcId running = 0;
        std::optional<Reply<int>> pendingStart;
        std::unique_ptr<LoopTimer> startDeadline;
    };
    struct Proc {
        AudioObjectId aggregate = 0;
        std::function<void(const IOCycle&)> block;
    };

    void graphChanged() override;
    void graphLost() override;

    // The output named `name` as it is now.
    std::optional<Output> output(const std::string& name) const;
    // Runs `then` with the graph ready, or answers `reply` with why not.
    template <class T>
    void whenReady(Reply<T> reply, T unreachable, std::function<void()> then);
    void finishStart(AudioObjectId aggregate, int error);
    void stopCapture(Aggregate& aggregate);
    void captureStopped(AudioObjectId aggregate);
    AudioObjectId newId() { return nextId_++; }

    PwLoop& loop_;
    PwGraph& graph_;
    std::map<AudioObjectId, Tap> taps_;
    std::map<AudioObjectId, Aggregate> aggregates_;
    std::map<IOProcId, Proc> procs_;
    PropertyListeners listeners_;
    std::uint32_t nextId_ = 1;
};

}  // namespace duorec::pipewire
