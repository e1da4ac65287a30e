#include "CommandReader.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace cuewatch {

void readCommands(int fd, const std::function<void(Command)>& deliver) {
    std::vector<char> buffer(64 * 1024);
    std::string line;
    NestingGauge nesting;
    bool skipping = false;
    const auto finishLine = [&] {
        if (!skipping) {
            if (std::optional<Command> command = parseCommand(line)) {
                deliver(std::move(*command));
            }
        }
        line.clear();
        // A long line's buffer is not kept for the lines that follow it.
        if (line.capacity() > buffer.size()) {
            line.shrink_to_fit();
        }
        nesting = NestingGauge();
        skipping = false;
    };

    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        while (!chunk.empty()) {
            const std::size_t end = chunk.find('\n');
            const std::string_view piece = chunk.substr(0, end);
            // A line nesting deeper than any command is dropped as soon as that shows, and one
            // longer than any command once it passes the limit; neither is kept.
            if (!skipping &&
                (line.size() + piece.size() > maxCommandLineBytes || !nesting.feed(piece))) {
                skipping = true;
                line.clear();
                line.shrink_to_fit();
            }
            if (!skipping) {
                line.append(piece);
            }
            if (end == std::string_view::npos) {
                break;
            }
            finishLine();
            chunk.remove_prefix(end + 1);
        }
    }
    if (!line.empty() || skipping) {
        finishLine();
    }
}

}  // namespace cuewatch
