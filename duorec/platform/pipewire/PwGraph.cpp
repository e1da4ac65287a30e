/*
 * Connects to the PipeWire daemon and mirrors its objects in maps keyed by global id. connect
 * installs the core and registry listeners; global records the announced objects and binds those
 * whose details come in later events, which nodeInfo, nodeParam, clientInfo and metadataProperty
 * write into the mirror. Syncs mark progress: coreDone counts rounds until the mirror is complete
 * and then settles the waiting questions. Edits to the mirror end in changed, which posts one
 * notice for the observers. lose drops the connection with its mirror and arms the timer that
 * calls connect again.
 */
#include "platform/pipewire/PwGraph.h"

#include "platform/pipewire/GraphFacts.h"

#include <pipewire/extensions/metadata.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace duorec::pipewire {

namespace {

constexpr std::chrono::milliseconds reconnectDelay{500};
// How long after an object appears a question may still wait for its description. A loaded
// daemon can take a second and more; each question still waits no longer than its budget.
constexpr std::chrono::seconds settlingTime{5};

std::string text(const spa_dict* props, const char* key) {
    const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    return value != nullptr ? value : "";
}

// The whole value must be one number that fits an int: "42" gives 42, while "42x", an empty or
// missing value and an overflowing one give nothing.
std::optional<int> number(const spa_dict* props, const char* key) {
    const std::string value = text(props, key);
    int parsed = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return parsed;
}

std::optional<int> processId(const spa_dict* props, const char* key) {
    const auto pid = number(props, key);
    // Zero and negative values count as no pid at all.
    return pid && *pid > 0 ? pid : std::nullopt;
}

}  // namespace

// A bound object: the proxy and what is known only from it. Its listeners reach the graph's
// private handlers, being part of it.
struct PwGraph::Bound {
    // The listeners get this object's address as their data, and graph and id lead from there back
    // to the mirror's entry. It must therefore stay at one address for as long as it listens.
    PwGraph* graph = nullptr;
    std::uint32_t id = 0;
    std::string metadataName;
    std::unique_ptr<ProxyHandle> proxy;
    // The first layout the node offered, used until a configured one is known; see nodeParam.
    std::optional<AudioLayout> enumerated;
    std::optional<AudioLayout> configured;

    static const pw_node_events nodeEvents;
    static const pw_client_events clientEvents;
    static const pw_metadata_events metadataEvents;
};

const pw_node_events PwGraph::Bound::nodeEvents = [] {
    // Zeroed first, because PipeWire skips callbacks that are null; the version tells it which
    // members the table has.
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = [](void* data, const pw_node_info* info) {
        auto* bound = static_cast<Bound*>(data);
        bound->graph->nodeInfo(bound->id, info);
    };
    events.param = [](void* data, int, std::uint32_t paramId, std::uint32_t, std::uint32_t,
                      const spa_pod* param) {
        auto* bound = static_cast<Bound*>(data);
        bound->graph->nodeParam(bound->id, paramId, param);
    };
    return events;
}();

const pw_client_events PwGraph::Bound::clientEvents = [] {
    pw_client_events events{};
    events.version = PW_VERSION_CLIENT_EVENTS;
    events.info = [](void* data, const pw_client_info* info) {
        auto* bound = static_cast<Bound*>(data);
        bound->graph->clientInfo(bound->id, info);
    };
    return events;
}();

const pw_metadata_events PwGraph::Bound::metadataEvents = [] {
    pw_metadata_events events{};
    events.version = PW_VERSION_METADATA_EVENTS;
    events.property = [](void* data, std::uint32_t subject, const char* key, const char*,
                         const char* value) {
        auto* bound = static_cast<Bound*>(data);
        // Only properties set on the core concern the whole graph; those set on a single object
        // are passed over.
        if (subject == PW_ID_CORE) {
            bound->graph->metadataProperty(bound->metadataName, key, value);
        }
        return 0;
    };
    return events;
}();

const pw_core_events PwGraph::coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = [](void* data, std::uint32_t id, int seq) {
        static_cast<PwGraph*>(data)->coreDone(id, seq);
    };
    events.error = [](void* data, std::uint32_t id, int, int res, const char*) {
        static_cast<PwGraph*>(data)->coreError(id, res);
    };
    return events;
}();

const pw_registry_events PwGraph::registryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                       const spa_dict* props) {
        static_cast<PwGraph*>(data)->global(id, type, props);
    };
    events.global_remove = [](void* data, std::uint32_t id) {
        static_cast<PwGraph*>(data)->globalRemoved(id);
    };
    return events;
}();

