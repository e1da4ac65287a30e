#pragma once

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cuewatch {

// One process running microphone input. From the probe, `bundleId` is the process's own
// identifier; inside the watcher and in every event it is the application key.
struct MicUse {
    std::string bundleId;
    std::string name;
    friend bool operator==(const MicUse&, const MicUse&) = default;
};

struct MeetingEvent {
    // `since`: when the application was first seen holding the microphone in its current run
    // of holding, in seconds on the caller's clock.
    struct Started {
        MicUse use;
        double since = 0;
        friend bool operator==(const Started&, const Started&) = default;
    };
    // `use` is the last one seen for the application.
    struct Ended {
        MicUse use;
        friend bool operator==(const Ended&, const Ended&) = default;
    };

    std::variant<Started, Ended> value;

    static MeetingEvent started(MicUse use, double since) {
        return {Started{std::move(use), since}};
    }
    static MeetingEvent ended(MicUse use) { return {Ended{std::move(use)}}; }

    const MicUse& use() const;
    bool isStarted() const { return std::holds_alternative<Started>(value); }
    friend bool operator==(const MeetingEvent&, const MeetingEvent&) = default;
};

// One entry of the holder list shown to the parent.
struct MicHolder {
    // Exactly as the probe reported it.
    std::string bundleId;
    // Its application key.
    std::string app;
    bool excluded = false;
    friend bool operator==(const MicHolder&, const MicHolder&) = default;
};

// Which applications count, and for what. Identifiers are compared after the full Unicode
// lower-case mapping and NFC.
namespace MicRules {

// Seconds a meeting application, or one showing a meeting window, must hold the microphone
// before its meeting starts.
inline constexpr double instantSeconds = 0.0;
// A tracked application that has not started a meeting is forgotten after this long away.
inline constexpr double gapSeconds = 3.0;
// A started meeting ends when its application has been away this long or longer.
inline constexpr double graceSeconds = 60.0;

inline constexpr std::array<std::string_view, 13> meetingApps = {
    "us.zoom.xos",
    "zoom.us",
    "com.microsoft.teams",
    "com.microsoft.teams2",
    "com.apple.facetime",
    "com.cisco.webexmeetingsapp",
    "cisco-systems.spark",
    "com.webex.meetingmanager",
    "com.tinyspeck.slackmacgap",
    "com.hnc.discord",
    "net.whatsapp.whatsapp",
    "desktop.whatsapp",
    "com.skype.skype",
};

// Stored as written; an entry starting with "com.apple." also covers every identifier that
// merely continues it, the others only themselves and their dot-separated children.
inline constexpr std::array<std::string_view, 10> excludedPrefixes = {
    "com.halvexlabs.desktop",  "com.halvex.davororez",
    "com.apple.speech",        "com.apple.siri",
    "com.apple.assistant",     "com.apple.corespeech",
    "com.apple.voicememos",    "com.apple.voicecontrol",
    "com.apple.accessibility", "com.apple.QuickTimePlayerX",
};

// Fragments searched anywhere in a lower-cased window title.
inline constexpr std::array<std::string_view, 13> meetingTitleFragments = {
    "google meet",     "meet.google.com",     "zoom meeting", "zoom workplace", "app.zoom.us",
    "microsoft teams", "teams.microsoft.com", "whereby",      "webex",          "jitsi meet",
    "huddle",          "gotomeeting",         "bluejeans",
};

// The application key: web-engine processes count for Safari, and everything from the first
// ".helper" (any letter case) on is cut off.
std::string appBundleId(std::string_view bundleId);
bool isExcluded(std::string_view bundleId);
bool isMeetingApp(std::string_view bundleId);
// Seconds of holding needed before a meeting starts, or no value when the application can
// never start one by itself.
std::optional<double> hold(std::string_view bundleId, bool meetingWindow);
bool isMeetingTitle(std::string_view title);

}  // namespace MicRules

// Decides from the microphone holders when meetings start and end. A plain value without a
// lock; `now` values passed to `update` must never decrease.
class MicWatcher {
  public:
    // The sorted holder list when it differs from the one given out last, otherwise no value.
    std::optional<std::vector<MicHolder>> holdersChanged(const std::vector<MicUse>& users);

    // One poll: every `ended` event before every `started` one, each kind ascending by
    // application key. `meetingWindows` holds the application keys owning an on-screen
    // meeting window.
    std::vector<MeetingEvent> update(double now, const std::vector<MicUse>& users,
                                     const std::set<std::string>& meetingWindows);

    // The uses of all meetings in progress, ascending by application key.
    std::vector<MicUse> active() const;

  private:
    struct Track {
        double since = 0;
        double lastSeen = 0;
        bool started = false;
        MicUse use;
    };

    std::map<std::string, Track> tracks_;
    std::vector<MicHolder> lastHolders_;
};

}  // namespace cuewatch
