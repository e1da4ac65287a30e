#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/AudioSystem.h"
#include "platform/Haptics.h"
#include "platform/Keyboard.h"
#include "platform/ProbeRunner.h"
#include "platform/Processes.h"
#include "platform/WindowSystem.h"

namespace cuewatch {

// Services whose facts are plain fields, set by whoever drives the simulation.

class SimulatedKeyboard final : public Keyboard {
  public:
    bool access = true;
    // Whether a tap can be made now.
    bool tapWorks = true;
    // Whether asking for access grants it.
    bool grantOnRequest = false;
    // What the devices say is held right now.
    Modifiers live{};
    int tapAttempts = 0;

    bool listenAccess() override { return access; }
    void requestListenAccess() override;
    bool createTap(KeyboardListener& listener) override;
    Modifiers heldModifiers() override { return live; }

    bool tapped() const { return listener_ != nullptr; }
    // The user changes the held modifiers to `held`; the tap hears it while it may listen.
    void hold(Modifiers held);
    // The user presses a typing key.
    void type(std::uint16_t keyCode, bool autorepeat = false);
    // The modifiers change to `held` while the tap hears nothing, which it is then told.
    void holdUnheard(Modifiers held);

  private:
    bool hears() const { return listener_ != nullptr && access; }

    KeyboardListener* listener_ = nullptr;
};

class SimulatedAudio final : public AudioSystem {
  public:
    bool supported = true;
    bool serverUp = true;
    std::vector<RecordingClient> clients;

    bool meetingDetectionSupported() override { return supported; }
    std::vector<RecordingClient> recordingClients() override;
};

class SimulatedWindows final : public WindowSystem {
  public:
    bool access = true;
    std::optional<WindowOwner> frontmost;
    std::optional<std::vector<WindowFacts>> windows = std::vector<WindowFacts>{};
    int listReads = 0;

    bool titleAccess() override { return access; }
    std::optional<WindowOwner> frontmostOwner() override { return frontmost; }
    std::optional<std::vector<WindowFacts>> onScreenWindows() override;
};

class SimulatedProcesses final : public Processes {
  public:
    std::map<std::int32_t, ProcessIdentity> identities;
    // Desktop entry file stems, lower case, and their Name.
    std::map<std::string, std::string> desktopEntries;

    ProcessIdentity identity(std::int32_t pid) override;
    std::optional<std::string> desktopEntryName(
        const std::vector<std::string>& candidates) override;
};

// Probes run in place, their facts met at once: on a virtual clock nothing hangs.
class SimulatedProbes final : public ProbeRunner {
  public:
    void run(Probe probe) override { probe()(); }
};

class SimulatedHaptics final : public Haptics {
  public:
    std::vector<std::string> performed;
    void perform(std::string_view pattern) override { performed.emplace_back(pattern); }
};

}  // namespace cuewatch
