// The real cuewatch program end to end, against a private PulseAudio daemon and a private
// Xvfb server that each test starts, with recording clients and windows made by the test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/evdev/EvdevKeyboard.h"
#include "platform/simulated/SimulatedLoop.h"
#include "support/ChildProcess.h"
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

// A stand-in for an application's main process: a copy of sleep under the application's
// executable name.
class NamedProcess {
  public:
    explicit NamedProcess(const std::string& name) {
        fs::copy_file("/bin/sleep", dir_.path() / name);
        process_ = std::make_unique<testing::ChildProcess>(dir_.path() / name, Lines{"600"},
                                                           testing::Environment{}, false);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(process_->pid()); }

  private:
    testing::TempDir dir_;
    std::unique_ptr<testing::ChildProcess> process_;
};

class ProgramTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pulse.running()) << "the private PulseAudio daemon did not start";
        ASSERT_TRUE(x.running()) << "the private Xvfb server did not start";
        fs::create_directories(home.path() / "share/applications");
        std::ofstream(home.path() / "share/applications/Zoom.desktop")
            << "[Desktop Entry]\nType=Application\nName=Zoom Workplace\nExec=zoom\n";
    }

    std::unique_ptr<testing::ChildProcess> launch() {
        testing::Environment environment = pulse.clientEnvironment();
        environment["DISPLAY"] = x.display();
        environment["HOME"] = home.path().string();
        environment["XDG_DATA_HOME"] = (home.path() / "data").string();
        environment["XDG_DATA_DIRS"] = (home.path() / "share").string();
        auto program =
            std::make_unique<testing::ChildProcess>(CUEWATCH_BINARY, Lines{}, environment);
        EXPECT_TRUE(program->started());
        return program;
    }

    // Starts the program and takes its start-up lines.
    std::unique_ptr<testing::ChildProcess> launchStarted() {
        auto program = launch();
        for (const std::string& expected : startUpLines()) {
            EXPECT_EQ(program->waitForLine([](const std::string&) { return true; }, patience),
                      expected);
        }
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

TEST_F(ProgramTest, MeetingApplicationRecordingIsAHolderAndAMeeting) {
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

TEST_F(ProgramTest, BrowserHoldingTheMicrophoneWithAMeetingTabIsOneMeeting) {
    TestDesktop desktop(x.display());
    ASSERT_TRUE(desktop.connected());
    auto program = launchStarted();
    testing::NamedRecorder firefox(pulse, "firefox", testing::PulseServer::microphone, "Firefox");
    ASSERT_TRUE(firefox.started());
    const std::string holders =
        R"({"type":"mic","holders":[{"id":"org.mozilla.firefox","app":"org.mozilla.firefox","excluded":false}]})";
    EXPECT_EQ(waitForPrefix(*program, R"({"type":"mic")"), holders);

    const xcb_window_t tab =
        desktop.create({"Meet - abc-defg-hij \u2014 Mozilla Firefox", std::nullopt,
                        static_cast<std::uint32_t>(firefox.pid())});
    desktop.setStacking({tab});
    desktop.setActive(tab);
    desktop.sync();
    const std::optional<std::string> meeting = waitForPrefix(*program, R"({"type":"meeting")");
    EXPECT_TRUE(
        meeting &&
        meeting->starts_with(
            R"({"type":"meeting","state":"started","app":"Firefox","bundleId":"org.mozilla.firefox","since":)"))
        << meeting.value_or("no meeting line");
    expectCleanExit(*program);
}

TEST_F(ProgramTest, FrontmostBrowserTitleNamesTheSite) {
    TestDesktop desktop(x.display());
    ASSERT_TRUE(desktop.connected());
    NamedProcess firefox("firefox");
    NamedProcess editor("gedit");
    const xcb_window_t page = desktop.create(
        {"Some Video - YouTube \u2014 Mozilla Firefox", std::nullopt, firefox.pid()});
    const xcb_window_t notes = desktop.create({"notes.txt", std::nullopt, editor.pid()});
    desktop.setStacking({notes, page});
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

TEST_F(ProgramTest, SurvivesTheAudioServerAndTheXServerGoingAway) {
    TestDesktop desktop(x.display());
    ASSERT_TRUE(desktop.connected());
    NamedProcess chrome("chrome");
    const xcb_window_t page =
        desktop.create({"GitHub - Google Chrome", std::nullopt, chrome.pid()});
    desktop.setStacking({page});
    desktop.setActive(page);
    desktop.sync();

    auto program = launchStarted();
    ASSERT_TRUE(program->write(R"({"type":"sites","enabled":true})"
                               "\n"));
    EXPECT_EQ(waitFor(*program, R"({"type":"site","site":"github"})"),
              R"({"type":"site","site":"github"})");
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

}  // namespace
}  // namespace cuewatch
