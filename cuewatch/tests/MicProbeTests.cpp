// The probes over platform facts: who records, who shows a meeting window, what the frontmost
// browser shows, and the identifiers and names they go by.

#include <gtest/gtest.h>

#include "BundleIdentifiers.h"
#include "CuewatchCore/MicWatcher.h"
#include "CuewatchCore/SiteRules.h"
#include "MicProbe.h"
#include "platform/simulated/SimulatedServices.h"
#include "support/PulseClients.h"

namespace cuewatch {
namespace {

using testing::client;

struct IdentityCase {
    ProcessIdentity identity;
    std::string expected;
};

TEST(BundleIdentifierTest, FlatpakIdThenExecutableThroughTheTableElseAsTheyAre) {
    const IdentityCase cases[] = {
        {{std::nullopt, "zoom"}, "us.zoom.xos"},
        {{"us.zoom.Zoom", "zoom"}, "us.zoom.xos"},
        {{std::nullopt, "firefox"}, "org.mozilla.firefox"},
        {{std::nullopt, "firefox-esr"}, "org.mozilla.firefox"},
        {{"org.mozilla.firefox", "firefox"}, "org.mozilla.firefox"},
        {{std::nullopt, "google-chrome"}, "com.google.chrome"},
        {{std::nullopt, "chrome"}, "com.google.chrome"},
        {{"com.google.Chrome", "chrome"}, "com.google.chrome"},
        {{std::nullopt, "Discord"}, "com.hnc.discord"},
        {{"org.gnome.Recorder", "gnome-sound-recorder"}, "org.gnome.Recorder"},
        {{std::nullopt, "parec"}, "parec"},
        {{"", "parec"}, "parec"},
        {{std::nullopt, std::nullopt}, ""},
        // Our parent and its other children are the parent application, whatever they run.
        {{std::nullopt, "zoom", true}, "com.halvexlabs.desktop"},
        {{"org.mozilla.firefox", "firefox", true}, "com.halvexlabs.desktop"},
        {{std::nullopt, std::nullopt, true}, "com.halvexlabs.desktop"},
    };
    for (const IdentityCase& c : cases) {
        EXPECT_EQ(bundleIdentifier(c.identity), c.expected)
            << c.identity.flatpakId.value_or("-") << " " << c.identity.executable.value_or("-");
    }
}

TEST(BundleIdentifierTest, EveryBrowserAndMeetingApplicationOfTheTableIsKnownToTheRules) {
    for (const char* name : {"firefox", "chrome", "chromium", "msedge", "brave-browser", "opera",
                             "vivaldi", "google-chrome-beta", "google-chrome-unstable",
                             "microsoft-edge-beta", "microsoft-edge-dev", "brave-browser-beta",
                             "brave-browser-nightly", "firefox-developer-edition"}) {
        EXPECT_TRUE(SiteRules::isBrowser(knownBundleIdentifier(name))) << name;
    }
    for (const char* name : {"zoom", "teams", "teams-for-linux", "webex", "slack", "discord",
                             "whatsapp-for-linux", "skypeforlinux"}) {
        EXPECT_TRUE(MicRules::isMeetingApp(knownBundleIdentifier(name))) << name;
    }
}

// Wayland clients name themselves by app id (a desktop id without ".desktop", or a name of their
// own), in the letter case they like.
TEST(BundleIdentifierTest, WaylandApplicationIdsMeetTheKeysOfTheSameApplications) {
    const std::pair<const char*, const char*> cases[] = {
        {"firefox", "org.mozilla.firefox"},
        {"org.mozilla.firefox", "org.mozilla.firefox"},
        {"chromium", "org.chromium.chromium"},
        {"google-chrome", "com.google.chrome"},
        {"com.google.Chrome", "com.google.chrome"},
        {"microsoft-edge", "com.microsoft.edgemac"},
        {"brave-browser", "com.brave.browser"},
        {"com.brave.Browser", "com.brave.browser"},
        {"zoom", "us.zoom.xos"},
        {"us.zoom.Zoom", "us.zoom.xos"},
        {"com.slack.Slack", "com.tinyspeck.slackmacgap"},
        {"teams-for-linux", "com.microsoft.teams"},
    };
    for (const auto& [appId, key] : cases) {
        EXPECT_EQ(knownBundleIdentifier(appId), key) << appId;
    }
}

class ProbeTest : public ::testing::Test {
  protected:
    SimulatedAudio audio;
    SimulatedWindows windows;
    SimulatedProcesses processes;
};

TEST_F(ProbeTest, DisplayNameTakesTheDesktopEntryThenTheOwnNameThenTheLastPiece) {
    processes.desktopEntries["zoom"] = "Zoom Workplace";
    EXPECT_EQ(MicProbe::displayName(processes, {std::nullopt, "zoom"}, "us.zoom.xos", "zoom"),
              "Zoom Workplace");
    EXPECT_EQ(MicProbe::displayName(processes, {std::nullopt, "rec"}, "tools.recorder", "Recorder"),
              "Recorder");
    EXPECT_EQ(MicProbe::displayName(processes, {}, "tools.recorder", ""), "recorder");
    EXPECT_EQ(MicProbe::displayName(processes, {}, "...", ""), "...");
    EXPECT_EQ(MicProbe::displayName(processes, {}, "com.google.Chrome.helper.x", ""), "Chrome");
}

TEST_F(ProbeTest, DesktopEntryIsLookedUpByFlatpakIdExecutableAndKey) {
    processes.desktopEntries["org.gnome.recorder"] = "Sound Recorder";
    EXPECT_EQ(MicProbe::displayName(processes, {"org.gnome.Recorder", "gnome-sound-recorder"},
                                    "org.gnome.Recorder", "x"),
              "Sound Recorder");
    processes.desktopEntries["us.zoom.xos"] = "Zoom by key";
    EXPECT_EQ(MicProbe::displayName(processes, {std::nullopt, "zoom"}, "us.zoom.xos", "x"),
              "Zoom by key");
}

TEST_F(ProbeTest, UsersNameEachRecordingProcessAndSkipThoseWithoutAnyIdentity) {
    processes.identities[10] = {std::nullopt, "zoom"};
    processes.identities[20] = {"org.mozilla.firefox", "firefox"};
    processes.identities[30] = {std::nullopt, "bash"};
    audio.clients = {
        client(10, "", "Zoom"),
        // A claimed pid whose process runs something else is not the client's.
        client(30, "chrome", "Chromium-ish"),
        client(20, "firefox", "Firefox"),
        client(std::nullopt, "", "anonymous"),
        client(std::nullopt, "arecord", ""),
    };
    EXPECT_EQ(MicProbe::users(audio, processes),
              (std::vector<MicUse>{{"us.zoom.xos", "Zoom"},
                                   {"com.google.chrome", "Chromium-ish"},
                                   {"org.mozilla.firefox", "Firefox"},
                                   {"arecord", "arecord"}}));
}

TEST_F(ProbeTest, OurFamilyRecordingIsTheExcludedParentApplication) {
    processes.identities[10] = {std::nullopt, "zoom", true};
    processes.identities[20] = {std::nullopt, "zoom"};
    audio.clients = {client(10, "zoom", "Zoom"), client(20, "zoom", "Zoom")};
    const std::vector<MicUse> users = MicProbe::users(audio, processes);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].bundleId, "com.halvexlabs.desktop");
    EXPECT_TRUE(MicRules::isExcluded(users[0].bundleId));
    EXPECT_EQ(users[1].bundleId, "us.zoom.xos");
}

