#pragma once

#include "platform/Haptics.h"

namespace cuewatch {

// Linux desktops have no haptic performer to play patterns on; the command is accepted and
// nothing happens.
class SilentHaptics final : public Haptics {
  public:
    void perform(std::string_view) override {}
};

}  // namespace cuewatch
