// The watcher's behaviour on the simulated backend: every platform fact is set by the test
// and time passes only on the virtual clock, so the 60-second meeting grace takes no time.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Watcher.h"
#include "platform/simulated/SimulatedLoop.h"
#include "platform/simulated/SimulatedServices.h"

namespace cuewatch {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const Modifiers controlOption = Modifiers::control | Modifiers::option;
const Modifiers optionCommand = Modifiers::option | Modifiers::command;

const std::string bothReady =
    R"({"type":"shortcut","combos":["control+option","option+command"],"tap":"ready"})";
const std::string bothFailed =
    R"({"type":"shortcut","combos":["control+option","option+command"],"tap":"failed"})";
const std::string bothWaiting =
    R"({"type":"shortcut","combos":["control+option","option+command"],"tap":"waiting"})";
const std::string readyGranted = R"({"type":"ready","inputMonitoring":"granted"})";
const std::string readyDenied = R"({"type":"ready","inputMonitoring":"denied"})";
const std::string supported = R"({"type":"meeting-support","supported":true})";
const std::string unsupported = R"({"type":"meeting-support","supported":false})";
const std::string pttDown = R"({"type":"ptt","state":"down"})";
const std::string pttUp = R"({"type":"ptt","state":"up"})";
const std::string permissionGranted = R"({"type":"permission","inputMonitoring":"granted"})";
const std::string permissionDenied = R"({"type":"permission","inputMonitoring":"denied"})";
const std::string noSite = R"({"type":"site","site":null})";

constexpr std::int32_t zoomPid = 100;
constexpr std::int32_t chromePid = 200;
constexpr std::int32_t editorPid = 300;

class WatcherTest : public ::testing::Test {
  protected:
    WatcherTest() {
        processes.identities[zoomPid] = ProcessIdentity{std::nullopt, "zoom"};
        processes.identities[chromePid] = ProcessIdentity{std::nullopt, "chrome"};
        processes.identities[editorPid] = ProcessIdentity{std::nullopt, "gedit"};
    }

    // The lines written since the last call.
    Lines take() { return std::exchange(lines, {}); }

    void startQuietly() {
        watcher.start();
        take();
    }

    void command(Command c) {
        loop.post([this, c = std::move(c)] { watcher.apply(c); });
        loop.runPending();
    }