PwGraph::PwGraph(PwLoop& loop, std::string clientName)
    : loop_(loop),
      clientName_(std::move(clientName)),
      // Out of time: a connection still being made failed, and a fresh account is the one the
      // mirror has (a daemon that stops answering cannot hold a question up).
      waitDeadline_(loop, [this] { settleWaiters(ready()); }),
      reconnect_(loop, [this] { connect(); }) {
    connect();
}

PwGraph::~PwGraph() {
    *alive_ = false;
    // What depends on something goes before it: retired objects, bound proxies and the registry
    // before the core, the core's listener before the core, the core before its context. Observers
    // are forgotten first, so none is called during the teardown, and questions still open are
    // answered with false at the end.
    observers_.clear();
    retired_.clear();
    bound_.clear();
    registry_.reset();
    coreHook_.remove();
    core_.reset();
    context_.reset();
    settleWaiters(false);
}

void PwGraph::connect() {
    // whenReady may call this ahead of the timer, so the pending attempt is cancelled; lose arms a
    // new one if this attempt fails.
    reconnect_.disarm();
    if (core_) {
        return;
    }
    if (!context_) {
        context_.reset(pw_context_new(loop_.loop(), nullptr, 0));
        if (!context_) {
            reach_ = Reach::unreachable;
            return;
        }
    }
    PropertiesHandle props(pw_properties_new(PW_KEY_APP_NAME, clientName_.c_str(), nullptr));
    // pw_context_connect takes ownership of the properties even when it fails, hence the release.
    core_.reset(pw_context_connect(context_.get(), props.release(), 0));
    if (!core_) {
        // errno must be read before any other call can overwrite it. No core exists here, so lose
        // tells no observer, but it records the reason and arms the next attempt.
        lose(errno == EACCES || errno == EPERM ? Reach::refused : Reach::unreachable);
        return;
    }
    // This says only that the connection stands; ready() stays false until coreDone sets synced_.
    reach_ = Reach::ready;
    synced_ = false;
    syncRounds_ = 0;
    pw_core_add_listener(core_.get(), coreHook_.get(), &coreEvents, this);
    registry_ = std::make_unique<ProxyHandle>(
        reinterpret_cast<pw_proxy*>(pw_core_get_registry(core_.get(), PW_VERSION_REGISTRY, 0)));
    pw_registry_add_listener(reinterpret_cast<pw_registry*>(registry_->get()),
                             registry_->objectHook.get(), &registryEvents, this);
    // The daemon handles requests in order, so the answer to this sync comes after the registry
    // has announced the objects that exist now.
    syncSeq_ = pw_core_sync(core_.get(), PW_ID_CORE, 0);
}

void PwGraph::lose(Reach why) {
    // Observers are told while the core and the mirror are still intact, so they can let go of
    // what they made on the connection. What they retire at this point is destroyed by the clear
    // below, before the core goes. A failed connection attempt has no core and tells nobody.
    const bool hadGraph = core_ != nullptr;
    if (hadGraph) {
        // Copied: an observer may remove itself.
        const auto observers = observers_;
        for (GraphObserver* observer : observers) {
            if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) {
                observer->graphLost();
            }
        }
    }
    retired_.clear();
    bound_.clear();
    registry_.reset();
    coreHook_.remove();
    core_.reset();
    nodes_.clear();
    ports_.clear();
    links_.clear();
    clients_.clear();
    defaultSink_.clear();
    defaultSource_.clear();
    defaultsAppeared_.reset();
    // Set before the waiters are settled, since a waiter may ask reach() why it got false.
    reach_ = why;
    synced_ = false;
    settleWaiters(false);
    reconnect_.arm(reconnectDelay);
}

void PwGraph::whenReady(std::function<void(bool ready)> then) {
    if (ready()) {
        // The mirror is complete but may lag behind the daemon. A new sync marks the moment of the
        // question, and the waiter is filed under its sequence number for coreDone to find.
        const int seq = pw_core_sync(core_.get(), PW_ID_CORE, 0);
        if (seq < 0) {
            then(false);
            return;
        }
        fresh_[seq].waiters.push_back(std::move(then));
        // All waiters share one deadline, armed by the earliest. A question asked halfway through
        // the budget of another is settled along with it and so has only the other half.
        if (!waitDeadline_.armed()) {
            waitDeadline_.arm(loopBudget);
        }
        return;
    }
    // Without a connection, one attempt is made at once instead of waiting for the reconnect
    // timer, so a daemon that has just come back can still answer this question.
    if (!core_) {
        connect();
        if (!core_) {
            then(false);
            return;
        }
    }
    waiters_.push_back(std::move(then));
    if (!waitDeadline_.armed()) {
        waitDeadline_.arm(loopBudget);
    }
}

