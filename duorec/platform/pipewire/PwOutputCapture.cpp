/*
 * Captures what is played to one sink by linking the players' output ports to a stream of its own,
 * leaving out processes the filter excludes. start opens the stream, and its started handler makes
 * the first links; each later graph change compares the wanted links with those held and adjusts
 * them. Samples pass through data to the deliver callback as one interleaved buffer per read.
 * Losing the sink, the stream or the graph ends in stopUnderUs, which answers a pending start or
 * else reports the stop.
 */
#include "platform/pipewire/PwOutputCapture.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

namespace duorec::pipewire {

PwOutputCapture::PwOutputCapture(PwLoop& loop, PwGraph& graph, std::string sink, AudioLayout layout,
                                 std::uint32_t rate, ProcessFilter excluded,
                                 std::function<void(const IOCycle&)> deliver,
                                 std::function<void()> stopped)
    : loop_(loop),
      graph_(graph),
      sink_(std::move(sink)),
      layout_(std::move(layout)),
      rate_(rate),
      excluded_(std::move(excluded)),
      deliver_(std::move(deliver)),
      stopped_(std::move(stopped)) {
    // Graph events may come from here on, before start; the handlers return early while there is
    // no stream.
    graph_.addObserver(*this);
}

PwOutputCapture::~PwOutputCapture() {
    silence();
}

// Drops the callbacks before taking anything down, so the owner hears nothing from the teardown. A
// start still pending is dropped without an answer.
void PwOutputCapture::silence() {
    graph_.removeObserver(*this);
    deliver_ = nullptr;
    stopped_ = nullptr;
    started_ = nullptr;
    links_.clear();
    retire(graph_, std::move(stream_));
    running_ = false;
}

void PwOutputCapture::start(std::function<void(int error)> started) {
    started_ = std::move(started);
    stream_ = std::make_unique<PwCapture>(
        loop_,
        std::map<std::string, std::string>{
            {PW_KEY_NODE_NAME, "duorec-system-audio"},
            {PW_KEY_NODE_DESCRIPTION, "duorec: what the computer plays"},
            // Never linked by the session manager: we link only the players we want.
            {PW_KEY_NODE_AUTOCONNECT, "false"},
            {PW_KEY_NODE_DONT_RECONNECT, "true"},
            // Runs whether or not anything plays, so silence is silence on the time line.
            {PW_KEY_NODE_ALWAYS_PROCESS, "true"},
            {PW_KEY_NODE_WANT_DRIVER, "true"},
        },
        layout_, rate_,
        PwCapture::Handlers{
            .started =
                [this](int error) {
                    // Set before relinking and answering, so graph changes from now on adjust the
                    // links too.
                    running_ = error == 0;
                    if (running_) {
                        relink();
                    }
                    if (const auto started = std::move(started_)) {
                        // A moved-from std::function has no specified content, so it is emptied
                        // explicitly. stopUnderUs would otherwise take a leftover for a start that
                        // is still pending.
                        started_ = nullptr;
                        started(error);
                    }
                },
            .data = [this](const float* frames, std::uint32_t count,
                           std::optional<std::int64_t> cycleTime,
                           std::int64_t) { data(frames, count, cycleTime); },
            .ended = [this] { stopUnderUs(); },
        });
    // A failure returned here is answered on the spot, with the stream already retired. Otherwise
    // the answer comes from the started handler.
    if (const int error = stream_->connect(graph_.core(), /*linkedBySessionManager=*/false);
        error < 0) {
        retire(graph_, std::move(stream_));
        if (const auto started = std::move(started_)) {
            started_ = nullptr;
            started(error);
        }
    }
}

void PwOutputCapture::data(const float* frames, std::uint32_t count,
                           std::optional<std::int64_t> cycleTime) {
    if (!deliver_) {
        return;
    }
    const std::uint32_t channels = stream_ ? stream_->channels() : 0;
    if (channels == 0) {
        return;
    }
    IOCycle cycle;
    AudioBuffer buffer;
    buffer.format = AudioFormat{static_cast<double>(rate_), channels, true};
    buffer.frameLength = count;
    // Samples are interleaved in a single block: 480 frames of 2 channels make 960 floats, and a
    // channel's next sample lies 2 further on. The block is a copy, so the cycle does not depend
    // on the stream's memory.
    buffer.stride = channels;
    buffer.blocks.emplace_back(frames, frames + static_cast<std::size_t>(count) * channels);
    cycle.input.push_back(std::move(buffer));
    // The graph's cycle is when the output plays what its players gave in it.
    if (cycleTime && *cycleTime > 0) {
        cycle.hostTime = static_cast<std::uint64_t>(*cycleTime);
    }
    // Copied: delivering may silence us.
    const auto deliver = deliver_;
    deliver(cycle);
}

void PwOutputCapture::graphChanged() {
    if (!stream_) {
        return;
    }
    const auto sink = graph_.nodeNamed(sink_);
    // A node that still has the name but is no longer a sink counts as gone.
    if (!sink || !graph_.node(*sink)->isSink()) {
        stopUnderUs();
        return;
    }
    if (running_) {
        relink();
    }
}

void PwOutputCapture::graphLost() {
    // Links and stream go with the connection: now, while the connection is still there.
    links_.clear();
    if (stream_) {
        stream_->silence();
        stream_.reset();
        // stream_ is already empty, so the flag says that there was one; without it the guard
        // would return and nobody would be told.
        stopUnderUs(/*hadStream=*/true);
    }
}

// Remembers the verdict for each node, so the filter is asked once rather than at each graph
// change. A node without a process id is judged not to be family, and that is remembered too, so
// callers first check that its process is known.
bool PwOutputCapture::isFamily(std::uint32_t node, const NodeFacts& facts) {
    const auto judged = family_.find(node);
    if (judged != family_.end()) {
        return judged->second;
    }
    const std::optional<int> pid = graph_.processOf(facts);
    const bool family = pid && excluded_ && excluded_(*pid);
    family_[node] = family;
    return family;
}

// Maps each pair of output port and input port to the player that owns the output port. An empty
// result makes relink drop the links it holds, which is what happens while our node, its input
// ports or the sink cannot be found.
std::map<PwOutputCapture::PortPair, std::uint32_t> PwOutputCapture::wantedLinks() {
    std::map<PortPair, std::uint32_t> wanted;
    const auto ours = stream_ ? stream_->nodeId() : std::nullopt;
    const auto sink = graph_.nodeNamed(sink_);
    if (!ours || !sink) {
        return wanted;
    }
    std::vector<std::pair<std::uint32_t, std::string>> inputs;
    for (const auto& [id, port] : graph_.ports()) {
        if (port.node == *ours && !port.output) {
            inputs.emplace_back(id, port.channel);
        }
    }
    if (inputs.empty()) {
        return wanted;
    }
    // Players routed to the output: nodes whose output ports are linked to its inputs.
    std::map<std::uint32_t, std::vector<std::uint32_t>> players;
    for (const auto& [id, link] : graph_.links()) {
        if (link.inputNode != *sink) {
            continue;
        }
        const NodeFacts* player = graph_.node(link.outputNode);
        if (player == nullptr || !player->isPlayer() || !graph_.processKnown(*player) ||
            isFamily(link.outputNode, *player)) {
            continue;
        }
        auto& ports = players[link.outputNode];
        // One output port may feed several of the sink's inputs, and so appear in several links;
        // it is listed once, or the positions used below would shift.
        if (std::find(ports.begin(), ports.end(), link.outputPort) == ports.end()) {
            ports.push_back(link.outputPort);
        }
    }
    for (auto& [player, ports] : players) {
        // The fallback below pairs by position, so a fixed order keeps its choice from changing
        // with the order in which the links are listed.
        std::sort(ports.begin(), ports.end());
        for (std::size_t index = 0; index < ports.size(); ++index) {
            const auto port = graph_.ports().find(ports[index]);
            if (port == graph_.ports().end()) {
                continue;
            }
            const std::string& channel = port->second.channel;
            const auto same = std::find_if(inputs.begin(), inputs.end(), [&](const auto& input) {
                return input.second == channel;
            });
            if (same != inputs.end()) {
                wanted[{ports[index], same->first}] = player;
            } else if (channel == "MONO") {
                // A mono player goes to each of our inputs, so a stereo capture gets two links
                // from its one port.
                for (const auto& input : inputs) {
                    wanted[{ports[index], input.first}] = player;
                }
            } else {
                // With no channel of the same name, ports are dealt out in turn: with 2 inputs,
                // the ports at positions 0, 1 and 2 go to inputs 0, 1 and 0.
                wanted[{ports[index], inputs[index % inputs.size()].first}] = player;
            }
        }
    }
    return wanted;
}

// Changes just the difference: links no longer wanted go, missing ones are made, and the rest stay
// untouched so that their audio is not interrupted.
void PwOutputCapture::relink() {
    pw_core* core = graph_.core();
    const auto ours = stream_ ? stream_->nodeId() : std::nullopt;
    if (core == nullptr || !ours) {
        return;
    }
    // Verdicts are kept by node id, and the daemon can give a freed id to a new node, which must
    // then be judged afresh.
    for (auto judged = family_.begin(); judged != family_.end();) {
        judged = graph_.node(judged->first) == nullptr ? family_.erase(judged) : std::next(judged);
    }
    const auto wanted = wantedLinks();
    for (auto link = links_.begin(); link != links_.end();) {
        // Erasing destroys the ProxyHandle, and the link with it.
        link = wanted.count(link->first) == 0 ? links_.erase(link) : std::next(link);
    }
    for (const auto& [ports, player] : wanted) {
        if (links_.count(ports) != 0) {
            continue;
        }
        PropertiesHandle props(pw_properties_new(nullptr, nullptr));
        pw_properties_setf(props.get(), PW_KEY_LINK_OUTPUT_NODE, "%u", player);
        pw_properties_setf(props.get(), PW_KEY_LINK_OUTPUT_PORT, "%u", ports.first);
        pw_properties_setf(props.get(), PW_KEY_LINK_INPUT_NODE, "%u", *ours);
        pw_properties_setf(props.get(), PW_KEY_LINK_INPUT_PORT, "%u", ports.second);
        pw_properties_set(props.get(), PW_KEY_OBJECT_LINGER, "false");
        auto* proxy = static_cast<pw_proxy*>(pw_core_create_object(
            core, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
        // A link that could not be requested is not recorded, so the next relink tries it again.
        if (proxy != nullptr) {
            links_[ports] = std::make_unique<ProxyHandle>(proxy);
        }
    }
}

// Tells the owner once, in one of two ways: a pending start gets -EPIPE, and a capture past its
// start gets stopped_. Each callback is moved to a local and called last, after the state is
// settled, and no member is touched afterwards.
void PwOutputCapture::stopUnderUs(bool hadStream) {
    if (!stream_ && !hadStream) {
        return;
    }
    links_.clear();
    retire(graph_, std::move(stream_));
    running_ = false;
    if (const auto started = std::move(started_)) {
        started_ = nullptr;
        started(-EPIPE);
        return;
    }
    if (const auto stopped = std::move(stopped_)) {
        stopped_ = nullptr;
        stopped();
    }
}

}  // namespace duorec::pipewire
