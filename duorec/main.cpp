#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <iostream>
#include <memory>

#include "CommandLine.h"
#include "Output.h"
#include "PermissionCommands.h"
#include "Process.h"
#include "RecordCommand.h"
#include "WriterProbe.h"
#include "dispatch/ThreadScheduler.h"
#include "files/EncodeChunk.h"
#include "files/JoinParts.h"
#include "platform/linux/AudioBackend.h"
#include "platform/linux/LinuxProcesses.h"
#include "track/TrackWriter.h"

int main(int argc, char** argv) {
    using namespace duorec;

    if (!openMissingStandardDescriptors()) {
        // Only reaches a standard error that is open: nothing else is open yet to take its place.
        writeAll(STDERR_FILENO, "can't open /dev/null for a closed standard descriptor\n");
        return 1;
    }

    // A parent that goes away must fail our writes, not end the process before files close.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    ThreadScheduler scheduler;
    ProcessState state = startUp(scheduler, std::vector<std::string>(argv, argv + argc),
                                 std::getenv("HALVEX_DUOREC_TEST"));
    Output output(*state.outQ);

    TrackEnvironment tracks{scheduler,           state.startedMono, state.startOffsetMs, output,
                            heAacTrackWriters(), state.mono16,      state.mono48};

    // The audio backend, chosen here and made only for the commands that use it.
    LinuxProcesses processes;
    std::unique_ptr<AudioBackend> audio;
    const auto platform = [&] {
        if (!audio)
            audio =
                std::make_unique<AudioBackend>([&](std::string_view line) { output.log(line); });
        return audio->platform(processes);
    };

    const std::vector<CommandEntry> commands = {
        {"writer-probe", 2, false, [&] { return writerProbe(state, tracks, std::cin); }},
        {"permissions", 2, false, [&] { return reportPermissions(platform().access, output); }},
        {"mic-auth", 2, false, [&] { return requestMicPermission(platform().access, output); }},
        {"audio-auth", 2, false,
         [&] { return requestSystemAudioPermission(platform().access, output); }},
        {"encode", 2, false,
         [&] {
             const auto out = argValue(state.args, "--out");
             if (!out) {
                 output.log(encodeUsage);
                 return 1;
             }
             return encodeChunk(*out, STDIN_FILENO, output);
         }},
        {"join", 4, true,
         [&] {
             state.dir = *argValue(state.args, "--dir");
             std::error_code ignored;
             std::filesystem::create_directories(state.dir, ignored);
             // Progress is for a person at a terminal; the parent reads only the log lines.
             return joinParts(state.dir, tracks, isatty(STDERR_FILENO) ? STDERR_FILENO : -1);
         }},
        {"record", 4, true, [&]() -> int { record(state, tracks, output, platform()); }},
    };
    return dispatch(commands, state.args, [&](std::string_view line) { output.log(line); });
}
