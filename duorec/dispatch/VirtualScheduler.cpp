/*
 * Runs the work of all its queues from one shared timeline, on a clock that moves only in
 * advance(). The queues hold a reference to the scheduler, so it must outlive them.
 */
#include "dispatch/VirtualScheduler.h"

namespace duorec {

class VirtualQueue final : public TaskQueue {
  public:
    explicit VirtualQueue(VirtualScheduler& scheduler) : scheduler_(scheduler) {}

    void async(Task task) override { scheduler_.schedule(Duration::zero(), std::move(task), {}); }
    ScheduledTask asyncAfter(Duration delay, Task task) override {
        return scheduler_.schedule(delay, std::move(task), {});
    }
    ScheduledTask repeating(Duration period, Task task) override {
        return scheduler_.schedule(period, std::move(task), period);
    }

  private:
    VirtualScheduler& scheduler_;
};

std::unique_ptr<TaskQueue> VirtualScheduler::makeSerialQueue(std::string) {
    return std::make_unique<VirtualQueue>(*this);
}

MonoTime VirtualScheduler::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

ScheduledTask VirtualScheduler::schedule(Duration delay, Task task, Duration period) {
    std::lock_guard lock(mutex_);
    return timeline_.add(now_ + delay, std::move(task), period);
}

void VirtualScheduler::advance(Duration span) {
    std::unique_lock lock(mutex_);
    const MonoTime target = now_ + span;
    // Looked up anew after each task, so work submitted on the way also runs if it falls within
    // the span: in a one-second advance, a task at 0.4 s that submits with a 0.5 s delay sees it
    // run at 0.9 s.
    while (auto entry = timeline_.popDue(target)) {
        now_ = std::max(now_, entry->deadline);
        // Tasks may call now() or schedule(), which lock this same mutex.
        lock.unlock();
        entry->task();
        lock.lock();
        timeline_.reschedule(std::move(*entry), now_);
    }
    now_ = target;
}

std::optional<MonoTime> VirtualScheduler::nextDeadline() const {
    std::lock_guard lock(mutex_);
    return timeline_.nextDeadline();
}

}  // namespace duorec
