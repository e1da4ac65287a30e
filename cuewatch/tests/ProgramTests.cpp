// The real cuewatch program end to end, against a private PulseAudio daemon and a private
// Xvfb server that each test starts, with recording clients and windows made by the test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/evdev/EvdevKeyboard.h"
#include "platform/simulated/SimulatedLoop.h"
#include "support/ChildProcess.h"
#include "support/Compositors.h"
#include "support/PulseClients.h"
#include "support/Servers.h"
#include "support/TempDir.h"
#include "support/TestDesktop.h"

namespace cuewatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using testing::TestDesktop;

constexpr auto patience = 20s;

bool keyboardAccess() {
    SimulatedLoop loop;
    return evdev::EvdevKeyboard(loop, "/dev/input").listenAccess();
}

// The tap is ready wherever the keyboard may be listened to: the watch on /dev/input (or /dev,
// while there is no input device at all) always works for a process that may.
std::string shortcut(const std::string& combos) {
    return R"({"type":"shortcut","combos":[)" + combos + R"(],"tap":")" +
           (keyboardAccess() ? "ready" : "waiting") + R"("})";
}

const std::string bothCombos = shortcut(R"("control+option","option+command")");
const std::string oneCombo = shortcut(R"("option+command")");
const std::string supported = R"({"type":"meeting-support","supported":true})";
const std::string noHolders = R"({"type":"mic","holders":[]})";

std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What the program writes first on this machine.
Lines startUpLines() {
    if (keyboardAccess()) {
        return {bothCombos, R"({"type":"ready","inputMonitoring":"granted"})", supported};
    }
    return {R"({"type":"ready","inputMonitoring":"denied"})", supported, bothCombos};
}

// How the program is started.
struct Launch {
    // Further changes to the environment.
    testing::Environment changes;
    // Descriptors of the test given to the program, as for ChildProcess.
    std::vector<std::pair<int, int>> handedOver;
    // The program is a child of the test itself, which then stands for the parent
    // application; otherwise it has a parent of its own, as when the parent application
    // starts it, and the test's recorders are strangers to it.
    bool childOfTheTest = false;
    // Shell redirections applied as it starts (a closed descriptor, say); the shell then
    // becomes the program.
    std::string redirections;
};

class ProgramFixture : public ::testing::Test {
  protected:
    explicit ProgramFixture(testing::AudioServerKind kind) : pulse(kind) {}

    void SetUp() override {
        ASSERT_TRUE(pulse.running())
            << "the private " << testing::serverName(pulse.kind()) << " server did not start";
        ASSERT_TRUE(x.running()) << "the private Xvfb server did not start";
        fs::create_directories(home.path() / "share/applications");
        std::ofstream(home.path() / "share/applications/Zoom.desktop")
            << "[Desktop Entry]\nType=Application\nName=Zoom Workplace\nExec=zoom\n";
    }

    std::unique_ptr<testing::ChildProcess> launch(const Launch& how = Launch()) {
        testing::Environment environment = pulse.clientEnvironment();
        environment["DISPLAY"] = x.display();
        environment["HOME"] = home.path().string();
        environment["XDG_DATA_HOME"] = (home.path() / "data").string();
        environment["XDG_DATA_DIRS"] = (home.path() / "share").string();
        for (const auto& [name, value] : how.changes) {
            environment[name] = value;
        }
        std::unique_ptr<testing::ChildProcess> program;
        if (how.childOfTheTest) {
            program = std::make_unique<testing::ChildProcess>(CUEWATCH_BINARY, Lines{}, environment,
                                                              true, how.handedOver);
        } else {
            // `exec` only with redirections: a shell that goes on running is the parent.
            const std::string script =
                how.redirections.empty() ? "\"$0\"; exit $?" : "exec \"$0\" " + how.redirections;
            program = std::make_unique<testing::ChildProcess>(
                "/bin/sh", Lines{"-c", script, CUEWATCH_BINARY}, environment, true, how.handedOver);
        }
        EXPECT_TRUE(program->started());
        return program;
    }

