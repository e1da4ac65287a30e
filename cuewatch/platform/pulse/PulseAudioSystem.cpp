#include "platform/pulse/PulseAudioSystem.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <variant>

namespace cuewatch::pulse {

namespace {

// Long enough for any server that answers at all; short enough not to stall the keyboard.
constexpr std::chrono::milliseconds pollBudget{250};

struct OperationUnref {
    void operator()(pa_operation* operation) const { pa_operation_unref(operation); }
};
using Operation = std::unique_ptr<pa_operation, OperationUnref>;

std::string property(const pa_proplist* properties, const char* key) {
    const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
    return value != nullptr ? std::string(value) : std::string();
}

std::optional<std::int32_t> pidOf(const std::string& text) {
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

struct SourceQuery {
    std::vector<SourceFacts> sources;
    bool done = false;
    bool failed = false;
};

struct StreamQuery {
    std::vector<RecordStreamFacts> streams;
    bool done = false;
    bool failed = false;
};

struct ClientQuery {
    std::vector<ClientFacts> clients;
    bool done = false;
    bool failed = false;
};

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    if (eol != 0) {
        query->done = true;
        query->failed = eol < 0;
        return;
    }
    query->sources.push_back(SourceFacts{info->index, info->monitor_of_sink != PA_INVALID_INDEX});
}

void onStream(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
    auto* query = static_cast<StreamQuery*>(userdata);
    if (eol != 0) {
        query->done = true;
        query->failed = eol < 0;
        return;
    }
    query->streams.push_back(RecordStreamFacts{
        info->source,
        info->client,
        info->corked != 0,
        pidOf(property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)),
        property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY),
        property(info->proplist, PA_PROP_APPLICATION_NAME),
    });
}

void onClient(pa_context*, const pa_client_info* info, int eol, void* userdata) {
    auto* query = static_cast<ClientQuery*>(userdata);
    if (eol != 0) {
        query->done = true;
        query->failed = eol < 0;
        return;
    }
    ClientFacts facts{info->index, std::nullopt,
                      property(info->proplist, "pipewire.access.portal.app_id")};
    // Clients of PipeWire's PulseAudio service reach the daemon through the service, so the
    // daemon's pid for them is the service's.
    if (property(info->proplist, "client.api") != "pipewire-pulse") {
        facts.kernelPid = pidOf(property(info->proplist, "pipewire.sec.pid"));
    }
    query->clients.push_back(std::move(facts));
}

}  // namespace

std::vector<RecordingClient> recordingClients(const std::vector<SourceFacts>& sources,
                                              const std::vector<RecordStreamFacts>& streams,
                                              const std::vector<ClientFacts>& clientFacts) {
    std::map<std::uint32_t, bool> monitor;
    for (const SourceFacts& source : sources) {
        monitor[source.index] = source.monitor;
    }
    std::map<std::uint32_t, const ClientFacts*> clientsByIndex;
    for (const ClientFacts& client : clientFacts) {
        clientsByIndex[client.index] = &client;
    }
    using ProcessKey = std::variant<std::int32_t, std::uint32_t>;
    std::set<ProcessKey> seen;
    std::vector<RecordingClient> clients;
    for (const RecordStreamFacts& stream : streams) {
        const auto source = monitor.find(stream.source);
        if (stream.corked || source == monitor.end() || source->second) {
            continue;
        }
        const auto client = clientsByIndex.find(stream.client);
        const ClientFacts known =
            client != clientsByIndex.end() ? *client->second : ClientFacts{stream.client, {}, {}};
        const std::optional<std::int32_t> pid =
            known.kernelPid ? known.kernelPid : stream.claimedPid;
        const ProcessKey key = pid ? ProcessKey{*pid} : ProcessKey{stream.client};
        if (!seen.insert(key).second) {
            continue;
        }
        clients.push_back(RecordingClient{stream.claimedPid, stream.binary, stream.applicationName,
                                          known.kernelPid, known.sandboxAppId});
    }
    return clients;
}

void PulseAudioSystem::MainloopFree::operator()(pa_mainloop* mainloop) const {
    pa_mainloop_free(mainloop);
}

void PulseAudioSystem::ContextRelease::operator()(pa_context* context) const {
    pa_context_disconnect(context);
    pa_context_unref(context);
}

PulseAudioSystem::PulseAudioSystem() : mainloop_(pa_mainloop_new()) {
    // The client library prints warnings of its own on standard error, which is the parent's:
    // with a runtime folder it cannot use, one on every connection attempt. It reads where to
    // log from the environment once, at its first message, and making a context is one (at
    // debug level, weighed only after the target is read). So the system log is named for that
    // moment only, and a choice the user made stands.
    if (!mainloop_) {
        return;
    }
    const bool chosen = std::getenv("PULSE_LOG_SYSLOG") != nullptr;
    ::setenv("PULSE_LOG_SYSLOG", "1", 0);
    context_.reset(pa_context_new(pa_mainloop_get_api(mainloop_.get()), "cuewatch"));
    context_.reset();
    if (!chosen) {
        ::unsetenv("PULSE_LOG_SYSLOG");
    }
}

template <typename Done>
bool PulseAudioSystem::iterateUntil(Done done, Clock::time_point deadline) {
    while (!done()) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) {
            return false;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        if (pa_mainloop_prepare(mainloop_.get(), static_cast<int>(left.count())) < 0 ||
            pa_mainloop_poll(mainloop_.get()) < 0 || pa_mainloop_dispatch(mainloop_.get()) < 0) {
            return false;
        }
    }
    return true;
}

bool PulseAudioSystem::connected(Clock::time_point deadline) {
    if (!mainloop_) {
        return false;
    }
    if (context_ && pa_context_get_state(context_.get()) == PA_CONTEXT_READY) {
        return true;
    }
    context_.reset();
    context_.reset(pa_context_new(pa_mainloop_get_api(mainloop_.get()), "cuewatch"));
    if (!context_) {
        return false;
    }
    // Never start a server of our own: with none running there is simply nobody recording.
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !iterateUntil([this] { return pa_context_get_state(context_.get()) == PA_CONTEXT_READY; },
                      deadline)) {
        context_.reset();
        return false;
    }
    return true;
}

std::vector<RecordingClient> PulseAudioSystem::recordingClients() {
    const Clock::time_point deadline = Clock::now() + pollBudget;
    if (!connected(deadline)) {
        return {};
    }
    SourceQuery sources;
    StreamQuery streams;
    ClientQuery clients;
    const Operation sourceOperation(
        pa_context_get_source_info_list(context_.get(), onSource, &sources));
    const Operation streamOperation(
        pa_context_get_source_output_info_list(context_.get(), onStream, &streams));
    const Operation clientOperation(
        pa_context_get_client_info_list(context_.get(), onClient, &clients));
    const bool answered =
        sourceOperation && streamOperation && clientOperation &&
        iterateUntil([&] { return sources.done && streams.done && clients.done; }, deadline);
    if (!answered) {
        // Callbacks of a pending operation must not reach the queries on this stack.
        for (pa_operation* operation :
             {sourceOperation.get(), streamOperation.get(), clientOperation.get()}) {
            if (operation != nullptr) {
                pa_operation_cancel(operation);
            }
        }
        context_.reset();
        return {};
    }
    if (sources.failed || streams.failed || clients.failed) {
        return {};
    }
    return pulse::recordingClients(sources.sources, streams.streams, clients.clients);
}

}  // namespace cuewatch::pulse
