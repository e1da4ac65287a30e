#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "CuewatchCore/MicWatcher.h"
#include "Printers.h"

namespace cuewatch {
namespace {

TEST(MicRules, AppBundleIdFoldsHelpersAndWebEngineProcesses) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"com.apple.WebKit.GPU", "com.apple.Safari"},
        {"com.apple.WebKit.WebContent", "com.apple.Safari"},
        {"com.apple.webkit.GPU", "com.apple.webkit.GPU"},
        {"com.apple.WebKit", "com.apple.WebKit"},
        {"com.google.Chrome.helper", "com.google.Chrome"},
        {"com.google.Chrome.Helper.Renderer", "com.google.Chrome"},
        {"com.google.Chrome.HELPER", "com.google.Chrome"},
        {"us.zoom.xos.helper", "us.zoom.xos"},
        {"com.example.helperapp", "com.example"},
        {"com.example.helpe", "com.example.helpe"},
        {".helper", ""},
        {"", ""},
        {"us.zoom.xos", "us.zoom.xos"},
    };
    for (const auto& [id, key] : cases) {
        EXPECT_EQ(MicRules::appBundleId(id), key) << id;
    }
}

TEST(MicRules, IsExcludedCoversSystemPrefixesAndTheParentsOwnIdentifiers) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"com.apple.siri", true},
        {"com.apple.siriextra", true},
        {"com.apple.Siri.helper", true},
        {"COM.APPLE.QUICKTIMEPLAYERX", true},
        {"com.apple.quicktimeplayerx2", true},
        {"com.halvexlabs.desktop", true},
        {"com.halvexlabs.desktop.helper", true},
        {"com.halvexlabs.desktop.renderer", true},
        {"COM.HALVEXLABS.DESKTOP", true},
        {"com.halvexlabs.desktopx", false},
        {"com.halvex.davororez", true},
        {"com.halvex.davororez.x", true},
        {"com.halvex.davororezz", false},
        {"com.apple.voicememos", true},
        {"com.apple.facetime", false},
        {"com.apple.spee", false},
        {"us.zoom.xos", false},
        {"", false},
    };
    for (const auto& [id, excluded] : cases) {
        EXPECT_EQ(MicRules::isExcluded(id), excluded) << id;
    }
}

TEST(MicRules, IsMeetingAppComparesLowerCased) {
    EXPECT_TRUE(MicRules::isMeetingApp("US.ZOOM.XOS"));
    EXPECT_TRUE(MicRules::isMeetingApp("zoom.us"));
    EXPECT_TRUE(MicRules::isMeetingApp("com.apple.FaceTime"));
    EXPECT_TRUE(MicRules::isMeetingApp("com.microsoft.teams2"));
    EXPECT_FALSE(MicRules::isMeetingApp("us.zoom.xos.helper"));
    EXPECT_FALSE(MicRules::isMeetingApp("com.google.Chrome"));
    EXPECT_TRUE(MicRules::isMeetingApp(MicRules::appBundleId("us.zoom.xos.helper")));
}

TEST(MicRules, HoldIsInstantForMeetingAppsAndMeetingWindowsOnly) {
    EXPECT_EQ(MicRules::hold("us.zoom.xos", false), MicRules::instantSeconds);
    EXPECT_EQ(MicRules::hold("com.google.Chrome", true), MicRules::instantSeconds);
    EXPECT_EQ(MicRules::hold("com.google.Chrome", false), std::nullopt);
    EXPECT_EQ(MicRules::instantSeconds, 0.0);
    EXPECT_EQ(MicRules::gapSeconds, 3.0);
    EXPECT_EQ(MicRules::graceSeconds, 60.0);
}

TEST(MicRules, IsMeetingTitle) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Meet - abc-defg-hij", true},
        {"Meet \xE2\x80\x93 Weekly", true},
        {"MEET", true},
        {"meet", true},
        {"Meeting notes", false},
        {"Meet-up plans", false},
        {"Zoom Meeting", true},
        {"Zoom Workplace", true},
        {"Planning | Microsoft Teams", true},
        {"Google Meet - Standup", true},
        {"meet.google.com/abc-defg-hij", true},
        {"app.zoom.us - Chrome", true},
        {"teams.microsoft.com", true},
        {"Design review \xE2\x80\x94 Whereby", true},
        {"Cisco Webex", true},
        {"Jitsi Meet", true},
        {"Slack Huddle", true},
        {"GoToMeeting", true},
        {"BlueJeans", true},
        {"Inbox - Gmail", false},
        {"", false},
        // A decomposed letter still lower-cases and composes like its composed form.
        {"MEET - E\xCC\x81quipe", true},
    };
    for (const auto& [title, meeting] : cases) {
        EXPECT_EQ(MicRules::isMeetingTitle(title), meeting) << title;
    }
}

