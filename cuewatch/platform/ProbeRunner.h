#pragma once

#include <functional>

namespace cuewatch {

// Where the probes that ask the audio and window servers run. A server that hangs holds up
// whoever asked it, and that must never be the thread of keys, timers and commands.
class ProbeRunner {
  public:
    // Gathers facts wherever the runner puts it, and gives back what is to be done with them
    // on the main loop.
    using Probe = std::function<std::function<void()>()>;

    virtual ~ProbeRunner() = default;

    // Runs `probe`, then what it gives on the main loop. Probes run one at a time, in order.
    virtual void run(Probe probe) = 0;
};

}  // namespace cuewatch
