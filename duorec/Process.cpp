/*
 * Prepares the process for a command: fills missing standard descriptors and gathers queues, start
 * times, options and audio formats into one ProcessState.
 */
#include "Process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "CommandLine.h"

namespace duorec {

bool openMissingStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means the descriptor is closed; any other result counts as open and is left
        // alone.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is `fd`: the ones below it are open by now. Standard
        // descriptors are inherited, so no close-on-exec.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            if (opened >= 0)
                ::close(opened);
            return false;
        }
    }
    return true;
}

std::uint64_t hostTicks(MonoTime time) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

ProcessState startUp(Scheduler& scheduler, std::vector<std::string> args,
                     const char* testEnvironmentValue) {
    ProcessState state;
    state.outQ = scheduler.makeSerialQueue(outQueueLabel);
    state.work = scheduler.makeSerialQueue(workQueueLabel);
    state.started = std::chrono::system_clock::now();
    state.startedMono = scheduler.now();
    state.args = std::move(args);
    state.part = partOption(state.args);
    state.startOffsetMs = startOffsetOption(state.args);
    // Taken from the same instant as startedMono, so heard times and track times share one origin.
    // Ticks are nanoseconds, hence 1e-6 ms each: 2,500,000 ticks give 2.5 ms.
    state.startedHost = hostTicks(state.startedMono);
    state.hostMsPerTick = 1e-6;
    state.mono16 = AudioFormat::mono(16000);
    state.mono48 = AudioFormat::mono(48000);
    state.testing = isTestMode(testEnvironmentValue);
    return state;
}

}  // namespace duorec
