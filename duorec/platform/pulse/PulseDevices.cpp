/*
 * Answers device questions by asking the server on the loop thread while the calling thread waits.
 * Each query passes through `ask`, which waits for the link, runs one or more chained fetches and
 * carries the final string back in a reply. Changes travel the other way: the link calls the
 * observer methods, and `tell` puts the matching handler on each listener's own queue.
 */
#include "platform/pulse/PulseDevices.h"

namespace duorec::pulse {

namespace {

// A source without channels gives nothing to record, and an output's monitor carries what the
// speakers play, so neither counts as a microphone.
bool usableInput(const DeviceFacts& source) {
    return source.channels > 0 && !source.monitor;
}

}  // namespace

PulseDevices::PulseDevices(PulseLoop& loop, ServerLink& link) : loop_(loop), link_(link) {
    loop_.run([this] { link_.addObserver(*this); });
}

void PulseDevices::shutdown() {
    link_.removeObserver(*this);
    listeners_.clear();
}

// Two kinds of nothing end up the same here: an answer that is empty, such as an unknown device,
// and no answer at all. Called on the loop thread it cannot wait, so it gives nothing unless the
// answer is there at once.
std::optional<std::string> PulseDevices::ask(
    std::function<void(std::function<void(std::optional<std::string>)>)> question) {
    using Answer = std::optional<std::string>;
    return loop_
        .ask<Answer>(answerBudget,
                     [this, question = std::move(question)](Reply<Answer> reply) {
                         link_.whenReady([question, reply](bool ready) {
                             // When the link is not ready the reply is let go unanswered, which
                             // ends the wait with nothing.
                             if (ready) {
                                 question([reply](Answer answer) { reply(std::move(answer)); });
                             }
                         });
                     })
        .value_or(std::nullopt);
}

std::optional<DeviceId> PulseDevices::defaultInput() {
    return ask([this](auto answer) {
        link_.fetchServer([this, answer](std::optional<ServerFacts> server, int) {
            if (!server || server->defaultSource.empty()) {
                answer(std::nullopt);
                return;
            }
            // The server facts give only a name, so a second fetch finds out whether the default
            // source is a real input.
            link_.fetchSource(
                server->defaultSource, [answer](std::optional<DeviceFacts> source, int) {
                    answer(source && usableInput(*source) ? std::optional<DeviceId>(source->name)
                                                          : std::nullopt);
                });
        });
    });
}

std::optional<DeviceId> PulseDevices::micDevice(const std::string& uid) {
    return ask([this, uid](auto answer) {
        link_.fetchSource(uid, [answer](std::optional<DeviceFacts> source, int) {
            answer(source && usableInput(*source) ? std::optional<DeviceId>(source->name)
                                                  : std::nullopt);
        });
    });
}

std::optional<std::string> PulseDevices::deviceName(const DeviceId& device) {
    return ask([this, device](auto answer) {
        // The name alone does not tell a source from a sink, so sources are tried first and sinks
        // only when none matches.
        link_.fetchSource(device, [this, device, answer](std::optional<DeviceFacts> source, int) {
            if (source) {
                answer(source->description);
                return;
            }
            link_.fetchSink(device, [answer](std::optional<DeviceFacts> sink, int) {
                answer(sink ? std::optional<std::string>(sink->description) : std::nullopt);
            });
        });
    });
}

std::optional<std::string> PulseDevices::defaultOutputUID() {
    return ask([this](auto answer) {
        link_.fetchServer([answer](std::optional<ServerFacts> server, int) {
            answer(server && !server->defaultSink.empty()
                       ? std::optional<std::string>(server->defaultSink)
                       : std::nullopt);
        });
    });
}

void PulseDevices::watch(TaskQueue& queue, DeviceListeners listeners) {
    loop_.run([&] {
        // Only the queue's address is kept, so the queue must outlive this entry, which stays
        // until `shutdown`.
        listeners_.emplace_back(&queue, std::move(listeners));
        // From here on the link is kept, and followed when the server goes and comes back.
        link_.whenReady([](bool) {});
    });
}

void PulseDevices::tell(std::function<void()> DeviceListeners::*event) {
    for (const auto& [queue, listeners] : listeners_) {
        if (const auto& handler = listeners.*event) {
            queue->async(handler);
        }
    }
}

void PulseDevices::linkReady(bool returned) {
    if (returned) {
        tell(&DeviceListeners::serverReturned);
    }
}

void PulseDevices::serverChanged(const ServerFacts& before, const ServerFacts& after) {
    // PulseAudio reports a server change when nothing changed; only names count.
    if (before.defaultSource != after.defaultSource) {
        tell(&DeviceListeners::defaultInputChanged);
    }
    if (before.defaultSink != after.defaultSink) {
        tell(&DeviceListeners::defaultOutputChanged);
    }
}

void PulseDevices::sinkChanged(const DeviceFacts*, const DeviceFacts*) {
    tell(&DeviceListeners::devicesChanged);
}

void PulseDevices::sourceChanged(const DeviceFacts*, const DeviceFacts*) {
    tell(&DeviceListeners::devicesChanged);
}

}  // namespace duorec::pulse
