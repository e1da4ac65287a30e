#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "DuorecCore/Frame.h"
#include "dispatch/TaskQueue.h"

namespace duorec {

// Writes all of `bytes` to `fd`, retrying interrupted calls and continuing short writes.
bool writeAll(int fd, std::string_view bytes);

// The two channels to the parent: frames on standard output, written in order on the output
// queue, and plain lines for people on standard error, written at once from any thread.
class Output {
  public:
    Output(TaskQueue& outQ, int frameFd = 1, int logFd = 2)
        : outQ_(outQ), frameFd_(frameFd), logFd_(logFd) {}

    // Encodes on the calling thread, writes on the output queue.
    void send(const FrameHeader& header, std::span<const std::byte> payload = {});
    // Writes one frame at once on the calling thread, for one-shot commands.
    bool sendNow(const FrameHeader& header, std::span<const std::byte> payload = {});
    void log(std::string_view message) const;

    // Called on the output queue when a frame could not be written: the parent is gone.
    void onWriteFailure(std::function<void()> handler) { writeFailed_ = std::move(handler); }

  private:
    TaskQueue& outQ_;
    const int frameFd_;
    const int logFd_;
    std::function<void()> writeFailed_;
};

}  // namespace duorec
