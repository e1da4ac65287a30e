/*
 * Answers blocking calls about taps and aggregate devices by handing each to the loop thread,
 * where the maps of taps, aggregates and procs are read and changed without locks. A caller makes
 * a tap, binds it with an aggregate, registers an IO proc and then starts it; the start builds a
 * capture whose cycles are passed to that proc's block. Calls that need graph facts first wait for
 * the graph to be ready. Graph changes come in the other direction: they refresh the stored
 * outputs, end aggregates whose output is gone and notify listeners.
 */
#include "platform/pipewire/PwOutputTaps.h"

#include <cerrno>
#include <vector>

namespace duorec::pipewire {

namespace {

using Made = std::pair<int, AudioObjectId>;

}  // namespace

PwOutputTaps::PwOutputTaps(PwLoop& loop, PwGraph& graph) : loop_(loop), graph_(graph) {
    // Observers are called on the loop thread, so registration happens there too.
    loop_.run([this] { graph_.addObserver(*this); });
}

PwOutputTaps::~PwOutputTaps() = default;

void PwOutputTaps::shutdown() {
    // Leaving the graph first keeps its notifications from reaching the maps while they are being
    // emptied.
    graph_.removeObserver(*this);
    for (auto& [id, aggregate] : aggregates_) {
        if (aggregate.capture) {
            // Silenced before it is destroyed, so that no callback of the capture can run into an
            // aggregate being torn down.
            aggregate.capture->silence();
            aggregate.capture.reset();
        }
        aggregate.pendingStart.reset();
        aggregate.startDeadline.reset();
    }
    aggregates_.clear();
    procs_.clear();
    taps_.clear();
    listeners_.clear();
}

// Gives nothing for an unknown name, a node that is not a sink, or a layout that is missing or has
// no positions. Callers can therefore treat an empty answer as "no such output" and count on at
// least one channel otherwise.
std::optional<PwOutputTaps::Output> PwOutputTaps::output(const std::string& name) const {
    const auto id = graph_.nodeNamed(name);
    const NodeFacts* node = id ? graph_.node(*id) : nullptr;
    if (node == nullptr || !node->isSink() || !node->layout || node->layout->positions.empty()) {
        return std::nullopt;
    }
    return Output{node->name, *node->layout, graph_.rateOf(*node)};
}

template <class T>
void PwOutputTaps::whenReady(Reply<T> reply, T unreachable, std::function<void()> then) {
    graph_.whenReady([reply, unreachable, then = std::move(then)](bool ready) {
        if (ready) {
            then();
        } else {
            reply(unreachable);
        }
    });
}

int PwOutputTaps::createTap(ProcessFilter excluded, AudioObjectId& tap) {
    // An empty result means that no reply came within the budget. An error found on the loop comes
    // back inside the pair instead, beside the object 0.
    const auto made = loop_.ask<Made>(answerBudget, [this, excluded](Reply<Made> reply) {
        whenReady<Made>(reply, {-EHOSTUNREACH, 0}, [this, excluded, reply] {
            const auto found = output(graph_.defaultSink());
            if (!found) {
                reply({-ENOENT, 0});
                return;
            }
            // One counter numbers taps, aggregates, procs and listeners, so an id is not shared
            // between kinds. It starts at 1, which leaves 0 free to mean none.
            const AudioObjectId id = newId();
            taps_[id] = Tap{excluded, *found};
            reply({0, id});
        });
    });
    if (!made) {
        return -ETIMEDOUT;
    }
    tap = made->second;
    return made->first;
}

int PwOutputTaps::tapFormat(AudioObjectId tap, AudioFormat& format) {
    using Answer = std::pair<int, AudioFormat>;
    const auto answer = loop_.ask<Answer>(answerBudget, [this, tap](Reply<Answer> reply) {
        whenReady<Answer>(reply, {-EHOSTUNREACH, {}}, [this, tap, reply] {
            const auto found = taps_.find(tap);
            // Looked up again by name, so the answer is the output's present format and not the
            // one stored with the tap. An output with two positions running at 48000 gives a rate
            // of 48000.0 and 2 channels.
            const auto now =
                found != taps_.end() ? output(found->second.output.name) : std::nullopt;
            if (!now) {
                reply({-ENOENT, {}});
                return;
            }
            reply({0, AudioFormat{static_cast<double>(now->rate),
                                  static_cast<std::uint32_t>(now->layout.positions.size()), true}});
        });
    });
    if (!answer) {
        return -ETIMEDOUT;
    }
    if (answer->first == 0) {
        format = answer->second;
    }
    return answer->first;
}

std::optional<double> PwOutputTaps::tapRate(AudioObjectId tap) {
    using Answer = std::optional<double>;
    // Two optionals are nested here: the outer is empty when no reply came in time, the inner when
    // the tap or its output is gone. value_or folds both into one empty answer.
    return loop_
        .ask<Answer>(answerBudget,
                     [this, tap](Reply<Answer> reply) {
                         whenReady<Answer>(reply, std::nullopt, [this, tap, reply] {
                             const auto found = taps_.find(tap);
                             const auto now = found != taps_.end()
                                                  ? output(found->second.output.name)
                                                  : std::nullopt;
                             reply(now ? Answer(now->rate) : std::nullopt);
                         });
                     })
        .value_or(std::nullopt);
}

int PwOutputTaps::createAggregate(AudioObjectId tap, const std::string& outputUID,
                                  AudioObjectId& aggregate) {
    const auto made = loop_.ask<Made>(answerBudget, [this, tap, outputUID](Reply<Made> reply) {
        whenReady<Made>(reply, {-EHOSTUNREACH, 0}, [this, tap, outputUID, reply] {
            const auto bound = taps_.find(tap);
            const auto found = output(outputUID);
            if (bound == taps_.end() || !found) {
                reply({-ENOENT, 0});
                return;
            }
            // Rebinds the tap, which until now held the default output of the moment it was made.
            // From here tapFormat, tapRate and graphChanged follow the aggregate's output.
            bound->second.output = *found;
            const AudioObjectId id = newId();
            aggregates_[id].tap = tap;
            aggregates_[id].output = *found;
            reply({0, id});
        });
    });
    if (!made) {
        return -ETIMEDOUT;
    }
    aggregate = made->second;
    return made->first;
}

int PwOutputTaps::nominalRate(AudioObjectId aggregate, double& rate) {
    using Answer = std::pair<int, double>;
    const auto answer = loop_.ask<Answer>(answerBudget, [this, aggregate](Reply<Answer> reply) {
        whenReady<Answer>(reply, {-EHOSTUNREACH, 0}, [this, aggregate, reply] {
            const auto found = aggregates_.find(aggregate);
            const auto now =
                found != aggregates_.end() ? output(found->second.output.name) : std::nullopt;
            reply(now ? Answer{0, static_cast<double>(now->rate)} : Answer{-ENOENT, 0});
        });
    });
    if (!answer) {
        return -ETIMEDOUT;
    }
    if (answer->first == 0) {
        rate = answer->second;
    }
    return answer->first;
}

bool PwOutputTaps::exists(AudioObjectId object) {
    bool found = false;
    loop_.run([&] {
        const auto aggregate = aggregates_.find(object);
        // A dead aggregate stays in the map until destroyAggregate, so being found is not enough;
        // it must also be alive.
        found =
            taps_.count(object) != 0 || (aggregate != aggregates_.end() && aggregate->second.alive);
    });
    return found;
}

std::optional<ListenerId> PwOutputTaps::watch(AudioObjectId object, AudioProperty property,
                                              TaskQueue& queue, std::function<void()> handler) {
    std::optional<ListenerId> made;
    loop_.run([&] {
        // Only what can change: a tap's format, an aggregate device's rate and life.
        const bool watchable = property == AudioProperty::tapFormat
                                   ? taps_.count(object) != 0
                                   : aggregates_.count(object) != 0;
        if (!watchable) {
            return;
        }
        const ListenerId id = newId();
        listeners_.add(id, object, property, queue, std::move(handler));
        made = id;
    });
    return made;
}

void PwOutputTaps::unwatch(ListenerId listener) {
    loop_.run([&] { listeners_.remove(listener); });
}

int PwOutputTaps::createIOProc(AudioObjectId aggregate, std::function<void(const IOCycle&)> block,
                               IOProcId& proc) {
    int status = 0;
    loop_.run([&] {
        const auto found = aggregates_.find(aggregate);
        if (found == aggregates_.end() || !found->second.alive) {
            status = -ENOENT;
            return;
        }
        proc = newId();
        // Only registers the block. Nothing calls it until startDevice names this proc.
        procs_[proc] = Proc{aggregate, std::move(block)};
    });
    return status;
}

// The reply is parked in pendingStart, and the first outcome takes it: the capture's own answer,
// the deadline, a graph that fails, or a stop. The caller waits in ask meanwhile.
int PwOutputTaps::startDevice(AudioObjectId aggregate, IOProcId proc) {
    const auto error = loop_.ask<int>(answerBudget, [this, aggregate, proc](Reply<int> reply) {
        const auto found = aggregates_.find(aggregate);
        const auto block = procs_.find(proc);
        if (found == aggregates_.end() || !found->second.alive || block == procs_.end() ||
            block->second.aggregate != aggregate) {
            reply(-ENOENT);
            return;
        }
        Aggregate& device = found->second;
        if (device.capture) {
            // With a capture in place, asking again for the same proc succeeds without a second
            // capture; a different proc is refused.
            reply(device.running == proc ? 0 : -EEXIST);
            return;
        }
        device.pendingStart = reply;
        device.startDeadline = std::make_unique<LoopTimer>(
            loop_, [this, aggregate] { finishStart(aggregate, -ETIMEDOUT); });
        device.startDeadline->arm(loopBudget);
        // Set before the graph is ready, so that stopDevice or destroyIOProc can match and cancel
        // a start that is still waiting.
        device.running = proc;
        graph_.whenReady([this, aggregate](bool ready) {
            // Time may have passed since the request, so the aggregate is looked up again by id.
            // It may have been destroyed, or its start already answered, and then no capture must
            // be made.
            const auto found = aggregates_.find(aggregate);
            if (found == aggregates_.end() || !found->second.pendingStart) {
                return;
            }
            if (!ready) {
                finishStart(aggregate, -EHOSTUNREACH);
                return;
            }
            Aggregate& device = found->second;
            const auto now = output(device.output.name);
            if (!now) {
                finishStart(aggregate, -ENOENT);
                return;
            }
            // The rate or layout may have changed since the aggregate was bound; the stored copy
            // must match what the capture is built with, as graphChanged compares against it.
            device.output = *now;
            const IOProcId proc = device.running;
            const auto tap = taps_.find(device.tap);
            device.capture = std::make_unique<PwOutputCapture>(
                loop_, graph_, now->name, now->layout, now->rate,
                tap != taps_.end() ? tap->second.excluded : ProcessFilter(),
                [this, proc](const IOCycle& cycle) {
                    // Found by id on each cycle, so a proc destroyed in the meantime is skipped.
                    // The block is copied before it runs, so it stays intact even if the call
                    // erases its own proc.
                    const auto block = procs_.find(proc);
                    if (block != procs_.end()) {
                        const auto run = block->second.block;
                        run(cycle);
                    }
                },
                [this, aggregate] { captureStopped(aggregate); });
            // The capture is stored before it starts, so a failure reported from within start
            // finds it in the aggregate and can retire it.
            device.capture->start(
                [this, aggregate](int started) { finishStart(aggregate, started); });
        });
    });
    return error.value_or(-ETIMEDOUT);
}

// A parked reply is the sign that a start is open. A late deadline or a second outcome finds none
// and does nothing.
void PwOutputTaps::finishStart(AudioObjectId aggregate, int error) {
    const auto found = aggregates_.find(aggregate);
    if (found == aggregates_.end() || !found->second.pendingStart) {
        return;
    }
    Aggregate& device = found->second;
    const Reply<int> reply = *device.pendingStart;
    // Cleared before stopCapture, which would otherwise answer the caller with -ECANCELED in place
    // of the real error.
    device.pendingStart.reset();
    device.startDeadline->disarm();
    if (error != 0) {
        stopCapture(device);
    }
    reply(error);
}

void PwOutputTaps::stopCapture(Aggregate& aggregate) {
    // Ends a running capture or one still starting, and leaves the aggregate ready for another
    // start if it is alive. A waiting startDevice gets -ECANCELED; should its deadline fire later,
    // finishStart finds nothing pending.
    aggregate.running = 0;
    if (aggregate.pendingStart) {
        const Reply<int> reply = *aggregate.pendingStart;
        aggregate.pendingStart.reset();
        reply(-ECANCELED);
    }
    if (aggregate.capture) {
        // This may be one of the capture's own callbacks, so it goes once that has returned.
        aggregate.capture->silence();
        graph_.retire(std::shared_ptr<PwOutputCapture>(std::move(aggregate.capture)));
    }
}

void PwOutputTaps::captureStopped(AudioObjectId aggregate) {
    const auto found = aggregates_.find(aggregate);
    if (found == aggregates_.end() || !found->second.alive) {
        return;
    }
    // Marked dead before anything else, so a repeated report returns early and listeners hear of
    // the end once. Nothing sets it back: later starts get -ENOENT.
    found->second.alive = false;
    stopCapture(found->second);
    listeners_.notify(aggregate, AudioProperty::deviceIsAlive);
}

void PwOutputTaps::stopDevice(AudioObjectId aggregate, IOProcId proc) {
    loop_.run([&] {
        const auto found = aggregates_.find(aggregate);
        if (found != aggregates_.end() && found->second.running == proc) {
            stopCapture(found->second);
        }
    });
}

void PwOutputTaps::destroyIOProc(AudioObjectId aggregate, IOProcId proc) {
    loop_.run([&] {
        const auto found = aggregates_.find(aggregate);
        // The capture stops before its proc is erased; a proc that is not the running one is just
        // removed.
        if (found != aggregates_.end() && found->second.running == proc) {
            stopCapture(found->second);
        }
        procs_.erase(proc);
    });
}

void PwOutputTaps::destroyAggregate(AudioObjectId aggregate) {
    loop_.run([&] {
        const auto found = aggregates_.find(aggregate);
        if (found == aggregates_.end()) {
            return;
        }
        // Must precede the erase: it answers a waiting start and retires the capture, which
        // destroying the aggregate in place would not do.
        stopCapture(found->second);
        aggregates_.erase(found);
    });
}

void PwOutputTaps::destroyTap(AudioObjectId tap) {
    // A running capture goes on, since it holds its own copy of the filter.
    loop_.run([&] { taps_.erase(tap); });
}

void PwOutputTaps::graphLost() {
    // Ids are gathered first, so no map iterator is held while captureStopped stops captures and
    // notifies.
    std::vector<AudioObjectId> alive;
    for (const auto& [id, aggregate] : aggregates_) {
        if (aggregate.alive) {
            alive.push_back(id);
        }
    }
    for (const AudioObjectId id : alive) {
        captureStopped(id);
    }
}

void PwOutputTaps::graphChanged() {
    std::vector<std::pair<AudioObjectId, AudioProperty>> changes;
    for (auto& [id, aggregate] : aggregates_) {
        if (!aggregate.alive) {
            continue;
        }
        // Compares the graph with the stored output and then updates the store, so each change is
        // reported once. A stored 48000 that is now 44100 becomes 44100 and yields one
        // nominalSampleRate; the next pass finds them equal.
        const auto now = output(aggregate.output.name);
        if (!now) {
            changes.emplace_back(id, AudioProperty::deviceIsAlive);
        } else if (now->rate != aggregate.output.rate) {
            aggregate.output.rate = now->rate;
            changes.emplace_back(id, AudioProperty::nominalSampleRate);
        }
    }
    for (auto& [id, tap] : taps_) {
        const auto now = output(tap.output.name);
        // A tap whose output is gone keeps its last known format and reports nothing. If the
        // output returns with another rate or other positions, that difference is reported then.
        if (now && (now->rate != tap.output.rate ||
                    now->layout.positions != tap.output.layout.positions)) {
            changes.emplace_back(id, AudioProperty::tapFormat);
            tap.output = *now;
        }
    }
    // Acted on only after both maps have been walked, so every stored output is up to date before
    // a listener is told.
    for (const auto& [id, property] : changes) {
        if (property == AudioProperty::deviceIsAlive) {
            captureStopped(id);
        } else {
            listeners_.notify(id, property);
        }
    }
}

}  // namespace duorec::pipewire
