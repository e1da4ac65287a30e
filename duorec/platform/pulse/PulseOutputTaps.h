#pragma once

#include <atomic>
#include <map>
#include <memory>

#include "platform/OutputTaps.h"
#include "platform/PropertyListeners.h"
#include "platform/pulse/OutputCapture.h"
#include "platform/pulse/PulseLoop.h"
#include "platform/pulse/ServerLink.h"

namespace duorec::pulse {

// System audio as taps and aggregate devices. A tap is the family rule and, until an aggregate
// device binds it, the default output; the aggregate device binds it to one output by name
// and runs that output's capture. Objects live on the loop thread; calls wait for it.
class PulseOutputTaps final : public OutputTaps, private LinkObserver {
  public:
    PulseOutputTaps(PulseLoop& loop, ServerLink& link);
    ~PulseOutputTaps() override;

    // Stops every capture; called on the loop thread before the link goes.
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
    struct Tap {
        ProcessFilter excluded;
        // The output it takes: the default output when made, then the aggregate device's.
        std::string output;
        // The output's layout last seen, to tell a change.
        std::optional<DeviceFacts> seen;
    };
    struct Aggregate {
        AudioObjectId tap = 0;
        DeviceFacts output;
        // False once its output or the server went away, or its capture stopped under us.
        bool alive = true;
        std::unique_ptr<OutputCapture> capture;
        // The IO proc the capture runs, while it runs or starts.
        IOProcId running = 0;
        std::optional<Reply<int>> pendingStart;
        std::unique_ptr<LoopTimer> startDeadline;
    };
    struct Proc {
        AudioObjectId aggregate = 0;
        std::function<void(const IOCycle&)> block;
    };

    // LinkObserver
    void linkLost() override;
    void sinkChanged(const DeviceFacts* before, const DeviceFacts* after) override;

    // The output a tap takes now, fresh from the server.
    void fetchTapOutput(AudioObjectId tap, ServerLink::DeviceAnswer answer);
    void finishStart(AudioObjectId aggregate, int error);
    void stopCapture(Aggregate& aggregate);
    void captureStopped(AudioObjectId aggregate);
    AudioObjectId newId() { return nextId_++; }

    PulseLoop& loop_;
    ServerLink& link_;
    std::map<AudioObjectId, Tap> taps_;
    std::map<AudioObjectId, Aggregate> aggregates_;
    std::map<IOProcId, Proc> procs_;
    PropertyListeners listeners_;
    std::uint32_t nextId_ = 1;
};

}  // namespace duorec::pulse
