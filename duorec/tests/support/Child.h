#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace duorec::testing {

// What a child program is started with. Output and errors go to files (appended to), so that a
// chatty program never blocks on a full pipe and its words stay readable after it ended; an
// empty path is the null device.
struct ChildSetup {
    std::vector<std::string> command{};      // the program's path, then its arguments
    std::vector<std::string> environment{};  // complete, as "NAME=value"
    bool pipeInput = false;                  // else the null device
    bool pipeOutput = false;                 // standard output on a pipe instead of `outputFile`
    std::filesystem::path outputFile{};
    std::filesystem::path errorFile{};
};

// A program a test started. It is killed (SIGKILL) and reaped by its PID when let go of. The
// kernel kills it as well when the thread that started it ends, so that a test that crashes
// leaves no audio servers behind; start children from the test's own thread. It cannot raise
// its scheduling priority: servers must not take a shared machine's cores in real time.
class Child {
  public:
    explicit Child(const ChildSetup& setup);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // False when the program could not be started (the reason is in `startError`).
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& startError() const { return startError_; }

    // Our ends of the pipes, -1 when there is none.
    int input() const { return input_; }
    int output() const { return output_; }
    void closeInput();

    // Whether it has not ended yet (reaps it when it has).
    bool running();
    // Sends `signal` unless it has ended; false when there was nothing to send it to.
    bool signal(int signal);
    // Waits up to `limit` for it to end; its wait status, or no value when it still runs.
    std::optional<int> waitForExit(std::chrono::milliseconds limit);
    // SIGKILL and reap.
    void kill();

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::optional<int> status_;
    std::string startError_;
};

struct ToolOutput {
    int status = -1;  // exit status; -1 when it was killed at the deadline or did not start
    std::string output;
};

// Runs a short command to its end (killed at `limit`), collecting its standard output; its
// errors are appended to `errorFile`.
ToolOutput runTool(const std::vector<std::string>& command,
                   const std::vector<std::string>& environment,
                   const std::filesystem::path& errorFile, std::chrono::milliseconds limit);

}  // namespace duorec::testing