void PwGraph::settleWaiters(bool isReady) {
    // The deadline is disarmed and both lists are emptied before a waiter runs. A waiter that
    // calls whenReady again then joins new lists and arms a new deadline, without touching the
    // list being walked.
    waitDeadline_.disarm();
    auto waiters = std::move(waiters_);
    waiters_.clear();
    for (auto& [seq, fresh] : fresh_) {
        waiters.insert(waiters.end(), fresh.waiters.begin(), fresh.waiters.end());
    }
    fresh_.clear();
    for (const auto& waiter : waiters) {
        // ready() is read anew for each waiter, so true is never passed on for a mirror that has
        // stopped being complete.
        waiter(isReady && ready());
    }
}

void PwGraph::coreDone(std::uint32_t id, int seq) {
    if (id != PW_ID_CORE) {
        return;
    }
    if (const auto found = fresh_.find(seq); found != fresh_.end()) {
        Fresh fresh = std::move(found->second);
        // Taken out before the waiters run, as they may add entries to fresh_ themselves.
        fresh_.erase(found);
        // A device's layout may come some cycles after the device, so a question waits for it
        // a little, within its budget.
        if (!fresh.second || layoutsPending()) {
            // Say a question waits for sync 7. Its answer brings the newly announced objects, so
            // the waiters move on to sync 8 with second set; the answer to 8 brings what binding
            // them told. If a layout is still pending then, they move on once more, until it
            // arrives, settlingTime passes or the deadline settles them.
            const int next = pw_core_sync(core_.get(), PW_ID_CORE, seq);
            fresh_[next] = Fresh{true, std::move(fresh.waiters)};
            return;
        }
        // Other questions may still rely on the shared deadline, so it is disarmed only when
        // nobody else is waiting.
        if (fresh_.empty() && waiters_.empty()) {
            waitDeadline_.disarm();
        }
        for (const auto& waiter : fresh.waiters) {
            waiter(true);
        }
        return;
    }
    if (seq != syncSeq_ || synced_) {
        return;
    }
    // The first answer follows the registry's objects, the second what binding them told.
    if (++syncRounds_ < 2 || (layoutsPending() && syncRounds_ < 1000)) {
        // Round 1 always asks again. From round 2 on this happens only while a layout or a default
        // is pending, and round 1000 ends the wait whatever is still missing.
        syncSeq_ = pw_core_sync(core_.get(), PW_ID_CORE, syncSeq_);
        return;
    }
    // Set before the waiters run, so that ready() and core() already hold for them.
    synced_ = true;
    const auto waiters = std::move(waiters_);
    waiters_.clear();
    if (fresh_.empty()) {
        waitDeadline_.disarm();
    }
    for (const auto& waiter : waiters) {
        waiter(true);
    }
    // Notices that ran while the mirror was filling were dropped for want of ready(), so the
    // observers need this one to learn of the complete graph.
    changed();
}

void PwGraph::coreError(std::uint32_t id, int res) {
    // An error on a single object, or with another code, leaves the connection standing. Only a
    // broken pipe or a refusal on the core itself ends it.
    if (id != PW_ID_CORE || (res != -EPIPE && res != -EACCES && res != -EPERM)) {
        return;
    }
    // Not from inside the core's own event: losing it destroys the core.
    const Reach why = res == -EPIPE ? Reach::unreachable : Reach::refused;
    loop_.post([this, alive = std::weak_ptr(alive_), why] {
        // The task may run after the graph is gone; the weak pointer then no longer locks and
        // nothing is touched.
        if (alive.lock()) {
            lose(why);
        }
    });
}

