#pragma once

#include <string_view>

namespace cuewatch {

class Haptics {
  public:
    virtual ~Haptics() = default;
    // `pattern` is "tap", "level" or "pulse".
    virtual void perform(std::string_view pattern) = 0;
};

}  // namespace cuewatch
