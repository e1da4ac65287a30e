// The keyboard path in-process: real `input_event` records written to pipes that stand in for
// event devices, read by the device-reading code, combined over keyboards, passed through the
// combo machine and written as lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Watcher.h"
#include "platform/evdev/EvdevKeyboard.h"
#include "platform/evdev/KeyCodes.h"
#include "platform/simulated/SimulatedLoop.h"
#include "platform/simulated/SimulatedServices.h"
#include "support/TempDir.h"
#include "support/TestInputNodes.h"

namespace cuewatch {
namespace {

using evdev::KeyBits;
using Lines = std::vector<std::string>;

const std::string pttDown = R"({"type":"ptt","state":"down"})";
const std::string pttUp = R"({"type":"ptt","state":"up"})";
const std::string cancelled = R"({"type":"ptt-cancelled"})";
const std::string escape = R"({"type":"escape"})";

// Kernel key values.
constexpr int up = 0;
constexpr int down = 1;
constexpr int repeat = 2;

input_event record(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}

// An event device whose records come through a pipe and whose live key state is whatever the
// test says the kernel would report.
class PipeDevice final : public evdev::EventDevice {
  public:
    PipeDevice(int readEnd, std::shared_ptr<KeyBits> live)
        : readEnd_(readEnd), live_(std::move(live)) {}
    ~PipeDevice() override { ::close(readEnd_); }
    int fd() const override { return readEnd_; }
    std::optional<KeyBits> liveKeys() override { return *live_; }
    bool typingKeyboard() const override { return true; }

  private:
    int readEnd_;
    std::shared_ptr<KeyBits> live_;
};

// The test's end of one keyboard.
struct FakeKeyboard {
    int writeEnd = -1;
    std::shared_ptr<KeyBits> live = std::make_shared<KeyBits>();

    // One key change and its report, as the kernel sends them; the live state follows.
    void key(std::uint16_t code, int value) {
        if (value != repeat) {
            live->set(code, value == down);
        }
        send({record(EV_MSC, MSC_SCAN, 0x70000 + code), record(EV_KEY, code, value),
              record(EV_SYN, SYN_REPORT, 0)});
    }
    void tap(std::uint16_t code) {
        key(code, down);
        key(code, up);
    }
    void send(const std::vector<input_event>& records) {
        ASSERT_EQ(::write(writeEnd, records.data(), records.size() * sizeof(input_event)),
                  static_cast<ssize_t>(records.size() * sizeof(input_event)));
    }
    void unplug() {
        ::close(writeEnd);
        writeEnd = -1;
    }
};

class EvdevKeyboardTest : public ::testing::Test {
  protected:
    EvdevKeyboardTest() {
        testing::addTestNode(inputDirectory.path(), "event9", testing::TestNode::typingKeyboard);
        watcher.start();
        take();
    }
    ~EvdevKeyboardTest() override {
        for (FakeKeyboard& k : plugged) {
            if (k.writeEnd >= 0) {
                ::close(k.writeEnd);
            }
        }
    }

    FakeKeyboard& plug(const std::string& name) {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
        plugged.push_back(FakeKeyboard{ends[1]});
        keyboard.attach(name, std::make_unique<PipeDevice>(ends[0], plugged.back().live));
        return plugged.back();
    }

    Lines take() {
        loop.runPending();
        return std::exchange(lines, {});
    }

