#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CuewatchCore/MicWatcher.h"
#include "platform/AudioSystem.h"
#include "platform/Processes.h"
#include "platform/WindowSystem.h"

namespace cuewatch {

// The facts the meeting and site rules are fed with, gathered from the platform services.
// Nothing is remembered between calls and nothing fails: whatever a service cannot tell
// leaves the answer empty.
namespace MicProbe {

// One use per recording process, `bundleId` being the process's own identifier.
std::vector<MicUse> users(AudioSystem& audio, Processes& processes);

// The application keys of the owners of on-screen windows whose title looks like a meeting.
std::set<std::string> meetingWindowApps(WindowSystem& windows, Processes& processes);

struct BrowserTitle {
    bool inBrowser = false;
    std::optional<std::string> title;
    friend bool operator==(const BrowserTitle&, const BrowserTitle&) = default;
};

// Whether the frontmost application is a browser, and then the title of its front-most
// normal window with a non-empty title.
BrowserTitle frontBrowserTitle(WindowSystem& windows, Processes& processes);

// The name shown for an application: its desktop entry's Name, else the name the application
// gave itself, else the last dot-separated piece of its application key.
std::string displayName(Processes& processes, const ProcessIdentity& identity,
                        const std::string& bundleId, const std::string& ownName);

}  // namespace MicProbe

}  // namespace cuewatch
