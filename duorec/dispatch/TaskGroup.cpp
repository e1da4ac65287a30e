/*
 * Counts outstanding work under a mutex; the leave() that reaches zero wakes blocked waiters and
 * queues the stored notifications.
 */
#include "dispatch/TaskQueue.h"

namespace duorec {

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

void TaskGroup::enter() {
    std::lock_guard lock(state_->mutex);
    ++state_->outstanding;
}

void TaskGroup::leave() {
    std::vector<std::pair<TaskQueue*, Task>> due;
    {
        std::lock_guard lock(state_->mutex);
        // An unmatched leave is ignored, so the count can't go negative.
        if (state_->outstanding == 0)
            return;
        if (--state_->outstanding > 0)
            return;
        // Swapped out under the lock and posted after it, so no queue is called with the mutex
        // held.
        due.swap(state_->notifications);
    }
    state_->idle.notify_all();
    for (auto& [queue, task] : due)
        queue->async(std::move(task));
}

void TaskGroup::notify(TaskQueue& queue, Task task) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->outstanding > 0) {
            state_->notifications.emplace_back(&queue, std::move(task));
            return;
        }
    }
    queue.async(std::move(task));
}

void TaskGroup::wait() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->outstanding == 0; });
}

}  // namespace duorec