    // Starts the program and takes its start-up lines.
    std::unique_ptr<testing::ChildProcess> launchStarted(const Launch& how = Launch()) {
        auto program = launch(how);
        for (const std::string& expected : startUpLines()) {
            EXPECT_EQ(program->waitForLine([](const std::string&) { return true; }, patience),
                      expected);
        }
        return program;
    }

    // Starts the program with sites on and takes its line naming `site`, the one in front.
    std::unique_ptr<testing::ChildProcess> launchSeeingSite(const std::string& site) {
        auto program = launchStarted();
        EXPECT_TRUE(program->write(R"({"type":"sites","enabled":true})"
                                   "\n"));
        const std::string line = R"({"type":"site","site":")" + site + R"("})";
        EXPECT_EQ(waitFor(*program, line), line);
        return program;
    }

    static std::optional<std::string> waitFor(testing::ChildProcess& program,
                                              const std::string& exact) {
        return program.waitForLine([&](const std::string& line) { return line == exact; },
                                   patience);
    }

    static std::optional<std::string> waitForPrefix(testing::ChildProcess& program,
                                                    const std::string& prefix) {
        return program.waitForLine(
            [&](const std::string& line) { return line.starts_with(prefix); }, patience);
    }

    // Waits for the line of a meeting that Firefox started.
    static void expectFirefoxMeeting(testing::ChildProcess& program) {
        const std::optional<std::string> meeting = waitForPrefix(program, R"({"type":"meeting")");
        EXPECT_TRUE(
            meeting &&
            meeting->starts_with(
                R"({"type":"meeting","state":"started","app":"Firefox","bundleId":"org.mozilla.firefox","since":)"))
            << meeting.value_or("no meeting line");
    }

    // Ends the input and expects a clean exit without a word on standard error.
    static void expectCleanExit(testing::ChildProcess& program) {
        program.closeInput();
        EXPECT_EQ(program.waitForExit(patience), 0);
        EXPECT_EQ(program.errors(), "");
    }

    testing::PulseServer pulse;
    testing::XServer x;
    testing::TempDir home;
};

// The program on PulseAudio.
class ProgramTest : public ProgramFixture {
  protected:
    ProgramTest() : ProgramFixture(testing::AudioServerKind::pulseAudio) {}
};

// The program on each audio server: PulseAudio, and the PulseAudio services of PipeWire 0.3.65
// (Debian 12) and 1.4 (what current desktops run).
class AudioProgramTest : public ProgramFixture,
                         public ::testing::WithParamInterface<testing::AudioServerKind> {
  protected:
    AudioProgramTest() : ProgramFixture(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Servers, AudioProgramTest,
                         ::testing::Values(testing::AudioServerKind::pulseAudio,
                                           testing::AudioServerKind::pipeWire,
                                           testing::AudioServerKind::pipeWire14),
                         [](const auto& info) { return testing::serverName(info.param); });

TEST_F(ProgramTest, WritesTheStartUpLinesAndExitsAtOnceWhenInputEnds) {
    auto program = launch();
    program->closeInput();
    EXPECT_EQ(program->waitForExit(patience), 0);
    EXPECT_EQ(program->allLines(patience), startUpLines());
    EXPECT_EQ(program->errors(), "");
}

TEST_F(ProgramTest, AppliesCommandsAndAnswersOnlyWithChanges) {
    auto program = launchStarted();
    ASSERT_TRUE(program->write(R"({"type":"config","combo":"option+command","both":false})"
                               "\n"));
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"shortcut")"), oneCombo);
    ASSERT_TRUE(program->write(R"({"type":"config","combo":"option+command","both":false})"
                               "\n"
                               R"({"type":"haptic","pattern":"tap"})"
                               "\n"
                               R"({"type":"site-map","sites":[{"slug":"acme","names":["acme"]}]})"
                               "\n"
                               R"({"type":"request-permission"})"
                               "\n"
                               R"({"type":"sites","enabled":false})"
                               "\n"
                               R"({"type":"config","combo":"control+option"})"
                               "\n"));
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"shortcut")"), bothCombos);
    EXPECT_EQ(program->untaken(), Lines{});
    expectCleanExit(*program);
}

