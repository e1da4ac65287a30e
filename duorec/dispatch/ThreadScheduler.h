#pragma once

#include "dispatch/TaskQueue.h"

namespace duorec {

// Serial queues on threads of their own, timed by the monotonic clock.
class ThreadScheduler final : public Scheduler {
  public:
    std::unique_ptr<TaskQueue> makeSerialQueue(std::string label) override;
    MonoTime now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace duorec