// A sandboxed client claims a pid of its sandbox (2, say); on the host that number belongs to
// somebody else, here our own parent or another application's sandbox.
TEST_F(ProbeTest, ClaimedPidCountsOnlyWhereItsProcessRunsTheClaimedExecutable) {
    processes.identities[2] = {std::nullopt, "halvex-desktop", true};
    processes.identities[3] = {"com.slack.Slack", "slack"};
    processes.identities[5] = {std::nullopt, "zoom", true};
    processes.identities[7] = {"org.mozilla.firefox", "firefox"};
    const std::pair<RecordingClient, std::string> cases[] = {
        {client(2, "zoom", "Zoom"), "us.zoom.xos"},
        {client(3, "firefox", "Firefox", std::nullopt, "org.mozilla.firefox"),
         "org.mozilla.firefox"},
        {client(4, "chrome", "Chrome", std::nullopt, "com.google.Chrome"), "com.google.chrome"},
        {client(4, "", "Nameless", std::nullopt, "us.zoom.Zoom"), "us.zoom.xos"},
        // A claim that agrees is the process, sandbox and family included.
        {client(7, "firefox", "Firefox"), "org.mozilla.firefox"},
        {client(5, "zoom", "Zoom"), "com.halvexlabs.desktop"},
        // The kernel's word beats any claim.
        {client(99, "chrome", "Chrome", 5), "com.halvexlabs.desktop"},
        {client(2, "zoom", "Zoom", 3), "com.tinyspeck.slackmacgap"},
        {client(std::nullopt, "zoom", "Zoom", 6), "us.zoom.xos"},
    };
    for (const auto& [recording, expected] : cases) {
        audio.clients = {recording};
        const std::vector<MicUse> users = MicProbe::users(audio, processes);
        ASSERT_EQ(users.size(), 1u) << expected;
        EXPECT_EQ(users.front().bundleId, expected)
            << recording.claimedPid.value_or(0) << " " << recording.binary;
    }
}

