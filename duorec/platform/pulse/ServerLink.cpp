/*
 * Holds one connection to the sound server on the loop thread and mirrors its defaults, sinks,
 * sources, sink inputs and clients in tables. connect() starts an attempt, a ready context leads
 * to startSync(), and when the first answers are in, observers and whenReady() callers are told.
 * After that, subscription events refresh or forget single entries and observers hear the
 * difference. A failure goes through fail(), which empties the tables and arms a retry.
 * generation_ ties table updates to their connection, so late answers are ignored. The fetch
 * methods skip the tables and ask the server directly.
 */
#include "platform/pulse/ServerLink.h"

#include <pulse/error.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace duorec::pulse {

// Empty bodies let an observer override just the notices it needs, as PulseOutputTaps does with
// linkLost and sinkChanged.
void LinkObserver::linkReady(bool) {}
void LinkObserver::linkLost() {}
void LinkObserver::serverChanged(const ServerFacts&, const ServerFacts&) {}
void LinkObserver::sinkChanged(const DeviceFacts*, const DeviceFacts*) {}
void LinkObserver::sourceChanged(const DeviceFacts*, const DeviceFacts*) {}
void LinkObserver::sinkInputChanged(const SinkInputFacts*, const SinkInputFacts*) {}
void LinkObserver::sinkInputAnnounced(std::uint32_t) {}
void LinkObserver::clientChanged(const ClientFacts*, const ClientFacts*) {}

namespace {

using namespace std::chrono_literals;

// A server that comes back is found within this, and a missing one costs one failed connect
// per interval.
constexpr auto retryInterval = 250ms;
// A server that takes our connection but does not answer (stopped, say) is given up after
// this, so waiting callers hear "no" and the link tries afresh.
constexpr auto attemptLimit = 2s;

std::string text(const char* value) {
    return value != nullptr ? std::string(value) : std::string();
}

// Accepts a positive decimal number that fills the whole value. "1234" gives 1234; "12a" stops
// before the end, "0" and "-5" are not positive, and a number too large for int sets an error, so
// these give nullopt, as a missing key does.
std::optional<int> pidProperty(const pa_proplist* properties, const char* key) {
    const char* value = properties != nullptr ? pa_proplist_gets(properties, key) : nullptr;
    if (value == nullptr) {
        return std::nullopt;
    }
    int pid = 0;
    const char* end = value + std::strlen(value);
    const auto [stop, error] = std::from_chars(value, end, pid);
    if (error != std::errc() || stop != end || pid <= 0) {
        return std::nullopt;
    }
    return pid;
}

// PipeWire answers with these names until its session manager has chosen the defaults.
std::string chosenDefault(const char* name, const char* placeholder) {
    // Empty thus means that no default is known, which PulseOutputTaps::createTap() reports as
    // PA_ERR_NOENTITY.
    if (name == nullptr || std::strcmp(name, placeholder) == 0) {
        return {};
    }
    return name;
}

ServerFacts serverFacts(const pa_server_info& info) {
    return ServerFacts{chosenDefault(info.default_sink_name, "@DEFAULT_SINK@"),
                       chosenDefault(info.default_source_name, "@DEFAULT_SOURCE@"),
                       info.sample_spec.rate};
}

// The library's info lasts for the callback alone, so the strings are copied out here, as in the
// other converters.
DeviceFacts sinkFacts(const pa_sink_info& info) {
    DeviceFacts facts;
    facts.index = info.index;
    facts.name = text(info.name);
    facts.description = text(info.description);
    facts.rate = info.sample_spec.rate;
    facts.channels = info.sample_spec.channels;
    facts.channelMap = info.channel_map;
    facts.monitorSource = text(info.monitor_source_name);
    return facts;
}

DeviceFacts sourceFacts(const pa_source_info& info) {
    DeviceFacts facts;
    facts.index = info.index;
    facts.name = text(info.name);
    facts.description = text(info.description);
    facts.rate = info.sample_spec.rate;
    facts.channels = info.sample_spec.channels;
    facts.channelMap = info.channel_map;
    // A source that monitors no sink has PA_INVALID_INDEX here.
    facts.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    return facts;
}

SinkInputFacts sinkInputFacts(const pa_sink_input_info& info) {
    return SinkInputFacts{info.index, info.sink, info.client,
                          pidProperty(info.proplist, PA_PROP_APPLICATION_PROCESS_ID),
                          info.corked != 0};
}

// Two pids are kept because they can differ: the first is what the application says of itself, the
// second is a PipeWire property and is absent on a plain PulseAudio server.
ClientFacts clientFacts(const pa_client_info& info) {
    return ClientFacts{info.index, pidProperty(info.proplist, PA_PROP_APPLICATION_PROCESS_ID),
                       pidProperty(info.proplist, "pipewire.sec.pid")};
}

// One question to the server. It holds what to do with the answer until the server has
// answered or the question was dropped with its context; the client library reports both to
// the operation's state callback, which lets the request go.
template <class Info>
class ListRequest {
  public:
    using Item = std::function<void(const Info&)>;
    // 0 after the last item, else the error code.
    using End = std::function<void(int error)>;