    testing::TempDir inputDirectory;
    SimulatedLoop loop;
    evdev::EvdevKeyboard keyboard{loop, inputDirectory.path(), testing::openTestNode};
    SimulatedAudio audio;
    SimulatedWindows windows;
    SimulatedProcesses processes;
    SimulatedHaptics haptics;
    SimulatedProbes probes;
    Lines lines;
    Watcher watcher{Services{loop, keyboard, audio, windows, processes, haptics, probes},
                    [this](std::string_view line) { lines.emplace_back(line); }};
    std::deque<FakeKeyboard> plugged;
};

TEST_F(EvdevKeyboardTest, ControlThenAltPutsPushToTalkDownAtTheSecondKey) {
    FakeKeyboard& k = plug("event0");
    k.key(KEY_LEFTCTRL, down);
    EXPECT_EQ(take(), Lines{});
    k.key(KEY_LEFTALT, down);
    EXPECT_EQ(take(), Lines{pttDown});
    k.key(KEY_LEFTALT, up);
    EXPECT_EQ(take(), Lines{pttUp});
}

TEST_F(EvdevKeyboardTest, RightHandModifiersAndAltWithSuperFormTheSecondCombo) {
    FakeKeyboard& k = plug("event0");
    k.key(KEY_RIGHTALT, down);
    k.key(KEY_RIGHTMETA, down);
    EXPECT_EQ(take(), Lines{pttDown});
    k.key(KEY_RIGHTMETA, up);
    EXPECT_EQ(take(), Lines{pttUp});
}

TEST_F(EvdevKeyboardTest, CapsLockIsIgnoredAndShiftSpoilsThePair) {
    FakeKeyboard& k = plug("event0");
    k.tap(KEY_CAPSLOCK);
    k.key(KEY_CAPSLOCK, down);
    k.key(KEY_LEFTCTRL, down);
    k.key(KEY_LEFTALT, down);
    EXPECT_EQ(take(), Lines{pttDown});
    k.key(KEY_LEFTSHIFT, down);
    EXPECT_EQ(take(), Lines{pttUp});
    k.key(KEY_LEFTSHIFT, up);
    EXPECT_EQ(take(), Lines{pttDown});
}

TEST_F(EvdevKeyboardTest, MediaKeysAreNotTypingAndLeaveThePairDown) {
    FakeKeyboard& k = plug("event0");
    k.key(KEY_LEFTCTRL, down);
    k.key(KEY_LEFTALT, down);
    EXPECT_EQ(take(), Lines{pttDown});
    for (const std::uint16_t code : evdev::mediaKeyCodes) {
        k.tap(code);
        k.key(code, down);
        k.key(code, repeat);
        k.key(code, up);
        EXPECT_EQ(take(), Lines{}) << code;
    }
    k.tap(KEY_A);
    EXPECT_EQ(take(), (Lines{cancelled, pttUp}));
}

TEST_F(EvdevKeyboardTest, FnCountsAsAnotherModifier) {
    FakeKeyboard& k = plug("event0");
    k.key(KEY_FN, down);
    k.key(KEY_LEFTCTRL, down);
    k.key(KEY_LEFTALT, down);
    EXPECT_EQ(take(), Lines{});
}

TEST_F(EvdevKeyboardTest, TypingWhileHeldCancelsOnceAndAutorepeatAddsNothing) {
    FakeKeyboard& k = plug("event0");
    k.key(KEY_LEFTCTRL, down);
    k.key(KEY_LEFTALT, down);
    take();
    k.key(KEY_A, down);
    k.key(KEY_A, repeat);
    k.key(KEY_A, repeat);
    k.key(KEY_A, up);
    EXPECT_EQ(take(), (Lines{cancelled, pttUp}));
}

TEST_F(EvdevKeyboardTest, EscapeIsReportedHeldOrNotAndNoOtherKeyIsEscape) {
    FakeKeyboard& k = plug("event0");
    k.tap(KEY_ESC);
    EXPECT_EQ(take(), Lines{escape});
    k.key(KEY_ESC, down);
    k.key(KEY_ESC, repeat);
    k.key(KEY_ESC, up);
    EXPECT_EQ(take(), Lines{escape});
    k.key(KEY_LEFTCTRL, down);
    k.key(KEY_LEFTALT, down);
    k.tap(KEY_ESC);
    EXPECT_EQ(take(), (Lines{pttDown, cancelled, pttUp, escape}));
    k.key(KEY_LEFTCTRL, up);
    k.key(KEY_LEFTALT, up);
    for (const std::uint16_t code : {KEY_F1, KEY_GRAVE, KEY_PAUSE, KEY_F24, KEY_SYSRQ}) {
        k.tap(code);
    }
    EXPECT_EQ(take(), Lines{});
}

TEST_F(EvdevKeyboardTest, MouseButtonsOnAKeyboardDoNotCancel) {
    FakeKeyboard& k = plug("event0");
    k.key(KEY_LEFTCTRL, down);
    k.key(KEY_LEFTALT, down);
    take();
    k.tap(BTN_LEFT);
    EXPECT_EQ(take(), Lines{});
}

TEST_F(EvdevKeyboardTest, ModifiersAreCombinedOverAllKeyboards) {
    FakeKeyboard& first = plug("event0");
    FakeKeyboard& second = plug("event1");
    first.key(KEY_LEFTCTRL, down);
    second.key(KEY_LEFTALT, down);
    EXPECT_EQ(take(), Lines{pttDown});
    second.key(KEY_LEFTCTRL, down);
    EXPECT_EQ(take(), Lines{});
    first.key(KEY_LEFTCTRL, up);
    EXPECT_EQ(take(), Lines{});
    second.key(KEY_LEFTCTRL, up);
    EXPECT_EQ(take(), Lines{pttUp});
}

TEST_F(EvdevKeyboardTest, RecordsSplitAcrossReadsAreJoined) {
    FakeKeyboard& k = plug("event0");
    k.key(KEY_LEFTCTRL, down);
    const input_event alt = record(EV_KEY, KEY_LEFTALT, down);
    const auto* bytes = reinterpret_cast<const char*>(&alt);
    ASSERT_EQ(::write(k.writeEnd, bytes, 5), 5);
    EXPECT_EQ(take(), Lines{});
    ASSERT_EQ(::write(k.writeEnd, bytes + 5, sizeof alt - 5), static_cast<ssize_t>(sizeof alt - 5));
    EXPECT_EQ(take(), Lines{pttDown});
}

TEST_F(EvdevKeyboardTest, DroppedEventsSkipTheStaleRecordsAndResynchroniseFromTheDevice) {
    FakeKeyboard& k = plug("event0");
    k.key(KEY_LEFTCTRL, down);
    k.key(KEY_LEFTALT, down);
    take();
    // The release was lost in the kernel's buffer; what survives until the next report is
    // stale and must not be taken for a key press.
    k.live->reset();
    k.send({record(EV_SYN, SYN_DROPPED, 0), record(EV_KEY, KEY_B, down),
            record(EV_SYN, SYN_REPORT, 0)});
    EXPECT_EQ(take(), Lines{pttUp});
    k.key(KEY_LEFTCTRL, down);
    k.key(KEY_LEFTALT, down);
    EXPECT_EQ(take(), Lines{pttDown});
}

TEST_F(EvdevKeyboardTest, DroppedEventsWhileThePairIsStillHeldKeepPushToTalkDown) {
    FakeKeyboard& k = plug("event0");
    k.key(KEY_LEFTCTRL, down);
    k.key(KEY_LEFTALT, down);
    take();
    k.send({record(EV_SYN, SYN_DROPPED, 0), record(EV_SYN, SYN_REPORT, 0)});
    EXPECT_EQ(take(), Lines{});
}

TEST_F(EvdevKeyboardTest, KeyboardUnpluggedWhileThePairIsHeldReleasesPushToTalk) {
    FakeKeyboard& first = plug("event0");
    FakeKeyboard& second = plug("event1");
    first.key(KEY_LEFTCTRL, down);
    first.key(KEY_LEFTALT, down);
    take();
    first.unplug();
    EXPECT_EQ(take(), Lines{pttUp});
    // What the gone keyboard held no longer counts.
    second.key(KEY_LEFTCTRL, down);
    EXPECT_EQ(take(), Lines{});
    second.key(KEY_LEFTALT, down);
    EXPECT_EQ(take(), Lines{pttDown});
}

TEST_F(EvdevKeyboardTest, ReconciliationAsksTheDevicesForTheLiveState) {
    FakeKeyboard& k = plug("event0");
    k.key(KEY_LEFTCTRL, down);
    k.key(KEY_LEFTALT, down);
    take();
    k.live->reset();
    loop.advance(std::chrono::milliseconds(200));
    EXPECT_EQ(take(), Lines{pttUp});
}

// A watcher on the simulated backend with the real keyboard over `inputDirectory`.
struct KeyboardWatcher {
    KeyboardWatcher(const std::filesystem::path& inputDirectory, evdev::NodeOpener open)
        : keyboard(loop, inputDirectory, std::move(open)) {
        watcher.start();
    }
    Lines take() {
        loop.runPending();
        return std::exchange(lines, {});
    }

