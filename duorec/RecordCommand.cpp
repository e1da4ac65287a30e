#include "RecordCommand.h"

#include <unistd.h>

#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "CommandLine.h"
#include "DuorecCore/PartFiles.h"
#include "DuorecCore/RecorderCommand.h"
#include "recorder/Recorder.h"

namespace duorec {
namespace {

void writePartTimeline(const std::filesystem::path& dir, std::int64_t part, double startMs) {
    std::ofstream file(dir / partTimelineFileName(part), std::ios::binary | std::ios::trunc);
    file << partTimelineJson(startMs);
}

// Standard input, line by line, until it ends; then the recording is finished.
void readControlLines(TaskQueue& work, Recorder& recorder) {
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::string trimmed(trimSpacesAndTabs(line));
        if (trimmed.empty())
            continue;
        work.async([&recorder, trimmed] { recorder.command(trimmed); });
    }
    work.async([&recorder] { recorder.finish(); });
}

}  // namespace

void checkMicAccess(AudioAccess& access, Output& output) {
    switch (access.micAccess()) {
        case MicAccess::restricted:
        case MicAccess::denied:
            output.log(
                "no microphone access: allow HALVEX in the audio server's access control, "
                "Microphone");
            output.send({{"t", "warn"}, {"code", "no-mic"}});
            return;
        case MicAccess::notDetermined: {
            auto answer = std::make_shared<std::promise<bool>>();
            auto granted = answer->get_future();
            access.requestMicAccess([answer](bool yes) {
                try {
                    answer->set_value(yes);
                } catch (const std::future_error&) {
                }
            });
            if (!granted.get())
                output.send({{"t", "warn"}, {"code", "no-mic"}});
            return;
        }
        case MicAccess::authorized:
            return;
    }
}

void record(ProcessState& state, TrackEnvironment& tracks, Output& output, AudioPlatform platform) {
    state.dir = *argValue(state.args, "--dir");
    std::error_code ignored;
    std::filesystem::create_directories(state.dir, ignored);
    if (state.part > 0)
        writePartTimeline(state.dir, state.part, state.startOffsetMs);
    TaskQueue& work = *state.work;
    // The handler is read on the output queue, so it is in place before the first frame can be
    // queued. The recorder it stops exists from its start on; both live on `work`.
    Recorder* running = nullptr;
    bool parentGone = false;
    output.onWriteFailure([&] {
        work.async([&] {
            parentGone = true;
            if (running)
                running->finish();
        });
    });
    checkMicAccess(platform.access, output);

    RecorderEnvironment environment{
        .work = work,
        .outQ = *state.outQ,
        .output = output,
        .tracks = tracks,
        .platform = platform,
        .hostClock = {state.startedHost, state.hostMsPerTick},
        .dir = state.dir,
        .part = state.part,
        .micUID = argValue(state.args, "--mic"),
        .testing = state.testing,
        // Everything is on disk and every frame written: nothing is left to tidy.
        .exit = [] { ::_exit(0); },
    };
    // This frame never ends, so what lives on it lives for the whole recording.
    Recorder recorder(environment);
    work.async([&] {
        running = &recorder;
        recorder.start();
        if (parentGone)
            recorder.finish();
    });
    std::thread([&] { readControlLines(work, recorder); }).detach();
    for (;;)
        ::pause();
}

}  // namespace duorec
