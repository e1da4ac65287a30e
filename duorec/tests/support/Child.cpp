/*
 * Starts programs for the tests with fork and execve, ends them by PID and process group, and
 * collects the output of short commands. The constructor prepares everything that allocates,
 * forks, then waits on a close-on-exec pipe that tells it whether execve worked. From then on
 * `pid_` and `status_` carry the state: a positive `pid_` with no status means the child has not
 * been reaped, and only then may its PID be waited for or signalled. runTool builds on this with
 * one deadline for reading and for the exit.
 */
#include "support/Child.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace duorec::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The program's full path: execve does not search PATH, and after fork nothing may allocate.
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    // The search uses this process's PATH, not the one in the environment meant for the child.
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // With "/usr/bin:/bin" (13 characters) the first round takes 0 to 8, the second 9 to 13, and
    // `start` 14 ends the loop. Empty entries are skipped.
    while (start <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', start), folders.size());
        const std::string candidate = folders.substr(start, end - start) + "/" + name;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    // An unfound name is passed on as it is, so that execve reports the error through the failure
    // pipe.
    return name;
}

// The pointers lead into `strings`, which must outlive them and stay unchanged. The closing null
// is what execve takes as the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& string : strings) {
        pointers.push_back(string.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Append mode lets several programs share one log without overwriting each other. Returns -1 when
// the file cannot be opened.
int openForAppending(const std::filesystem::path& file) {
    const char* path = file.empty() ? "/dev/null" : file.c_str();
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

void closeIfOpen(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Keeps 0 to 2 and `keep`: for 7 it closes 3 to 6, then 8 and up. For 3 the first range is empty,
// which the kernel refuses without closing anything.
void closeAllBut(int keep) {
    // close_range is a plain system call, safe between fork and exec.
    ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keep - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0U);
}

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void becomeProgram(const char* program, char* const* argv, char* const* envp,
                                pid_t parent, int input, int output, int errors, int failures) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent ended before the prctl took effect, no death signal would ever come; a changed
    // parent PID reveals that.
    if (::getppid() != parent) {
        ::_exit(127);
    }
    // Its own process group, so that whatever it starts in turn is ended with it.
    ::setpgid(0, 0);
    // Without these limits and the capability that overrides them, neither real-time
    // scheduling nor a raised priority can be had.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_RTPRIO, &none);
    ::setrlimit(RLIMIT_NICE, &none);
    ::prctl(PR_CAPBSET_DROP, CAP_SYS_NICE, 0, 0, 0);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);

    // An ignored signal and a signal mask both survive execve, and the constructor ignores SIGPIPE
    // in this process, so both are reset for the program.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &standard, nullptr);
    sigset_t nothing;
    ::sigemptyset(&nothing);
    ::sigprocmask(SIG_SETMASK, &nothing, nullptr);

    // The copies made by dup2 do not carry close-on-exec, so these three streams stay open in the
    // program.
    if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(errors, 2) < 0) {
        const int error = errno;
        [[maybe_unused]] const ssize_t ignored = ::write(failures, &error, sizeof error);
        ::_exit(127);
    }
    closeAllBut(failures);
    ::execve(program, argv, envp);
    // Reached only when execve failed; on success the failure pipe closes by itself and the parent
    // reads its end.
    const int error = errno;
    [[maybe_unused]] const ssize_t ignored = ::write(failures, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

Child::Child(const ChildSetup& setup) {
    // A child that ends while we write to it must not end the test with it.
    std::signal(SIGPIPE, SIG_IGN);
    if (setup.command.empty()) {
        startError_ = "no command";
        return;
    }
    std::string program = findProgram(setup.command.front());
    // Copies, because execve wants pointers to writable strings; they are made before the fork,
    // since the child may not allocate.
    std::vector<std::string> arguments = setup.command;
    std::vector<std::string> environment = setup.environment;
    const std::vector<char*> argv = pointersTo(arguments);
    const std::vector<char*> envp = pointersTo(environment);

    int inputPipe[2] = {-1, -1};
    int outputPipe[2] = {-1, -1};
    int failurePipe[2] = {-1, -1};
    int childInput = -1;
    int childOutput = -1;
    int childErrors = openForAppending(setup.errorFile);
    bool ready = childErrors >= 0 && ::pipe2(failurePipe, O_CLOEXEC) == 0;
    if (ready && setup.pipeInput) {
        ready = ::pipe2(inputPipe, O_CLOEXEC) == 0;
        childInput = inputPipe[0];
    } else if (ready) {
        childInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ready = childInput >= 0;
    }
    if (ready && setup.pipeOutput) {
        ready = ::pipe2(outputPipe, O_CLOEXEC) == 0;
        childOutput = outputPipe[1];
    } else if (ready) {
        childOutput = openForAppending(setup.outputFile);
        ready = childOutput >= 0;
    }

    if (ready) {
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            becomeProgram(program.c_str(), argv.data(), envp.data(), parent, childInput,
                          childOutput, childErrors, failurePipe[1]);
        }
        if (pid_ < 0) {
            startError_ = std::string("fork: ") + std::strerror(errno);
        }
    } else {
        startError_ =
            std::string("cannot set up the streams of ") + program + ": " + std::strerror(errno);
    }
    // The parent must drop its copies of the child's ends: while it held the write end of the
    // failure pipe, the read below would never see the end, and neither would a reader of the
    // child's output.
    closeIfOpen(childInput);
    closeIfOpen(childOutput);
    closeIfOpen(childErrors);
    closeIfOpen(failurePipe[1]);
    input_ = inputPipe[1];
    output_ = outputPipe[0];

    if (pid_ > 0) {
        int error = 0;
        ssize_t got;
        do {
            got = ::read(failurePipe[0], &error, sizeof error);
        } while (got < 0 && errno == EINTR);
        // A whole int is the errno of a failed start; no bytes mean that execve succeeded. The
        // failed child is about to exit, so it is reaped here and `started()` turns false.
        if (got == static_cast<ssize_t>(sizeof error)) {
            startError_ = program + ": " + std::strerror(error);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    closeIfOpen(failurePipe[0]);
    if (pid_ <= 0) {
        pid_ = -1;
        closeIfOpen(input_);
        closeIfOpen(output_);
    }
}

Child::~Child() {
    kill();
    closeIfOpen(input_);
    closeIfOpen(output_);
}

void Child::closeInput() {
    closeIfOpen(input_);
}

bool Child::running() {
    // waitForExit also gives no value for a child that never started, hence the check of `pid_`.
    return waitForExit(std::chrono::milliseconds(0)) == std::nullopt && pid_ > 0;
}

bool Child::signal(int signal) {
    // This reaps an ended child first, so the signal cannot go to a stale PID.
    if (!running()) {
        return false;
    }
    return ::kill(pid_, signal) == 0;
}

std::optional<int> Child::waitForExit(std::chrono::milliseconds limit) {
    // A reaped child keeps its status, so repeated calls give the same answer.
    if (pid_ <= 0 || status_) {
        return status_;
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            return status_;
        }
        if (done < 0 && errno != EINTR) {
            // Reaped elsewhere: nothing is left to wait for.
            status_ = -1;
            return status_;
        }
        // Checked after waitpid, so that a zero or negative limit still looks once.
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Child::kill() {
    // After reaping, the kernel may give the PID to another process, so nothing is sent any more.
    if (pid_ <= 0 || status_) {
        return;
    }
    // The group is ours while the child is not reaped: its id cannot be taken by another.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
}

ToolOutput runTool(const std::vector<std::string>& command,
                   const std::vector<std::string>& environment,
                   const std::filesystem::path& errorFile, std::chrono::milliseconds limit) {
    Child child(ChildSetup{.command = command,
                           .environment = environment,
                           .pipeOutput = true,
                           .errorFile = errorFile});
    ToolOutput result;
    if (!child.started()) {
        return result;
    }
    const auto deadline = Clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // At the deadline the output read so far is returned, with status -1.
        if (left.count() <= 0) {
            child.kill();
            return result;
        }
        pollfd ready{child.output(), POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR) {
            break;
        }
        if (polled <= 0) {
            continue;
        }
        const ssize_t got = ::read(child.output(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes mean that every holder of the pipe's write end has closed it, including
        // processes the command started.
        if (got <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    // A command may close its output before it ends, so the exit gets what is left of the same
    // limit.
    const auto status = child.waitForExit(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    // Death by a signal leaves the status at -1, as does running past the deadline.
    if (status && WIFEXITED(*status)) {
        result.status = WEXITSTATUS(*status);
    } else {
        child.kill();
    }
    return result;
}

}  // namespace duorec::testing
