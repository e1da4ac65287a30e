/*
 * Answers questions about audio devices from the graph's mirror and turns changes in it into
 * listener calls on a task queue. A question crosses to the loop thread through answer, which
 * reads the mirror only once the graph reports it ready and gives nothing otherwise. For events,
 * watch stores a baseline snapshot; graphChanged compares a new one with it and sends only the
 * listeners whose part differs. A loss is merely noted by graphLost and becomes one serverReturned
 * at the next change. PwAccess uses the same wait to learn whether the daemon accepts the
 * connection.
 */
#include "platform/pipewire/PwDevices.h"

#include "platform/pipewire/PwMic.h"

namespace duorec::pipewire {

PwDevices::PwDevices(PwLoop& loop, PwGraph& graph) : loop_(loop), graph_(graph) {
    loop_.run([this] { graph_.addObserver(*this); });
}

PwDevices::~PwDevices() = default;

void PwDevices::shutdown() {
    graph_.removeObserver(*this);
    queue_ = nullptr;
}

template <class T>
std::optional<T> PwDevices::answer(std::function<std::optional<T>()> fromGraph) {
    return loop_
        .ask<std::optional<T>>(answerBudget,
                               [&graph = graph_, fromGraph](Reply<std::optional<T>> reply) {
                                   // Both callables are copied in, as whenReady may keep this
                                   // callback until after the present one has returned.
                                   graph.whenReady([fromGraph, reply](bool ready) {
                                       reply(ready ? fromGraph() : std::nullopt);
                                   });
                               })
        .value_or(std::nullopt);
}

std::optional<DeviceId> PwDevices::defaultInput() {
    return answer<DeviceId>([this]() -> std::optional<DeviceId> {
        const NodeFacts* source = usableSource(graph_, "");
        return source != nullptr ? std::optional(source->name) : std::nullopt;
    });
}

std::optional<DeviceId> PwDevices::micDevice(const std::string& uid) {
    return answer<DeviceId>([this, uid]() -> std::optional<DeviceId> {
        // An empty uid would otherwise be answered like defaultInput, which asks usableSource with
        // an empty name.
        if (uid.empty()) {
            return std::nullopt;
        }
        const NodeFacts* source = usableSource(graph_, uid);
        return source != nullptr ? std::optional(source->name) : std::nullopt;
    });
}

std::optional<std::string> PwDevices::deviceName(const DeviceId& device) {
    return answer<std::string>([this, device]() -> std::optional<std::string> {
        const auto id = graph_.nodeNamed(device);
        const NodeFacts* node = id ? graph_.node(*id) : nullptr;
        // Any node can carry the name, a player too, so the class decides whether it is a device.
        if (node == nullptr || (!node->isSink() && !node->isSource())) {
            return std::nullopt;
        }
        return node->description.empty() ? node->name : node->description;
    });
}

std::optional<std::string> PwDevices::defaultOutputUID() {
    return answer<std::string>([this]() -> std::optional<std::string> {
        const auto id = graph_.nodeNamed(graph_.defaultSink());
        const NodeFacts* node = id ? graph_.node(*id) : nullptr;
        return node != nullptr && node->isSink() ? std::optional(node->name) : std::nullopt;
    });
}

void PwDevices::watch(TaskQueue& queue, DeviceListeners listeners) {
    loop_.run([&] {
        queue_ = &queue;
        listeners_ = std::move(listeners);
        // When ready, the present state counts as known and only later differences are sent;
        // without a baseline the first comparison sends all three listeners.
        last_ = graph_.ready() ? std::optional(seen()) : std::nullopt;
    });
}

PwDevices::Seen PwDevices::seen() const {
    Seen now{graph_.defaultSink(), graph_.defaultSource(), {}};
    for (const auto& [id, node] : graph_.nodes()) {
        if (node.isSink() || node.isSource()) {
            // A device without a rate of its own is recorded at the graph's, so a new graph rate
            // counts as a change of that device.
            now.devices[node.name] = {
                node.layout ? node.layout->positions : std::vector<std::uint32_t>{},
                graph_.rateOf(node)};
        }
    }
    return now;
}

void PwDevices::graphChanged() {
    if (queue_ == nullptr) {
        return;
    }
    const Seen now = seen();
    const auto send = [this](const std::function<void()>& listener) {
        if (listener) {
            queue_->async(listener);
        }
    };
    if (lost_) {
        lost_ = false;
        // The new state becomes the baseline, so serverReturned stands in for the separate events.
        last_ = now;
        send(listeners_.serverReturned);
        return;
    }
    if (last_ && now == *last_) {
        return;
    }
    if (!last_ || last_->defaultSink != now.defaultSink) {
        send(listeners_.defaultOutputChanged);
    }
    if (!last_ || last_->defaultSource != now.defaultSource) {
        send(listeners_.defaultInputChanged);
    }
    if (!last_ || last_->devices != now.devices) {
        send(listeners_.devicesChanged);
    }
    last_ = now;
}

void PwDevices::graphLost() {
    lost_ = true;
}

MicAccess PwAccess::micAccess() {
    const auto access = loop_.ask<MicAccess>(answerBudget, [this](Reply<MicAccess> reply) {
        graph_.whenReady([this, reply](bool ready) {
            if (ready) {
                reply(MicAccess::authorized);
            } else {
                // The graph stores the reason before it settles its waiters, so a refusal is
                // visible here; an unreachable daemon or a spent budget gives notDetermined.
                reply(graph_.reach() == Reach::refused ? MicAccess::denied
                                                       : MicAccess::notDetermined);
            }
        });
    });
    return access.value_or(MicAccess::notDetermined);
}

}  // namespace duorec::pipewire