TEST_F(ProgramTest, HostileInputIsDroppedWithoutOutputOrHarm) {
    auto program = launchStarted();
    std::string garbage;
    for (int i = 0; i < 1 << 20; ++i) {
        garbage.push_back(static_cast<char>((i * 131 + 7) % 256));
    }
    const std::string hostile[] = {
        std::string(10 * 1024 * 1024, 'x'),
        garbage,
        "{\"type\":\"config\",\"combo\":\"\xff\xfe\xed\",\"both\":false}\n",
        std::string(100000, '[') + std::string(100000, ']') + "\n",
        std::string(100000, '{') + "\n",
    };
    for (const std::string& input : hostile) {
        ASSERT_TRUE(program->write(input + "\n"));
    }
    ASSERT_TRUE(program->write(R"({"type":"config","combo":"option+command","both":false})"
                               "\n"));
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"shortcut")"), oneCombo);
    EXPECT_EQ(program->untaken(), Lines{});
    expectCleanExit(*program);
}

TEST_P(AudioProgramTest, MeetingApplicationRecordingIsAHolderAndAMeeting) {
    auto program = launchStarted();
    const std::int64_t before = wallClockMs();
    testing::NamedRecorder zoom(pulse, "zoom", testing::PulseServer::microphone, "zoom");
    ASSERT_TRUE(zoom.started());
    EXPECT_EQ(
        waitForPrefix(*program, R"({"type":"mic")"),
        R"({"type":"mic","holders":[{"id":"us.zoom.xos","app":"us.zoom.xos","excluded":false}]})");
    const std::optional<std::string> meeting = waitForPrefix(*program, R"({"type":"meeting")");
    const std::string started =
        R"({"type":"meeting","state":"started","app":"Zoom Workplace","bundleId":"us.zoom.xos","since":)";
    ASSERT_TRUE(meeting && meeting->starts_with(started)) << meeting.value_or("no meeting line");
    const std::int64_t since = std::stoll(meeting->substr(started.size()));
    EXPECT_GE(since, before - 1000);
    EXPECT_LE(since, wallClockMs() + 1000);
    expectCleanExit(*program);
}

TEST_P(AudioProgramTest, BrowserHoldingTheMicrophoneWithAMeetingTabIsOneMeeting) {
    TestDesktop desktop(x.display());
    ASSERT_TRUE(desktop.connected());
    auto program = launchStarted();
    testing::NamedRecorder firefox(pulse, "firefox", testing::PulseServer::microphone, "Firefox");
    ASSERT_TRUE(firefox.started());
    const std::string holders =
        R"({"type":"mic","holders":[{"id":"org.mozilla.firefox","app":"org.mozilla.firefox","excluded":false}]})";
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"mic")"), holders);

    // The browser's window process, sandboxed: it claims a pid of its sandbox.
    testing::OwnedWindow tab(x.display(), "firefox", "Meet - abc-defg-hij \u2014 Mozilla Firefox",
                             2);
    ASSERT_TRUE(tab.shown());
    desktop.showAloneInFront(tab.window());
    expectFirefoxMeeting(*program);
    expectCleanExit(*program);
}

