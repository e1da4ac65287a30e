#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace duorec {

using Task = std::function<void()>;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A handle to delayed or repeating work. Cancelling is safe from any thread; work that has
// not started yet never runs, and a repeating task fires no more.
class ScheduledTask {
  public:
    ScheduledTask() = default;
    explicit ScheduledTask(std::shared_ptr<std::atomic<bool>> cancelled)
        : cancelled_(std::move(cancelled)) {}

    void cancel() const {
        if (cancelled_)
            cancelled_->store(true);
    }
    bool isCancelled() const { return cancelled_ && cancelled_->load(); }

  private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A serial queue: tasks run one at a time, in the order they became due; tasks due at the
// same instant run in the order they were submitted.
class TaskQueue {
  public:
    virtual ~TaskQueue() = default;

    virtual void async(Task task) = 0;
    virtual ScheduledTask asyncAfter(Duration delay, Task task) = 0;
    // Fires at start + k * period for k = 1, 2, ...: a late handler does not shift the beat,
    // and beats missed entirely are skipped rather than run in a burst.
    virtual ScheduledTask repeating(Duration period, Task task) = 0;
};

// The time source and queue maker the program runs on: real threads, or virtual time in tests.
class Scheduler {
  public:
    virtual ~Scheduler() = default;

    virtual std::unique_ptr<TaskQueue> makeSerialQueue(std::string label) = 0;
    // Monotonic time; immune to wall-clock steps.
    virtual MonoTime now() const = 0;
};

// Counts outstanding work; notifications run once the count is back at zero. Copies share
// one count, so completion handlers may hold a copy beyond the creator's scope.
class TaskGroup {
  public:
    TaskGroup();

    void enter();
    void leave();
    // Runs `task` on `queue` once nothing is outstanding (at once if nothing is now).
    void notify(TaskQueue& queue, Task task);
    // Blocks the calling thread until nothing is outstanding.
    void wait();

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        int outstanding = 0;
        std::vector<std::pair<TaskQueue*, Task>> notifications;
    };
    std::shared_ptr<State> state_;
};

}  // namespace duorec
