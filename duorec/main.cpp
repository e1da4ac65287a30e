#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <iostream>

#include "CommandLine.h"
#include "Output.h"
#include "Process.h"
#include "WriterProbe.h"
#include "dispatch/ThreadScheduler.h"
#include "track/TrackWriter.h"

int main(int argc, char** argv) {
    using namespace duorec;

    // A parent that goes away must fail our writes, not end the process before files close.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stderr, nullptr, _IONBF, 0);

    ThreadScheduler scheduler;
    ProcessState state = startUp(scheduler, std::vector<std::string>(argv, argv + argc),
                                 std::getenv("HALVEX_DUOREC_TEST"));
    Output output(*state.outQ);

    TrackEnvironment tracks{scheduler,           state.startedMono, state.startOffsetMs, output,
                            heAacTrackWriters(), state.mono16,      state.mono48};

    // Commands join the table, in its order, as they are built.
    const std::vector<CommandEntry> commands = {
        {"writer-probe", 2, false, [&] { return writerProbe(state, tracks, std::cin); }},
    };
    return dispatch(commands, state.args, [&](std::string_view line) { output.log(line); });
}
