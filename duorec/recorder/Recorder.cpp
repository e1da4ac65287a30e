/*
 * Runs one recording: two captures feed a track each, a 100 ms timer reports their levels, and
 * control lines pause, resume, switch the microphone or stop. A change of default device or device
 * list doesn't rebuild a capture on the spot; it schedules a rebuild that replaces the one still
 * waiting. A microphone that fails to start is tried again with growing delays, and a chosen one
 * gives way to the default. All steps share `paused`, `finishing`, `micUID` and `micTries` without
 * locks, so they have to stay on the work queue.
 */
#include "recorder/Recorder.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "DuorecCore/RecorderCommand.h"

namespace duorec {
namespace {

using namespace std::chrono_literals;

// Each event within this time replaces the rebuild scheduled by the one before, so three events
// 0.1 s apart end in one rebuild, 0.3 s after the last.
constexpr double deviceEventDelaySeconds = 0.3;
constexpr std::int64_t silenceChunkFrames = 4800;  // 100 ms at 48 kHz

Duration seconds(double value) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(value));
}

// 1, 2, 4, then 5 seconds for good.
double retryDelaySeconds(int tries) {
    // The cap comes before the shift, so a long run of failures can't overflow it. Tries of 0 and
    // 1 give 1 s, 2 gives 2 s and 3 gives 4 s.
    return tries >= 4 ? 5.0 : std::min(5.0, double(1 << std::max(0, tries - 1)));
}

// Pads a track with silence up to `target`: one that is 10,000 frames behind gets 4,800, 4,800 and
// 400. A track already there is left alone.
void equalise(Track& track, std::int64_t target) {
    static const std::vector<float> silence(silenceChunkFrames, 0.0f);
    while (track.pts < target) {
        const std::int64_t before = track.pts;
        track.write(std::span<const float>(silence).first(
            static_cast<std::size_t>(std::min(target - track.pts, silenceChunkFrames))));
        // A write that doesn't advance `pts` would otherwise keep this loop going for ever.
        if (track.pts == before)
            break;
    }
}

}  // namespace

// The captures call back into the tracks, so the tracks are declared first: they exist before the
// captures are built and are destroyed after them. The environment is kept by reference and has to
// outlive the recorder.
Recorder::Recorder(RecorderEnvironment& environment)
    : me(Track::inDirectory("me", environment.dir, environment.part, environment.tracks)),
      them(Track::inDirectory("them", environment.dir, environment.part, environment.tracks)),
      mic(environment.work, environment.platform.micEngines, environment.output,
          environment.hostClock,
          [this](const AudioBuffer& buffer, std::optional<double> heardMs) {
              // Sound is dropped here while the capture itself keeps running, so a resume needs no
              // device start.
              if (paused || finishing)
                  return;
              me->append(buffer, heardMs);
          }),
      sys(environment.work, environment.platform.outputTaps, environment.platform.devices,
          environment.platform.processes, environment.output, environment.hostClock,
          [this](const AudioBuffer& buffer, std::optional<double> heardMs) {
              if (paused || finishing)
                  return;
              them->append(buffer, heardMs);
          }),
      micUID(environment.micUID),
      environment_(environment) {
    sys.onRateChange = [this] { rebuildSystem(); };
    sys.onStopped = [this] { rebuildSystem(); };
    mic.onConfigurationChange = [this] { restartMic(); };
}

void Recorder::start() {
    me->openWriter();
    them->openWriter();
    // Before anything is asked of the devices: a change while the captures start (which takes
    // a while on a busy machine) would otherwise go unseen, and the microphone stay whatever
    // the server had before it.
    watchDevices();
    if (micUID && !devices().micDevice(*micUID)) {
        log("the chosen microphone isn't here: using the computer's");
        micUID.reset();
    }
    // An empty device stands for the computer's default; a chosen uid is looked up afresh for the
    // device it is now.
    mic.device = micUID ? devices().micDevice(*micUID) : std::nullopt;
    if (!mic.start()) {
        log("recording without the microphone for now: trying again");
        retryMic();
    }
    if (!mic.device)
        micUID.reset();
    reportMic();
    startSystem();
    timer = environment_.work.repeating(100ms, [this] { reportLevels(); });
}

