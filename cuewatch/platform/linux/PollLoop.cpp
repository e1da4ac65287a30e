#include "platform/linux/PollLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

namespace cuewatch {

namespace {

std::int64_t nanosecondsOf(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

}  // namespace

std::int64_t nextDeadline(std::int64_t deadline, std::int64_t period, std::int64_t now) {
    const std::int64_t missed = now > deadline ? (now - deadline) / period : 0;
    return deadline + (missed + 1) * period;
}

PollLoop::PollLoop() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

std::int64_t PollLoop::monotonicNs() {
    return nanosecondsOf(CLOCK_MONOTONIC);
}

double PollLoop::uptime() const {
    return static_cast<double>(monotonicNs()) / 1e9;
}

double PollLoop::wallClock() const {
    return static_cast<double>(nanosecondsOf(CLOCK_REALTIME)) / 1e9;
}

void PollLoop::every(std::chrono::nanoseconds period, Task task) {
    timers_.push_back(Timer{monotonicNs() + period.count(), period.count(), std::move(task)});
}

void PollLoop::post(Task task) {
    {
        const std::lock_guard lock(postedLock_);
        posted_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t rung = ::write(wake_.get(), &one, sizeof one);
}

void PollLoop::watch(int fd, Task readable) {
    watches_.push_back(Watch{fd, std::move(readable)});
}

void PollLoop::unwatch(int fd) {
    std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd; });
}

void PollLoop::stop() {
    stopped_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t rung = ::write(wake_.get(), &one, sizeof one);
}

int PollLoop::pollTimeoutMs() const {
    if (timers_.empty()) {
        return -1;
    }
    const auto earliest =
        std::min_element(timers_.begin(), timers_.end(),
                         [](const Timer& a, const Timer& b) { return a.deadline < b.deadline; });
    const std::int64_t wait = earliest->deadline - monotonicNs();
    if (wait <= 0) {
        return 0;
    }
    // Rounded up, so a timer is never woken for too early and polled again at once.
    return static_cast<int>(
        std::min<std::int64_t>((wait + 999'999) / 1'000'000, std::numeric_limits<int>::max()));
}

void PollLoop::runDueTimers() {
    // By index: a timer's task may add timers.
    for (;;) {
        const std::int64_t now = monotonicNs();
        std::size_t due = timers_.size();
        for (std::size_t i = 0; i < timers_.size(); ++i) {
            if (timers_[i].deadline <= now &&
                (due == timers_.size() || timers_[i].deadline < timers_[due].deadline)) {
                due = i;
            }
        }
        if (due == timers_.size()) {
            return;
        }
        Timer& timer = timers_[due];
        timer.deadline = nextDeadline(timer.deadline, timer.period, now);
        Task task = timer.task;
        task();
    }
}

void PollLoop::runPosted() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(wake_.get(), &count, sizeof count);
    std::deque<Task> tasks;
    {
        const std::lock_guard lock(postedLock_);
        tasks.swap(posted_);
    }
    for (Task& task : tasks) {
        task();
    }
}

void PollLoop::run() {
    std::vector<pollfd> fds;
    std::vector<int> ready;
    while (!stopped_) {
        fds.clear();
        fds.push_back(pollfd{wake_.get(), POLLIN, 0});
        for (const Watch& w : watches_) {
            fds.push_back(pollfd{w.fd, POLLIN, 0});
        }
        const int count = ::poll(fds.data(), fds.size(), pollTimeoutMs());
        if (count < 0 && errno != EINTR) {
            return;
        }
        ready.clear();
        for (std::size_t i = 1; count > 0 && i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                ready.push_back(fds[i].fd);
            }
        }
        // Looked up afresh for each: an earlier callback may have dropped a later watch.
        for (const int fd : ready) {
            const auto found = std::find_if(watches_.begin(), watches_.end(),
                                            [fd](const Watch& w) { return w.fd == fd; });
            if (found != watches_.end()) {
                Task task = found->readable;
                task();
            }
        }
        if (count > 0 && fds[0].revents != 0) {
            runPosted();
        }
        runDueTimers();
    }
}

}  // namespace cuewatch
