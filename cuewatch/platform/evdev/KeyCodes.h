#pragma once

#include <linux/input-event-codes.h>

#include <cstdint>
#include <optional>

#include "CuewatchCore/ComboMachine.h"

namespace cuewatch::evdev {

// The virtual key code given to the combo machine for a key that has none of its own: any
// value but Escape's serves, since the machine only tells Escape from everything else.
inline constexpr std::uint16_t unmappedKeyCode = 0xFFFF;

// Every key that `modifierOf` gives a modifier for.
inline constexpr std::uint16_t modifierKeyCodes[] = {
    KEY_LEFTCTRL,  KEY_RIGHTCTRL, KEY_LEFTALT,    KEY_RIGHTALT, KEY_LEFTMETA,
    KEY_RIGHTMETA, KEY_LEFTSHIFT, KEY_RIGHTSHIFT, KEY_FN,
};

// The modifier a key stands for: Control is control, Alt is option, Super/Meta is command,
// Shift and Fn are other (left and right alike). No value for every other key, Caps Lock
// included.
std::optional<Modifiers> modifierOf(std::uint16_t evdevCode);

// The keys for volume, muting, playback, screen and keyboard brightness and ejecting: on the
// platform whose rules the machine follows they never arrive as key presses, so holding
// push-to-talk while turning the volume up does not count as typing.
inline constexpr std::uint16_t mediaKeyCodes[] = {
    KEY_MUTE,         KEY_VOLUMEDOWN, KEY_VOLUMEUP,       KEY_PLAYPAUSE,    KEY_PLAYCD,
    KEY_PAUSECD,      KEY_STOPCD,     KEY_NEXTSONG,       KEY_PREVIOUSSONG, KEY_FASTFORWARD,
    KEY_REWIND,       KEY_EJECTCD,    KEY_BRIGHTNESSDOWN, KEY_BRIGHTNESSUP, KEY_KBDILLUMTOGGLE,
    KEY_KBDILLUMDOWN, KEY_KBDILLUMUP,
};

// Whether a key's presses reach the machine as key presses: keyboard keys do; modifiers, Caps
// Lock, media keys and the buttons of mice, pads and joysticks do not.
bool isTypingKey(std::uint16_t evdevCode);

// The virtual key code the machine's rules expect for a key (Escape is 53), or
// `unmappedKeyCode`.
std::uint16_t virtualKeyCode(std::uint16_t evdevCode);

}  // namespace cuewatch::evdev
