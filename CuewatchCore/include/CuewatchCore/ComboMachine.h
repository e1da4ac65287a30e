#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace cuewatch {

// The modifier keys that matter for push-to-talk, as an option set over eight bits.
struct Modifiers {
    std::uint8_t rawValue = 0;

    static const Modifiers control;
    static const Modifiers option;
    static const Modifiers command;
    // Shift or Fn: any further modifier that spoils an exact pair.
    static const Modifiers other;

    constexpr bool empty() const { return rawValue == 0; }
    constexpr bool contains(Modifiers m) const { return (rawValue & m.rawValue) == m.rawValue; }
    constexpr bool isSubset(Modifiers of) const { return (rawValue & ~of.rawValue) == 0; }

    friend constexpr Modifiers operator|(Modifiers a, Modifiers b) {
        return Modifiers{static_cast<std::uint8_t>(a.rawValue | b.rawValue)};
    }
    friend constexpr bool operator==(Modifiers, Modifiers) = default;
};

inline constexpr Modifiers Modifiers::control{1};
inline constexpr Modifiers Modifiers::option{2};
inline constexpr Modifiers Modifiers::command{4};
inline constexpr Modifiers Modifiers::other{8};

// A push-to-talk combo: an exact pair of modifiers and nothing else.
enum class Combo : std::uint8_t { controlOption, optionCommand };

// "control+option" or "option+command".
std::string_view rawValue(Combo combo);
std::optional<Combo> comboFromRaw(std::string_view raw);
Modifiers exactSet(Combo combo);
Combo otherCombo(Combo combo);

enum class PttState : std::uint8_t { down, up };

// "down" or "up".
std::string_view rawValue(PttState state);

// One keyboard observation handed to the machine.
struct KeyEvent {
    // The complete set of modifiers held right now, not a change.
    struct Flags {
        Modifiers modifiers;
        friend bool operator==(const Flags&, const Flags&) = default;
    };
    // A non-modifier key went down; `keyCode` is the macOS virtual key code.
    struct KeyDown {
        std::uint16_t keyCode = 0;
        bool autorepeat = false;
        friend bool operator==(const KeyDown&, const KeyDown&) = default;
    };

    std::variant<Flags, KeyDown> value;

    static KeyEvent flags(Modifiers modifiers) { return {Flags{modifiers}}; }
    static KeyEvent keyDown(std::uint16_t keyCode, bool autorepeat) {
        return {KeyDown{keyCode, autorepeat}};
    }
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// What the machine reports, in the order the front end must write it.
struct Output {
    struct Ptt {
        PttState state;
        friend bool operator==(const Ptt&, const Ptt&) = default;
    };
    // The user pressed and let go of the given, inactive combo.
    struct NearMiss {
        Combo combo;
        friend bool operator==(const NearMiss&, const NearMiss&) = default;
    };
    // Push-to-talk was cancelled by another key.
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct Escape {
        friend bool operator==(const Escape&, const Escape&) = default;
    };

    std::variant<Ptt, NearMiss, Cancelled, Escape> value;

    static Output ptt(PttState state) { return {Ptt{state}}; }
    static Output nearMiss(Combo combo) { return {NearMiss{combo}}; }
    static Output cancelled() { return {Cancelled{}}; }
    static Output escape() { return {Escape{}}; }
    friend bool operator==(const Output&, const Output&) = default;
};

// Turns modifier and key events into push-to-talk down and up, near misses, cancellations and
// Escape presses. A plain value: no clock, no platform call, no lock.
class ComboMachine {
  public:
    // The virtual key code of Escape.
    static constexpr std::uint16_t escapeKeyCode = 53;

    ComboMachine(Combo combo, bool both) : combo(combo), both(both) {}

    // The configured combo; writing it directly leaves a held push-to-talk alone.
    Combo combo;
    // Whether the other combo triggers push-to-talk as well.
    bool both;

    bool held() const { return held_; }

    // The combos that trigger push-to-talk, the configured one first.
    std::vector<Combo> active() const;

    // The transition function; the outputs come back in the order they happened.
    std::vector<Output> handle(const KeyEvent& event);

    // Repairs a held push-to-talk from the live modifier state; does nothing when not held.
    std::vector<Output> reconcile(Modifiers modifiers);

    // Replaces combo and both; a held push-to-talk goes up and stays locked until every
    // modifier has been released.
    std::vector<Output> configure(Combo combo, bool both);
    std::vector<Output> setCombo(Combo combo);

  private:
    std::vector<Output> handleFlags(Modifiers modifiers);
    std::vector<Output> handleKeyDown(KeyEvent::KeyDown key);
    std::vector<Output> releaseForReconfiguration();

    bool held_ = false;
    // Push-to-talk may not go down again until every modifier has been released.
    bool locked_ = false;
    Modifiers current_{};
    // The exact set of the inactive combo is held while only one combo is active.
    bool nearArmed_ = false;
};

}  // namespace cuewatch
