#include "Output.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace duorec {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0)
            return false;  // no progress: give up rather than spin
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void Output::send(const FrameHeader& header, std::span<const std::byte> payload) {
    outQ_.async([this, frame = encodeFrame(header, payload)] {
        if (!writeAll(frameFd_, frame) && writeFailed_)
            writeFailed_();
    });
}

bool Output::sendNow(const FrameHeader& header, std::span<const std::byte> payload) {
    return writeAll(frameFd_, encodeFrame(header, payload));
}

void Output::log(std::string_view message) const {
    std::string line;
    line.reserve(message.size() + 1);
    line.append(message);
    line.push_back('\n');
    writeAll(logFd_, line);
}

}  // namespace duorec
