#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipewire/GraphFacts.h"
#include "platform/pipewire/PwHandles.h"
#include "platform/pipewire/PwLoop.h"

namespace duorec::pipewire {

struct NodeFacts {
    std::string name;
    std::string description;
    std::string mediaClass;
    std::optional<std::uint32_t> client;
    // The pid the node's application states (`application.process.id`): its word, not the
    // kernel's.
    std::optional<int> claimedPid;
    std::optional<AudioLayout> layout;
    // Whether the node's own description (with its claimed pid) has arrived.
    bool described = false;
    // When it appeared, to tell a device whose layout is still on its way.
    std::chrono::steady_clock::time_point appeared{};

    bool isSink() const { return mediaClass == "Audio/Sink"; }
    bool isSource() const { return mediaClass == "Audio/Source"; }
    bool isPlayer() const { return mediaClass == "Stream/Output/Audio"; }
};

struct PortFacts {
    std::uint32_t node = 0;
    bool output = false;
    bool monitor = false;
    // The channel's short name ("FL", "MONO").
    std::string channel;
};

struct LinkFacts {
    std::uint32_t outputNode = 0;
    std::uint32_t outputPort = 0;
    std::uint32_t inputNode = 0;
    std::uint32_t inputPort = 0;
};

struct ClientFacts {
    // The kernel's pid of a client connected to the daemon itself; nothing for a client that
    // comes through the PulseAudio service, whose socket pid is that service's.
    std::optional<int> kernelPid;
    std::optional<int> claimedPid;
    bool described = false;
};

// Whether the daemon can be reached, as far as we know.
enum class Reach { untried, ready, refused, unreachable };

// Told, on the loop thread, when the graph changed (once for a burst of events) or was lost.
class GraphObserver {
  public:
    virtual void graphChanged() {}
    // The connection is gone and with it every stream and link made on it.
    virtual void graphLost() {}

  protected:
    ~GraphObserver() = default;
};

// Our connection to the daemon and a mirror of its graph: nodes, ports, links, clients and the
// default devices, kept current from its events. Connects when made and again, every half
// second, whenever the daemon is gone. On the loop thread only.
class PwGraph {
  public:
    PwGraph(PwLoop& loop, std::string clientName);
    ~PwGraph();
    PwGraph(const PwGraph&) = delete;
    PwGraph& operator=(const PwGraph&) = delete;

    Reach reach() const { return reach_; }
    // Runs `then` once the mirror holds everything the daemon had done when asked (true), or
    // when the daemon cannot be reached or does not answer within the loop's budget (false).
    void whenReady(std::function<void(bool ready)> then);
    // The connection, while the mirror is complete.
    pw_core* core() const { return ready() ? core_.get() : nullptr; }
    bool ready() const { return reach_ == Reach::ready && synced_; }

    const std::map<std::uint32_t, NodeFacts>& nodes() const { return nodes_; }
    const std::map<std::uint32_t, PortFacts>& ports() const { return ports_; }
    const std::map<std::uint32_t, LinkFacts>& links() const { return links_; }
    const std::map<std::uint32_t, ClientFacts>& clients() const { return clients_; }

    std::optional<std::uint32_t> nodeNamed(const std::string& name) const;
    const NodeFacts* node(std::uint32_t id) const;
    // The defaults' node names; empty while none is chosen.
    const std::string& defaultSink() const { return defaultSink_; }
    const std::string& defaultSource() const { return defaultSource_; }
    // The rate the graph runs at.
    std::uint32_t graphRate() const;
    // The rate a node runs at: its own, or the graph's.
    std::uint32_t rateOf(const NodeFacts& node) const;
    // The process a player belongs to: the kernel's pid of its client where there is one,
    // else the one it states; nothing while its client is not known yet or states none.
    std::optional<int> processOf(const NodeFacts& node) const;
    bool processKnown(const NodeFacts& node) const;

    // Lets `object` (a stream, links) go once the loop is back from the callback that may be
    // its own, and before the connection it was made on goes.
    void retire(std::shared_ptr<void> object);

    void addObserver(GraphObserver& observer);
    void removeObserver(GraphObserver& observer);

  private:
    struct Bound;

    void connect();
    void lose(Reach why);
    void global(std::uint32_t id, const char* type, const spa_dict* props);
    void globalRemoved(std::uint32_t id);
    void nodeInfo(std::uint32_t id, const pw_node_info* info);
    void nodeParam(std::uint32_t id, std::uint32_t paramId, const spa_pod* param);
    void clientInfo(std::uint32_t id, const pw_client_info* info);
    void metadataProperty(const std::string& metadata, const char* key, const char* value);
    void coreDone(std::uint32_t id, int seq);
    void coreError(std::uint32_t id, int res);
    void changed();
    void settleWaiters(bool ready);
    // Whether what appeared a moment ago still has its description on the way: a device's layout,
    // the defaults. PipeWire 1.4 sends them of its own accord, some cycles after the object.
    bool layoutsPending() const;

    static const pw_registry_events registryEvents;
    static const pw_core_events coreEvents;

    PwLoop& loop_;
    const std::string clientName_;
    ContextHandle context_;
    CoreHandle core_;
    Hook coreHook_;
    std::unique_ptr<ProxyHandle> registry_;
    std::map<std::uint32_t, std::unique_ptr<Bound>> bound_;
    Reach reach_ = Reach::untried;
    bool synced_ = false;
    int syncSeq_ = -1;
    int syncRounds_ = 0;
    std::vector<std::function<void(bool)>> waiters_;
    // Waiters for a fresh account, by the sequence number of the sync they wait for and whether
    // it is the second of two (the first brings new objects, the second what binding them told).
    struct Fresh {
        bool second = false;
        std::vector<std::function<void(bool)>> waiters;
    };
    std::map<int, Fresh> fresh_;
    LoopTimer waitDeadline_;
    LoopTimer reconnect_;
    bool changePosted_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::map<std::uint32_t, NodeFacts> nodes_;
    std::map<std::uint32_t, PortFacts> ports_;
    std::map<std::uint32_t, LinkFacts> links_;
    std::map<std::uint32_t, ClientFacts> clients_;
    std::optional<std::chrono::steady_clock::time_point> defaultsAppeared_;
    std::string defaultSink_;
    std::string defaultSource_;
    std::uint32_t clockRate_ = 48000;
    std::uint32_t forcedRate_ = 0;
    std::vector<GraphObserver*> observers_;
    std::vector<std::shared_ptr<void>> retired_;
};

}  // namespace duorec::pipewire