TEST_F(ProgramTest, FrontmostBrowserTitleNamesTheSite) {
    TestDesktop desktop(x.display());
    ASSERT_TRUE(desktop.connected());
    // A sandboxed browser, which claims a pid of its sandbox.
    testing::OwnedWindow firefox(x.display(), "firefox",
                                 "Some Video - YouTube \u2014 Mozilla Firefox", 2);
    testing::OwnedWindow editor(x.display(), "gedit", "notes.txt");
    ASSERT_TRUE(firefox.shown() && editor.shown());
    const xcb_window_t page = firefox.window();
    desktop.setStacking({editor.window(), page});
    desktop.setActive(page);
    desktop.sync();

    auto program = launchStarted();
    ASSERT_TRUE(program->write(R"({"type":"sites","enabled":true})"
                               "\n"));
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"site)"),
              R"({"type":"site-probe","state":"site"})");
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"site)"), R"({"type":"site","site":"youtube"})");

    ASSERT_TRUE(program->write(
        R"({"type":"site-map","sites":[{"slug":"acmecloud","names":["Acme Cloud"]}]})"
        "\n"));
    desktop.rename(page, "Dashboard | Acme Cloud \u2014 Mozilla Firefox");
    desktop.sync();
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"site)"), R"({"type":"site","site":"acmecloud"})");

    // A title of any bytes and length is only a title that names no site.
    std::string wild(300000, '\xff');
    wild += std::string("\0\n\"\\", 4);
    desktop.rename(page, wild);
    desktop.sync();
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"site)"),
              R"({"type":"site-probe","state":"no-site"})");
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"site)"), R"({"type":"site","site":null})");

    expectCleanExit(*program);
}

// Wayland sessions whose native windows X11 never sees: the browser's window, its tab switches
// and the focus come from the compositor (sway's toplevel list; KWin through our script; GNOME
// Shell through our extension).
class WaylandProgramTest : public ProgramFixture,
                           public ::testing::WithParamInterface<testing::Compositor::Kind> {
  protected:
    WaylandProgramTest()
        : ProgramFixture(testing::AudioServerKind::pulseAudio), compositor(GetParam()) {}

    // A browser-like window shown, then the program started with sites on.
    std::unique_ptr<testing::ChildProcess> launchBeside(testing::WaylandWindow& browser) {
        EXPECT_TRUE(browser.started());
        Launch how;
        how.changes = compositor.clientEnvironment();
        auto program = launchStarted(how);
        EXPECT_TRUE(program->write(R"({"type":"sites","enabled":true})"
                                   "\n"));
        return program;
    }

    testing::Compositor compositor;
};

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandProgramTest,
                         ::testing::Values(testing::Compositor::Kind::sway,
                                           testing::Compositor::Kind::kwin,
                                           testing::Compositor::Kind::gnome),
                         [](const auto& info) { return testing::compositorName(info.param); });

TEST_P(WaylandProgramTest, TheFocusedBrowserNamesTheSiteAndAMeetingTabMakesAMeeting) {
    ASSERT_TRUE(compositor.running()) << "the private compositor did not start";
    testing::WaylandWindow browser(compositor, "firefox",
                                   "Some Video - YouTube \u2014 Mozilla Firefox");
    auto program = launchBeside(browser);
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"site)"),
              R"({"type":"site-probe","state":"site"})");
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"site)"), R"({"type":"site","site":"youtube"})");

    testing::WaylandWindow editor(compositor, "org.gnome.TextEditor", "notes.txt");
    ASSERT_TRUE(editor.started());
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"site)"), R"({"type":"site","site":null})");
    ASSERT_TRUE(compositor.focus("firefox"));
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"site)"),
              R"({"type":"site-probe","state":"site"})");
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"site)"), R"({"type":"site","site":"youtube"})");

    ASSERT_TRUE(browser.retitle("Meet - abc-defg-hij \u2014 Mozilla Firefox"));
    EXPECT_EQ(waitFor(*program, R"({"type":"site","site":null})"),
              R"({"type":"site","site":null})");
    testing::NamedRecorder firefox(pulse, "firefox", testing::PulseServer::microphone, "Firefox");
    ASSERT_TRUE(firefox.started());
    expectFirefoxMeeting(*program);
    expectCleanExit(*program);
    if (GetParam() == testing::Compositor::Kind::kwin) {
        EXPECT_FALSE(compositor.kwinScriptLoaded("halvex-cuewatch-window-facts"));
    }
}