    ListRequest(Item item, End end) : item_(std::move(item)), end_(std::move(end)) {}
    ListRequest(const ListRequest&) = delete;
    ListRequest& operator=(const ListRequest&) = delete;
    // Covers a question dropped before its answer: `end_` still runs, with this code. After a
    // normal end it is empty and nothing happens.
    ~ListRequest() { finish(PA_ERR_CONNECTIONTERMINATED); }

    // Called with eol 0 for an item, then once more with eol positive at the end of the list or
    // negative on an error.
    static void onInfo(pa_context* context, const Info* info, int eol, void* self) {
        auto* request = static_cast<ListRequest*>(self);
        if (eol == 0 && info != nullptr) {
            request->item_(*info);
            return;
        }
        request->finish(eol < 0 ? pa_context_errno(context) : 0);
    }

    // Hands the request to its operation, or drops it when the call did not start one.
    static void attach(pa_operation* operation, ListRequest* request, pa_context* context) {
        // Without an operation no state callback will come, so the request is finished and deleted
        // here; otherwise onState() deletes it.
        if (operation == nullptr) {
            request->finish(pa_context_errno(context));
            delete request;
            return;
        }
        pa_operation_set_state_callback(operation, &onState, request);
        // Drops our own reference; the context keeps the operation until it is done or cancelled.
        pa_operation_unref(operation);
    }

  private:
    static void onState(pa_operation* operation, void* self) {
        const pa_operation_state_t state = pa_operation_get_state(operation);
        if (state == PA_OPERATION_DONE || state == PA_OPERATION_CANCELLED) {
            // Removed before the delete, so the operation is not left pointing at a freed request.
            pa_operation_set_state_callback(operation, nullptr, nullptr);
            delete static_cast<ListRequest*>(self);
        }
    }

    void finish(int error) {
        if (!end_) {
            return;
        }
        // Moved out and cleared before the call, so the destructor or a nested call finds nothing
        // left to run. The explicit null is needed because a moved-from std::function has no
        // guaranteed state.
        const End end = std::move(end_);
        end_ = nullptr;
        end(error);
    }

    Item item_;
    End end_;
};

// The server's own facts come in a callback of another shape.
class ServerRequest {
  public:
    explicit ServerRequest(std::function<void(const pa_server_info*, int error)> answer)
        : answer_(std::move(answer)) {}
    ServerRequest(const ServerRequest&) = delete;
    ServerRequest& operator=(const ServerRequest&) = delete;
    // As in ListRequest, a question dropped unanswered still reaches its asker, here with null
    // facts.
    ~ServerRequest() { finish(nullptr, PA_ERR_CONNECTIONTERMINATED); }

    // The whole answer comes in one call, without an end marker; null info means failure, with the
    // code on the context.
    static void onInfo(pa_context* context, const pa_server_info* info, void* self) {
        static_cast<ServerRequest*>(self)->finish(info,
                                                  info != nullptr ? 0 : pa_context_errno(context));
    }

    static void attach(pa_operation* operation, ServerRequest* request, pa_context* context) {
        if (operation == nullptr) {
            request->finish(nullptr, pa_context_errno(context));
            delete request;
            return;
        }
        pa_operation_set_state_callback(operation, &onState, request);
        pa_operation_unref(operation);
    }

