/*
 * Implements the log switch, the error texts and the closing of owned descriptors.
 */
#include "media/Handles.h"

#include <unistd.h>

#include <mutex>

namespace duorec::media {

void silenceLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::string avErrorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) < 0) {
        return "error " + std::to_string(code);
    }
    return text;
}

int UniqueFd::close() {
    // The owner lets go before closing, so its destructor cannot close the same number a second
    // time.
    const int fd = std::exchange(fd_, -1);
    return fd >= 0 ? ::close(fd) : 0;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace duorec::media
