/*
 * Runs the client library's main loop on one thread and feeds it work from others. Each round runs
 * the posted tasks, sleeps in the poll until there is input, a wake-up or a due timer, dispatches,
 * then runs the timers that are due. `mutex_` guards only `posted_` and `stopping_`; the timers
 * have no lock because they belong to the loop thread.
 */
#include "platform/pulse/PulseLoop.h"

#include <algorithm>
#include <limits>

namespace duorec::pulse {

LoopTimer::LoopTimer(PulseLoop& loop, std::function<void()> action)
    : loop_(loop), id_(loop.nextTimer_++) {
    // No due time means disarmed; the entry itself stays until the timer is destroyed.
    loop_.timers_[id_] = PulseLoop::Timer{std::nullopt, std::move(action)};
}

LoopTimer::~LoopTimer() {
    loop_.timers_.erase(id_);
}

void LoopTimer::arm(Clock::duration delay) {
    // No wake-up is needed: this runs on the loop thread, which works out its timeout again before
    // the next poll.
    loop_.timers_[id_].due = Clock::now() + delay;
}

void LoopTimer::disarm() {
    loop_.timers_[id_].due.reset();
}

bool LoopTimer::armed() const {
    const auto timer = loop_.timers_.find(id_);
    return timer != loop_.timers_.end() && timer->second.due.has_value();
}

PulseLoop::PulseLoop() : mainloop_(pa_mainloop_new()) {
    thread_ = std::thread([this] { loop(); });
}

PulseLoop::~PulseLoop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    pa_mainloop_wakeup(mainloop_.get());
    thread_.join();
}

pa_mainloop_api* PulseLoop::api() const {
    return pa_mainloop_get_api(mainloop_.get());
}

bool PulseLoop::onLoopThread() const {
    return std::this_thread::get_id() == thread_.get_id();
}

void PulseLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(task));
    }
    pa_mainloop_wakeup(mainloop_.get());
}

void PulseLoop::run(const std::function<void()>& task) {
    if (onLoopThread()) {
        task();
        return;
    }
    auto slot = std::make_shared<AnswerSlot<bool>>();
    // `task` can be captured by reference because the wait below keeps the caller here until it
    // has run.
    post([&task, done = Reply<bool>(slot)] {
        task();
        done(true);
    });
    slot->wait();
}

void PulseLoop::loop() {
    pa_mainloop* mainloop = mainloop_.get();
    for (;;) {
        runPosted();
        if (pa_mainloop_prepare(mainloop, pollTimeout()) < 0) {
            break;
        }
        {
            // Preparing swallows wake-ups sent since the last poll, so work posted in between
            // must wake the coming poll again.
            std::lock_guard lock(mutex_);
            if (stopping_) {
                break;
            }
            if (!posted_.empty()) {
                pa_mainloop_wakeup(mainloop);
            }
        }
        if (pa_mainloop_poll(mainloop) < 0) {
            continue;
        }
        if (pa_mainloop_dispatch(mainloop) < 0) {
            break;
        }
        runDueTimers();
    }
    std::lock_guard lock(mutex_);
    posted_.clear();
}

void PulseLoop::runPosted() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        // Swapped out so that tasks run without the lock and may post more; those wait for the
        // next round.
        tasks.swap(posted_);
    }
    for (auto& task : tasks) {
        task();
    }
}

void PulseLoop::runDueTimers() {
    const Clock::time_point now = Clock::now();
    std::vector<std::uint64_t> due;
    for (const auto& [id, timer] : timers_) {
        if (timer.due && *timer.due <= now) {
            due.push_back(id);
        }
    }
    for (const std::uint64_t id : due) {
        // An earlier action may have destroyed or re-armed this timer.
        const auto timer = timers_.find(id);
        if (timer == timers_.end() || !timer->second.due || *timer->second.due > now) {
            continue;
        }
        // Cleared before the action runs, so that an action which arms its timer again keeps the
        // new due time.
        timer->second.due.reset();
        // Copied: the action may destroy its own timer.
        const std::function<void()> action = timer->second.action;
        action();
    }
}

int PulseLoop::pollTimeout() const {
    std::optional<Clock::time_point> next;
    for (const auto& [id, timer] : timers_) {
        if (timer.due && (!next || *timer.due < *next)) {
            next = timer.due;
        }
    }
    if (!next) {
        return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(*next - Clock::now()).count();
    // The cast cuts off part of a microsecond, so one is added to avoid waking just too early:
    // 1500.4 left gives 1501. An overdue timer gives 0, never a negative number, since -1 would
    // mean sleeping without limit. A delay beyond the int range, about 35 minutes, wakes early,
    // finds nothing due and sleeps again.
    return static_cast<int>(std::clamp<long long>(left + 1, 0, std::numeric_limits<int>::max()));
}

}  // namespace duorec::pulse
