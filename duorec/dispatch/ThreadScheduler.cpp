/*
 * Runs serial queues, each on a worker thread of its own. Submitted work goes into a timeline
 * under the queue's mutex, and the worker is then woken to pop what is due, run it with the mutex
 * released and sleep until the next deadline. Destroying a queue waits for the task that is
 * running, but work still pending is dropped.
 */
#include "dispatch/ThreadScheduler.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "dispatch/Timeline.h"

namespace duorec {
namespace {

class ThreadQueue final : public TaskQueue {
  public:
    explicit ThreadQueue(std::string label) : label_(std::move(label)) {
        worker_ = std::thread([this] { run(); });
    }

    ~ThreadQueue() override {
        {
            // The flag changes under the lock so that the worker cannot test it, miss the
            // notification and then sleep on while join() waits.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        worker_.join();
    }

    void async(Task task) override { schedule(Duration::zero(), std::move(task), {}); }

    ScheduledTask asyncAfter(Duration delay, Task task) override {
        return schedule(delay, std::move(task), {});
    }

    ScheduledTask repeating(Duration period, Task task) override {
        return schedule(period, std::move(task), period);
    }

  private:
    ScheduledTask schedule(Duration delay, Task task, Duration period) {
        ScheduledTask handle;
        {
            std::lock_guard lock(mutex_);
            handle =
                timeline_.add(std::chrono::steady_clock::now() + delay, std::move(task), period);
        }
        wake_.notify_one();
        return handle;
    }

    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (auto entry = timeline_.popDue(std::chrono::steady_clock::now())) {
                // The task runs unlocked, so it can submit to its own queue without deadlocking.
                lock.unlock();
                entry->task();
                lock.lock();
                timeline_.reschedule(std::move(*entry), std::chrono::steady_clock::now());
                continue;
            }
            // New work may be due sooner than this deadline; schedule() notifies, and the loop
            // then works out the wait afresh.
            if (const auto next = timeline_.nextDeadline()) {
                wake_.wait_until(lock, *next);
            } else {
                wake_.wait(lock);
            }
        }
    }

    const std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    Timeline timeline_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace

std::unique_ptr<TaskQueue> ThreadScheduler::makeSerialQueue(std::string label) {
    return std::make_unique<ThreadQueue>(std::move(label));
}

}  // namespace duorec
