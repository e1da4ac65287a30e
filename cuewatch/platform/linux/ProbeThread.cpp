#include "platform/linux/ProbeThread.h"

namespace cuewatch {

ProbeThread::ProbeThread(MainLoop& loop) : loop_(loop), thread_([this] { work(); }) {}

ProbeThread::~ProbeThread() {
    {
        const std::lock_guard lock(lock_);
        ending_ = true;
    }
    queued_.notify_one();
    thread_.join();
}

void ProbeThread::run(Probe probe) {
    {
        const std::lock_guard lock(lock_);
        probes_.push_back(std::move(probe));
    }
    queued_.notify_one();
}

void ProbeThread::work() {
    for (;;) {
        Probe probe;
        {
            std::unique_lock lock(lock_);
            queued_.wait(lock, [this] { return ending_ || !probes_.empty(); });
            if (ending_) {
                return;
            }
            probe = std::move(probes_.front());
            probes_.pop_front();
        }
        loop_.post(probe());
    }
}

}  // namespace cuewatch