TEST_F(ProbeTest, MeetingWindowAppsAreTheKeysOfOwnersOfMeetingTitles) {
    processes.identities[1] = {std::nullopt, "chrome"};
    processes.identities[2] = {std::nullopt, "firefox"};
    processes.identities[3] = {std::nullopt, "slack"};
    processes.identities[4] = {std::nullopt, "chrome", true};
    windows.windows = std::vector<WindowFacts>{
        {"Meet - abc-defg-hij - Google Chrome", {1}, true},
        {"Inbox - Mozilla Firefox", {2}, true},
        {"Huddle with the team", {3}, false},
        {"Zoom Meeting", {}, true},
        {std::nullopt, {2}, true},
        {"Zoom Meeting", {99}, true},
        {"Microsoft Teams", {4}, true},
        // Wayland owners: the application id the client gave, in any letter case.
        {"Zoom Meeting", {std::nullopt, "us.zoom.Zoom"}, true},
        {"Standup | Microsoft Teams", {std::nullopt, "teams-for-linux"}, true},
        {"Daily sync - Jitsi Meet", {std::nullopt, "org.example.Unknown"}, true},
        // Our parent's window says it is a browser: the process decides.
        {"Meet - abc-defg-hij", {4, "chromium"}, true},
    };
    EXPECT_EQ(
        MicProbe::meetingWindowApps(windows, processes),
        (std::set<std::string>{"com.google.chrome", "com.halvexlabs.desktop", "com.microsoft.teams",
                               "com.tinyspeck.slackmacgap", "org.example.Unknown", "us.zoom.xos"}));
    windows.windows.reset();
    EXPECT_EQ(MicProbe::meetingWindowApps(windows, processes), std::set<std::string>{});
}

struct BrowserCase {
    const char* name;
    std::optional<WindowOwner> frontmost;
    std::optional<std::vector<WindowFacts>> windows;
    MicProbe::BrowserTitle expected;
};

void PrintTo(const BrowserCase& c, std::ostream* out) {
    *out << c.name;
}

class FrontBrowserTest : public ProbeTest, public ::testing::WithParamInterface<BrowserCase> {};

TEST_P(FrontBrowserTest, FindsTheFrontmostNormalTitledWindowOfTheFrontmostBrowser) {
    processes.identities[1] = {std::nullopt, "firefox"};
    processes.identities[2] = {std::nullopt, "gedit"};
    windows.frontmost = GetParam().frontmost;
    windows.windows = GetParam().windows;
    EXPECT_EQ(MicProbe::frontBrowserTitle(windows, processes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrontBrowserTest,
    ::testing::Values(
        BrowserCase{"noFrontmost", std::nullopt, std::vector<WindowFacts>{{"a", {1}, true}}, {}},
        BrowserCase{"notABrowser", WindowOwner{2}, std::vector<WindowFacts>{{"a", {2}, true}}, {}},
        BrowserCase{
            "unknownProcess", WindowOwner{7}, std::vector<WindowFacts>{{"a", {7}, true}}, {}},
        BrowserCase{"noList", WindowOwner{1}, std::nullopt, {true, std::nullopt}},
        BrowserCase{"onlyPanels",
                    WindowOwner{1},
                    std::vector<WindowFacts>{{"Panel", {1}, false}},
                    {true, std::nullopt}},
        BrowserCase{"emptyNameSkipped",
                    WindowOwner{1},
                    std::vector<WindowFacts>{{"", {1}, true}, {"Second", {1}, true}},
                    {true, "Second"}},
        BrowserCase{"otherOwnersSkipped",
                    WindowOwner{1},
                    std::vector<WindowFacts>{{"Editor", {2}, true}, {"Mine", {1}, true}},
                    {true, "Mine"}},
        BrowserCase{"noQualifyingWindow",
                    WindowOwner{1},
                    std::vector<WindowFacts>{{"", {1}, true}, {std::nullopt, {1}, true}},
                    {true, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProbeTest, NonBrowserFrontmostDoesNotReadTheWindowList) {
    processes.identities[2] = {std::nullopt, "gedit"};
    windows.frontmost = WindowOwner{2};
    MicProbe::frontBrowserTitle(windows, processes);
    EXPECT_EQ(windows.listReads, 0);
}

}  // namespace
}  // namespace cuewatch
