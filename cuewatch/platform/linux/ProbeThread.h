#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/MainLoop.h"
#include "platform/ProbeRunner.h"

namespace cuewatch {

// Runs probes on a thread of their own and posts what they give to the main loop. A server
// that hangs holds this thread and nothing else. Ending waits for the probe under way, so the
// services it asks must outlive this.
class ProbeThread final : public ProbeRunner {
  public:
    explicit ProbeThread(MainLoop& loop);
    ~ProbeThread() override;
    ProbeThread(const ProbeThread&) = delete;
    ProbeThread& operator=(const ProbeThread&) = delete;

    void run(Probe probe) override;

  private:
    void work();

    MainLoop& loop_;
    std::mutex lock_;
    std::condition_variable queued_;
    std::deque<Probe> probes_;
    bool ending_ = false;
    // Last, so that everything it uses exists before it starts.
    std::thread thread_;
};

}  // namespace cuewatch