MicUse use(std::string id, std::string name = "App") {
    return {std::move(id), std::move(name)};
}
MeetingEvent started(std::string key, std::string name, double since) {
    return MeetingEvent::started(use(std::move(key), std::move(name)), since);
}
MeetingEvent ended(std::string key, std::string name) {
    return MeetingEvent::ended(use(std::move(key), std::move(name)));
}
using Events = std::vector<MeetingEvent>;
using Windows = std::set<std::string>;

// One poll: the time, the microphone users, the meeting-window owners, and what must come out.
struct Poll {
    double now;
    std::vector<MicUse> users;
    Windows windows;
    Events expected;
};

struct Timeline {
    std::string name;
    std::vector<Poll> polls;
    std::vector<MicUse> activeAfter;
};

class MeetingTimelines : public testing::TestWithParam<Timeline> {};

TEST_P(MeetingTimelines, GiveTheExpectedEventsPollByPoll) {
    MicWatcher watcher;
    for (const Poll& poll : GetParam().polls) {
        EXPECT_EQ(watcher.update(poll.now, poll.users, poll.windows), poll.expected)
            << "at now = " << poll.now;
    }
    EXPECT_EQ(watcher.active(), GetParam().activeAfter);
}

const MicUse zoom = use("us.zoom.xos", "Zoom");
const MicUse chrome = use("com.google.Chrome", "Google Chrome");
const MicUse chromeHelper = use("com.google.Chrome.helper", "Google Chrome Helper");
const MicUse skype = use("com.skype.skype", "Skype");
const MicUse teams = use("com.microsoft.teams", "Teams");

INSTANTIATE_TEST_SUITE_P(
    Watcher, MeetingTimelines,
    testing::Values(
        Timeline{"MeetingAppStartsAtOnce",
                 {{100, {zoom}, {}, {started("us.zoom.xos", "Zoom", 100)}}, {101, {zoom}, {}, {}}},
                 {zoom}},
        Timeline{"MeetingWindowDatesBackToFirstHold",
                 {{100, {chromeHelper}, {}, {}},
                  {101, {chromeHelper}, {}, {}},
                  {102, {chromeHelper}, {}, {}},
                  {103,
                   {chromeHelper},
                   {"com.google.Chrome"},
                   {started("com.google.Chrome", "Google Chrome Helper", 100)}},
                  // The window may go; the meeting lasts as long as the microphone is held.
                  {104, {chromeHelper}, {}, {}}},
                 {use("com.google.Chrome", "Google Chrome Helper")}},
        Timeline{"WindowMembershipIsExactAndCaseSensitive",
                 {{100, {chrome}, {"com.google.chrome"}, {}}, {101, {chrome}, {"Chrome"}, {}}},
                 {}},
        Timeline{"NonMeetingAppNeverStartsAMeeting",
                 {{0, {chrome}, {}, {}}, {1000, {chrome}, {}, {}}},
                 {}},
        Timeline{"MeetingEndsAfterSixtySecondsAway",
                 {{200, {zoom}, {}, {started("us.zoom.xos", "Zoom", 200)}},
                  {201, {}, {}, {}},
                  {259.999, {}, {}, {}},
                  {260, {}, {}, {ended("us.zoom.xos", "Zoom")}},
                  {261, {}, {}, {}}},
                 {}},
        Timeline{"ShortAbsenceNeitherEndsNorRestarts",
                 {{200, {zoom}, {}, {started("us.zoom.xos", "Zoom", 200)}},
                  {230, {}, {}, {}},
                  {259, {zoom}, {}, {}},
                  {318, {}, {}, {}},
                  {319, {}, {}, {ended("us.zoom.xos", "Zoom")}}},
                 {}},
        Timeline{"EndedCarriesTheLastNameSeen",
                 {{0, {use("us.zoom.xos", "Zoom")}, {}, {started("us.zoom.xos", "Zoom", 0)}},
                  {1, {use("us.zoom.xos", "Zoom Workplace")}, {}, {}},
                  {61, {}, {}, {ended("us.zoom.xos", "Zoom Workplace")}}},
                 {}},
        Timeline{"UntrackedAfterMoreThanThreeSecondsAway",
                 {{10, {chrome}, {}, {}},
                  {13, {}, {}, {}},
                  // Still tracked at 13: the old since holds.
                  {13,
                   {chrome},
                   {"com.google.Chrome"},
                   {started("com.google.Chrome", "Google Chrome", 10)}}},
                 {chrome}},
        Timeline{"ForgottenTrackStartsAfresh",
                 {{10, {chrome}, {}, {}},
                  {13.5, {}, {}, {}},
                  {20,
                   {chrome},
                   {"com.google.Chrome"},
                   {started("com.google.Chrome", "Google Chrome", 20)}}},
                 {chrome}},
        Timeline{"FirstProcessOfAnApplicationWins",
                 {{5,
                   {use("us.zoom.xos", "Zoom"), use("us.zoom.xos.helper", "Zoom Helper")},
                   {},
                   {started("us.zoom.xos", "Zoom", 5)}}},
                 {zoom}},
        Timeline{
            "ExcludedAndEmptyKeysNeverCount",
            {{5, {use("com.apple.voicememos"), use(".helper"), use("com.apple.Siri.x")}, {}, {}},
             {6, {use("com.apple.voicememos")}, {"com.apple.voicememos", ""}, {}}},
            {}},
        Timeline{"EndedBeforeStartedEachByKey",
                 {{0, {skype}, {}, {started("com.skype.skype", "Skype", 0)}},
                  {60,
                   {zoom, teams},
                   {},
                   {ended("com.skype.skype", "Skype"), started("com.microsoft.teams", "Teams", 60),
                    started("us.zoom.xos", "Zoom", 60)}}},
                 {teams, zoom}},
        Timeline{"SeveralEndsAreSortedToo",
                 {{0,
                   {zoom, skype, teams},
                   {},
                   {started("com.microsoft.teams", "Teams", 0),
                    started("com.skype.skype", "Skype", 0), started("us.zoom.xos", "Zoom", 0)}},
                  {60,
                   {},
                   {},
                   {ended("com.microsoft.teams", "Teams"), ended("com.skype.skype", "Skype"),
                    ended("us.zoom.xos", "Zoom")}}},
                 {}}),
    [](const testing::TestParamInfo<Timeline>& info) { return info.param.name; });