// A compositor that tells clients nothing of other windows (weston; GNOME without our
// extension): the parent hears once why no site comes, and microphone holders go on.
class NoWindowFactsProgramTest : public WaylandProgramTest {};

INSTANTIATE_TEST_SUITE_P(Compositors, NoWindowFactsProgramTest,
                         ::testing::Values(testing::Compositor::Kind::weston,
                                           testing::Compositor::Kind::gnomeWithoutExtension),
                         [](const auto& info) { return testing::compositorName(info.param); });

TEST_P(NoWindowFactsProgramTest, TheSiteProbeSaysSoOnceAndHoldersAreStillReported) {
    ASSERT_TRUE(compositor.running()) << "the private compositor did not start";
    testing::WaylandWindow browser(compositor, "firefox", "Inbox \u2014 Mozilla Firefox");
    auto program = launchBeside(browser);
    const std::string noPermission = R"({"type":"site-probe","state":"no-permission"})";
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"site)"), noPermission);
    testing::NamedRecorder zoom(pulse, "zoom", testing::PulseServer::microphone, "zoom");
    ASSERT_TRUE(zoom.started());
    EXPECT_EQ(
        waitForPrefix(*program, R"({"type":"mic")"),
        R"({"type":"mic","holders":[{"id":"us.zoom.xos","app":"us.zoom.xos","excluded":false}]})");
    // Three more site polls.
    std::this_thread::sleep_for(6500ms);
    for (const std::string& line : program->untaken()) {
        EXPECT_FALSE(line.starts_with(R"({"type":"site)")) << line;
    }
    expectCleanExit(*program);
}

TEST_P(AudioProgramTest, SurvivesTheAudioServerAndTheXServerGoingAway) {
    TestDesktop desktop(x.display());
    ASSERT_TRUE(desktop.connected());
    testing::OwnedWindow chrome(x.display(), "chrome", "GitHub - Google Chrome");
    ASSERT_TRUE(chrome.shown());
    desktop.showAloneInFront(chrome.window());

    auto program = launchSeeingSite("github");
    {
        testing::NamedRecorder zoom(pulse, "zoom", testing::PulseServer::microphone, "zoom");
        ASSERT_TRUE(waitForPrefix(*program, R"({"type":"mic","holders":[{)"));
        pulse.stop();
        EXPECT_EQ(waitForPrefix(*program, R"({"type":"mic")"), noHolders);
    }
    ASSERT_TRUE(pulse.start());
    testing::NamedRecorder zoom(pulse, "zoom", testing::PulseServer::microphone, "zoom");
    EXPECT_EQ(
        waitForPrefix(*program, R"({"type":"mic")"),
        R"({"type":"mic","holders":[{"id":"us.zoom.xos","app":"us.zoom.xos","excluded":false}]})");

    x.stop();
    EXPECT_EQ(waitFor(*program, R"({"type":"site","site":null})"),
              R"({"type":"site","site":null})");
    ASSERT_TRUE(program->write(R"({"type":"config","combo":"option+command","both":false})"
                               "\n"));
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"shortcut")"), oneCombo);
    expectCleanExit(*program);
}

