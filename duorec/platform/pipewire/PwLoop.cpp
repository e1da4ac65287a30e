#include "platform/pipewire/PwLoop.h"

#include <ctime>

namespace duorec::pipewire {

namespace {

// The client library keeps global state (its log, its type tables) that it sets up once per
// process. Its log goes to standard error, the parent's log channel, so it is silenced: every
// failure that matters reaches us through a return value or an event and is logged in our words.
void initialiseLibraryOnce() {
    static const bool initialised = [] {
        pw_init(nullptr, nullptr);
        pw_log_set_level(SPA_LOG_LEVEL_NONE);
        return true;
    }();
    (void)initialised;
}

}  // namespace

LoopTimer::LoopTimer(PwLoop& loop, std::function<void()> action)
    : loop_(loop), action_(std::move(action)) {
    source_ = pw_loop_add_timer(loop_.loop(), &LoopTimer::fired, this);
}

LoopTimer::~LoopTimer() {
    if (source_ != nullptr) {
        pw_loop_destroy_source(loop_.loop(), source_);
    }
}

void LoopTimer::arm(Clock::duration delay) {
    if (source_ == nullptr) {
        return;
    }
    // A zero value would disarm the timer, so the shortest delay is a nanosecond.
    const auto nanoseconds = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count());
    timespec value{static_cast<time_t>(nanoseconds / 1'000'000'000),
                   static_cast<long>(nanoseconds % 1'000'000'000)};
    timespec interval{0, 0};
    pw_loop_update_timer(loop_.loop(), source_, &value, &interval, false);
    armed_ = true;
}

void LoopTimer::disarm() {
    if (source_ == nullptr || !armed_) {
        return;
    }
    timespec zero{0, 0};
    pw_loop_update_timer(loop_.loop(), source_, &zero, &zero, false);
    armed_ = false;
}

void LoopTimer::fired(void* data, std::uint64_t) {
    auto* timer = static_cast<LoopTimer*>(data);
    timer->armed_ = false;
    // Copied: the action may destroy its own timer.
    const std::function<void()> action = timer->action_;
    action();
}

PwLoop::PwLoop() {
    initialiseLibraryOnce();
    mainLoop_.reset(pw_main_loop_new(nullptr));
    wakeup_ = pw_loop_add_event(loop(), &PwLoop::wake, this);
    thread_ = std::thread([this] { pw_main_loop_run(mainLoop_.get()); });
}

PwLoop::~PwLoop() {
    post([this] {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        pw_main_loop_quit(mainLoop_.get());
    });
    thread_.join();
    pw_loop_destroy_source(loop(), wakeup_);
    std::lock_guard lock(mutex_);
    posted_.clear();
}

pw_loop* PwLoop::loop() const {
    return pw_main_loop_get_loop(mainLoop_.get());
}

bool PwLoop::onLoopThread() const {
    return std::this_thread::get_id() == thread_.get_id();
}

void PwLoop::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(task));
    }
    pw_loop_signal_event(loop(), wakeup_);
}

void PwLoop::run(const std::function<void()>& task) {
    if (onLoopThread()) {
        task();
        return;
    }
    auto slot = std::make_shared<AnswerSlot<bool>>();
    post([&task, done = Reply<bool>(slot)] {
        task();
        done(true);
    });
    slot->wait();
}

void PwLoop::wake(void* data, std::uint64_t) {
    static_cast<PwLoop*>(data)->runPosted();
}

void PwLoop::runPosted() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        tasks.swap(posted_);
    }
    for (auto& task : tasks) {
        task();
    }
}

}  // namespace duorec::pipewire