    SimulatedLoop loop;
    SimulatedKeyboard keyboard;
    SimulatedAudio audio;
    SimulatedWindows windows;
    SimulatedProcesses processes;
    SimulatedHaptics haptics;
    SimulatedProbes probes;
    Lines lines;
    Watcher watcher{Services{loop, keyboard, audio, windows, processes, haptics, probes},
                    [this](std::string_view line) { lines.emplace_back(line); }};
};

struct StartCase {
    const char* name;
    bool access;
    bool tapWorks;
    bool meetingSupport;
    Lines expected;
};

void PrintTo(const StartCase& c, std::ostream* out) {
    *out << c.name;
}

class StartUpTest : public WatcherTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartUpTest, WritesTheFirstLinesInTheOrderOfItsPermissionCase) {
    keyboard.access = GetParam().access;
    keyboard.tapWorks = GetParam().tapWorks;
    audio.supported = GetParam().meetingSupport;
    watcher.start();
    EXPECT_EQ(take(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartUpTest,
    ::testing::Values(
        StartCase{"grantedWithTap", true, true, true, {bothReady, readyGranted, supported}},
        StartCase{"grantedTapFailing", true, false, true, {bothFailed, readyGranted, supported}},
        StartCase{"denied", false, true, true, {readyDenied, supported, bothWaiting}},
        StartCase{"noMeetingDetection", true, true, false, {bothReady, readyGranted, unsupported}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatcherTest, PollsNothingUntilEachTimerHasWaitedOnePeriod) {
    audio.clients = {RecordingClient{zoomPid, "zoom", "Zoom", std::nullopt, ""}};
    windows.frontmost = WindowOwner{chromePid};
    command(Command::sites(true));
    startQuietly();
    loop.advance(999ms);
    EXPECT_EQ(take(), Lines{});
    EXPECT_EQ(windows.listReads, 0);
    loop.advance(1ms);
    EXPECT_EQ(take().size(), 2u);  // the holder line and the meeting line
}

TEST_F(WatcherTest, PermissionGrantedLaterCreatesTheTapThenReportsThePermission) {
    keyboard.access = false;
    startQuietly();
    keyboard.access = true;
    loop.advance(2s);
    EXPECT_EQ(take(), (Lines{bothReady, permissionGranted}));
    EXPECT_EQ(keyboard.tapAttempts, 1);
}

TEST_F(WatcherTest, PermissionWithdrawnWhileHeldReleasesPushToTalkAndKeepsTheTap) {
    startQuietly();
    keyboard.hold(controlOption);
    EXPECT_EQ(take(), Lines{pttDown});
    keyboard.access = false;
    loop.advance(2s);
    EXPECT_EQ(take(), (Lines{permissionDenied, pttUp}));
    keyboard.access = true;
    loop.advance(2s);
    EXPECT_EQ(take(), Lines{permissionGranted});
    EXPECT_EQ(keyboard.tapAttempts, 1);
}

TEST_F(WatcherTest, FailedTapIsRetriedOnEveryPermissionPollAndReportedOnce) {
    keyboard.tapWorks = false;
    startQuietly();
    loop.advance(6s);
    EXPECT_EQ(take(), Lines{});
    EXPECT_EQ(keyboard.tapAttempts, 4);
    keyboard.tapWorks = true;
    loop.advance(2s);
    EXPECT_EQ(take(), Lines{bothReady});
}

TEST_F(WatcherTest, KeyboardEventsBecomeLinesInTheOrderTheMachineGivesThem) {
    startQuietly();
    keyboard.hold(Modifiers::control);
    EXPECT_EQ(take(), Lines{});
    keyboard.hold(controlOption);
    EXPECT_EQ(take(), Lines{pttDown});
    keyboard.type(0);
    keyboard.type(0, true);
    EXPECT_EQ(take(), (Lines{R"({"type":"ptt-cancelled"})", pttUp}));
    keyboard.type(53);
    EXPECT_EQ(take(), Lines{R"({"type":"escape"})"});
}

TEST_F(WatcherTest, MissedReleaseIsRepairedByTheNextReconciliation) {
    startQuietly();
    keyboard.hold(controlOption);
    take();
    keyboard.live = Modifiers{};
    loop.advance(199ms);
    EXPECT_EQ(take(), Lines{});
    loop.advance(1ms);
    EXPECT_EQ(take(), Lines{pttUp});
}

TEST_F(WatcherTest, LostEventsAreReconciledAtOnceAndAnExactPairStaysDown) {
    startQuietly();
    keyboard.hold(controlOption);
    take();
    keyboard.holdUnheard(controlOption);
    loop.advance(1s);
    EXPECT_EQ(take(), Lines{});
    keyboard.holdUnheard(Modifiers::control);
    EXPECT_EQ(take(), Lines{pttUp});
}

struct CommandCase {
    const char* name;
    // Whether push-to-talk is held when the command comes.
    bool held;
    Command command;
    Lines expected;
};

void PrintTo(const CommandCase& c, std::ostream* out) {
    *out << c.name;
}

class CommandTest : public WatcherTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, WritesExactlyWhatTheCommandChanged) {
    startQuietly();
    if (GetParam().held) {
        keyboard.hold(controlOption);
        take();
    }
    command(GetParam().command);
    EXPECT_EQ(take(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTest,
    ::testing::Values(
        CommandCase{"sameCombos", false, Command::config(Combo::controlOption, true), {}},
        CommandCase{"oneCombo",
                    false,
                    Command::config(Combo::optionCommand, false),
                    {R"({"type":"shortcut","combos":["option+command"],"tap":"ready"})"}},
        CommandCase{
            "reorderedCombos",
            false,
            Command::config(Combo::optionCommand, true),
            {R"({"type":"shortcut","combos":["option+command","control+option"],"tap":"ready"})"}},
        CommandCase{"configWhileHeld",
                    true,
                    Command::config(Combo::controlOption, false),
                    {pttUp, R"({"type":"shortcut","combos":["control+option"],"tap":"ready"})"}},
        CommandCase{"sitesOffWithoutSite", false, Command::sites(false), {}},
        CommandCase{"siteMap", false, Command::siteMap({SiteEntry{"acme", {"acme"}}}), {}},
        CommandCase{"haptic", false, Command::haptic("level"), {}},
        CommandCase{"requestPermissionWhileGranted", false, Command::requestPermission(), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatcherTest, HapticCommandReachesThePerformer) {
    startQuietly();
    command(Command::haptic("pulse"));
    EXPECT_EQ(haptics.performed, (std::vector<std::string>{"pulse"}));
}

TEST_F(WatcherTest, RequestingPermissionRefreshesAtOnce) {
    keyboard.access = false;
    keyboard.grantOnRequest = true;
    startQuietly();
    command(Command::requestPermission());
    EXPECT_EQ(take(), (Lines{bothReady, permissionGranted}));
}

TEST_F(WatcherTest, MeetingApplicationStartsAtOnceAndEndsSixtySecondsAfterItsLastPoll) {
    startQuietly();
    audio.clients = {RecordingClient{zoomPid, "zoom", "Zoom", std::nullopt, ""}};
    loop.advance(1s);
    EXPECT_EQ(
        take(),
        (Lines{
            R"({"type":"mic","holders":[{"id":"us.zoom.xos","app":"us.zoom.xos","excluded":false}]})",
            R"({"type":"meeting","state":"started","app":"Zoom","bundleId":"us.zoom.xos","since":1700000001000})"}));

    loop.advance(4s);  // last seen at 5 s
    audio.clients.clear();
    loop.advance(1s);
    EXPECT_EQ(take(), Lines{R"({"type":"mic","holders":[]})"});
    loop.advance(58s);  // 64 s: 59 s after the last sighting
    EXPECT_EQ(take(), Lines{});
    loop.advance(1s);
    EXPECT_EQ(take(),
              Lines{R"({"type":"meeting","state":"ended","app":"Zoom","bundleId":"us.zoom.xos"})"});
}

TEST_F(WatcherTest, MeetingSurvivesAReleaseShorterThanTheGrace) {
    startQuietly();
    audio.clients = {RecordingClient{zoomPid, "zoom", "Zoom", std::nullopt, ""}};
    loop.advance(1s);
    take();
    audio.clients.clear();
    loop.advance(59s);
    audio.clients = {RecordingClient{zoomPid, "zoom", "Zoom", std::nullopt, ""}};
    loop.advance(120s);
    for (const std::string& line : take()) {
        EXPECT_EQ(line.find(R"("type":"meeting")"), std::string::npos) << line;
    }
}

TEST_F(WatcherTest, BrowserMeetingIsDatedBackToWhenTheBrowserTookTheMicrophone) {
    startQuietly();
    audio.clients = {RecordingClient{chromePid, "chrome", "Google Chrome", std::nullopt, ""}};
    windows.windows =
        std::vector<WindowFacts>{{"Inbox - Gmail - Google Chrome", {chromePid}, true}};
    loop.advance(3s);
    EXPECT_EQ(take().size(), 1u);  // only the holder line
    windows.windows->push_back(
        WindowFacts{"Meet - abc-defg-hij - Google Chrome", {chromePid}, true});
    loop.advance(1s);
    EXPECT_EQ(
        take(),
        Lines{
            R"({"type":"meeting","state":"started","app":"Google Chrome","bundleId":"com.google.chrome","since":1700000001000})"});
}

TEST_F(WatcherTest, WindowListIsNotReadWhileNobodyUsesTheMicrophone) {
    startQuietly();
    windows.windows = std::vector<WindowFacts>{{"Zoom Meeting", {zoomPid}, true}};
    loop.advance(10s);
    EXPECT_EQ(windows.listReads, 0);
    EXPECT_EQ(take(), Lines{});
}

TEST_F(WatcherTest, AudioServerGoingAwayEmptiesTheHoldersAndComingBackRestoresThem) {
    startQuietly();
    audio.clients = {RecordingClient{editorPid, "gedit", "", std::nullopt, ""}};
    const std::string holders =
        R"({"type":"mic","holders":[{"id":"gedit","app":"gedit","excluded":false}]})";
    loop.advance(1s);
    EXPECT_EQ(take(), Lines{holders});
    audio.serverUp = false;
    loop.advance(1s);
    EXPECT_EQ(take(), Lines{R"({"type":"mic","holders":[]})"});
    audio.serverUp = true;
    loop.advance(1s);
    EXPECT_EQ(take(), Lines{holders});
}

TEST_F(WatcherTest, WithoutMeetingDetectionNoMicrophoneLineIsEverWritten) {
    audio.supported = false;
    audio.clients = {RecordingClient{zoomPid, "zoom", "Zoom", std::nullopt, ""}};
    startQuietly();
    loop.advance(120s);
    EXPECT_EQ(take(), Lines{});
}

class SiteTest : public WatcherTest {
  protected:
    void showChrome(std::optional<std::string> title) {
        windows.frontmost = WindowOwner{chromePid};
        windows.windows = std::vector<WindowFacts>{{std::move(title), {chromePid}, true}};
    }
};

TEST_F(SiteTest, BrowserTitleGivesTheProbeThenTheSiteAndRepeatsNeither) {
    startQuietly();
    command(Command::sites(true));
    showChrome("Some Video - YouTube - Google Chrome");
    loop.advance(2s);
    EXPECT_EQ(take(), (Lines{R"({"type":"site-probe","state":"site"})",
                             R"({"type":"site","site":"youtube"})"}));
    loop.advance(4s);
    EXPECT_EQ(take(), Lines{});
}

TEST_F(SiteTest, NothingIsPolledWhileSitesAreOff) {
    startQuietly();
    showChrome("GitHub");
    loop.advance(10s);
    EXPECT_EQ(take(), Lines{});
    EXPECT_EQ(windows.listReads, 0);
}

TEST_F(SiteTest, MissingTitleIsBlamedOnThePermissionOnlyWhenItIsMissing) {
    startQuietly();
    command(Command::sites(true));
    showChrome(std::nullopt);
    windows.access = false;
    loop.advance(2s);
    EXPECT_EQ(take(), Lines{R"({"type":"site-probe","state":"no-permission"})"});
    windows.access = true;
    loop.advance(2s);
    EXPECT_EQ(take(), Lines{R"({"type":"site-probe","state":"no-title"})"});
}

// A desktop whose compositor tells nothing of its windows: nothing is known of the front
// window either, and the parent is told why no site comes, once each time it switches sites on.
TEST_F(SiteTest, WithoutWindowFactsThePermissionIsBlamedOncePerSwitchOn) {
    const std::string noPermission = R"({"type":"site-probe","state":"no-permission"})";
    windows.access = false;
    windows.windows.reset();
    startQuietly();
    command(Command::sites(true));
    loop.advance(10s);
    EXPECT_EQ(take(), Lines{noPermission});
    command(Command::sites(false));
    command(Command::sites(true));
    loop.advance(10s);
    EXPECT_EQ(take(), Lines{noPermission});
}

TEST_F(SiteTest, LeavingTheBrowserClearsTheSiteAndComingBackReportsTheProbeAgain) {
    startQuietly();
    command(Command::sites(true));
    showChrome("GitHub");
    loop.advance(2s);
    take();
    windows.frontmost = WindowOwner{editorPid};
    loop.advance(2s);
    EXPECT_EQ(take(), Lines{noSite});
    windows.frontmost = WindowOwner{chromePid};
    loop.advance(2s);
    EXPECT_EQ(take(), (Lines{R"({"type":"site-probe","state":"site"})",
                             R"({"type":"site","site":"github"})"}));
}

TEST_F(SiteTest, SwitchingSitesOffClearsTheCurrentSiteAndOnAgainRepeatsTheProbe) {
    startQuietly();
    command(Command::sites(true));
    showChrome("GitHub");
    loop.advance(2s);
    take();
    command(Command::sites(true));
    loop.advance(2s);
    EXPECT_EQ(take(), Lines{R"({"type":"site-probe","state":"site"})"});
    command(Command::sites(false));
    EXPECT_EQ(take(), Lines{noSite});
}

TEST_F(SiteTest, CatalogueTakesEffectAtTheNextPass) {
    startQuietly();
    command(Command::sites(true));
    showChrome("Dashboard | Acme Cloud - Google Chrome");
    loop.advance(2s);
    EXPECT_EQ(take(), Lines{R"({"type":"site-probe","state":"no-site"})"});
    command(Command::siteMap({SiteEntry{"acmecloud", {"acme cloud"}}}));
    EXPECT_EQ(take(), Lines{});
    loop.advance(2s);
    EXPECT_EQ(take(), (Lines{R"({"type":"site-probe","state":"site"})",
                             R"({"type":"site","site":"acmecloud"})"}));
}

}  // namespace
}  // namespace cuewatch