void PwGraph::global(std::uint32_t id, const char* type, const spa_dict* props) {
    auto* registry = reinterpret_cast<pw_registry*>(registry_->get());
    const auto bind = [&](const char* interface, std::uint32_t version) {
        auto bound = std::make_unique<Bound>();
        bound->graph = this;
        bound->id = id;
        bound->proxy = std::make_unique<ProxyHandle>(
            static_cast<pw_proxy*>(pw_registry_bind(registry, id, interface, version, 0)));
        return bound;
    };
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        NodeFacts facts;
        facts.name = text(props, PW_KEY_NODE_NAME);
        facts.description = text(props, PW_KEY_NODE_DESCRIPTION);
        facts.mediaClass = text(props, PW_KEY_MEDIA_CLASS);
        // Starts the period in which layoutsPending lets questions wait for this node's layout.
        facts.appeared = std::chrono::steady_clock::now();
        if (const auto client = number(props, PW_KEY_CLIENT_ID)) {
            facts.client = static_cast<std::uint32_t>(*client);
        }
        // Only devices and players are bound. Other nodes stay in the mirror with what the
        // registry announced, and their described flag stays false.
        const bool wanted = facts.isSink() || facts.isSource() || facts.isPlayer();
        nodes_[id] = std::move(facts);
        if (wanted) {
            auto bound = bind(PW_TYPE_INTERFACE_Node, PW_VERSION_NODE);
            auto* node = reinterpret_cast<pw_node*>(bound->proxy->get());
            pw_node_add_listener(node, bound->proxy->objectHook.get(), &Bound::nodeEvents,
                                 bound.get());
            // facts has been moved into the map, so the class is read from there. Only devices are
            // asked for formats; a subscription sends the current params and then their changes.
            if (nodes_[id].isSink() || nodes_[id].isSource()) {
                std::uint32_t params[] = {SPA_PARAM_EnumFormat, SPA_PARAM_Format};
                pw_node_subscribe_params(node, params, 2);
            }
            // The listener holds the raw address of the Bound; moving the unique_ptr into the map
            // leaves that address unchanged.
            bound_[id] = std::move(bound);
        }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
        const auto node = number(props, PW_KEY_NODE_ID);
        // A port that names no node cannot be placed in the graph, so it is not recorded.
        if (!node) {
            return;
        }
        ports_[id] = PortFacts{
            static_cast<std::uint32_t>(*node), text(props, PW_KEY_PORT_DIRECTION) == "out",
            text(props, PW_KEY_PORT_MONITOR) == "true", text(props, PW_KEY_AUDIO_CHANNEL)};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
        const auto outputNode = number(props, PW_KEY_LINK_OUTPUT_NODE);
        const auto outputPort = number(props, PW_KEY_LINK_OUTPUT_PORT);
        const auto inputNode = number(props, PW_KEY_LINK_INPUT_NODE);
        const auto inputPort = number(props, PW_KEY_LINK_INPUT_PORT);
        // A link is recorded only with both of its ends known.
        if (!outputNode || !outputPort || !inputNode || !inputPort) {
            return;
        }
        links_[id] = LinkFacts{
            static_cast<std::uint32_t>(*outputNode), static_cast<std::uint32_t>(*outputPort),
            static_cast<std::uint32_t>(*inputNode), static_cast<std::uint32_t>(*inputPort)};
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
        // The empty entry marks the client as present but not described, which keeps processKnown
        // false until clientInfo has run.
        clients_[id] = ClientFacts{};
        auto bound = bind(PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT);
        pw_client_add_listener(reinterpret_cast<pw_client*>(bound->proxy->get()),
                               bound->proxy->objectHook.get(), &Bound::clientEvents, bound.get());
        bound_[id] = std::move(bound);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
        const std::string name = text(props, PW_KEY_METADATA_NAME);
        if (name != "default" && name != "settings") {
            return;
        }
        auto bound = bind(PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA);
        // Set before the listener is added, because the callback uses this name to tell defaults
        // from settings.
        bound->metadataName = name;
        if (name == "default") {
            // From here on, questions may wait up to settlingTime for the default names this
            // object is to bring.
            defaultsAppeared_ = std::chrono::steady_clock::now();
        }
        pw_metadata_add_listener(reinterpret_cast<pw_metadata*>(bound->proxy->get()),
                                 bound->proxy->objectHook.get(), &Bound::metadataEvents,
                                 bound.get());
        bound_[id] = std::move(bound);
    } else {
        return;
    }
    changed();
}

void PwGraph::globalRemoved(std::uint32_t id) {
    const auto bound = bound_.find(id);
    if (bound != bound_.end() && !bound->second->metadataName.empty()) {
        if (bound->second->metadataName == "default") {
            // The default names came from this object, so they go with it.
            defaultSink_.clear();
            defaultSource_.clear();
        }
    }
    bound_.erase(id);
    // An id belongs to one kind of object, and which one is not said here. Adding the counts makes
    // every erase run, where a short-circuiting test would stop at the first hit.
    const bool known =
        nodes_.erase(id) + ports_.erase(id) + links_.erase(id) + clients_.erase(id) != 0;
    if (known || bound != bound_.end()) {
        changed();
    }
}

