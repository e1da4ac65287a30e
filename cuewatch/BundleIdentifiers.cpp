#include "BundleIdentifiers.h"

#include <algorithm>
#include <utility>

namespace cuewatch {

namespace {

// Executable names and Flatpak ids, lower case, of the meeting applications and browsers the
// rules know, each under the identifier the rules use for it.
constexpr std::pair<std::string_view, std::string_view> knownApplications[] = {
    {"zoom", "us.zoom.xos"},
    {"zoomlauncher", "us.zoom.xos"},
    {"us.zoom.zoom", "us.zoom.xos"},
    {"teams", "com.microsoft.teams"},
    {"teams-for-linux", "com.microsoft.teams"},
    {"com.github.ismaelmartinez.teams_for_linux", "com.microsoft.teams"},
    {"webex", "cisco-systems.spark"},
    {"ciscocollabhost", "cisco-systems.spark"},
    {"slack", "com.tinyspeck.slackmacgap"},
    {"com.slack.slack", "com.tinyspeck.slackmacgap"},
    {"discord", "com.hnc.discord"},
    {"com.discordapp.discord", "com.hnc.discord"},
    {"whatsapp-for-linux", "net.whatsapp.whatsapp"},
    {"com.github.eneshecan.whatsappforlinux", "net.whatsapp.whatsapp"},
    {"skypeforlinux", "com.skype.skype"},
    {"com.skype.client", "com.skype.skype"},
    {"firefox", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"firefox-bin", "org.mozilla.firefox"},
    {"org.mozilla.firefox", "org.mozilla.firefox"},
    {"firefox-developer-edition", "org.mozilla.firefoxdeveloperedition"},
    {"chrome", "com.google.chrome"},
    {"google-chrome", "com.google.chrome"},
    {"google-chrome-stable", "com.google.chrome"},
    {"com.google.chrome", "com.google.chrome"},
    {"google-chrome-beta", "com.google.chrome.beta"},
    {"google-chrome-unstable", "com.google.chrome.dev"},
    {"com.google.chromedev", "com.google.chrome.dev"},
    {"chromium", "org.chromium.chromium"},
    {"chromium-browser", "org.chromium.chromium"},
    {"org.chromium.chromium", "org.chromium.chromium"},
    {"msedge", "com.microsoft.edgemac"},
    {"microsoft-edge", "com.microsoft.edgemac"},
    {"microsoft-edge-stable", "com.microsoft.edgemac"},
    {"com.microsoft.edge", "com.microsoft.edgemac"},
    {"microsoft-edge-beta", "com.microsoft.edgemac.beta"},
    {"microsoft-edge-dev", "com.microsoft.edgemac.dev"},
    {"brave", "com.brave.browser"},
    {"brave-browser", "com.brave.browser"},
    {"brave-browser-stable", "com.brave.browser"},
    {"com.brave.browser", "com.brave.browser"},
    {"brave-browser-beta", "com.brave.browser.beta"},
    {"brave-browser-nightly", "com.brave.browser.nightly"},
    {"opera", "com.operasoftware.opera"},
    {"com.opera.opera", "com.operasoftware.opera"},
    {"vivaldi", "com.vivaldi.vivaldi"},
    {"vivaldi-bin", "com.vivaldi.vivaldi"},
    {"vivaldi-stable", "com.vivaldi.vivaldi"},
    {"com.vivaldi.vivaldi", "com.vivaldi.vivaldi"},
};

std::string asciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return lower;
}

}  // namespace

std::string_view knownBundleIdentifier(std::string_view flatpakIdOrExecutable) {
    const std::string key = asciiLower(flatpakIdOrExecutable);
    for (const auto& [name, identifier] : knownApplications) {
        if (name == key) {
            return identifier;
        }
    }
    return {};
}

std::string bundleIdentifier(const ProcessIdentity& identity) {
    if (identity.ofOurFamily) {
        return std::string(parentApplicationIdentifier);
    }
    for (const std::optional<std::string>& name : {identity.flatpakId, identity.executable}) {
        if (!name || name->empty()) {
            continue;
        }
        const std::string_view known = knownBundleIdentifier(*name);
        return known.empty() ? *name : std::string(known);
    }
    return {};
}

}  // namespace cuewatch
