#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CuewatchCore/ComboMachine.h"
#include "CuewatchCore/Command.h"
#include "CuewatchCore/MicWatcher.h"
#include "CuewatchCore/SiteRules.h"
#include "CuewatchCore/Wire.h"
#include "MicProbe.h"
#include "platform/AudioSystem.h"
#include "platform/Haptics.h"
#include "platform/Keyboard.h"
#include "platform/MainLoop.h"
#include "platform/ProbeRunner.h"
#include "platform/Processes.h"
#include "platform/WindowSystem.h"

namespace cuewatch {

// The platform services the watcher gathers its facts from.
struct Services {
    MainLoop& loop;
    Keyboard& keyboard;
    AudioSystem& audio;
    WindowSystem& windows;
    Processes& processes;
    Haptics& haptics;
    // Runs the probes of the audio system, the window system and the processes; those three
    // are used only there.
    ProbeRunner& probes;
};

// The watcher's front end: it owns the combo machine, the meeting and site watchers and the
// rest of the process-wide state, turns keyboard events, timer ticks and commands into calls
// of the core, and hands every resulting line to `emit`. Everything runs on the main loop.
class Watcher final : private KeyboardListener {
  public:
    using Emit = std::function<void(std::string_view line)>;

    Watcher(Services services, Emit emit);

    // Installs the keyboard tap when permitted, writes the first lines and starts the timers.
    void start();
    void apply(const Command& command);

  private:
    // The timers' work.
    void refreshPermission();
    void reconcileHeld();
    void watchMicrophone();
    void watchSites();
    void meetMicrophoneFacts(const std::vector<MicUse>& users,
                             const std::set<std::string>& meetingWindows);
    void meetSiteFacts(const MicProbe::BrowserTitle& front, bool titleAccess);

    void keyEvent(const KeyEvent& event) override;
    void eventsLost() override;

    void createTapIfNeeded();
    void reportShortcut(std::optional<TapState> state);
    void emitAll(const std::vector<Output>& outputs);
    std::int64_t epochMs(double uptime) const;

    Services services_;
    Emit emit_;

    ComboMachine machine_{Combo::controlOption, true};
    MicWatcher micWatcher_;
    SiteWatcher siteWatcher_;
    bool sitesEnabled_ = false;
    std::vector<SiteEntry> siteEntries_;
    std::optional<SiteProbe> lastSiteProbe_;
    // A probe is under way; while a server keeps it waiting, its polls are skipped rather than
    // queued behind it.
    bool microphoneProbing_ = false;
    bool siteProbing_ = false;
    bool tapInstalled_ = false;
    std::optional<Permission> lastPermission_;
    std::optional<std::string> lastShortcutLine_;
};

}  // namespace cuewatch
