/*
 * Serves blocking calls for taps, aggregate devices and IO procs by doing the work on the loop
 * thread and waiting, within a budget, for the server's answers. A caller makes a tap, binds it
 * with an aggregate device, registers an IO proc and starts it, which creates the OutputCapture
 * that feeds the proc's block. Answers arrive after the question, so callbacks carry ids and look
 * their object up again. Changes reported by ServerLink enter through the observer methods and
 * leave through listeners_. Failures are returned as negated PulseAudio error codes, with 0 for
 * success.
 */
#include "platform/pulse/PulseOutputTaps.h"

#include <pulse/error.h>

namespace duorec::pulse {

namespace {

// An object id, or the negative code of why none was made.
using Made = std::pair<int, AudioObjectId>;

AudioFormat tapFormatOf(const DeviceFacts& output) {
    return AudioFormat{static_cast<double>(output.rate), output.channels, true};
}

}  // namespace

// Registers through run() because the link's observer list belongs to the loop thread and has no
// lock.
PulseOutputTaps::PulseOutputTaps(PulseLoop& loop, ServerLink& link) : loop_(loop), link_(link) {
    loop_.run([this] { link_.addObserver(*this); });
}

// Nothing is unregistered here, so shutdown() has to come first: the link holds a bare pointer to
// this observer.
PulseOutputTaps::~PulseOutputTaps() = default;

// Leaves the observer list before the teardown, so no notice from the link reaches half-cleared
// maps.
void PulseOutputTaps::shutdown() {
    link_.removeObserver(*this);
    for (auto& [id, aggregate] : aggregates_) {
        if (aggregate.capture) {
            // Unlike in stopCapture(), the capture is destroyed at once, so shutdown() must not be
            // called from one of its callbacks.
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

// Chains three steps on the loop thread, link ready, server facts, sink facts, while the caller
// waits in ask(). A refused step sets `tap` to 0; a timeout leaves it untouched.
int PulseOutputTaps::createTap(ProcessFilter excluded, AudioObjectId& tap) {
    const auto made = loop_.ask<Made>(answerBudget, [this, excluded](Reply<Made> reply) {
        link_.whenReady([this, excluded, reply](bool ready) {
            if (!ready) {
                reply({-link_.lastError(), 0});
                return;
            }
            link_.fetchServer([this, excluded, reply](std::optional<ServerFacts> server,
                                                      int error) {
                // A server that has no default sink yet still answers, with an empty name, and
                // that counts as PA_ERR_NOENTITY.
                if (!server || server->defaultSink.empty()) {
                    reply({-(server ? PA_ERR_NOENTITY : error), 0});
                    return;
                }
                link_.fetchSink(
                    server->defaultSink,
                    [this, excluded, reply](std::optional<DeviceFacts> output, int outputError) {
                        if (!output) {
                            reply({-outputError, 0});
                            return;
                        }
                        const AudioObjectId id = newId();
                        // The full facts are kept beside the name, so sinkChanged() has a layout
                        // to compare with from the start.
                        taps_[id] = Tap{excluded, output->name, output};
                        reply({0, id});
                    });
            });
        });
    });
    if (!made) {
        return -PA_ERR_TIMEOUT;
    }
    tap = made->second;
    return made->first;
}

void PulseOutputTaps::fetchTapOutput(AudioObjectId tap, ServerLink::DeviceAnswer answer) {
    const auto found = taps_.find(tap);
    if (found == taps_.end()) {
        answer(std::nullopt, PA_ERR_NOENTITY);
        return;
    }
    // The name is copied into the callback because the tap may be destroyed before the link is
    // ready.
    link_.whenReady([this, output = found->second.output, answer](bool ready) {
        if (!ready) {
            answer(std::nullopt, link_.lastError());
            return;
        }
        link_.fetchSink(output, answer);
    });
}

int PulseOutputTaps::tapFormat(AudioObjectId tap, AudioFormat& format) {
    using Answer = std::pair<int, AudioFormat>;
    const auto answer = loop_.ask<Answer>(answerBudget, [this, tap](Reply<Answer> reply) {
        fetchTapOutput(tap, [reply](std::optional<DeviceFacts> output, int error) {
            reply(output ? Answer{0, tapFormatOf(*output)} : Answer{-error, {}});
        });
    });
    if (!answer) {
        return -PA_ERR_TIMEOUT;
    }
    // The caller's format is written on success alone.
    if (answer->first == 0) {
        format = answer->second;
    }
    return answer->first;
}

// ask() adds an outer optional for the timeout, and value_or() flattens the two: a timeout, an
// unknown tap and a server error all read as nullopt.
std::optional<double> PulseOutputTaps::tapRate(AudioObjectId tap) {
    return loop_
        .ask<std::optional<double>>(
            answerBudget,
            [this, tap](Reply<std::optional<double>> reply) {
                fetchTapOutput(tap, [reply](std::optional<DeviceFacts> output, int) {
                    reply(output ? std::optional<double>(output->rate) : std::nullopt);
                });
            })
        .value_or(std::nullopt);
}

// outputUID is a sink name here. The tap is checked up front, so an unknown one fails without a
// question to the server.
int PulseOutputTaps::createAggregate(AudioObjectId tap, const std::string& outputUID,
                                     AudioObjectId& aggregate) {
    const auto made = loop_.ask<Made>(answerBudget, [this, tap, outputUID](Reply<Made> reply) {
        if (taps_.count(tap) == 0) {
            reply({-PA_ERR_NOENTITY, 0});
            return;
        }
        link_.whenReady([this, tap, outputUID, reply](bool ready) {
            if (!ready) {
                reply({-link_.lastError(), 0});
                return;
            }
            link_.fetchSink(outputUID,
                            [this, tap, reply](std::optional<DeviceFacts> output, int error) {
                                // Looked up again, as the tap may have been destroyed while the
                                // server was being asked.
                                const auto bound = taps_.find(tap);
                                if (!output || bound == taps_.end()) {
                                    reply({-(output ? PA_ERR_NOENTITY : error), 0});
                                    return;
                                }
                                // From here the tap follows this output and not the default it was
                                // made with. `seen` moves along, so the switch itself is not later
                                // taken for a format change.
                                bound->second.output = output->name;
                                bound->second.seen = output;
                                const AudioObjectId id = newId();
                                aggregates_[id].tap = tap;
                                aggregates_[id].output = *output;
                                reply({0, id});
                            });
        });
    });
    if (!made) {
        return -PA_ERR_TIMEOUT;
    }
    aggregate = made->second;
    return made->first;
}

// Asks the server for the current rate instead of trusting the stored facts, and leaves `rate`
// alone on failure.
int PulseOutputTaps::nominalRate(AudioObjectId aggregate, double& rate) {
    using Answer = std::pair<int, double>;
    const auto answer = loop_.ask<Answer>(answerBudget, [this, aggregate](Reply<Answer> reply) {
        const auto found = aggregates_.find(aggregate);
        if (found == aggregates_.end()) {
            reply({-PA_ERR_NOENTITY, 0});
            return;
        }
        link_.whenReady([this, output = found->second.output.name, reply](bool ready) {
            if (!ready) {
                reply({-link_.lastError(), 0});
                return;
            }
            link_.fetchSink(output, [reply](std::optional<DeviceFacts> facts, int error) {
                reply(facts ? Answer{0, static_cast<double>(facts->rate)} : Answer{-error, 0});
            });
        });
    });
    if (!answer) {
        return -PA_ERR_TIMEOUT;
    }
    if (answer->first == 0) {
        rate = answer->second;
    }
    return answer->first;
}

// Taps and aggregates draw their ids from one counter, so an id cannot name both. A dead aggregate
// stays in the map until destroyAggregate() but counts as gone here.
bool PulseOutputTaps::exists(AudioObjectId object) {
    bool found = false;
    loop_.run([&] {
        const auto aggregate = aggregates_.find(object);
        found =
            taps_.count(object) != 0 || (aggregate != aggregates_.end() && aggregate->second.alive);
    });
    return found;
}

// Gives nullopt when the id is of the wrong kind: tapFormat needs a tap, other properties an
// aggregate. Watching an existing tap for nominalSampleRate therefore fails.
std::optional<ListenerId> PulseOutputTaps::watch(AudioObjectId object, AudioProperty property,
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

void PulseOutputTaps::unwatch(ListenerId listener) {
    loop_.run([&] { listeners_.remove(listener); });
}

// Stores the block without running it; startDevice() connects it to a capture.
int PulseOutputTaps::createIOProc(AudioObjectId aggregate,
                                  std::function<void(const IOCycle&)> block, IOProcId& proc) {
    int status = 0;
    loop_.run([&] {
        const auto found = aggregates_.find(aggregate);
        if (found == aggregates_.end() || !found->second.alive) {
            status = -PA_ERR_NOENTITY;
            return;
        }
        proc = newId();
        procs_[proc] = Proc{aggregate, std::move(block)};
    });
    return status;
}

// Codes are positive inside and negated on return: PA_ERR_EXIST becomes -PA_ERR_EXIST and 0 stays
// 0. The proc must have been created for this same aggregate.
int PulseOutputTaps::startDevice(AudioObjectId aggregate, IOProcId proc) {
    const auto error = loop_.ask<int>(answerBudget, [this, aggregate, proc](Reply<int> reply) {
        const auto found = aggregates_.find(aggregate);
        const auto block = procs_.find(proc);
        if (found == aggregates_.end() || !found->second.alive || block == procs_.end() ||
            block->second.aggregate != aggregate) {
            reply(PA_ERR_NOENTITY);
            return;
        }
        Aggregate& device = found->second;
        // Starting the proc that already owns the capture succeeds; a different one is refused, as
        // an aggregate has room for one capture.
        if (device.capture) {
            reply(device.running == proc ? 0 : PA_ERR_EXIST);
            return;
        }
        // Parked so that whichever comes first, the capture's answer, an error, the deadline or a
        // stop, can reply. An empty pendingStart tells the others that the start is settled.
        device.pendingStart = reply;
        device.startDeadline = std::make_unique<LoopTimer>(
            loop_, [this, aggregate] { finishStart(aggregate, PA_ERR_TIMEOUT); });
        device.startDeadline->arm(loopBudget);
        device.running = proc;
        link_.whenReady([this, aggregate](bool ready) {
            // The deadline may have fired or the aggregate may be gone by now; then the start is
            // over and no capture may be made.
            const auto found = aggregates_.find(aggregate);
            if (found == aggregates_.end() || !found->second.pendingStart) {
                return;
            }
            if (!ready) {
                finishStart(aggregate, link_.lastError());
                return;
            }
            link_.fetchSink(
                found->second.output.name,
                [this, aggregate](std::optional<DeviceFacts> output, int error) {
                    const auto found = aggregates_.find(aggregate);
                    if (found == aggregates_.end() || !found->second.pendingStart) {
                        return;
                    }
                    if (!output) {
                        finishStart(aggregate, error);
                        return;
                    }
                    Aggregate& device = found->second;
                    // Refreshed because sinkChanged() matches aggregates by the index stored here.
                    device.output = *output;
                    const IOProcId proc = device.running;
                    device.capture = std::make_unique<OutputCapture>(
                        loop_, link_, *output,
                        taps_.count(device.tap) != 0 ? taps_[device.tap].excluded : ProcessFilter(),
                        [this, proc](const IOCycle& cycle) {
                            // Looked up per cycle, so cycles after destroyIOProc() are dropped.
                            // The block is copied, so it outlives its map entry if that is erased
                            // during the call.
                            const auto block = procs_.find(proc);
                            if (block != procs_.end()) {
                                const auto run = block->second.block;
                                run(cycle);
                            }
                        },
                        [this, aggregate] { captureStopped(aggregate); });
                    // Started once device.capture is set, so a failure reported at once finds a
                    // capture to stop.
                    device.capture->start(
                        [this, aggregate](int started) { finishStart(aggregate, started); });
                });
        });
    });
    return -error.value_or(PA_ERR_TIMEOUT);
}

void PulseOutputTaps::finishStart(AudioObjectId aggregate, int error) {
    const auto found = aggregates_.find(aggregate);
    if (found == aggregates_.end() || !found->second.pendingStart) {
        return;
    }
    Aggregate& device = found->second;
    // Taken out before stopCapture(), which answers a start it finds pending with PA_ERR_KILLED
    // and would hide the real error.
    const Reply<int> reply = *device.pendingStart;
    device.pendingStart.reset();
    device.startDeadline->disarm();
    if (error != 0) {
        stopCapture(device);
    }
    reply(error);
}

// May be called with nothing running. A start still waiting is answered here, so its caller need
// not sit out the budget.
void PulseOutputTaps::stopCapture(Aggregate& aggregate) {
    aggregate.running = 0;
    if (aggregate.pendingStart) {
        const Reply<int> reply = *aggregate.pendingStart;
        aggregate.pendingStart.reset();
        reply(PA_ERR_KILLED);
    }
    if (aggregate.capture) {
        // This may be one of the capture's own callbacks, so it goes once that has returned.
        aggregate.capture->silence();
        loop_.post([gone = std::shared_ptr<OutputCapture>(std::move(aggregate.capture))] {});
    }
}

// `alive` turns false here and is not set back, so a loss reported twice, say by the capture and
// by sinkChanged(), is passed on once.
void PulseOutputTaps::captureStopped(AudioObjectId aggregate) {
    const auto found = aggregates_.find(aggregate);
    if (found == aggregates_.end() || !found->second.alive) {
        return;
    }
    found->second.alive = false;
    stopCapture(found->second);
    listeners_.notify(aggregate, AudioProperty::deviceIsAlive);
}

// A stop for a proc other than the running one is ignored, so it cannot end someone else's
// capture.
void PulseOutputTaps::stopDevice(AudioObjectId aggregate, IOProcId proc) {
    loop_.run([&] {
        const auto found = aggregates_.find(aggregate);
        if (found != aggregates_.end() && found->second.running == proc) {
            stopCapture(found->second);
        }
    });
}

// Stops the capture before its proc goes; the proc is erased even if the aggregate is already
// gone.
void PulseOutputTaps::destroyIOProc(AudioObjectId aggregate, IOProcId proc) {
    loop_.run([&] {
        const auto found = aggregates_.find(aggregate);
        if (found != aggregates_.end() && found->second.running == proc) {
            stopCapture(found->second);
        }
        procs_.erase(proc);
    });
}

void PulseOutputTaps::destroyAggregate(AudioObjectId aggregate) {
    loop_.run([&] {
        const auto found = aggregates_.find(aggregate);
        if (found == aggregates_.end()) {
            return;
        }
        // Comes before the erase, so a waiting start is answered and the capture is handed to the
        // loop for release.
        stopCapture(found->second);
        aggregates_.erase(found);
    });
}

void PulseOutputTaps::destroyTap(AudioObjectId tap) {
    loop_.run([&] { taps_.erase(tap); });
}

// Ids are collected first, so the walk over the map has ended before captures stop and listeners
// are told. Taps stay, as the name they hold can be asked for again once the server is back.
void PulseOutputTaps::linkLost() {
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

// `before` is null for a new sink and `after` for a removed one. Aggregates match by index, the
// very sink they were bound to; taps match by name, so a sink returning under its old name can
// still change a tap's format.
void PulseOutputTaps::sinkChanged(const DeviceFacts* before, const DeviceFacts* after) {
    std::vector<std::pair<AudioObjectId, AudioProperty>> changes;
    for (auto& [id, aggregate] : aggregates_) {
        if (before == nullptr || aggregate.output.index != before->index) {
            continue;
        }
        if (after == nullptr) {
            if (aggregate.alive) {
                changes.emplace_back(id, AudioProperty::deviceIsAlive);
            }
        } else if (after->rate != aggregate.output.rate) {
            // Going from 48000 to 44100 is stored and reported once; a later notice that still
            // says 44100 stays quiet.
            aggregate.output.rate = after->rate;
            changes.emplace_back(id, AudioProperty::nominalSampleRate);
        }
    }
    if (after != nullptr) {
        for (auto& [id, tap] : taps_) {
            if (tap.output != after->name) {
                continue;
            }
            // Going from 2 to 6 channels at the same rate reports tapFormat; a new description
            // does not.
            if (tap.seen &&
                (tap.seen->rate != after->rate || tap.seen->channels != after->channels)) {
                changes.emplace_back(id, AudioProperty::tapFormat);
            }
            tap.seen = *after;
        }
    }
    // Told once both walks are done. A death goes through captureStopped(), which notifies the
    // listeners itself.
    for (const auto& [id, property] : changes) {
        if (property == AudioProperty::deviceIsAlive) {
            captureStopped(id);
        } else {
            listeners_.notify(id, property);
        }
    }
}

}  // namespace duorec::pulse
