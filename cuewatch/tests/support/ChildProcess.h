#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cuewatch::testing {

// The test process's environment with some variables replaced (an empty value removes one).
using Environment = std::map<std::string, std::string>;

// A program started by a test with its standard streams on pipes; standard output is read as
// lines as they come. Killed when the test lets go of it.
class ChildProcess {
  public:
    // Input: a pipe the test writes to, or nothing (the null device) when `pipeInput` is false.
    // `handedOver` gives the child further descriptors: each of the test's (first) under a
    // number of the child's (second).
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const Environment& changes, bool pipeInput = true,
                 const std::vector<std::pair<int, int>>& handedOver = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Writes all of `bytes` to the child's input.
    bool write(const std::string& bytes);
    void closeInput();

    // The lines written so far, without their line feeds.
    std::vector<std::string> lines();
    // Waits up to `limit` for a line that satisfies `match` among those not yet taken, and
    // takes every line up to and including it.
    std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds limit);
    // Every line, once the child has closed its output (or `limit` has passed).
    std::vector<std::string> allLines(std::chrono::milliseconds limit);
    // The lines not yet taken.
    std::vector<std::string> untaken();
    std::string errors();

    // Waits for the child to end by itself; its exit status, or no value when it did not end
    // in time or ended by a signal.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    void kill(int signal);

  private:
    void readOutput(int fd);
    void readErrors(int fd);

    pid_t pid_ = -1;
    int input_ = -1;
    std::thread outputReader_;
    std::thread errorReader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::size_t taken_ = 0;
    std::string partial_;
    std::string errors_;
    bool outputEnded_ = false;
    std::optional<int> status_;
};

}  // namespace cuewatch::testing
