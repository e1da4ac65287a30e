#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/linux/UniqueFd.h"

namespace cuewatch {

// The deadline that follows one which came due and ran at `now`: the next on the timer's own
// grid of periods, so a late run shifts no later run and runs missed meanwhile are skipped.
std::int64_t nextDeadline(std::int64_t deadline, std::int64_t period, std::int64_t now);

// The real main loop: poll() over the watched descriptors and an eventfd that posted tasks
// ring, with the timers' deadlines as its time-out.
class PollLoop final : public MainLoop {
  public:
    PollLoop();

    double uptime() const override;
    double wallClock() const override;
    void every(std::chrono::nanoseconds period, Task task) override;
    void post(Task task) override;
    void watch(int fd, Task readable) override;
    void unwatch(int fd) override;

    // Runs until `stop`; the program itself never stops it.
    void run();
    // May come from any thread.
    void stop();

  private:
    struct Timer {
        std::int64_t deadline;
        std::int64_t period;
        Task task;
    };
    struct Watch {
        int fd;
        Task readable;
    };

    static std::int64_t monotonicNs();
    int pollTimeoutMs() const;
    void runDueTimers();
    void runPosted();

    UniqueFd wake_;
    std::mutex postedLock_;
    std::deque<Task> posted_;
    std::atomic<bool> stopped_{false};
    std::vector<Timer> timers_;
    std::vector<Watch> watches_;
};

}  // namespace cuewatch
