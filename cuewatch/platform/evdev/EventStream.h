#pragma once

#include <linux/input.h>

#include <bitset>
#include <cstdint>
#include <optional>

#include "CuewatchCore/ComboMachine.h"

namespace cuewatch::evdev {

// Which keys of one device are down, indexed by kernel key code.
using KeyBits = std::bitset<KEY_CNT>;

Modifiers modifiersOf(const KeyBits& keys);

// Reads one device's event records in order and keeps the modifiers it holds.
class EventStream {
  public:
    enum class Effect : std::uint8_t {
        none,
        // The device's modifiers went up or down: pass the combined set on.
        modifiers,
        // A typing key went down: pass `keyDown()` on.
        keyDown,
        // Records were lost: read the device's live state into `resync`, then check the
        // held state against it.
        lost,
    };

    Effect feed(const input_event& record);

    const KeyBits& modifierKeys() const { return modifierKeys_; }
    KeyEvent keyDown() const { return lastKeyDown_; }
    void resync(const KeyBits& liveKeys);

  private:
    KeyBits modifierKeys_;
    KeyEvent lastKeyDown_ = KeyEvent::keyDown(0, false);
    // After a dropped-events report, every record up to the next report is stale.
    bool discarding_ = false;
};

}  // namespace cuewatch::evdev
