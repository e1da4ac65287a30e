#include "platform/simulated/SimulatedServices.h"

#include <algorithm>

namespace cuewatch {

void SimulatedKeyboard::requestListenAccess() {
    if (grantOnRequest) {
        access = true;
    }
}

bool SimulatedKeyboard::createTap(KeyboardListener& listener) {
    ++tapAttempts;
    if (!tapWorks) {
        return false;
    }
    listener_ = &listener;
    return true;
}

void SimulatedKeyboard::hold(Modifiers held) {
    live = held;
    if (hears()) {
        listener_->keyEvent(KeyEvent::flags(held));
    }
}

void SimulatedKeyboard::type(std::uint16_t keyCode, bool autorepeat) {
    if (hears()) {
        listener_->keyEvent(KeyEvent::keyDown(keyCode, autorepeat));
    }
}

void SimulatedKeyboard::holdUnheard(Modifiers held) {
    live = held;
    if (hears()) {
        listener_->eventsLost();
    }
}

std::vector<RecordingClient> SimulatedAudio::recordingClients() {
    return serverUp ? clients : std::vector<RecordingClient>{};
}

std::optional<std::vector<WindowFacts>> SimulatedWindows::onScreenWindows() {
    ++listReads;
    return windows;
}

ProcessIdentity SimulatedProcesses::identity(std::int32_t pid) {
    const auto found = identities.find(pid);
    return found == identities.end() ? ProcessIdentity{} : found->second;
}

std::optional<std::string> SimulatedProcesses::desktopEntryName(
    const std::vector<std::string>& candidates) {
    for (std::string candidate : candidates) {
        std::transform(candidate.begin(), candidate.end(), candidate.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const auto found = desktopEntries.find(candidate);
        if (found != desktopEntries.end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

}  // namespace cuewatch