  private:
    static void onState(pa_operation* operation, void* self) {
        const pa_operation_state_t state = pa_operation_get_state(operation);
        if (state == PA_OPERATION_DONE || state == PA_OPERATION_CANCELLED) {
            pa_operation_set_state_callback(operation, nullptr, nullptr);
            delete static_cast<ServerRequest*>(self);
        }
    }

    void finish(const pa_server_info* info, int error) {
        if (!answer_) {
            return;
        }
        const auto answer = std::move(answer_);
        answer_ = nullptr;
        answer(info, error);
    }

    std::function<void(const pa_server_info*, int error)> answer_;
};

}  // namespace

// Nothing connects here; the first whenReady() does. The deadline passes false because a timer
// runs outside the context's callbacks.
ServerLink::ServerLink(PulseLoop& loop, std::string clientName)
    : loop_(loop),
      clientName_(std::move(clientName)),
      retry_(loop, [this] { connect(); }),
      attemptDeadline_(loop, [this] { fail(PA_ERR_TIMEOUT, false); }) {}

ServerLink::~ServerLink() {
    // Set before the context goes: dropped sync questions still run their ends, and without it
    // they could count down to zero and report a dying link as ready.
    closing_ = true;
    // Questions still out are dropped with the context and see `closing_`. Those waiting for
    // the link are let go unanswered: whoever asked is being torn down too.
    context_.reset();
    waiting_.clear();
}

// Null until the sync is complete, so fetches are refused while connecting or syncing.
pa_context* ServerLink::context() const {
    return phase_ == Phase::ready ? context_.get() : nullptr;
}

// Calls `then` before returning when the link is ready. Otherwise it joins the attempt under way,
// or starts one, and hears the outcome from finishAttempt().
void ServerLink::whenReady(std::function<void(bool ready)> then) {
    if (phase_ == Phase::ready) {
        then(true);
        return;
    }
    // Queued before connect(), which can fail on the spot and then answers those already in the
    // list.
    waiting_.push_back(std::move(then));
    if (phase_ == Phase::idle || phase_ == Phase::waiting) {
        // The caller does not wait out the retry interval, and the stopped timer cannot start a
        // second attempt beside this one.
        retry_.disarm();
        connect();
    }
}

// The pointer is borrowed, so an observer must be removed before it is destroyed. One that joins
// late is not told the current state.
void ServerLink::addObserver(LinkObserver& observer) {
    observers_.push_back(&observer);
}

void ServerLink::removeObserver(LinkObserver& observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), &observer),
                     observers_.end());
}

// Both connect() and fail() raise generation_. A question asked in generation 3 is stale once the
// link has failed (4) or reconnected (5), however late its answer comes.
bool ServerLink::isCurrent(std::uint64_t generation) const {
    return !closing_ && generation == generation_;
}

void ServerLink::connect() {
    ++generation_;
    phase_ = Phase::connecting;
    ProplistHandle properties(pa_proplist_new());
    pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, clientName_.c_str());
    context_.reset(
        pa_context_new_with_proplist(loop_.api(), clientName_.c_str(), properties.get()));
    if (!context_) {
        fail(PA_ERR_INTERNAL, false);
        return;
    }
    // The callbacks are set before the connect call, which may already change the state while it
    // runs.
    pa_context_set_state_callback(
        context_.get(),
        [](pa_context*, void* self) { static_cast<ServerLink*>(self)->onContextState(); }, this);
    pa_context_set_subscribe_callback(
        context_.get(),
        [](pa_context*, pa_subscription_event_type_t event, std::uint32_t index, void* self) {
            static_cast<ServerLink*>(self)->onSubscription(event, index);
        },
        this);
    attemptDeadline_.arm(attemptLimit);
    // Never start a server of our own: the user's session owns it.
    if (pa_context_connect(context_.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 &&
        context_) {
        // Reached only while context_ is still set: if the state callback ran during the connect
        // call, fail() has already released it, and the same failure must not be handled twice.
        fail(pa_context_errno(context_.get()), false);
    }
}

