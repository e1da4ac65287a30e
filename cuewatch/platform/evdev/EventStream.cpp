#include "platform/evdev/EventStream.h"

#include "platform/evdev/KeyCodes.h"

namespace cuewatch::evdev {

namespace {

// Kernel key values: released, pressed, repeated while held.
constexpr std::int32_t keyReleased = 0;
constexpr std::int32_t keyPressed = 1;
constexpr std::int32_t keyRepeated = 2;

}  // namespace

Modifiers modifiersOf(const KeyBits& keys) {
    Modifiers held{};
    for (const std::uint16_t code : modifierKeyCodes) {
        if (keys.test(code)) {
            held = held | *modifierOf(code);
        }
    }
    return held;
}

EventStream::Effect EventStream::feed(const input_event& record) {
    if (record.type == EV_SYN) {
        if (record.code == SYN_DROPPED) {
            discarding_ = true;
            return Effect::none;
        }
        if (record.code == SYN_REPORT && discarding_) {
            discarding_ = false;
            return Effect::lost;
        }
        return Effect::none;
    }
    if (discarding_ || record.type != EV_KEY) {
        return Effect::none;
    }
    if (modifierOf(record.code)) {
        if (record.value == keyRepeated) {
            return Effect::none;
        }
        modifierKeys_.set(record.code, record.value != keyReleased);
        return Effect::modifiers;
    }
    if (!isTypingKey(record.code) || (record.value != keyPressed && record.value != keyRepeated)) {
        return Effect::none;
    }
    lastKeyDown_ = KeyEvent::keyDown(virtualKeyCode(record.code), record.value == keyRepeated);
    return Effect::keyDown;
}

void EventStream::resync(const KeyBits& liveKeys) {
    modifierKeys_.reset();
    for (const std::uint16_t code : modifierKeyCodes) {
        modifierKeys_.set(code, liveKeys.test(code));
    }
}

}  // namespace cuewatch::evdev
