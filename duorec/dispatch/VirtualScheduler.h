#pragma once

#include <mutex>

#include "dispatch/Timeline.h"

namespace duorec {

// Queues on a virtual clock for tests: nothing runs until the test advances time, and then
// every task due runs on the calling thread, in deadline order across all queues. One-second
// retries and sub-second debounces thus run in microseconds and always in the same order.
class VirtualScheduler final : public Scheduler {
  public:
    std::unique_ptr<TaskQueue> makeSerialQueue(std::string label) override;
    MonoTime now() const override;

    // Runs everything due up to now + `span`, then leaves the clock there.
    void advance(Duration span);
    // Runs everything due now, including work that due work submits.
    void runUntilIdle() { advance(Duration::zero()); }
    std::optional<MonoTime> nextDeadline() const;

  private:
    friend class VirtualQueue;
    ScheduledTask schedule(Duration delay, Task task, Duration period);

    mutable std::mutex mutex_;
    MonoTime now_ = MonoTime{} + std::chrono::hours(1);
    Timeline timeline_;
};

}  // namespace duorec
