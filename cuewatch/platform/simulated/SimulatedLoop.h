#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/MainLoop.h"

namespace cuewatch {

// A main loop on a virtual clock that moves only when told to: timers fire in deadline order
// (ties in the order they were made), and posted tasks and readable descriptors are served
// between them, so a run is the same every time however long its virtual hours.
class SimulatedLoop final : public MainLoop {
  public:
    // The wall clock reads `wallClockAtStart` seconds since the epoch at uptime zero.
    explicit SimulatedLoop(double wallClockAtStart = 1'700'000'000.0);

    double uptime() const override;
    double wallClock() const override;
    void every(std::chrono::nanoseconds period, Task task) override;
    void post(Task task) override;
    void watch(int fd, Task readable) override;
    void unwatch(int fd) override;

    // Runs posted tasks and the callbacks of readable descriptors until none is left.
    void runPending();
    // Moves the clock forward, firing every timer that falls due on the way.
    void advance(std::chrono::nanoseconds by);

  private:
    struct Timer {
        std::int64_t deadline;
        std::int64_t period;
        std::uint64_t order;
        Task task;
    };
    struct Watch {
        int fd;
        Task readable;
    };

    bool runOnePosted();
    bool serveReadable();

    std::int64_t now_ = 0;
    double wallClockAtStart_;
    std::uint64_t madeTimers_ = 0;
    std::vector<Timer> timers_;
    std::vector<Watch> watches_;
    std::mutex postedLock_;
    std::deque<Task> posted_;
};

}  // namespace cuewatch
