/*
 * Captures what the default output plays by tapping it, wrapping the tap in an aggregate device
 * and running an IO proc on that device. start() builds these in order and records each id as it
 * succeeds, so stop() can undo a partial build from the ids alone. Audio arrives in deliver(), is
 * mixed to one channel there and goes to onBuffer through `work_`. Listeners report rate changes
 * and a lost device through the two callbacks; restarting is left to their owner.
 */
#include "capture/SystemAudio.h"

#include <cmath>

namespace duorec {
namespace {

std::string wholeHz(double rate) {
    return std::to_string(std::llround(rate));
}

}  // namespace

// With own pid 410 and parent 400, a player whose parent is 400 matches, while a child of 410
// doesn't. The filter refers to `processes_`, which must outlive it.
ProcessFilter SystemAudio::ownProcesses() const {
    const int self = processes_.ownPid();
    const int parent = processes_.parentPid();
    // Players come and go during a recording, so the family is judged for each one as it
    // appears rather than listed once.
    return [self, parent, &processes = processes_](int pid) {
        if (pid == self || pid == parent)
            return true;
        return processes.parentOf(pid) == parent;
    };
}

bool SystemAudio::fail(const std::string& message) {
    log(message);
    stop();
    return false;
}

bool SystemAudio::start() {
    // A tap is taken on the default output, so without one the tap fails too, and only this
    // says why.
    const auto output = devices_.defaultOutputUID();
    if (!output) {
        log("no output device");
        return false;
    }
    if (const int status = taps_.createTap(ownProcesses(), tap); status != 0) {
        log("tap failed: " + std::to_string(status));
        // Nothing else exists yet, so clearing the id is enough and stop() isn't needed.
        tap = 0;
        return false;
    }
    AudioFormat format;
    if (const int status = taps_.tapFormat(tap, format); status != 0)
        return fail("tap format failed: " + std::to_string(status));
    if (const int status = taps_.createAggregate(tap, *output, agg); status != 0) {
        // Cleared before fail(), so that stop() destroys the tap but no device.
        agg = 0;
        return fail("aggregate device failed: " + std::to_string(status));
    }
    // The device's rate wins when the two differ: samples arriving at 44100 Hz but labelled 48000
    // would play too fast. An unreadable or zero device rate leaves the tap's figure in place.
    if (double deviceRate = 0; taps_.nominalRate(agg, deviceRate) == 0 && deviceRate > 0 &&
                               deviceRate != format.sampleRate) {
        log("the tap says " + wholeHz(format.sampleRate) + " Hz, the device runs at " +
            wholeHz(deviceRate) + " Hz");
        format.sampleRate = deviceRate;
    }
    if (!isUsableSampleRate(format.sampleRate) || format.channelCount == 0)
        return fail("tap format failed");
    rate = format.sampleRate;
    // The tap's own rate is kept apart from `rate`, which may be the device's; comparing the tap
    // with `rate` would then report a change that never happened.
    const std::optional<double> rateAtStart = taps_.tapRate(tap);

    // The handlers hold the ids by value because stop() zeroes the members, and a late handler
    // must still ask about the object it was registered for.
    const AudioObjectId device = agg;
    const AudioObjectId tapped = tap;
    watch(agg, AudioProperty::nominalSampleRate, [this, device] {
        double now = 0;
        if (!taps_.exists(device) || taps_.nominalRate(device, now) != 0 || !(now > 0) ||
            now == rate)
            return;
        log("the device's rate changed to " + wholeHz(now) + " Hz");
        if (onRateChange)
            onRateChange();
    });
    watch(tap, AudioProperty::tapFormat, [this, tapped, rateAtStart] {
        if (!taps_.exists(tapped))
            return;
        const auto now = taps_.tapRate(tapped);
        // Without a rate from the start there is nothing to compare, so any readable rate counts
        // as a change.
        if (!now || (rateAtStart && *now == *rateAtStart))
            return;
        log("the tap's rate changed to " + wholeHz(*now) + " Hz");
        if (onRateChange)
            onRateChange();
    });
    watch(agg, AudioProperty::deviceIsAlive, [this, device] {
        // After stop() `agg` is 0, so a late notice from the old device isn't taken for the loss
        // of a current one.
        if (device != agg)
            return;
        log("system audio stopped");
        if (onStopped)
            onStopped();
    });

    IOProcId created = 0;
    if (const int status = taps_.createIOProc(
            agg, [this, format](const IOCycle& cycle) { deliver(cycle, format); }, created);
        status != 0)
        return fail("io proc failed: " + std::to_string(status));
    // Stored before the device starts, so that a failed start still has its IO proc destroyed by
    // stop().
    proc = created;
    if (const int status = taps_.startDevice(agg, *proc); status != 0)
        return fail("start failed: " + std::to_string(status));
    return true;
}

void SystemAudio::watch(AudioObjectId object, AudioProperty property,
                        std::function<void()> handler) {
    // A listener that can't be registered is left out, and the capture starts without it.
    if (const auto listener = taps_.watch(object, property, work_, std::move(handler)))
        listeners.push_back(*listener);
}

// On the capture's thread: only what must happen before the cycle's memory goes.
void SystemAudio::deliver(const IOCycle& cycle, const AudioFormat& format) const {
    // Several channels are handled only when interleaved, where one buffer holds them all.
    if (!format.interleaved && format.channelCount != 1)
        return;
    const AudioBuffer* chosen = nullptr;
    // Searched from the end: for a two-channel format, buffers of 1, 2 and 2 channels give the
    // third.
    for (auto buffer = cycle.input.rbegin(); buffer != cycle.input.rend(); ++buffer) {
        if (buffer->format.channelCount == format.channelCount) {
            chosen = &*buffer;
            break;
        }
    }
    if (chosen == nullptr)
        return;
    auto mixed = mono(*chosen, /*firstOnly=*/false);
    if (!mixed)
        return;
    // Relabels the samples with the rate settled in start(), which may differ from the one the
    // buffer states.
    mixed->format.sampleRate = format.sampleRate;
    std::optional<double> heardMs;
    if (cycle.hostTime)
        heardMs = clock_.msSinceStart(*cycle.hostTime);
    work_.async([this, copy = std::move(*mixed), heardMs] { onBuffer(copy, heardMs); });
}

// Takes things down in reverse: listeners, IO proc, aggregate device, then the tap it was built
// on. Zeroed ids make a second call do nothing.
void SystemAudio::stop() {
    for (const ListenerId listener : listeners)
        taps_.unwatch(listener);
    listeners.clear();
    if (agg != 0) {
        if (proc) {
            taps_.stopDevice(agg, *proc);
            taps_.destroyIOProc(agg, *proc);
        }
        taps_.destroyAggregate(agg);
    }
    if (tap != 0)
        taps_.destroyTap(tap);
    tap = 0;
    agg = 0;
    proc.reset();
}

}  // namespace duorec