void PwGraph::nodeInfo(std::uint32_t id, const pw_node_info* info) {
    const auto node = nodes_.find(id);
    if (node == nodes_.end() || info == nullptr) {
        return;
    }
    // An info event flags what has changed, so the properties are read only when they are flagged.
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0 && info->props != nullptr) {
        NodeFacts& facts = node->second;
        // A missing description keeps the one the registry announced, whereas the claimed pid
        // below is replaced even by nothing.
        if (const std::string description = text(info->props, PW_KEY_NODE_DESCRIPTION);
            !description.empty()) {
            facts.description = description;
        }
        facts.claimedPid = processId(info->props, PW_KEY_APP_PROCESS_ID);
        if (const auto client = number(info->props, PW_KEY_CLIENT_ID)) {
            facts.client = static_cast<std::uint32_t>(*client);
        }
    }
    // Set even when no properties came: processKnown needs to know that the node has been heard,
    // not that it stated a pid.
    node->second.described = true;
    changed();
}

void PwGraph::nodeParam(std::uint32_t id, std::uint32_t paramId, const spa_pod* param) {
    const auto bound = bound_.find(id);
    const auto node = nodes_.find(id);
    if (bound == bound_.end() || node == nodes_.end()) {
        return;
    }
    const auto layout = layoutOf(param);
    // A param without a readable layout leaves the last known one in place.
    if (!layout) {
        return;
    }
    // The latest configured format counts, but only the first one offered. A device that offers
    // 48000 Hz and is then configured for 44100 Hz changes to the 44100 Hz layout, and further
    // offers no longer alter it.
    if (paramId == SPA_PARAM_Format) {
        bound->second->configured = layout;
    } else if (paramId == SPA_PARAM_EnumFormat && !bound->second->enumerated) {
        bound->second->enumerated = layout;
    }
    const auto& chosen =
        bound->second->configured ? bound->second->configured : bound->second->enumerated;
    // Params can be repeated with the same content, so observers are bothered only when the chosen
    // layout differs.
    if (node->second.layout != chosen) {
        node->second.layout = chosen;
        changed();
    }
}

void PwGraph::clientInfo(std::uint32_t id, const pw_client_info* info) {
    const auto client = clients_.find(id);
    if (client == clients_.end() || info == nullptr || info->props == nullptr) {
        return;
    }
    ClientFacts& facts = client->second;
    // The daemon fills the socket's pid in; through the PulseAudio service that is the
    // service itself, which says nothing about the application.
    facts.kernelPid = text(info->props, "client.api") == "pipewire-pulse"
                          ? std::nullopt
                          : processId(info->props, PW_KEY_SEC_PID);
    // Both pids are set anew from each info that has properties, so one that is absent from a
    // later info becomes nothing again.
    facts.claimedPid = processId(info->props, PW_KEY_APP_PROCESS_ID);
    facts.described = true;
    changed();
}

void PwGraph::metadataProperty(const std::string& metadata, const char* key, const char* value) {
    if (metadata == "default") {
        // A null key means that all properties of the subject were cleared.
        if (key == nullptr) {
            defaultSink_.clear();
            defaultSource_.clear();
        } else if (std::strcmp(key, "default.audio.sink") == 0) {
            defaultSink_ = defaultNodeName(value);
        } else if (std::strcmp(key, "default.audio.source") == 0) {
            defaultSource_ = defaultNodeName(value);
        } else {
            return;
        }
    } else {
        // A missing value, one without leading digits and one that overflows all leave 0. For
        // clock.rate that means the fallback of 48000; for clock.force-rate it means that no rate
        // is forced, so graphRate returns to the clock's.
        const auto rate = [&] {
            std::uint32_t parsed = 0;
            const std::string digits = value != nullptr ? value : "";
            std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
            return parsed;
        };
        if (key == nullptr) {
            forcedRate_ = 0;
        } else if (std::strcmp(key, "clock.rate") == 0) {
            clockRate_ = rate() > 0 ? rate() : 48000;
        } else if (std::strcmp(key, "clock.force-rate") == 0) {
            forcedRate_ = rate();
        } else {
            return;
        }
    }
    changed();
}

