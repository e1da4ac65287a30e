// A small parent for `duorec record`, as the meeting application uses it: it starts the
// recorder as a child, reads its frames from standard output, shows both tracks' levels as two
// live meters, passes its log lines on, writes "pause", "resume" and "stop" at set times, and
// waits for the recorder to finish both files.
//
//   duorec-parent DUOREC --dir DIR [--seconds 20] [--pause-at 8] [--resume-at 11]

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "DuorecCore/Frame.h"

// The child gets this process's environment through it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The three times are in seconds since the recorder was started.
struct Options {
    std::string duorec;
    std::string dir;
    double seconds = 20;
    double pauseAt = 8;
    double resumeAt = 11;
};

std::optional<Options> parse(int argc, char** argv) {
    // The shortest valid call has four arguments: the program, DUOREC, `--dir` and DIR.
    if (argc < 4)
        return std::nullopt;
    Options options{argv[1], {}};
    // Options are read as key and value pairs from the third argument on. An unknown key rejects
    // the whole command line, and `atof` reads a value that is no number as 0.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--dir")
            options.dir = value;
        else if (key == "--seconds")
            options.seconds = std::atof(value.c_str());
        else if (key == "--pause-at")
            options.pauseAt = std::atof(value.c_str());
        else if (key == "--resume-at")
            options.resumeAt = std::atof(value.c_str());
        else
            return std::nullopt;
    }
    // Four arguments can also be given without `--dir`, so the count above doesn't prove that it
    // is there.
    if (options.dir.empty())
        return std::nullopt;
    return options;
}

// The child's process id and this side's ends of its three pipes: `input` is written to, the other
// two are read.
struct Recorder {
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int errors = -1;
};

std::optional<Recorder> startRecorder(const Options& options) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps this side's pipe ends out of the child. If the child inherited the write
    // end of its own input, it would never see that input end. The copies made by `dup2` below
    // don't carry the flag, so 0, 1 and 2 stay open in the child.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> args = {options.duorec, "record", "--dir", options.dir};
    // These pointers lead into the strings of `args`, which must stay alive and unchanged until
    // the spawn returns.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    Recorder recorder;
    const int failed =
        posix_spawn(&recorder.pid, options.duorec.c_str(), &actions, nullptr, argv.data(), environ);
    // The child's ends are closed here whether or not it started. With `out[1]` or `err[1]` still
    // open in this process, the reads in `main` would never reach end of file and its loop would
    // not end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (failed != 0)
        return std::nullopt;
    recorder.input = in[1];
    recorder.output = out[0];
    recorder.errors = err[0];
    return recorder;
}

std::string meter(double level) {
    const int width = 24;
    // The clamp keeps `filled` between 0 and 24, so neither string below gets a negative length. A
    // level of 0.5 gives 12 marks and 12 dots.
    const int filled = static_cast<int>(std::lround(std::clamp(level, 0.0, 1.0) * width));
    return "[" + std::string(std::size_t(filled), '#') +
           std::string(std::size_t(width - filled), '.') + "]";
}