void ServerLink::onContextState() {
    switch (pa_context_get_state(context_.get())) {
        case PA_CONTEXT_READY:
            // Ready here means that the server accepted us; the tables are still empty, so the
            // link itself becomes ready after the sync.
            phase_ = Phase::syncing;
            startSync();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            fail(pa_context_errno(context_.get()), true);
            break;
        default:
            break;
    }
}

// Handles failed attempts and lost links alike. The state is reset and the retry armed before
// observers and waiters run, so whatever they call finds a link in phase waiting and not one half
// torn down.
void ServerLink::fail(int error, bool insideContextCallback) {
    const bool wasReady = phase_ == Phase::ready;
    // Set before the waiters are told "no", since they go on to read lastError().
    lastError_ = error;
    reach_ = error == PA_ERR_ACCESS ? Reach::refused : Reach::unreachable;
    troubled_ = true;
    attemptDeadline_.disarm();
    // Raised before the context is released, so the ends of dropped questions find themselves
    // stale.
    ++generation_;
    if (context_) {
        // Cleared so that ending the context cannot call back into the link and start another
        // fail().
        pa_context_set_state_callback(context_.get(), nullptr, nullptr);
        pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
        if (insideContextCallback) {
            // The library is still using the context further up this call; it drops our
            // questions and streams on it as soon as the callback returns.
            loop_.post(
                [dead = std::shared_ptr<pa_context>(context_.release(), ContextRelease{})] {});
        } else {
            context_.reset();
        }
    }
    // Emptied without a notice per entry; linkLost stands for them all.
    server_ = {};
    sinks_.clear();
    sources_.clear();
    sinkInputs_.clear();
    clients_.clear();
    phase_ = Phase::waiting;
    retry_.arm(retryInterval);
    // Observers hear of a loss if the link had been ready; a failed attempt concerns the waiters
    // alone.
    if (wasReady) {
        tellObservers([](LinkObserver& observer) { observer.linkLost(); });
    }
    finishAttempt(false);
}

void ServerLink::finishAttempt(bool ready) {
    std::vector<std::function<void(bool)>> waiting;
    // Swapped out first, because a callback may call whenReady() again, and appending to the list
    // being walked would invalidate the loop.
    waiting.swap(waiting_);
    for (auto& then : waiting) {
        then(ready);
    }
}

