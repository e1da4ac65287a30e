#pragma once

#include <pulse/introspect.h>
#include <pulse/subscribe.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/pulse/PulseHandles.h"
#include "platform/pulse/PulseLoop.h"

namespace duorec::pulse {

// What the capture needs to know of the server and its objects. Facts that only change with
// volume, state or ports are left out, so a change of facts is a change that matters.

struct ServerFacts {
    // Empty while the server has not chosen one (PipeWire says "@DEFAULT_SINK@" then).
    std::string defaultSink;
    std::string defaultSource;
    // The rate a stream gets when it does not ask for one.
    std::uint32_t rate = 0;

    friend bool operator==(const ServerFacts&, const ServerFacts&) = default;
};

struct DeviceFacts {
    std::uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    pa_channel_map channelMap{};
    // Sources only: the monitor of an output replays it and is no microphone.
    bool monitor = false;
    // Sinks only: the source that replays the sink.
    std::string monitorSource;

    friend bool operator==(const DeviceFacts& a, const DeviceFacts& b) {
        return a.index == b.index && a.name == b.name && a.description == b.description &&
               a.rate == b.rate && a.channels == b.channels &&
               pa_channel_map_equal(&a.channelMap, &b.channelMap) && a.monitor == b.monitor &&
               a.monitorSource == b.monitorSource;
    }
};

struct SinkInputFacts {
    std::uint32_t index = PA_INVALID_INDEX;
    // PA_INVALID_INDEX until PipeWire has linked a new stream.
    std::uint32_t sink = PA_INVALID_INDEX;
    std::uint32_t client = PA_INVALID_INDEX;
    // The player's own word (application.process.id), when it gave it.
    std::optional<int> pid;
    bool corked = false;

    friend bool operator==(const SinkInputFacts& a, const SinkInputFacts& b) {
        return a.index == b.index && a.sink == b.sink && a.client == b.client && a.pid == b.pid &&
               a.corked == b.corked;
    }
};

struct ClientFacts {
    std::uint32_t index = PA_INVALID_INDEX;
    std::optional<int> pid;
    // The process PipeWire saw on the other end of the socket (pipewire.sec.pid). For clients
    // of PipeWire's PulseAudio service that is the service itself.
    std::optional<int> socketPid;

    friend bool operator==(const ClientFacts&, const ClientFacts&) = default;
};

// Told about the link and about changes of facts, on the loop thread. `before` is null for
// something new, `after` null for something gone. Nothing is told while a fresh link is still
// reading the server's objects: `linkReady` comes once they are all known.
class LinkObserver {
  public:
    // `returned`: the server was lost or unreachable before.
    virtual void linkReady(bool returned);
    // Every stream made on the link is gone with it.
    virtual void linkLost();
    virtual void serverChanged(const ServerFacts& before, const ServerFacts& after);
    virtual void sinkChanged(const DeviceFacts* before, const DeviceFacts* after);
    virtual void sourceChanged(const DeviceFacts* before, const DeviceFacts* after);
    virtual void sinkInputChanged(const SinkInputFacts* before, const SinkInputFacts* after);
    // A new player, as soon as the server says so and before its facts are known. What the link
    // received before this, the server sent before the player existed.
    virtual void sinkInputAnnounced(std::uint32_t index);
    virtual void clientChanged(const ClientFacts* before, const ClientFacts* after);

  protected:
    ~LinkObserver() = default;
};

// How the last attempt to reach the server went.
enum class Reach { untried, ready, refused, unreachable };

// The connection to the audio server and what it has: made when first needed, made again
// after every loss, and kept up to date from the server's events. Loop thread only.
class ServerLink {
  public:
    ServerLink(PulseLoop& loop, std::string clientName);
    ~ServerLink();
    ServerLink(const ServerLink&) = delete;
    ServerLink& operator=(const ServerLink&) = delete;

    // Runs `then(true)` once the link is up and knows the server's objects, at once when it
    // does already; `then(false)` when the attempt under way fails. From the first call on, a
    // lost or failed link is tried again every quarter second.
    void whenReady(std::function<void(bool ready)> then);

    Reach reach() const { return reach_; }
    // The client library's error code of the last failure.
    int lastError() const { return lastError_; }
    // The context when the link is ready, else null.
    pa_context* context() const;

    const ServerFacts& server() const { return server_; }
    const std::map<std::uint32_t, DeviceFacts>& sinks() const { return sinks_; }
    const std::map<std::uint32_t, DeviceFacts>& sources() const { return sources_; }
    const std::map<std::uint32_t, SinkInputFacts>& sinkInputs() const { return sinkInputs_; }
    const std::map<std::uint32_t, ClientFacts>& clients() const { return clients_; }

    void addObserver(LinkObserver& observer);
    void removeObserver(LinkObserver& observer);

    // Fresh answers from the server, for questions whose answer must not lag an event. The
    // error is 0 with a value, else the client library's code (PA_ERR_NOENTITY: no such
    // object).
    using ServerAnswer = std::function<void(std::optional<ServerFacts>, int error)>;
    using DeviceAnswer = std::function<void(std::optional<DeviceFacts>, int error)>;
    void fetchServer(ServerAnswer answer);
    void fetchSource(const std::string& name, DeviceAnswer answer);
    void fetchSink(const std::string& name, DeviceAnswer answer);

  private:
    enum class Phase { idle, connecting, syncing, ready, waiting };

    void connect();
    void onContextState();
    // Gives up the context; inside its own callback the library still holds it, so it is let
    // go afterwards.
    void fail(int error, bool insideContextCallback);
    void finishAttempt(bool ready);
    void startSync();
    void onSubscription(pa_subscription_event_type_t event, std::uint32_t index);
    bool isCurrent(std::uint64_t generation) const;

    void refreshServer();
    void refreshSink(std::uint32_t index);
    void refreshSource(std::uint32_t index);
    void refreshSinkInput(std::uint32_t index);
    void refreshClient(std::uint32_t index);
    // Asks for one object with `get` and keeps the answer with `keep`; an object the server no
    // longer has leaves `table`.
    template <class Info, class Get, class Keep, class Facts, class Notify>
    void refreshOne(std::uint32_t index, Get get, Keep keep, std::map<std::uint32_t, Facts>& table,
                    Notify notify);
    void storeServer(const ServerFacts& facts);
    void storeSinkInput(const pa_sink_input_info& info);
    template <class Facts, class Notify>
    void store(std::map<std::uint32_t, Facts>& table, const Facts& facts, Notify notify);
    template <class Facts, class Notify>
    void forget(std::map<std::uint32_t, Facts>& table, std::uint32_t index, Notify notify);
    template <class Call>
    void tellObservers(Call call);

    PulseLoop& loop_;
    const std::string clientName_;
    ContextHandle context_;
    Phase phase_ = Phase::idle;
    Reach reach_ = Reach::untried;
    int lastError_ = 0;
    // A failed attempt or a lost link since the link was last ready.
    bool troubled_ = false;
    bool closing_ = false;
    // Counts contexts, so answers meant for an earlier one are recognised.
    std::uint64_t generation_ = 0;
    int syncsOutstanding_ = 0;
    std::vector<std::function<void(bool)>> waiting_;
    LoopTimer retry_;
    LoopTimer attemptDeadline_;

    ServerFacts server_;
    std::map<std::uint32_t, DeviceFacts> sinks_;
    std::map<std::uint32_t, DeviceFacts> sources_;
    std::map<std::uint32_t, SinkInputFacts> sinkInputs_;
    std::map<std::uint32_t, ClientFacts> clients_;
    std::vector<LinkObserver*> observers_;
};

}  // namespace duorec::pulse