void PwGraph::changed() {
    if (changePosted_) {
        return;
    }
    // The flag holds until the posted task starts, so ten ports announced in a row cause one
    // notice instead of ten.
    changePosted_ = true;
    // Once for a burst of events, after the mirror has taken them all in.
    loop_.post([this, alive = std::weak_ptr(alive_)] {
        if (!alive.lock()) {
            return;
        }
        // Cleared before the observers run, so that a change they cause posts a notice of its own.
        changePosted_ = false;
        if (!ready()) {
            return;
        }
        // Walked as a copy, since an observer may remove itself or another; the lookup skips those
        // removed in the meantime.
        const auto observers = observers_;
        for (GraphObserver* observer : observers) {
            if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) {
                observer->graphChanged();
            }
        }
    });
}

bool PwGraph::layoutsPending() const {
    const auto now = std::chrono::steady_clock::now();
    // The time limit keeps a system that has no default sink or source from holding questions up
    // for good: after settlingTime an empty name is accepted as the answer.
    if (defaultsAppeared_ && now - *defaultsAppeared_ < settlingTime &&
        (defaultSink_.empty() || defaultSource_.empty())) {
        return true;
    }
    // A device that appeared two seconds ago without a layout is still waited for; after five
    // seconds it counts as having none.
    return std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& entry) {
        const NodeFacts& node = entry.second;
        return (node.isSink() || node.isSource()) && !node.layout &&
               now - node.appeared < settlingTime;
    });
}

std::optional<std::uint32_t> PwGraph::nodeNamed(const std::string& name) const {
    // Nodes without a name are stored with an empty one, so an empty question would otherwise
    // match one of them.
    if (name.empty()) {
        return std::nullopt;
    }
    // Should two nodes share a name, the one with the lowest id is returned, as the map is ordered
    // by id.
    for (const auto& [id, facts] : nodes_) {
        if (facts.name == name) {
            return id;
        }
    }
    return std::nullopt;
}

const NodeFacts* PwGraph::node(std::uint32_t id) const {
    const auto found = nodes_.find(id);
    // The pointer leads into the map and holds until that node is removed or the connection is
    // lost, so it must not be kept beyond the current callback.
    return found != nodes_.end() ? &found->second : nullptr;
}

std::uint32_t PwGraph::graphRate() const {
    return forcedRate_ > 0 ? forcedRate_ : clockRate_;
}

std::uint32_t PwGraph::rateOf(const NodeFacts& node) const {
    // A layout rate of 44100 is returned as it is; without a layout, or with a rate of 0 in it, a
    // forced rate is used if there is one, else the clock's.
    return node.layout && node.layout->rate > 0 ? node.layout->rate : graphRate();
}

std::optional<int> PwGraph::processOf(const NodeFacts& node) const {
    if (node.client) {
        const auto client = clients_.find(*node.client);
        if (client != clients_.end() && client->second.kernelPid) {
            return client->second.kernelPid;
        }
        // Without a kernel pid, as with clients that come through the PulseAudio service, the
        // node's own claim goes before its client's.
        if (node.claimedPid) {
            return node.claimedPid;
        }
        if (client != clients_.end()) {
            return client->second.claimedPid;
        }
    }
    return node.claimedPid;
}

bool PwGraph::processKnown(const NodeFacts& node) const {
    // Until the node and the client it names have both been described, an empty result of
    // processOf may just be early, and a claimed pid may yet give way to the kernel's.
    if (!node.described) {
        return false;
    }
    if (!node.client) {
        return true;
    }
    const auto client = clients_.find(*node.client);
    return client != clients_.end() && client->second.described;
}

void PwGraph::retire(std::shared_ptr<void> object) {
    if (!object) {
        return;
    }
    retired_.push_back(std::move(object));
    // Only the first object of a batch posts the task; those that follow before it runs are
    // released along with it. An object retired by a destructor finds the list empty and so posts
    // a new task.
    if (retired_.size() == 1) {
        loop_.post([this, alive = std::weak_ptr(alive_)] {
            if (alive.lock()) {
                // Moved out first: a destructor may retire something more.
                const auto gone = std::move(retired_);
                retired_.clear();
            }
        });
    }
}

void PwGraph::addObserver(GraphObserver& observer) {
    // The graph keeps a bare pointer, so an observer must be removed before it is destroyed.
    observers_.push_back(&observer);
}

void PwGraph::removeObserver(GraphObserver& observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), &observer),
                     observers_.end());
}

}  // namespace duorec::pipewire
