#include "MicProbe.h"

#include "BundleIdentifiers.h"
#include "CuewatchCore/SiteRules.h"

namespace cuewatch::MicProbe {

namespace {

std::string lastPiece(const std::string& key) {
    std::string last;
    std::size_t start = 0;
    while (start <= key.size()) {
        const std::size_t dot = std::min(key.find('.', start), key.size());
        if (dot > start) {
            last = key.substr(start, dot - start);
        }
        start = dot + 1;
    }
    return last.empty() ? key : last;
}

// The key of a window's owner. The process tells our family apart, and what it runs names the
// application; a known application id names it where the process does not (a browser's
// window whose process runs under a wrapper's name), and an unknown one where nothing else
// does (Wayland tells no process).
std::string ownerBundleId(Processes& processes, const WindowOwner& owner) {
    const ProcessIdentity identity = owner.pid ? processes.identity(*owner.pid) : ProcessIdentity{};
    if (identity.ofOurFamily || !owner.appId) {
        return bundleIdentifier(identity);
    }
    if (const std::string_view known = knownBundleIdentifier(*owner.appId); !known.empty()) {
        return std::string(known);
    }
    std::string fromProcess = bundleIdentifier(identity);
    return fromProcess.empty() ? *owner.appId : fromProcess;
}

// Who a recording client is. A pid the kernel vouches for is the client. A claimed pid counts
// only outside a sandbox the server knows of, and only when the host process it names runs the
// executable the client named: a sandboxed client claims a pid of its sandbox, and the host
// process that happens to have that number (our own parent, say) is somebody else. Otherwise
// the client is what the server and the client say: its sandbox's application id, else its
// executable.
ProcessIdentity clientIdentity(Processes& processes, const RecordingClient& client) {
    if (client.kernelPid) {
        ProcessIdentity identity = processes.identity(*client.kernelPid);
        if (!identity.executable && !client.binary.empty()) {
            identity.executable = client.binary;
        }
        return identity;
    }
    if (client.claimedPid && client.sandboxAppId.empty()) {
        ProcessIdentity identity = processes.identity(*client.claimedPid);
        if (client.binary.empty() || identity.executable == client.binary) {
            return identity;
        }
    }
    ProcessIdentity identity;
    if (!client.sandboxAppId.empty()) {
        identity.flatpakId = client.sandboxAppId;
    }
    if (!client.binary.empty()) {
        identity.executable = client.binary;
    }
    return identity;
}

}  // namespace

std::string displayName(Processes& processes, const ProcessIdentity& identity,
                        const std::string& bundleId, const std::string& ownName) {
    const std::string app = MicRules::appBundleId(bundleId);
    std::vector<std::string> candidates;
    for (const std::optional<std::string>& name : {identity.flatpakId, identity.executable}) {
        if (name && !name->empty()) {
            candidates.push_back(*name);
        }
    }
    if (!app.empty()) {
        candidates.push_back(app);
    }
    if (std::optional<std::string> entryName = processes.desktopEntryName(candidates)) {
        return std::move(*entryName);
    }
    if (!ownName.empty()) {
        return ownName;
    }
    return lastPiece(app);
}

std::vector<MicUse> users(AudioSystem& audio, Processes& processes) {
    std::vector<MicUse> uses;
    for (const RecordingClient& client : audio.recordingClients()) {
        const ProcessIdentity identity = clientIdentity(processes, client);
        std::string bundleId = bundleIdentifier(identity);
        if (bundleId.empty()) {
            continue;
        }
        std::string name = displayName(processes, identity, bundleId, client.applicationName);
        uses.push_back(MicUse{std::move(bundleId), std::move(name)});
    }
    return uses;
}

std::set<std::string> meetingWindowApps(WindowSystem& windows, Processes& processes) {
    std::set<std::string> apps;
    const std::optional<std::vector<WindowFacts>> list = windows.onScreenWindows();
    if (!list) {
        return apps;
    }
    for (const WindowFacts& window : *list) {
        if (!window.title || !MicRules::isMeetingTitle(*window.title)) {
            continue;
        }
        const std::string bundleId = ownerBundleId(processes, window.owner);
        if (!bundleId.empty()) {
            apps.insert(MicRules::appBundleId(bundleId));
        }
    }
    return apps;
}

BrowserTitle frontBrowserTitle(WindowSystem& windows, Processes& processes) {
    const std::optional<WindowOwner> front = windows.frontmostOwner();
    if (!front) {
        return {};
    }
    const std::string bundleId = ownerBundleId(processes, *front);
    if (bundleId.empty() || !SiteRules::isBrowser(bundleId)) {
        return {};
    }
    const std::optional<std::vector<WindowFacts>> list = windows.onScreenWindows();
    if (!list) {
        return {true, std::nullopt};
    }
    for (const WindowFacts& window : *list) {
        if (window.owner == *front && window.normal && window.title && !window.title->empty()) {
            return {true, window.title};
        }
    }
    return {true, std::nullopt};
}

}  // namespace cuewatch::MicProbe
