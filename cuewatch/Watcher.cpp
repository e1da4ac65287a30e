#include "Watcher.h"

#include <cmath>
#include <type_traits>

namespace cuewatch {

namespace {

using namespace std::chrono_literals;

Permission permissionOf(bool granted) {
    return granted ? Permission::granted : Permission::denied;
}

}  // namespace

Watcher::Watcher(Services services, Emit emit) : services_(services), emit_(std::move(emit)) {}

void Watcher::start() {
    const Permission initial = permissionOf(services_.keyboard.listenAccess());
    lastPermission_ = initial;
    if (initial == Permission::granted) {
        createTapIfNeeded();
    }
    emit_(Wire::line(Wire::ready, initial));
    emit_(Wire::line(Wire::meetingSupported, services_.audio.meetingDetectionSupported()));
    reportShortcut(std::nullopt);

    MainLoop& loop = services_.loop;
    loop.every(2s, [this] { refreshPermission(); });
    loop.every(200ms, [this] { reconcileHeld(); });
    if (services_.audio.meetingDetectionSupported()) {
        loop.every(1s, [this] { watchMicrophone(); });
    }
    loop.every(2s, [this] { watchSites(); });
}

void Watcher::apply(const Command& command) {
    std::visit(
        [this](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Command::Config>) {
                emitAll(machine_.configure(c.combo, c.both));
                reportShortcut(std::nullopt);
            } else if constexpr (std::is_same_v<C, Command::Sites>) {
                lastSiteProbe_.reset();
                sitesEnabled_ = c.enabled;
                if (!c.enabled) {
                    if (std::optional<SiteChange> change = siteWatcher_.update(std::nullopt)) {
                        emit_(Wire::line(Wire::site, change->site));
                    }
                }
            } else if constexpr (std::is_same_v<C, Command::SiteMap>) {
                siteEntries_ = c.entries;
            } else if constexpr (std::is_same_v<C, Command::Haptic>) {
                services_.haptics.perform(c.pattern);
            } else if constexpr (std::is_same_v<C, Command::RequestPermission>) {
                services_.keyboard.requestListenAccess();
                refreshPermission();
            }
        },
        command.value);
}

void Watcher::refreshPermission() {
    const Permission now = permissionOf(services_.keyboard.listenAccess());
    if (now == Permission::granted) {
        createTapIfNeeded();
    }
    if (lastPermission_ && *lastPermission_ != now) {
        emit_(Wire::line(Wire::permission, now));
    }
    // Events stop arriving without the permission, so a held push-to-talk would stay down.
    if (now == Permission::denied && machine_.held()) {
        emitAll(machine_.reconcile(Modifiers{}));
    }
    lastPermission_ = now;
}

void Watcher::reconcileHeld() {
    if (!machine_.held()) {
        return;
    }
    emitAll(machine_.reconcile(services_.keyboard.heldModifiers()));
}

void Watcher::watchMicrophone() {
    if (microphoneProbing_) {
        return;
    }
    microphoneProbing_ = true;
    services_.probes.run([this]() -> std::function<void()> {
        std::vector<MicUse> users = MicProbe::users(services_.audio, services_.processes);
        std::set<std::string> windows =
            users.empty() ? std::set<std::string>{}
                          : MicProbe::meetingWindowApps(services_.windows, services_.processes);
        return [this, users = std::move(users), windows = std::move(windows)] {
            microphoneProbing_ = false;
            meetMicrophoneFacts(users, windows);
        };
    });
}

void Watcher::meetMicrophoneFacts(const std::vector<MicUse>& users,
                                  const std::set<std::string>& meetingWindows) {
    if (std::optional<std::vector<MicHolder>> holders = micWatcher_.holdersChanged(users)) {
        emit_(Wire::line(Wire::micHolders, *holders));
    }
    const double now = services_.loop.uptime();
    const Wire::EpochMs converter = [this](double uptime) { return epochMs(uptime); };
    for (const MeetingEvent& event : micWatcher_.update(now, users, meetingWindows)) {
        emit_(Wire::line(event, converter));
    }
}

void Watcher::watchSites() {
    if (!sitesEnabled_ || siteProbing_) {
        return;
    }
    siteProbing_ = true;
    services_.probes.run([this]() -> std::function<void()> {
        const MicProbe::BrowserTitle front =
            MicProbe::frontBrowserTitle(services_.windows, services_.processes);
        const bool titleAccess = services_.windows.titleAccess();
        return [this, front, titleAccess] {
            siteProbing_ = false;
            meetSiteFacts(front, titleAccess);
        };
    });
}

void Watcher::meetSiteFacts(const MicProbe::BrowserTitle& front, bool titleAccess) {
    // Switched off while the probe ran: the command has already said there is no site.
    if (!sitesEnabled_) {
        return;
    }
    // Where the window system tells nothing of the focused window, whether a browser is in front
    // is unknown too; the parent hears why no site comes, once.
    if (front.inBrowser || !titleAccess) {
        const SiteProbe probe = SiteProbe::classify(titleAccess, front.title, siteEntries_);
        if (!lastSiteProbe_ || *lastSiteProbe_ != probe) {
            lastSiteProbe_ = probe;
            emit_(Wire::line(Wire::siteProbe, probe));
        }
    } else {
        lastSiteProbe_.reset();
    }
    std::optional<std::string> key;
    if (front.title) {
        key = SiteRules::siteKey(*front.title, siteEntries_);
    }
    if (std::optional<SiteChange> change = siteWatcher_.update(std::move(key))) {
        emit_(Wire::line(Wire::site, change->site));
    }
}

void Watcher::keyEvent(const KeyEvent& event) {
    emitAll(machine_.handle(event));
}

void Watcher::eventsLost() {
    reconcileHeld();
}

void Watcher::createTapIfNeeded() {
    if (tapInstalled_) {
        return;
    }
    if (!services_.keyboard.createTap(*this)) {
        reportShortcut(TapState::failed);
        return;
    }
    tapInstalled_ = true;
    reportShortcut(TapState::ready);
}

void Watcher::reportShortcut(std::optional<TapState> state) {
    if (!state) {
        state = tapInstalled_                       ? TapState::ready
                : services_.keyboard.listenAccess() ? TapState::failed
                                                    : TapState::waiting;
    }
    std::string line = Wire::line(Wire::shortcut, machine_.active(), *state);
    if (line == lastShortcutLine_) {
        return;
    }
    lastShortcutLine_ = line;
    emit_(line);
}

void Watcher::emitAll(const std::vector<Output>& outputs) {
    for (const Output& output : outputs) {
        emit_(Wire::line(output));
    }
}

std::int64_t Watcher::epochMs(double uptime) const {
    const double wall = services_.loop.wallClock();
    const double sinceThen = services_.loop.uptime() - uptime;
    return static_cast<std::int64_t>(std::trunc((wall - sinceThen) * 1000.0));
}

}  // namespace cuewatch
