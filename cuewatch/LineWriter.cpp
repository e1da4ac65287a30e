#include "LineWriter.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace cuewatch {

void LineWriter::emit(std::string_view line) {
    std::string bytes;
    bytes.reserve(line.size() + 1);
    bytes.append(line);
    bytes.push_back('\n');
    const std::lock_guard lock(outLock_);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t put = ::write(fd_, bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        written += static_cast<std::size_t>(put);
    }
}

void LineWriter::exitBetweenLines(int status) {
    [[maybe_unused]] const bool between = outLock_.try_lock_for(std::chrono::milliseconds(250));
    ::_exit(status);
}

}  // namespace cuewatch
