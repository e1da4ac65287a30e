#pragma once

#include <mutex>
#include <string_view>

namespace cuewatch {

// The one writer of standard output: each line goes out whole, with its line feed, and lines
// from different threads never interleave.
class LineWriter {
  public:
    explicit LineWriter(int fd) : fd_(fd) {}

    // The outcome is not looked at: a parent that has gone away is noticed by the end of input.
    void emit(std::string_view line);

    // Ends the process with `status` between two lines, so no line is left half written; a
    // write that a parent no longer reads does not hold the exit up for long.
    [[noreturn]] void exitBetweenLines(int status);

  private:
    int fd_;
    std::timed_mutex outLock_;
};

}  // namespace cuewatch