    SimulatedLoop loop;
    evdev::EvdevKeyboard keyboard;
    SimulatedAudio audio;
    SimulatedWindows windows;
    SimulatedProcesses processes;
    SimulatedHaptics haptics;
    SimulatedProbes probes;
    Lines lines;
    Watcher watcher{Services{loop, keyboard, audio, windows, processes, haptics, probes},
                    [this](std::string_view line) { lines.emplace_back(line); }};
};

bool says(const Lines& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

TEST(InputAccessTest, OnlyATypingKeyboardThatOpensGrantsListening) {
    using testing::TestNode;
    const std::pair<std::vector<TestNode>, bool> cases[] = {
        {{}, false},
        {{TestNode::notAnInputDevice}, false},
        // A game controller or a remote: it sends keys, but it is no keyboard.
        {{TestNode::otherKeys}, false},
        {{TestNode::otherKeys, TestNode::notAnInputDevice}, false},
        {{TestNode::typingKeyboard}, true},
        {{TestNode::otherKeys, TestNode::typingKeyboard}, true},
    };
    for (const auto& [nodes, granted] : cases) {
        testing::TempDir input;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            testing::addTestNode(input.path(), "event" + std::to_string(i), nodes[i]);
        }
        SimulatedLoop loop;
        evdev::EvdevKeyboard keyboard(loop, input.path(), testing::openTestNode);
        EXPECT_EQ(keyboard.listenAccess(), granted) << nodes.size() << " nodes";
        // Asked again, from what it found the first time.
        EXPECT_EQ(keyboard.listenAccess(), granted) << nodes.size() << " nodes";
    }
}

TEST(InputAccessTest, ReadableNodeThatIsNoInputDeviceGrantsNothingWhoeverAsks) {
    testing::TempDir input;
    std::ofstream(input.path() / "event0") << "not a device";
    KeyboardWatcher watching(input.path(), evdev::EvdevNode::openKeyboard);
    const Lines lines = watching.take();
    EXPECT_TRUE(says(lines, R"({"type":"ready","inputMonitoring":"denied"})"));
    EXPECT_TRUE(says(lines, R"("tap":"waiting")"));
}

TEST(InputAccessTest, KeyboardThatAppearsLaterGrantsListeningAndReadiesTheTap) {
    testing::TempDir input;
    testing::addTestNode(input.path(), "event0", testing::TestNode::otherKeys);
    KeyboardWatcher watching(input.path(), testing::openTestNode);
    const Lines first = watching.take();
    EXPECT_TRUE(says(first, R"({"type":"ready","inputMonitoring":"denied"})"));
    EXPECT_TRUE(says(first, R"("tap":"waiting")"));

    testing::addTestNode(input.path(), "event1", testing::TestNode::typingKeyboard);
    watching.loop.advance(std::chrono::seconds(2));
    const Lines later = watching.take();
    EXPECT_TRUE(says(later, R"({"type":"permission","inputMonitoring":"granted"})"));
    EXPECT_TRUE(says(later, R"("tap":"ready")"));

    std::filesystem::remove(input.path() / "event1");
    watching.loop.advance(std::chrono::seconds(2));
    EXPECT_TRUE(says(watching.take(), R"({"type":"permission","inputMonitoring":"denied"})"));
}

TEST(InputAccessTest, TypingKeysAreEveryLetterAndAControlAltAndSuperKey) {
    std::vector<unsigned int> keyboard = {KEY_LEFTCTRL, KEY_LEFTALT, KEY_LEFTMETA};
    for (unsigned int code = KEY_Q; code <= KEY_M; ++code) {
        keyboard.push_back(code);
    }
    auto without = [&](std::initializer_list<unsigned int> missing) {
        std::vector<unsigned int> codes;
        std::copy_if(keyboard.begin(), keyboard.end(), std::back_inserter(codes),
                     [&](unsigned int code) {
                         return std::find(missing.begin(), missing.end(), code) == missing.end();
                     });
        return codes;
    };
    const std::pair<std::vector<unsigned int>, bool> cases[] = {
        {keyboard, true},
        {without({KEY_Z}), false},
        {without({KEY_LEFTCTRL}), false},
        {without({KEY_LEFTALT}), false},
        {without({KEY_LEFTMETA}), false},
        // A game controller, a power button, a remote.
        {{BTN_SOUTH, BTN_EAST, BTN_START, BTN_SELECT, BTN_MODE}, false},
        {{KEY_POWER}, false},
        {{KEY_ESC, KEY_ENTER, KEY_UP, KEY_DOWN, KEY_VOLUMEUP, KEY_LEFTCTRL, KEY_LEFTALT}, false},
    };
    for (const auto& [codes, typing] : cases) {
        struct Free {
            void operator()(libevdev* description) const { libevdev_free(description); }
        };
        const std::unique_ptr<libevdev, Free> description(libevdev_new());
        ASSERT_TRUE(description);
        libevdev_enable_event_type(description.get(), EV_KEY);
        for (const unsigned int code : codes) {
            libevdev_enable_event_code(description.get(), EV_KEY, code, nullptr);
        }
        EXPECT_EQ(evdev::hasTypingKeys(description.get()), typing) << codes.size() << " keys";
    }
}

TEST(EvdevTapTest, TapFollowsItsDirectoryGoneAndMadeAgain) {
    testing::TempDir parent;
    const std::filesystem::path input = parent.path() / "input";
    std::filesystem::create_directory(input);
    testing::addTestNode(input, "event0", testing::TestNode::typingKeyboard);
    std::vector<std::string> opened;
    KeyboardWatcher watching(input, [&](const std::filesystem::path& node) {
        opened.push_back(node.filename().string());
        return testing::openTestNode(node);
    });
    EXPECT_TRUE(says(watching.take(), R"("tap":"ready")"));

    std::filesystem::remove_all(input);
    watching.loop.runPending();
    std::filesystem::create_directory(input);
    watching.loop.runPending();
    opened.clear();
    testing::addTestNode(input, "event3", testing::TestNode::notAnInputDevice);
    testing::addTestNode(input, "event4", testing::TestNode::typingKeyboard);
    watching.loop.runPending();
    std::sort(opened.begin(), opened.end());
    opened.erase(std::unique(opened.begin(), opened.end()), opened.end());
    EXPECT_EQ(opened, (std::vector<std::string>{"event3", "event4"}));
    EXPECT_EQ(watching.keyboard.heldModifiers(), Modifiers{});
}

TEST(EvdevTapTest, TapFailsWhenTheInputDirectoryCannotBeWatched) {
    testing::TempDir parent;
    std::ofstream(parent.path() / "input") << "a file where the directory should be";
    SimulatedLoop loop;
    evdev::EvdevKeyboard keyboard(loop, parent.path() / "input");
    struct NoListener final : KeyboardListener {
        void keyEvent(const KeyEvent&) override {}
        void eventsLost() override {}
    } listener;
    EXPECT_FALSE(keyboard.createTap(listener));
}

TEST(KeyCodeTest, OnlyEscapeBecomesTheEscapeKeyCode) {
    for (std::uint16_t code = 0; code < KEY_CNT; ++code) {
        if (code != KEY_ESC) {
            EXPECT_NE(evdev::virtualKeyCode(code), ComboMachine::escapeKeyCode) << code;
        }
    }
    EXPECT_EQ(evdev::virtualKeyCode(KEY_ESC), ComboMachine::escapeKeyCode);
    EXPECT_EQ(evdev::virtualKeyCode(KEY_A), 0);
    EXPECT_EQ(evdev::virtualKeyCode(KEY_SPACE), 49);
}

TEST(KeyCodeTest, ModifierTable) {
    const std::pair<std::uint16_t, std::optional<Modifiers>> table[] = {
        {KEY_LEFTCTRL, Modifiers::control},
        {KEY_RIGHTCTRL, Modifiers::control},
        {KEY_LEFTALT, Modifiers::option},
        {KEY_RIGHTALT, Modifiers::option},
        {KEY_LEFTMETA, Modifiers::command},
        {KEY_RIGHTMETA, Modifiers::command},
        {KEY_LEFTSHIFT, Modifiers::other},
        {KEY_RIGHTSHIFT, Modifiers::other},
        {KEY_FN, Modifiers::other},
        {KEY_CAPSLOCK, std::nullopt},
        {KEY_A, std::nullopt},
        {KEY_COMPOSE, std::nullopt},
    };
    for (const auto& [code, modifier] : table) {
        EXPECT_EQ(evdev::modifierOf(code), modifier) << code;
    }
}

}  // namespace
}  // namespace cuewatch
