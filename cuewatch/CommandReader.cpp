#include "CommandReader.h"

#include <malloc.h>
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
    // After a long line the allocator is told to give the freed pages back (the line's and
    // what parsing it took), rather than keep them for lines that are not likely to come.
    const auto letGoOfLine = [&] {
        const bool wasLong = line.capacity() > buffer.size();
        line.clear();
        if (wasLong) {
            line.shrink_to_fit();
            ::malloc_trim(0);
        }
    };
    const auto finishLine = [&] {
        if (!skipping) {
            if (std::optional<Command> command = parseCommand(line)) {
                deliver(std::move(*command));
            }
        }
        letGoOfLine();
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
                letGoOfLine();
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
