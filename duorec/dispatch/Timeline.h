#pragma once

#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "dispatch/TaskQueue.h"

namespace duorec {

// Pending work ordered by deadline, then by submission. Not thread-safe: its owner locks.
class Timeline {
  public:
    struct Entry {
        MonoTime deadline;
        std::uint64_t sequence = 0;
        Task task;
        Duration period{};  // zero for one-shot work
        std::shared_ptr<std::atomic<bool>> cancelled;
        void* owner = nullptr;
    };

    ScheduledTask add(MonoTime deadline, Task task, Duration period = {}, void* owner = nullptr);
    // Removes and returns the earliest live entry due at `now`; cancelled ones are dropped.
    std::optional<Entry> popDue(MonoTime now);
    // Puts a repeating entry that has just run back on its beat, after `now`.
    void reschedule(Entry entry, MonoTime now);
    std::optional<MonoTime> nextDeadline() const;
    bool empty() const { return entries_.empty(); }

  private:
    struct Later {
        bool operator()(const Entry& a, const Entry& b) const {
            if (a.deadline != b.deadline)
                return a.deadline > b.deadline;
            return a.sequence > b.sequence;
        }
    };
    std::priority_queue<Entry, std::vector<Entry>, Later> entries_;
    std::uint64_t nextSequence_ = 0;
};

}  // namespace duorec
