#include "platform/simulated/SimulatedLoop.h"

#include <poll.h>

#include <algorithm>

namespace cuewatch {

SimulatedLoop::SimulatedLoop(double wallClockAtStart) : wallClockAtStart_(wallClockAtStart) {}

double SimulatedLoop::uptime() const {
    return static_cast<double>(now_) / 1e9;
}

double SimulatedLoop::wallClock() const {
    return wallClockAtStart_ + uptime();
}

void SimulatedLoop::every(std::chrono::nanoseconds period, Task task) {
    timers_.push_back(Timer{now_ + period.count(), period.count(), madeTimers_++, std::move(task)});
}

void SimulatedLoop::post(Task task) {
    const std::lock_guard lock(postedLock_);
    posted_.push_back(std::move(task));
}

void SimulatedLoop::watch(int fd, Task readable) {
    watches_.push_back(Watch{fd, std::move(readable)});
}

void SimulatedLoop::unwatch(int fd) {
    std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd; });
}

bool SimulatedLoop::runOnePosted() {
    Task task;
    {
        const std::lock_guard lock(postedLock_);
        if (posted_.empty()) {
            return false;
        }
        task = std::move(posted_.front());
        posted_.pop_front();
    }
    task();
    return true;
}

bool SimulatedLoop::serveReadable() {
    std::vector<pollfd> fds;
    for (const Watch& w : watches_) {
        fds.push_back(pollfd{w.fd, POLLIN, 0});
    }
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) {
        return false;
    }
    bool served = false;
    for (const pollfd& fd : fds) {
        if (fd.revents == 0) {
            continue;
        }
        const auto found = std::find_if(watches_.begin(), watches_.end(),
                                        [&](const Watch& w) { return w.fd == fd.fd; });
        if (found != watches_.end()) {
            Task task = found->readable;
            task();
            served = true;
        }
    }
    return served;
}

void SimulatedLoop::runPending() {
    while (runOnePosted() || serveReadable()) {
    }
}

void SimulatedLoop::advance(std::chrono::nanoseconds by) {
    const std::int64_t target = now_ + by.count();
    for (;;) {
        runPending();
        const auto due =
            std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
            });
        if (due == timers_.end() || due->deadline > target) {
            break;
        }
        now_ = due->deadline;
        due->deadline += due->period;
        Task task = due->task;
        task();
    }
    now_ = target;
    runPending();
}

}  // namespace cuewatch
