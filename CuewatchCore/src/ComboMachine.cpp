#include "CuewatchCore/ComboMachine.h"

namespace cuewatch {

std::string_view rawValue(Combo combo) {
    switch (combo) {
        case Combo::controlOption:
            return "control+option";
        case Combo::optionCommand:
            return "option+command";
    }
    return {};
}

std::optional<Combo> comboFromRaw(std::string_view raw) {
    for (Combo combo : {Combo::controlOption, Combo::optionCommand}) {
        if (raw == rawValue(combo)) {
            return combo;
        }
    }
    return std::nullopt;
}

Modifiers exactSet(Combo combo) {
    switch (combo) {
        case Combo::controlOption:
            return Modifiers::control | Modifiers::option;
        case Combo::optionCommand:
            return Modifiers::option | Modifiers::command;
    }
    return {};
}

Combo otherCombo(Combo combo) {
    return combo == Combo::controlOption ? Combo::optionCommand : Combo::controlOption;
}

std::string_view rawValue(PttState state) {
    return state == PttState::down ? "down" : "up";
}

std::vector<Combo> ComboMachine::active() const {
    if (both) {
        return {combo, otherCombo(combo)};
    }
    return {combo};
}

std::vector<Output> ComboMachine::handle(const KeyEvent& event) {
    if (const auto* flags = std::get_if<KeyEvent::Flags>(&event.value)) {
        return handleFlags(flags->modifiers);
    }
    return handleKeyDown(std::get<KeyEvent::KeyDown>(event.value));
}

std::vector<Output> ComboMachine::handleFlags(Modifiers m) {
    std::vector<Output> outputs;
    current_ = m;

    if (both) {
        nearArmed_ = false;
        if (m.empty()) {
            locked_ = false;
        }
    } else {
        const Combo other = otherCombo(combo);
        const Modifiers otherSet = exactSet(other);
        if (m == otherSet) {
            nearArmed_ = true;
        } else if (nearArmed_) {
            nearArmed_ = false;
            // Only keys of the inactive pair were let go and nothing was added.
            if (m.isSubset(otherSet)) {
                outputs.push_back(Output::nearMiss(other));
            }
            if (m.empty()) {
                locked_ = false;
            }
        } else if (m.empty()) {
            locked_ = false;
        }
    }

    bool matchesActive = false;
    for (Combo candidate : active()) {
        matchesActive = matchesActive || m == exactSet(candidate);
    }
    if (matchesActive) {
        if (!held_ && !locked_) {
            held_ = true;
            outputs.push_back(Output::ptt(PttState::down));
        }
    } else if (held_) {
        held_ = false;
        outputs.push_back(Output::ptt(PttState::up));
    }
    return outputs;
}

std::vector<Output> ComboMachine::handleKeyDown(KeyEvent::KeyDown key) {
    std::vector<Output> outputs;
    if (key.autorepeat) {
        return outputs;
    }
    nearArmed_ = false;
    if (held_) {
        held_ = false;
        locked_ = true;
        outputs.push_back(Output::cancelled());
        outputs.push_back(Output::ptt(PttState::up));
    }
    if (key.keyCode == escapeKeyCode) {
        outputs.push_back(Output::escape());
    }
    return outputs;
}

std::vector<Output> ComboMachine::reconcile(Modifiers modifiers) {
    if (!held_) {
        return {};
    }
    return handle(KeyEvent::flags(modifiers));
}

std::vector<Output> ComboMachine::configure(Combo newCombo, bool newBoth) {
    both = newBoth;
    combo = newCombo;
    return releaseForReconfiguration();
}

std::vector<Output> ComboMachine::setCombo(Combo newCombo) {
    combo = newCombo;
    return releaseForReconfiguration();
}

std::vector<Output> ComboMachine::releaseForReconfiguration() {
    if (!held_) {
        return {};
    }
    held_ = false;
    locked_ = true;
    return {Output::ptt(PttState::up)};
}

}  // namespace cuewatch
