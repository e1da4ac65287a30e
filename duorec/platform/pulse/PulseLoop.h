#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dispatch/Reply.h"
#include "platform/pulse/PulseHandles.h"

namespace duorec::pulse {

using Clock = std::chrono::steady_clock;

// How long a caller waits for anything that needs the server's answer. A healthy server
// answers in milliseconds; a stopped or hung one must not hold the caller's queue.
inline constexpr std::chrono::milliseconds answerBudget{500};
// Work on the loop thread that waits for the server gives up a little earlier, so its own
// answer ("timed out") reaches the caller and both sides agree on what happened.
inline constexpr std::chrono::milliseconds loopBudget{400};

class PulseLoop;

// A one-shot timer on the loop's monotonic clock. Made, armed, disarmed and destroyed on the
// loop thread; its action runs there and never after the timer is gone.
class LoopTimer {
  public:
    LoopTimer(PulseLoop& loop, std::function<void()> action);
    ~LoopTimer();
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    void arm(Clock::duration delay);
    void disarm();
    bool armed() const;

  private:
    PulseLoop& loop_;
    std::uint64_t id_;
};

// One thread running the client library's main loop. Every call into the library happens on
// it; other threads hand it work with `post`, `run` or `ask`.
class PulseLoop {
  public:
    PulseLoop();
    // Stops the thread; posted work that has not run is dropped.
    ~PulseLoop();
    PulseLoop(const PulseLoop&) = delete;
    PulseLoop& operator=(const PulseLoop&) = delete;

    pa_mainloop_api* api() const;
    bool onLoopThread() const;

    void post(std::function<void()> task);

    // Runs `task` on the loop thread and returns when it is done. Only for work that does not
    // wait for the server, so it cannot hang.
    void run(const std::function<void()>& task);

    // Hands `task` a reply to give, now or later, and waits up to `budget` for it. Nothing when
    // the reply does not come in time or is dropped unanswered.
    template <class T>
    std::optional<T> ask(Clock::duration budget, std::function<void(Reply<T>)> task) {
        auto slot = std::make_shared<AnswerSlot<T>>();
        if (onLoopThread()) {
            task(Reply<T>(slot));
            return slot->takeIfSettled();
        }
        const Clock::time_point deadline = Clock::now() + budget;
        post([task = std::move(task), reply = Reply<T>(slot)] { task(reply); });
        return slot->waitUntil(deadline);
    }

  private:
    friend class LoopTimer;
    struct Timer {
        std::optional<Clock::time_point> due;
        std::function<void()> action;
    };

    void loop();
    void runPosted();
    void runDueTimers();
    // Microseconds until the next timer is due, or -1 when none is armed.
    int pollTimeout() const;

    MainloopHandle mainloop_;
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    bool stopping_ = false;
    std::map<std::uint64_t, Timer> timers_;
    std::uint64_t nextTimer_ = 1;
    std::thread thread_;
};

}  // namespace duorec::pulse
