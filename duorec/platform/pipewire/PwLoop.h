#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dispatch/Reply.h"

namespace duorec::pipewire {

using Clock = std::chrono::steady_clock;

// How long a caller waits for anything that needs the daemon's answer. A healthy daemon answers
// in milliseconds; a stopped or hung one must not hold the caller's queue.
inline constexpr std::chrono::milliseconds answerBudget{500};
// Work on the loop thread that waits for the daemon gives up a little earlier, so its own answer
// ("timed out") reaches the caller and both sides agree on what happened.
inline constexpr std::chrono::milliseconds loopBudget{400};

class PwLoop;

// A one-shot timer on the loop. Made, armed, disarmed and destroyed on the loop thread; its
// action runs there and never after the timer is gone.
class LoopTimer {
  public:
    LoopTimer(PwLoop& loop, std::function<void()> action);
    ~LoopTimer();
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    void arm(Clock::duration delay);
    void disarm();
    bool armed() const { return armed_; }

  private:
    static void fired(void* data, std::uint64_t expirations);

    PwLoop& loop_;
    std::function<void()> action_;
    spa_source* source_ = nullptr;
    bool armed_ = false;
};

// One thread running the client library's loop. Every call into the library happens on it;
// other threads hand it work with `post`, `run` or `ask`.
class PwLoop {
  public:
    PwLoop();
    // Stops the thread; posted work that has not run is dropped.
    ~PwLoop();
    PwLoop(const PwLoop&) = delete;
    PwLoop& operator=(const PwLoop&) = delete;

    pw_loop* loop() const;
    bool onLoopThread() const;

    void post(std::function<void()> task);

    // Runs `task` on the loop thread and returns when it is done. Only for work that does not
    // wait for the daemon, so it cannot hang.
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
    struct MainLoopDestroy {
        void operator()(pw_main_loop* loop) const { pw_main_loop_destroy(loop); }
    };

    static void wake(void* data, std::uint64_t count);
    void runPosted();

    std::unique_ptr<pw_main_loop, MainLoopDestroy> mainLoop_;
    spa_source* wakeup_ = nullptr;
    std::mutex mutex_;
    std::vector<std::function<void()>> posted_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace duorec::pipewire
