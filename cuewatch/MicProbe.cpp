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

std::string ownerBundleId(Processes& processes, std::int32_t pid) {
    return bundleIdentifier(processes.identity(pid));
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
        if (!window.title || !MicRules::isMeetingTitle(*window.title) || !window.ownerPid) {
            continue;
        }
        const std::string bundleId = ownerBundleId(processes, *window.ownerPid);
        if (!bundleId.empty()) {
            apps.insert(MicRules::appBundleId(bundleId));
        }
    }
    return apps;
}

BrowserTitle frontBrowserTitle(WindowSystem& windows, Processes& processes) {
    const std::optional<std::int32_t> pid = windows.frontmostPid();
    if (!pid) {
        return {};
    }
    const std::string bundleId = ownerBundleId(processes, *pid);
    if (bundleId.empty() || !SiteRules::isBrowser(bundleId)) {
        return {};
    }
    const std::optional<std::vector<WindowFacts>> list = windows.onScreenWindows();
    if (!list) {
        return {true, std::nullopt};
    }
    for (const WindowFacts& window : *list) {
        if (window.ownerPid == pid && window.normal && window.title && !window.title->empty()) {
            return {true, window.title};
        }
    }
    return {true, std::nullopt};
}

}  // namespace cuewatch::MicProbe