void Recorder::watchDevices() {
    devices().watch(environment_.work,
                    DeviceListeners{
                        .defaultOutputChanged = [this] { rebuildSystem(); },
                        .defaultInputChanged =
                            [this] {
                                // A chosen microphone stays in use whatever the default becomes.
                                if (!micUID)
                                    rebuildMic(deviceEventDelaySeconds);
                            },
                        // A microphone that could not start is
                        // tried again at once: the device it lacked
                        // may be the one that came.
                        .devicesChanged =
                            [this] {
                                if (!mic.engine || (micUID && !devices().micDevice(*micUID)))
                                    rebuildMic(deviceEventDelaySeconds);
                            },
                        // Every capture made on the old connection is gone.
                        .serverReturned =
                            [this] {
                                rebuildSystem();
                                rebuildMic(deviceEventDelaySeconds);
                            },
                    });
}

void Recorder::reportLevels() {
    if (finishing)
        return;
    if (paused) {
        send({{"t", "level"}, {"me", 0}, {"them", 0}});
        return;
    }
    // The sums are cleared after each reading, so a level covers only the sound since the last
    // one.
    const double meLevel = level(me->sumSq, me->count);
    me->sumSq = 0;
    me->count = 0;
    const double themLevel = level(them->sumSq, them->count);
    them->sumSq = 0;
    them->count = 0;
    send({{"t", "level"}, {"me", meLevel}, {"them", themLevel}});
}

void Recorder::command(const std::string& line) {
    const RecorderCommand parsed = parseCommand(line);
    if (std::holds_alternative<command::Pause>(parsed)) {
        paused = true;
        // What was taken before the pause is still sent on now, not held until the resume.
        me->emit(std::int64_t(me->pending.size()));
        them->emit(std::int64_t(them->pending.size()));
    } else if (std::holds_alternative<command::Resume>(parsed)) {
        paused = false;
        me->reanchor();
        them->reanchor();
    } else if (std::holds_alternative<command::Stop>(parsed)) {
        finish();
    } else if (const auto* choice = std::get_if<command::Mic>(&parsed)) {
        chooseMic(choice->uid.value_or("auto"));
    } else {
        const std::string& text = std::get<command::Unknown>(parsed).line;
        if (environment_.testing && text == "test-mic-restart") {
            environment_.work.async([this] {
                if (mic.engine)
                    mic.engine->stop();
                restartMic();
            });
        } else if (environment_.testing && text == "test-mic-rebuild") {
            environment_.work.async([this] {
                if (mic.engine)
                    mic.engine->stop();
                rebuildMic(deviceEventDelaySeconds);
            });
        } else {
            log("unknown command: " + text);
        }
    }
}

void Recorder::finish() {
    if (finishing)
        return;
    // Set before the captures stop, so that a late buffer or a rebuild still waiting finds it and
    // does nothing.
    finishing = true;
    timer.cancel();
    stopMic();
    sys.stop();
    // Every sample taken goes to the files before they are made equal.
    me->drainConverters();
    them->drainConverters();
    me->emit(std::int64_t(me->pending.size()));
    them->emit(std::int64_t(them->pending.size()));
    // Both tracks end at the later position: with 96,000 and 90,000, the second gets 6,000 frames
    // of silence.
    const std::int64_t end = std::max(me->pts, them->pts);
    equalise(*me, end);
    equalise(*them, end);
    TaskGroup group;
    me->finish(group);
    them->finish(group);
    group.notify(environment_.outQ, environment_.exit);
}

void Recorder::reportMic() {
    // With no device set the capture follows the default, so that device's name is reported while
    // `uid` stays null.
    const std::optional<DeviceId> device = mic.device ? mic.device : devices().defaultInput();
    const std::optional<std::string> name = device ? devices().deviceName(*device) : std::nullopt;
    send({{"t", "mic"},
          {"uid", micUID ? FrameHeader(*micUID) : FrameHeader(nullptr)},
          {"name", name ? FrameHeader(*name) : FrameHeader(nullptr)}});
}