// The test is the parent application here: it records and shows a meeting window itself, and a
// meeting application it started records beside the watcher. Neither is anybody else's.
TEST_P(AudioProgramTest, OurParentAndItsOtherChildrenAreTheParentApplication) {
    TestDesktop desktop(x.display());
    ASSERT_TRUE(desktop.connected());
    desktop.showAloneInFront(desktop.create({"Zoom Meeting", std::nullopt, std::nullopt}));
    Launch asOurChild;
    asOurChild.childOfTheTest = true;
    auto program = launchStarted(asOurChild);

    testing::NamedRecorder zoom(pulse, "zoom", testing::PulseServer::microphone, "zoom");
    ASSERT_TRUE(zoom.started());
    const testing::Environment client = pulse.clientEnvironment();
    ::setenv("PULSE_SERVER", client.at("PULSE_SERVER").c_str(), 1);
    testing::OwnRecordStream own(testing::PulseServer::microphone, false);
    ::unsetenv("PULSE_SERVER");
    ASSERT_TRUE(own.ready());
    const std::string parentApplication =
        R"({"id":"com.halvexlabs.desktop","app":"com.halvexlabs.desktop","excluded":true})";
    EXPECT_EQ(waitFor(*program, R"({"type":"mic","holders":[)" + parentApplication + "," +
                                    parentApplication + "]}"),
              R"({"type":"mic","holders":[)" + parentApplication + "," + parentApplication + "]}");
    // A meeting would have started at the poll that listed them; a command answered after it
    // shows everything that poll wrote.
    ASSERT_TRUE(program->write(R"({"type":"config","combo":"option+command","both":false})"
                               "\n"));
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"shortcut")"), oneCombo);
    for (const std::string& line : program->lines()) {
        EXPECT_FALSE(line.starts_with(R"({"type":"meeting")")) << line;
    }
    expectCleanExit(*program);
}

// A sandboxed meeting application states a pid of its sandbox, which on the host may be anybody,
// here the parent application (the test). It is still the meeting application.
TEST_P(AudioProgramTest, ClaimedPidOfAnotherProgramDoesNotMakeAMeetingApplicationTheParent) {
    Launch asOurChild;
    asOurChild.childOfTheTest = true;
    auto program = launchStarted(asOurChild);
    testing::NamedRecorder zoom(pulse, "zoom", testing::PulseServer::microphone, "zoom",
                                ::getpid());
    ASSERT_TRUE(zoom.started());
    EXPECT_EQ(
        waitForPrefix(*program, R"({"type":"mic")"),
        R"({"type":"mic","holders":[{"id":"us.zoom.xos","app":"us.zoom.xos","excluded":false}]})");
    const std::optional<std::string> meeting = waitForPrefix(*program, R"({"type":"meeting")");
    EXPECT_TRUE(meeting && meeting->starts_with(R"({"type":"meeting","state":"started")"))
        << meeting.value_or("no meeting line");
    expectCleanExit(*program);
}

// A server that stops answering (its process stopped, not gone) holds up the probes only:
// commands are answered meanwhile, and the probes go on once it answers again.
TEST_P(AudioProgramTest, AServerThatHangsHoldsUpNoCommand) {
    TestDesktop desktop(x.display());
    ASSERT_TRUE(desktop.connected());
    testing::OwnedWindow chrome(x.display(), "chrome", "GitHub - Google Chrome");
    ASSERT_TRUE(chrome.shown());
    const xcb_window_t page = chrome.window();
    desktop.showAloneInFront(page);
    auto program = launchSeeingSite("github");
    testing::NamedRecorder zoom(pulse, "zoom", testing::PulseServer::microphone, "zoom");
    ASSERT_TRUE(waitForPrefix(*program, R"({"type":"mic","holders":[{)"));

    for (const pid_t server : {x.pid(), pulse.pid()}) {
        ASSERT_EQ(::kill(server, SIGSTOP), 0);
        // Long enough for a poll of each kind to be caught by the stopped server.
        std::this_thread::sleep_for(2500ms);
        for (const auto& [command, answer] :
             {std::pair{R"({"type":"config","combo":"option+command","both":false})", oneCombo},
              std::pair{R"({"type":"config","combo":"control+option"})", bothCombos}}) {
            ASSERT_TRUE(program->write(std::string(command) + "\n"));
            EXPECT_EQ(waitForPrefix(*program, R"({"type":"shortcut")"), answer) << server;
        }
        ASSERT_EQ(::kill(server, SIGCONT), 0);
    }
    desktop.rename(page, "Inbox - Gmail - Google Chrome");
    desktop.sync();
    EXPECT_EQ(waitFor(*program, R"({"type":"site","site":"gmail"})"),
              R"({"type":"site","site":"gmail"})");
    expectCleanExit(*program);
}