TEST(MicWatcher, HoldersChangedReportsOnlyChanges) {
    MicWatcher watcher;
    EXPECT_EQ(watcher.holdersChanged({}), std::nullopt);
    const std::vector<MicHolder> one = {{"us.zoom.xos", "us.zoom.xos", false}};
    EXPECT_EQ(watcher.holdersChanged({zoom}), one);
    EXPECT_EQ(watcher.holdersChanged({use("us.zoom.xos", "Another name")}), std::nullopt);
    EXPECT_EQ(watcher.holdersChanged({}), std::vector<MicHolder>{});
    EXPECT_EQ(watcher.holdersChanged({}), std::nullopt);
}

TEST(MicWatcher, HoldersAreSortedStablyByRawIdentifier) {
    MicWatcher watcher;
    const std::vector<MicUse> users = {
        use("us.zoom.xos.helper", "second"),
        use("com.apple.voicememos"),
        use("us.zoom.xos", "a"),
        use(".helper"),
        use("us.zoom.xos", "b"),
        use("Z.upper"),
        use("\xC3\xA9.accent"),
    };
    const std::vector<MicHolder> expected = {
        {".helper", "", false},
        {"Z.upper", "Z.upper", false},
        {"com.apple.voicememos", "com.apple.voicememos", true},
        {"us.zoom.xos", "us.zoom.xos", false},
        {"us.zoom.xos", "us.zoom.xos", false},
        {"us.zoom.xos.helper", "us.zoom.xos", false},
        {"\xC3\xA9.accent", "\xC3\xA9.accent", false},
    };
    EXPECT_EQ(watcher.holdersChanged(users), expected);
}

// With random polls, a meeting is started at most once per run of holding, every ended event
// follows a started one, and `active` always lists exactly the started, unended meetings.
TEST(MicWatcher, RandomPollsKeepStartedAndEndedPaired) {
    const std::vector<MicUse> pool = {
        zoom, chrome, chromeHelper, skype, teams, use("com.apple.siri"), use("org.example.app")};
    std::mt19937 random(7);
    for (int run = 0; run < 50; ++run) {
        MicWatcher watcher;
        std::set<std::string> open;
        double now = 0;
        for (int i = 0; i < 400; ++i) {
            now += (random() % 10 == 0) ? 30.0 : 1.0;
            std::vector<MicUse> users;
            for (const MicUse& candidate : pool) {
                if (random() % 3 == 0) {
                    users.push_back(candidate);
                }
            }
            Windows windows;
            if (random() % 4 == 0) {
                windows.insert("com.google.Chrome");
            }
            const Events events = watcher.update(now, users, windows);
            bool seenStarted = false;
            for (const MeetingEvent& event : events) {
                const std::string& key = event.use().bundleId;
                if (event.isStarted()) {
                    seenStarted = true;
                    ASSERT_TRUE(open.insert(key).second) << key << " started twice";
                    ASSERT_LE(std::get<MeetingEvent::Started>(event.value).since, now);
                } else {
                    ASSERT_FALSE(seenStarted) << "ended after started";
                    ASSERT_EQ(open.erase(key), 1u) << key << " ended without start";
                }
            }
            std::set<std::string> active;
            for (const MicUse& meeting : watcher.active()) {
                active.insert(meeting.bundleId);
            }
            ASSERT_EQ(active, open);
        }
    }
}

}  // namespace
}  // namespace cuewatch