// Runs in phase syncing, in which store() and storeServer() fill the tables without telling
// observers.
void ServerLink::startSync() {
    pa_context* context = context_.get();
    const std::uint64_t generation = generation_;
    // Subscribed before the lists are asked for, so a change made while they are on their way
    // still arrives as an event.
    pa_operation* subscribed = pa_context_subscribe(
        context,
        static_cast<pa_subscription_mask_t>(
            PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
            PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT),
        nullptr, nullptr);
    if (subscribed != nullptr) {
        pa_operation_unref(subscribed);
    }
    // One for each request below: server, sinks, sources, sink inputs and clients. It is set
    // before the first, because attach() can finish a request on the spot. A request added below
    // must be counted here too, or the link turns ready too early.
    syncsOutstanding_ = 5;
    // Each end lowers the count, and the one that takes it from 1 to 0 opens the link. The error
    // is ignored: a list that failed counts as done and leaves its table with what arrived. A
    // stale end returns before touching the count, which may belong to a newer sync.
    const auto oneDone = [this, generation](int) {
        if (!isCurrent(generation) || --syncsOutstanding_ > 0) {
            return;
        }
        // The phase comes first, so observers and waiters called below can already use the fetch
        // methods.
        phase_ = Phase::ready;
        reach_ = Reach::ready;
        lastError_ = 0;
        attemptDeadline_.disarm();
        // True when a failure came since the link was last ready, failed first attempts included.
        const bool returned = troubled_;
        troubled_ = false;
        tellObservers([returned](LinkObserver& observer) { observer.linkReady(returned); });
        finishAttempt(true);
    };
    // Requests delete themselves when their operation ends, so the bare new has no matching delete
    // here.
    auto* server =
        new ServerRequest([this, generation, oneDone](const pa_server_info* info, int error) {
            // Missing facts are skipped but still counted through oneDone(), or one failed answer
            // would hold the sync until the attempt limit.
            if (isCurrent(generation) && info != nullptr) {
                storeServer(serverFacts(*info));
            }
            oneDone(error);
        });
    ServerRequest::attach(pa_context_get_server_info(context, &ServerRequest::onInfo, server),
                          server, context);
    auto* sinks = new ListRequest<pa_sink_info>(
        [this, generation](const pa_sink_info& info) {
            // Checked per item, as entries from a dropped connection must not land in the next
            // one's table.
            if (isCurrent(generation)) {
                store(sinks_, sinkFacts(info), &LinkObserver::sinkChanged);
            }
        },
        oneDone);
    ListRequest<pa_sink_info>::attach(
        pa_context_get_sink_info_list(context, &ListRequest<pa_sink_info>::onInfo, sinks), sinks,
        context);
    auto* sources = new ListRequest<pa_source_info>(
        [this, generation](const pa_source_info& info) {
            if (isCurrent(generation)) {
                store(sources_, sourceFacts(info), &LinkObserver::sourceChanged);
            }
        },
        oneDone);
    ListRequest<pa_source_info>::attach(
        pa_context_get_source_info_list(context, &ListRequest<pa_source_info>::onInfo, sources),
        sources, context);
    auto* inputs = new ListRequest<pa_sink_input_info>(
        [this, generation](const pa_sink_input_info& info) {
            if (isCurrent(generation)) {
                storeSinkInput(info);
            }
        },
        oneDone);
    ListRequest<pa_sink_input_info>::attach(
        pa_context_get_sink_input_info_list(context, &ListRequest<pa_sink_input_info>::onInfo,
                                            inputs),
        inputs, context);
    auto* clients = new ListRequest<pa_client_info>(
        [this, generation](const pa_client_info& info) {
            if (isCurrent(generation)) {
                store(clients_, clientFacts(info), &LinkObserver::clientChanged);
            }
        },
        oneDone);
    ListRequest<pa_client_info>::attach(
        pa_context_get_client_info_list(context, &ListRequest<pa_client_info>::onInfo, clients),
        clients, context);
}

