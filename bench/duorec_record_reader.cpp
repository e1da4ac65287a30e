// `duorec record` as a parent runs it, for its CPU figures: starts the recorder, reads and
// decodes every frame it writes (and throws them away), writes "stop" after a set time, waits
// for both files to be finished and reports what the recorder used, from wait4.
//
//   bench_duorec_record_reader DUOREC DIR SECONDS
//
// One line of key=value pairs on standard output; the recorder's log lines go to standard error.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "DuorecCore/Frame.h"

extern char** environ;

namespace {

double monotonicSeconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// Closes a pipe end when it goes out of scope.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

struct Recorder {
    pid_t pid = -1;
    Descriptor input;
    Descriptor output;
};

// The recorder with its standard input and output on pipes, its errors on ours.
bool start(const std::string& duorec, const std::string& dir, Recorder& recorder) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> args = {duorec, "record", "--dir", dir};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int failed =
        posix_spawn(&recorder.pid, duorec.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    Descriptor input(in[1]);
    Descriptor output(out[0]);
    if (failed != 0)
        return false;
    recorder.input = std::move(input);
    recorder.output = std::move(output);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_duorec_record_reader DUOREC DIR SECONDS\n");
        return 2;
    }
    const double recordSeconds = std::atof(argv[3]);
    std::signal(SIGPIPE, SIG_IGN);
    Recorder recorder;
    if (!start(argv[1], argv[2], recorder)) {
        std::fprintf(stderr, "cannot start %s\n", argv[1]);
        return 1;
    }
    const double started = monotonicSeconds();
    double stoppedAt = 0;
    std::string pending;
    std::map<std::string, double> streamedSamples;
    long levels = 0;
    long others = 0;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        if (stoppedAt == 0 && monotonicSeconds() - started >= recordSeconds) {
            stoppedAt = monotonicSeconds();
            const char stop[] = "stop\n";
            if (::write(recorder.input.get(), stop, sizeof stop - 1) < 0)
                std::fprintf(stderr, "the recorder no longer reads its control lines\n");
            recorder.input.reset();
        }
        pollfd ready{recorder.output.get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        const ssize_t got = ::read(recorder.output.get(), buffer.data(), buffer.size());
        if (got <= 0)
            break;
        pending.append(buffer.data(), std::size_t(got));
        const auto decoded = duorec::decodeFramePrefix(pending);
        pending.erase(0, decoded.consumed);
        for (const auto& frame : decoded.frames) {
            const auto kind = frame.header.find("t");
            if (kind != frame.header.end() && kind->second == "pcm")
                streamedSamples[frame.header.at("track")] += double(frame.samples.size());
            else if (kind != frame.header.end() && kind->second == "level")
                ++levels;
            else
                ++others;
        }
    }
    int status = 0;
    rusage usage{};
    ::wait4(recorder.pid, &status, 0, &usage);
    const double ended = monotonicSeconds();
    // A recorder that ended before the stop recorded until it ended.
    const double recordedUntil = stoppedAt > 0 ? stoppedAt : ended;
    rusage own{};
    ::getrusage(RUSAGE_SELF, &own);
    std::printf(
        "recorded_s=%.1f finish_s=%.2f cpu_s=%.3f user_s=%.3f sys_s=%.3f peak_rss_MiB=%.1f "
        "me_streamed_s=%.1f them_streamed_s=%.1f level_frames=%ld other_frames=%ld "
        "reader_cpu_s=%.3f exit=%d\n",
        recordedUntil - started, ended - recordedUntil,
        seconds(usage.ru_utime) + seconds(usage.ru_stime), seconds(usage.ru_utime),
        seconds(usage.ru_stime), double(usage.ru_maxrss) / 1024.0, streamedSamples["me"] / 16000,
        streamedSamples["them"] / 16000, levels, others,
        seconds(own.ru_utime) + seconds(own.ru_stime),
        WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
