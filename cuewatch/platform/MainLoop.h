#pragma once

#include <chrono>
#include <functional>

namespace cuewatch {

// The one thread that runs the keyboard callback, the timers and the commands. Everything
// handed to it runs there, one task at a time, so the watcher's state needs no lock.
class MainLoop {
  public:
    using Task = std::function<void()>;

    virtual ~MainLoop() = default;

    // Seconds on a monotonic clock that stands still while the machine sleeps.
    virtual double uptime() const = 0;
    // Seconds since the Unix epoch.
    virtual double wallClock() const = 0;

    // Runs `task` every `period`, the first time one period from now. A run that comes too
    // late is not repeated to catch up.
    virtual void every(std::chrono::nanoseconds period, Task task) = 0;
    // Runs `task` soon; the only call that may come from another thread.
    virtual void post(Task task) = 0;
    // Runs `readable` whenever `fd` has something to read or has hung up, until `unwatch`.
    virtual void watch(int fd, Task readable) = 0;
    virtual void unwatch(int fd) = 0;
};

}  // namespace cuewatch