double number(const std::map<std::string, std::string>& header, const std::string& key) {
    const auto found = header.find(key);
    // A missing key counts as 0, just as text that isn't a number does.
    return found == header.end() ? 0 : std::atof(found->second.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: duorec-parent DUOREC --dir DIR [--seconds S] [--pause-at S] "
                     "[--resume-at S]\n");
        return 2;
    }
    // Writing to a recorder that has already exited then fails with an error that the loop
    // reports, instead of ending this process.
    std::signal(SIGPIPE, SIG_IGN);
    const auto recorder = startRecorder(*options);
    if (!recorder) {
        std::fprintf(stderr, "duorec-parent: cannot start %s\n", options->duorec.c_str());
        return 1;
    }
    const bool terminal = ::isatty(STDOUT_FILENO) != 0;
    const Clock::time_point started = Clock::now();
    // Only the front entry is looked at, so the lines go out in this order: with the defaults at
    // 8, 11 and 20 s.
    std::vector<std::pair<double, std::string>> script = {
        {options->pauseAt, "pause"}, {options->resumeAt, "resume"}, {options->seconds, "stop"}};
    std::string stream;
    std::string errors;
    std::map<std::string, double> samples;
    double meLevel = 0;
    double themLevel = 0;
    int levels = 0;
    bool meterShown = false;
    // On a terminal the meter stays on an unfinished line, so it is wiped before other text is
    // printed.
    const auto say = [&](const std::string& line) {
        std::printf("%s%s\n", meterShown && terminal ? "\r\033[K" : "", line.c_str());
        meterShown = false;
    };
    bool outputOpen = true;
    bool errorsOpen = true;
    // Runs until both streams reach end of file, so that what the recorder writes after "stop" is
    // still read.
    while (outputOpen || errorsOpen) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        while (!script.empty() && elapsed >= script.front().first) {
            const std::string line = script.front().second + "\n";
            say("parent: " + script.front().second);
            if (::write(recorder->input, line.data(), line.size()) < 0)
                say("parent: the recorder no longer reads");
            script.erase(script.begin());
        }
        // `poll` skips a negative descriptor and leaves its `revents` at 0, so a finished stream
        // isn't read again.
        pollfd fds[2] = {{outputOpen ? recorder->output : -1, POLLIN, 0},
                         {errorsOpen ? recorder->errors : -1, POLLIN, 0}};
        ::poll(fds, 2, 50);
        char buffer[65536];
        // Any event counts, not just `POLLIN`: a hang-up has to lead to the read that returns 0
        // and closes the stream.
        if (fds[0].revents != 0) {
            const ssize_t got = ::read(recorder->output, buffer, sizeof buffer);
            if (got <= 0) {
                outputOpen = false;
            } else {
                stream.append(buffer, std::size_t(got));
                const auto decoded = duorec::decodeFramePrefix(stream);
                // A read can end in the middle of a frame. Only the bytes of whole frames are
                // removed; the rest waits for the next read.
                stream.erase(0, decoded.consumed);
                for (const auto& frame : decoded.frames) {
                    const auto kind = frame.header.find("t");
                    const std::string t = kind == frame.header.end() ? "" : kind->second;
                    if (t == "pcm") {
                        samples[frame.header.at("track")] += double(frame.samples.size());
                    } else if (t == "level") {
                        meLevel = number(frame.header, "me");
                        themLevel = number(frame.header, "them");
                        ++levels;
                        // A terminal redraws the meter with each level frame. Elsewhere one in ten
                        // is printed, about a line a second at the recorder's 100 ms interval.
                        if (terminal || levels % 10 == 0) {
                            std::printf("%sme %s %.2f   them %s %.2f%s", terminal ? "\r" : "",
                                        meter(meLevel).c_str(), meLevel, meter(themLevel).c_str(),
                                        themLevel, terminal ? "" : "\n");
                            std::fflush(stdout);
                            meterShown = true;
                        }
                    } else {
                        std::string line = "frame:";
                        for (const auto& [key, value] : frame.header)
                            line += " " + key + "=" + value;
                        say(line);
                    }
                }
            }
        }
        if (fds[1].revents != 0) {
            const ssize_t got = ::read(recorder->errors, buffer, sizeof buffer);
            if (got <= 0) {
                errorsOpen = false;
            } else {
                errors.append(buffer, std::size_t(got));
                // Only complete lines are passed on; an unfinished one stays in `errors` until its
                // newline arrives.
                for (std::size_t end; (end = errors.find('\n')) != std::string::npos;) {
                    say("duorec: " + errors.substr(0, end));
                    errors.erase(0, end + 1);
                }
            }
        }
    }
    ::close(recorder->input);
    int status = 0;
    ::waitpid(recorder->pid, &status, 0);
    // A child ended by a signal is shown as 128 plus the signal number, so signal 9 reads as 137.
    // Sample counts become milliseconds at 16 samples each: 320,000 samples are 20,000 ms.
    say("parent: the recorder exited with status " +
        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + "; " +
        std::to_string(levels) + " level frames, " +
        std::to_string(std::lround(samples["me"] / 16)) + " ms of me and " +
        std::to_string(std::lround(samples["them"] / 16)) + " ms of them streamed");
    // The recorder's own exit status is handed on; an end by signal becomes 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
