#include "platform/linux/StandardStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

namespace cuewatch {

namespace {

// Puts `fd` (already open) on descriptor `target` and lets go of `fd`.
void moveTo(int fd, int target) {
    if (fd != target) {
        ::dup2(fd, target);
        ::close(fd);
    }
}

}  // namespace

void openMissingStandardStreams() {
    for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(standard, F_GETFD) >= 0) {
            continue;
        }
        // The lowest free number, which is `standard` itself while the lower ones are open.
        const int null = ::open("/dev/null", standard == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (null >= 0) {
            moveTo(null, standard);
        }
    }
}

void keepStandardErrorFromBlocking() {
    struct stat facts {};
    if (::fstat(STDERR_FILENO, &facts) != 0 || S_ISREG(facts.st_mode)) {
        return;
    }
    // Opening the descriptor's /proc entry gives a new open file of the same pipe or terminal,
    // with flags of its own; setting O_NONBLOCK on the inherited one would change the parent's.
    int fresh = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (fresh < 0) {
        fresh = ::open("/dev/null", O_WRONLY);
    }
    if (fresh >= 0) {
        moveTo(fresh, STDERR_FILENO);
    }
}

}  // namespace cuewatch