// `event` packs the kind of object and what happened to it, and the two masks take them apart. A
// removal is applied without a question; new and changed objects are asked for by index.
void ServerLink::onSubscription(pa_subscription_event_type_t event, std::uint32_t index) {
    const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    switch (facility) {
        case PA_SUBSCRIPTION_EVENT_SERVER:
            refreshServer();
            break;
        case PA_SUBSCRIPTION_EVENT_SINK:
            removed ? forget(sinks_, index, &LinkObserver::sinkChanged) : refreshSink(index);
            break;
        case PA_SUBSCRIPTION_EVENT_SOURCE:
            removed ? forget(sources_, index, &LinkObserver::sourceChanged) : refreshSource(index);
            break;
        case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
            if (removed) {
                forget(sinkInputs_, index, &LinkObserver::sinkInputChanged);
                break;
            }
            // A new stream is announced by index before its facts are fetched, so observers can
            // act early; sinkInputChanged follows with the facts. During the sync this is skipped,
            // as linkReady has not been told yet.
            if ((event & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_NEW &&
                phase_ == Phase::ready) {
                tellObservers(
                    [index](LinkObserver& observer) { observer.sinkInputAnnounced(index); });
            }
            refreshSinkInput(index);
            break;
        case PA_SUBSCRIPTION_EVENT_CLIENT:
            removed ? forget(clients_, index, &LinkObserver::clientChanged) : refreshClient(index);
            break;
        default:
            break;
    }
}

// A failed answer keeps the facts already known.
void ServerLink::refreshServer() {
    pa_context* context = context_.get();
    const std::uint64_t generation = generation_;
    auto* request = new ServerRequest([this, generation](const pa_server_info* info, int) {
        if (isCurrent(generation) && info != nullptr) {
            storeServer(serverFacts(*info));
        }
    });
    ServerRequest::attach(pa_context_get_server_info(context, &ServerRequest::onInfo, request),
                          request, context);
}

// Asks for one entry: `get` is the library call for its kind and `keep` stores the answer. `table`
// must be one of the link's own maps, because the end callback holds a reference to it after this
// returns.
template <class Info, class Get, class Keep, class Facts, class Notify>
void ServerLink::refreshOne(std::uint32_t index, Get get, Keep keep,
                            std::map<std::uint32_t, Facts>& table, Notify notify) {
    pa_context* context = context_.get();
    const std::uint64_t generation = generation_;
    auto* request = new ListRequest<Info>(
        [this, generation, keep](const Info& info) {
            if (isCurrent(generation)) {
                keep(info);
            }
        },
        [this, generation, index, &table, notify](int error) {
            // The object can vanish between its event and this question. The server then answers
            // PA_ERR_NOENTITY and the entry goes as if a removal had come; other errors leave it
            // in place.
            if (isCurrent(generation) && error == PA_ERR_NOENTITY) {
                forget(table, index, notify);
            }
        });
    ListRequest<Info>::attach(get(context, index, &ListRequest<Info>::onInfo, request), request,
                              context);
}

void ServerLink::refreshSink(std::uint32_t index) {
    refreshOne<pa_sink_info>(
        index, pa_context_get_sink_info_by_index,
        [this](const pa_sink_info& info) {
            store(sinks_, sinkFacts(info), &LinkObserver::sinkChanged);
        },
        sinks_, &LinkObserver::sinkChanged);
}

void ServerLink::refreshSource(std::uint32_t index) {
    refreshOne<pa_source_info>(
        index, pa_context_get_source_info_by_index,
        [this](const pa_source_info& info) {
            store(sources_, sourceFacts(info), &LinkObserver::sourceChanged);
        },
        sources_, &LinkObserver::sourceChanged);
}

void ServerLink::refreshSinkInput(std::uint32_t index) {
    refreshOne<pa_sink_input_info>(
        index, pa_context_get_sink_input_info,
        [this](const pa_sink_input_info& info) { storeSinkInput(info); }, sinkInputs_,
        &LinkObserver::sinkInputChanged);
}

void ServerLink::refreshClient(std::uint32_t index) {
    refreshOne<pa_client_info>(
        index, pa_context_get_client_info,
        [this](const pa_client_info& info) {
            store(clients_, clientFacts(info), &LinkObserver::clientChanged);
        },
        clients_, &LinkObserver::clientChanged);
}

// Used by both the sync and refreshSinkInput(), so the two keep the same facts.
void ServerLink::storeSinkInput(const pa_sink_input_info& info) {
    store(sinkInputs_, sinkInputFacts(info), &LinkObserver::sinkInputChanged);
}

void ServerLink::storeServer(const ServerFacts& facts) {
    // Server events also come for things ServerFacts does not hold; equal facts end here without a
    // notice.
    if (facts == server_) {
        return;
    }
    const ServerFacts before = server_;
    server_ = facts;
    if (phase_ == Phase::ready) {
        tellObservers([&](LinkObserver& observer) { observer.serverChanged(before, facts); });
    }
}

// Adds or replaces an entry, with a null `before` for a new index. A volume change raises a sink
// event too, but volume is not among the facts, so they compare equal and nobody is told.
template <class Facts, class Notify>
void ServerLink::store(std::map<std::uint32_t, Facts>& table, const Facts& facts, Notify notify) {
    std::optional<Facts> before;
    if (const auto known = table.find(facts.index); known != table.end()) {
        if (known->second == facts) {
            return;
        }
        before = known->second;
    }
    table[facts.index] = facts;
    if (phase_ == Phase::ready) {
        // Both pointers last for this call, so an observer that needs the facts later has to copy
        // them, as PulseOutputTaps::sinkChanged() does.
        tellObservers([&](LinkObserver& observer) {
            (observer.*notify)(before ? &*before : nullptr, &facts);
        });
    }
}

// An unknown index is ignored, so a removal event and a PA_ERR_NOENTITY answer for the same object
// lead to one notice.
template <class Facts, class Notify>
void ServerLink::forget(std::map<std::uint32_t, Facts>& table, std::uint32_t index, Notify notify) {
    const auto known = table.find(index);
    if (known == table.end()) {
        return;
    }
    // Copied out, as erase() destroys the entry that observers are about to be shown.
    const Facts before = known->second;
    table.erase(known);
    if (phase_ == Phase::ready) {
        tellObservers([&](LinkObserver& observer) { (observer.*notify)(&before, nullptr); });
    }
}

template <class Call>
void ServerLink::tellObservers(Call call) {
    // An observer may remove itself or others while being told.
    const std::vector<LinkObserver*> observers = observers_;
    // Walks the copy but checks each observer against the live list. With A, B and C, if A removes
    // B, B is skipped and C is still told; one added meanwhile waits for the next notice.
    for (LinkObserver* observer : observers) {
        if (std::find(observers_.begin(), observers_.end(), observer) != observers_.end()) {
            call(*observer);
        }
    }
}

void ServerLink::fetchServer(ServerAnswer answer) {
    pa_context* context = this->context();
    if (context == nullptr) {
        // lastError_ can be 0 when nothing has failed yet, and an empty answer with error 0 would
        // read as success.
        answer(std::nullopt, lastError_ != 0 ? lastError_ : PA_ERR_CONNECTIONTERMINATED);
        return;
    }
    // No generation check, unlike in the sync: the asker is waiting, and hears
    // PA_ERR_CONNECTIONTERMINATED if the question is dropped.
    auto* request =
        new ServerRequest([answer = std::move(answer)](const pa_server_info* info, int error) {
            if (info != nullptr) {
                answer(serverFacts(*info), 0);
            } else {
                answer(std::nullopt, error);
            }
        });
    ServerRequest::attach(pa_context_get_server_info(context, &ServerRequest::onInfo, request),
                          request, context);
}

void ServerLink::fetchSource(const std::string& name, DeviceAnswer answer) {
    pa_context* context = this->context();
    if (context == nullptr) {
        answer(std::nullopt, lastError_ != 0 ? lastError_ : PA_ERR_CONNECTIONTERMINATED);
        return;
    }
    // Shared by the two callbacks below: the first fills it and the end reads it.
    auto found = std::make_shared<std::optional<DeviceFacts>>();
    // PipeWire answers a sink's name with its monitor when asked for a source: only the
    // exact name counts.
    auto* request = new ListRequest<pa_source_info>(
        [found, name](const pa_source_info& info) {
            if (info.name != nullptr && name == info.name) {
                *found = sourceFacts(info);
            }
        },
        [found, answer = std::move(answer)](int error) {
            // A match gives 0, a failed question its own error, and a clean end without a match
            // PA_ERR_NOENTITY. Asked for "speakers" and answered with "speakers.monitor", the
            // names differ, the end comes with 0, and the caller gets PA_ERR_NOENTITY.
            answer(*found, *found ? 0 : (error != 0 ? error : PA_ERR_NOENTITY));
        });
    ListRequest<pa_source_info>::attach(
        pa_context_get_source_info_by_name(context, name.c_str(),
                                           &ListRequest<pa_source_info>::onInfo, request),
        request, context);
}

// PulseOutputTaps uses this to get an output's present layout before it binds or captures it. The
// name is copied into the request, as the caller's string may be gone when the answer comes.
void ServerLink::fetchSink(const std::string& name, DeviceAnswer answer) {
    pa_context* context = this->context();
    if (context == nullptr) {
        answer(std::nullopt, lastError_ != 0 ? lastError_ : PA_ERR_CONNECTIONTERMINATED);
        return;
    }
    auto found = std::make_shared<std::optional<DeviceFacts>>();
    // Likewise only the exact name counts.
    auto* request = new ListRequest<pa_sink_info>(
        [found, name](const pa_sink_info& info) {
            if (info.name != nullptr && name == info.name) {
                *found = sinkFacts(info);
            }
        },
        [found, answer = std::move(answer)](int error) {
            answer(*found, *found ? 0 : (error != 0 ? error : PA_ERR_NOENTITY));
        });
    ListRequest<pa_sink_info>::attach(
        pa_context_get_sink_info_by_name(context, name.c_str(), &ListRequest<pa_sink_info>::onInfo,
                                         request),
        request, context);
}

}  // namespace duorec::pulse
