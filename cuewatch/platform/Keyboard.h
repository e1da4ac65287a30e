#pragma once

#include "CuewatchCore/ComboMachine.h"

namespace cuewatch {

// Hears what the keyboard tap delivers, on the main loop.
class KeyboardListener {
  public:
    virtual ~KeyboardListener() = default;
    virtual void keyEvent(const KeyEvent& event) = 0;
    // Events may have been lost (a device vanished, the kernel dropped events), so the held
    // state has to be checked against the live one.
    virtual void eventsLost() = 0;
};

// A listen-only view of every keyboard: nothing is grabbed, changed or swallowed.
class Keyboard {
  public:
    virtual ~Keyboard() = default;

    // Whether the process may listen to keyboards at all.
    virtual bool listenAccess() = 0;
    // Asks for that permission where a platform can prompt.
    virtual void requestListenAccess() = 0;
    // Starts delivering events to `listener`; false when the tap cannot be made. Called at
    // most until it succeeds once; the tap then lives as long as the keyboard.
    virtual bool createTap(KeyboardListener& listener) = 0;
    // The modifiers held right now on all keyboards together, asked of the devices
    // themselves rather than remembered from events.
    virtual Modifiers heldModifiers() = 0;
};

}  // namespace cuewatch