// A runtime folder that is not ours makes the audio client library complain at every
// connection attempt. None of that reaches standard error, and a standard error that nobody
// reads, already full, stops nothing.
TEST_F(ProgramTest, StandardErrorStaysQuietAndCannotHoldTheProgramUp) {
    testing::TempDir foreign;
    const std::string runtime = ::geteuid() == 0 ? foreign.path().string() : "/";
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(foreign.path().c_str(), 65534, 65534), 0);
    }
    const testing::Environment strayRuntime = {
        {"PULSE_SERVER", ""}, {"PULSE_RUNTIME_PATH", ""}, {"XDG_RUNTIME_DIR", runtime}};

    int full[2];
    ASSERT_EQ(::pipe2(full, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_GT(::fcntl(full[1], F_SETPIPE_SZ, 4096), 0);
    while (::write(full[1], "x", 1) == 1) {
    }
    // The program gets the blocking kind of pipe end a parent hands over.
    ASSERT_EQ(::fcntl(full[1], F_SETFL, 0), 0);

    for (const bool readByTheParent : {true, false}) {
        Launch how;
        how.changes = strayRuntime;
        if (!readByTheParent) {
            how.handedOver = {{full[1], STDERR_FILENO}};
        }
        auto program = launchStarted(how);
        // Several polls of the audio server.
        std::this_thread::sleep_for(2500ms);
        ASSERT_TRUE(program->write(R"({"type":"config","combo":"option+command","both":false})"
                                   "\n"));
        EXPECT_EQ(waitForPrefix(*program, R"({"type":"shortcut")"), oneCombo) << readByTheParent;
        expectCleanExit(*program);
    }
    ::close(full[0]);
    ::close(full[1]);
}

// Started with one of its standard descriptors closed, the program puts the null device there
// before anything of its own can take the number.
TEST_F(ProgramTest, AClosedStandardDescriptorIsTheNullDevice) {
    const std::pair<int, const char*> cases[] = {{0, "<&-"}, {1, ">&-"}, {2, "2>&-"}};
    for (const auto& [closed, redirection] : cases) {
        Launch how;
        how.redirections = redirection;
        auto program = launch(how);
        const fs::path fds = fs::path("/proc") / std::to_string(program->pid()) / "fd";
        // The loop's eventfd is among the first descriptors of its own: once it is there, the
        // standard ones have been settled.
        const auto hasItsOwn = [&] {
            std::error_code error;
            for (fs::directory_iterator it(fds, error), end; !error && it != end;
                 it.increment(error)) {
                if (fs::read_symlink(it->path(), error) == "anon_inode:[eventfd]") {
                    return true;
                }
            }
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!hasItsOwn() && std::chrono::steady_clock::now() < deadline &&
               !program->waitForExit(10ms)) {
        }
        std::error_code error;
        if (closed == 0) {
            // Input at its end at once: the start-up lines, then a clean exit.
            EXPECT_EQ(program->waitForExit(patience), 0);
            EXPECT_EQ(program->allLines(patience), startUpLines());
            continue;
        }
        EXPECT_EQ(fs::read_symlink(fds / std::to_string(closed), error), "/dev/null") << closed;
        if (closed == 2) {
            for (const std::string& expected : startUpLines()) {
                EXPECT_EQ(program->waitForLine([](const std::string&) { return true; }, patience),
                          expected);
            }
        }
        program->closeInput();
        EXPECT_EQ(program->waitForExit(patience), 0) << closed;
    }
}

}  // namespace
}  // namespace cuewatch
