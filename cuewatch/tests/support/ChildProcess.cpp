#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <string_view>

extern char** environ;

namespace cuewatch::testing {

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& args, const Environment& changes,
                           bool pipeInput, const std::vector<std::pair<int, int>>& handedOver) {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if ((pipeInput && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipeInput) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    for (const auto& [ours, theirs] : handedOver) {
        posix_spawn_file_actions_adddup2(&actions, ours, theirs);
    }
    // Its own process group, so that whatever it starts can be ended with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<std::string> argStrings = {program.string()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    std::map<std::string, std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string entry(*variable);
        const std::size_t equals = entry.find('=');
        variables[entry.substr(0, equals)] =
            equals == std::string::npos ? "" : entry.substr(equals + 1);
    }
    for (const auto& [name, value] : changes) {
        if (value.empty()) {
            variables.erase(name);
        } else {
            variables[name] = value;
        }
    }
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : variables) {
        envStrings.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (std::string& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (const int fd : {in[0], out[1], err[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (spawned != 0) {
        pid_ = -1;
        for (const int fd : {in[1], out[0], err[0]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return;
    }
    input_ = in[1];
    outputReader_ = std::thread([this, fd = out[0]] { readOutput(fd); });
    errorReader_ = std::thread([this, fd = err[0]] { readErrors(fd); });
}

ChildProcess::~ChildProcess() {
    closeInput();
    if (pid_ > 0 && !status_) {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (outputReader_.joinable()) {
        outputReader_.join();
    }
    if (errorReader_.joinable()) {
        errorReader_.join();
    }
}

bool ChildProcess::write(const std::string& bytes) {
    std::size_t written = 0;
    while (input_ >= 0 && written < bytes.size()) {
        const ssize_t put = ::write(input_, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        written += static_cast<std::size_t>(put);
    }
    return written == bytes.size();
}

void ChildProcess::closeInput() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

namespace {

// Hands every piece read from `fd` to `take` until the other end closes, then closes `fd`.
void readUntilEnd(int fd, const std::function<void(std::string_view)>& take) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        take(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    ::close(fd);
}

}  // namespace

void ChildProcess::readOutput(int fd) {
    readUntilEnd(fd, [this](std::string_view piece) {
        const std::lock_guard lock(lock_);
        partial_.append(piece);
        std::size_t end;
        while ((end = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        changed_.notify_all();
    });
    const std::lock_guard lock(lock_);
    outputEnded_ = true;
    changed_.notify_all();
}

void ChildProcess::readErrors(int fd) {
    readUntilEnd(fd, [this](std::string_view piece) {
        const std::lock_guard lock(lock_);
        errors_.append(piece);
    });
}

std::vector<std::string> ChildProcess::lines() {
    const std::lock_guard lock(lock_);
    return lines_;
}

std::vector<std::string> ChildProcess::allLines(std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, limit, [this] { return outputEnded_; });
    return lines_;
}

std::vector<std::string> ChildProcess::untaken() {
    const std::lock_guard lock(lock_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(taken_), lines_.end()};
}

std::string ChildProcess::errors() {
    const std::lock_guard lock(lock_);
    return errors_;
}

std::optional<std::string> ChildProcess::waitForLine(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds limit) {
    std::unique_lock lock(lock_);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (std::size_t i = taken_; i < lines_.size(); ++i) {
            if (match(lines_[i])) {
                taken_ = i + 1;
                return lines_[i];
            }
        }
        if (outputEnded_ || changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (std::size_t i = taken_; i < lines_.size(); ++i) {
                if (match(lines_[i])) {
                    taken_ = i + 1;
                    return lines_[i];
                }
            }
            return std::nullopt;
        }
    }
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = status;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!WIFEXITED(*status_)) {
        return std::nullopt;
    }
    return WEXITSTATUS(*status_);
}

void ChildProcess::kill(int signal) {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signal);
    }
}

}  // namespace cuewatch::testing