void Recorder::chooseMic(const std::string& uid) {
    const bool followDefault = uid == "auto";
    if (followDefault) {
        // With an engine already on the default only the report is repeated. Without one, the same
        // choice goes on and becomes a new attempt to start.
        if (!micUID && mic.engine) {
            reportMic();
            return;
        }
    } else {
        // An unknown uid leaves the present microphone and choice as they are; the report says
        // which one that is.
        if (!devices().micDevice(uid)) {
            log("no microphone " + uid + " here");
            reportMic();
            return;
        }
        if (micUID == uid && mic.engine) {
            reportMic();
            return;
        }
    }
    micUID = followDefault ? std::nullopt : std::optional<std::string>(uid);
    me->reanchor();
    std::optional<DeviceId> target = followDefault ? std::nullopt : devices().micDevice(uid);
    if (!target)
        target = devices().defaultInput();
    if (!target || !mic.move(*target)) {
        log("moving the microphone failed: building it again");
        rebuildMic(0);
        return;
    }
    // The move needed a concrete device; clearing it marks the capture as following the default
    // again.
    if (followDefault)
        mic.device.reset();
    warn("device-changed");
    reportMic();
}

void Recorder::restartMic() {
    if (finishing)
        return;
    me->reanchor();
    // A restart is tried only if no microphone is chosen or the chosen one is present. Otherwise
    // the rebuild takes over, since it can fall back to the default.
    if (!micUID || devices().micDevice(*micUID)) {
        if (mic.restart()) {
            warn("device-changed");
            reportMic();
            return;
        }
        log("restarting the microphone failed: building it again");
    }
    rebuildMic(deviceEventDelaySeconds);
}

void Recorder::rebuildMic(double delaySeconds) {
    // Retries and device events share this one slot, so an event during a 5 s retry wait brings
    // the next attempt forward to 0.3 s.
    if (micRebuild)
        micRebuild->cancel();
    micRebuild = environment_.work.asyncAfter(seconds(delaySeconds), [this] { runMicRebuild(); });
}

void Recorder::runMicRebuild() {
    if (finishing)
        return;
    if (micUID && !devices().micDevice(*micUID)) {
        log("the chosen microphone went away: using the computer's");
        micUID.reset();
        warn("mic-gone");
    }
    stopMic();
    me->reanchor();
    mic.device = micUID ? devices().micDevice(*micUID) : std::nullopt;
    if (mic.start()) {
        micTries = 0;
        if (micUID && !mic.device) {
            micUID.reset();
            warn("mic-gone");
        }
        warn("device-changed");
        reportMic();
        return;
    }
    // Only the first failures are logged; later retries go on without filling the log.
    if (micTries <= 2)
        log("microphone lost");
    retryMic();
}

void Recorder::retryMic() {
    if (finishing)
        return;
    ++micTries;
    // From the second counted failure on, a chosen microphone is given up, and the next attempt, 2
    // s later, is made with the default.
    if (micTries >= 2 && micUID) {
        log("the chosen microphone won't start: using the computer's");
        micUID.reset();
        warn("mic-gone");
    }
    rebuildMic(retryDelaySeconds(micTries));
}

void Recorder::startSystem() {
    const std::optional<int> answer = environment_.platform.access.systemAudioAccess();
    // Only 0 starts the capture at once. An answer of 1 clears `sysAllowed`, which makes later
    // rebuilds return early, and anything else, no answer included, leads to a request.
    if (answer == 0) {
        if (sysAllowed && sys.start())
            return;
        warn("no-system-audio");
        return;
    }
    if (answer == 1) {
        sysAllowed = false;
        warn("no-system-audio");
        return;
    }
    environment_.platform.access.requestSystemAudioAccess([this](bool granted) {
        // The answer moves to the work queue before it touches any state. The recording may have
        // ended by then, hence the check before the start.
        environment_.work.async([this, granted] {
            if (!granted) {
                sysAllowed = false;
                warn("no-system-audio");
                return;
            }
            if (finishing)
                return;
            if (!sys.start())
                warn("no-system-audio");
        });
    });
}

void Recorder::rebuildSystem() {
    if (sysRebuild)
        sysRebuild->cancel();
    sysRebuild = environment_.work.asyncAfter(seconds(deviceEventDelaySeconds),
                                              [this] { runSystemRebuild(); });
}

void Recorder::runSystemRebuild() {
    if (finishing || !sysAllowed)
        return;
    sys.stop();
    them->reanchor();
    // Unlike for the microphone, no retry is scheduled here; the next attempt comes with the next
    // event that asks for a rebuild.
    if (!sys.start())
        warn("no-system-audio");
    warn("device-changed");
}

}  // namespace duorec
