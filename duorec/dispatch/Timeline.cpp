/*
 * Keeps pending work in a priority queue and hands it out one due entry at a time. A repeating
 * entry leaves the queue while it runs and comes back through reschedule(), unless it was
 * cancelled meanwhile.
 */
#include "dispatch/Timeline.h"

namespace duorec {

ScheduledTask Timeline::add(MonoTime deadline, Task task, Duration period, void* owner) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    entries_.push(Entry{deadline, nextSequence_++, std::move(task), period, cancelled, owner});
    return ScheduledTask(cancelled);
}

std::optional<Timeline::Entry> Timeline::popDue(MonoTime now) {
    while (!entries_.empty()) {
        if (entries_.top().deadline > now)
            return std::nullopt;
        Entry entry = entries_.top();
        entries_.pop();
        if (!entry.cancelled->load())
            return entry;
    }
    return std::nullopt;
}

void Timeline::reschedule(Entry entry, MonoTime now) {
    if (entry.period <= Duration::zero() || entry.cancelled->load())
        return;
    entry.deadline += entry.period;
    if (entry.deadline <= now) {
        // Skips missed beats instead of running them in a burst: with a period of 100 ms, a
        // deadline moved to 1100 and a `now` of 1250, missed is 2 and the next deadline 1300.
        const auto missed = (now - entry.deadline) / entry.period + 1;
        entry.deadline += missed * entry.period;
    }
    entry.sequence = nextSequence_++;
    entries_.push(std::move(entry));
}

std::optional<MonoTime> Timeline::nextDeadline() const {
    if (entries_.empty())
        return std::nullopt;
    return entries_.top().deadline;
}

}  // namespace duorec
