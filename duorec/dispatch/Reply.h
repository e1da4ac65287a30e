#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace duorec {

// Where the answer to a question put to the loop thread lands. The asking thread waits on it;
// the loop thread settles it once.
template <class T>
class AnswerSlot {
  public:
    void settle(std::optional<T> value) {
        {
            std::lock_guard lock(mutex_);
            if (settled_) {
                return;
            }
            value_ = std::move(value);
            settled_ = true;
        }
        changed_.notify_all();
    }

    std::optional<T> waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        changed_.wait_until(lock, deadline, [this] { return settled_; });
        return settled_ ? value_ : std::nullopt;
    }

    std::optional<T> wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return settled_; });
        return value_;
    }

    std::optional<T> takeIfSettled() {
        std::lock_guard lock(mutex_);
        return settled_ ? value_ : std::nullopt;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<T> value_;
    bool settled_ = false;
};

// The loop thread's handle on an answer. Copies share it; when the last copy goes without an
// answer given, the asker is told "nothing" at once instead of waiting for its deadline.
template <class T>
class Reply {
  public:
    explicit Reply(std::shared_ptr<AnswerSlot<T>> slot)
        : keeper_(std::make_shared<Keeper>(std::move(slot))) {}

    void operator()(T value) const { keeper_->slot->settle(std::move(value)); }

  private:
    struct Keeper {
        explicit Keeper(std::shared_ptr<AnswerSlot<T>> s) : slot(std::move(s)) {}
        Keeper(const Keeper&) = delete;
        Keeper& operator=(const Keeper&) = delete;
        ~Keeper() { slot->settle(std::nullopt); }
        std::shared_ptr<AnswerSlot<T>> slot;
    };
    std::shared_ptr<Keeper> keeper_;
};

}  // namespace duorec
