// Windows and titles as real headless Wayland compositors report them: sway's toplevel list,
// KWin through the script we load into it, and weston, which gives clients no window list at
// all. The windows are those of a small application of the tests', with the application ids
// and titles of the applications they stand for.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/gnome/GnomeShellWindows.h"
#include "platform/kwin/KWinScriptWindows.h"
#include "platform/linux/SessionWindows.h"
#include "platform/wayland/WlrToplevelWindows.h"
#include "support/Compositors.h"

namespace cuewatch {
namespace {

using namespace std::chrono_literals;
using testing::Compositor;
using testing::WaylandWindow;

// What every route tells of a window: KWin tells the process too, the wlroots list does not.
struct Seen {
    std::optional<std::string> title;
    std::optional<std::string> appId;
    friend bool operator==(const Seen&, const Seen&) = default;
};

std::vector<Seen> seen(const std::optional<std::vector<WindowFacts>>& windows) {
    std::vector<Seen> list;
    for (const WindowFacts& window : windows.value_or(std::vector<WindowFacts>{})) {
        list.push_back({window.title, window.owner.appId});
    }
    return list;
}

std::optional<std::string> frontApp(WindowSystem& windows) {
    const std::optional<WindowOwner> owner = windows.frontmostOwner();
    return owner ? owner->appId : std::nullopt;
}

// Compositors answer on their own time: a change shows once the route has read it.
template <typename Ready>
bool eventually(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return ready();
}

class CompositorFixture {
  protected:
    explicit CompositorFixture(Compositor::Kind kind) : compositor(kind) {}

    // The test process becomes a client of the compositor and its session bus.
    void join() {
        for (const auto& [name, value] : compositor.clientEnvironment()) {
            if (value.empty()) {
                ::unsetenv(name.c_str());
            } else {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
    }

    void leave() {
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    Compositor compositor;
};

class RouteTest : public CompositorFixture, public ::testing::TestWithParam<Compositor::Kind> {
  protected:
    RouteTest() : CompositorFixture(GetParam()) {}

    void SetUp() override {
        ASSERT_TRUE(compositor.running()) << "the private compositor did not start";
        join();
    }
    void TearDown() override { leave(); }

    std::unique_ptr<WindowSystem> openRoute() {
        switch (GetParam()) {
            case Compositor::Kind::kwin:
                return kwin::KWinScriptWindows::open();
            case Compositor::Kind::gnome:
                return gnome::GnomeShellWindows::open();
            default:
                return wayland::WlrToplevelWindows::open();
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Compositors, RouteTest,
                         ::testing::Values(Compositor::Kind::sway, Compositor::Kind::kwin,
                                           Compositor::Kind::gnome),
                         [](const auto& info) { return testing::compositorName(info.param); });

TEST_P(RouteTest, KeepsTitlesApplicationIdsAndTheFocusAsTheCompositorChangesThem) {
    auto windows = openRoute();
    ASSERT_NE(windows, nullptr);
    EXPECT_TRUE(windows->titleAccess());
    EXPECT_EQ(windows->frontmostOwner(), std::nullopt);
    EXPECT_EQ(seen(windows->onScreenWindows()), std::vector<Seen>{});

    WaylandWindow browser(compositor, "org.mozilla.firefox", "Inbox \u2014 Mozilla Firefox");
    ASSERT_TRUE(browser.started());
    ASSERT_TRUE(eventually([&] { return frontApp(*windows) == "org.mozilla.firefox"; }));
    // A new window takes the focus.
    WaylandWindow zoom(compositor, "us.zoom.Zoom", "Zoom Meeting");
    ASSERT_TRUE(zoom.started());
    EXPECT_TRUE(eventually([&] {
        return seen(windows->onScreenWindows()) ==
               std::vector<Seen>{{"Zoom Meeting", "us.zoom.Zoom"},
                                 {"Inbox \u2014 Mozilla Firefox", "org.mozilla.firefox"}};
    }));
    // The focus may be told a moment after the list on a loaded machine (GNOME Shell).
    EXPECT_TRUE(eventually([&] { return frontApp(*windows) == "us.zoom.Zoom"; }));
    if (GetParam() != Compositor::Kind::sway) {
        // KWin and GNOME Shell know the process behind a Wayland window from its socket.
        EXPECT_EQ(windows->frontmostOwner()->pid, zoom.pid());
    }

    ASSERT_TRUE(compositor.focus("org.mozilla.firefox"));
    EXPECT_TRUE(eventually([&] { return frontApp(*windows) == "org.mozilla.firefox"; }));
    // A tab switch changes the focused window's title, not the focus.
    ASSERT_TRUE(browser.retitle("Meet - abc-defg-hij \u2014 Mozilla Firefox"));
    EXPECT_TRUE(eventually([&] {
        const std::vector<Seen> list = seen(windows->onScreenWindows());
        return !list.empty() && list.front().title == "Meet - abc-defg-hij \u2014 Mozilla Firefox";
    }));

    zoom.close();
    EXPECT_TRUE(eventually([&] {
        return seen(windows->onScreenWindows()) ==
               std::vector<Seen>{
                   {"Meet - abc-defg-hij \u2014 Mozilla Firefox", "org.mozilla.firefox"}};
    }));
}

TEST_P(RouteTest, ACompositorThatGoesAwayIsConnectedToAgainWhenItComesBack) {
    auto windows = openRoute();
    ASSERT_NE(windows, nullptr);
    compositor.stop();
    EXPECT_TRUE(eventually([&] { return !windows->titleAccess(); }));
    EXPECT_EQ(windows->frontmostOwner(), std::nullopt);
    EXPECT_EQ(windows->onScreenWindows(), std::nullopt);

    ASSERT_TRUE(compositor.start());
    WaylandWindow editor(compositor, "org.gnome.TextEditor", "notes.txt");
    ASSERT_TRUE(editor.started());
    EXPECT_TRUE(eventually([&] { return frontApp(*windows) == "org.gnome.TextEditor"; }));
    EXPECT_TRUE(windows->titleAccess());
}

class KWinTest : public CompositorFixture, public ::testing::Test {
  protected:
    KWinTest() : CompositorFixture(Compositor::Kind::kwin) {}

    void SetUp() override {
        ASSERT_TRUE(compositor.running()) << "the private KWin did not start";
        join();
    }
    void TearDown() override { leave(); }
};

// A script outlives the process that loaded it: the route takes it out as the program ends,
// and replaces one that a watcher killed before it could left behind.
TEST_F(KWinTest, TheScriptIsTakenOutAtTheEndAndOneLeftBehindIsReplaced) {
    auto first = kwin::KWinScriptWindows::open();
    ASSERT_NE(first, nullptr);
    auto second = kwin::KWinScriptWindows::open();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(compositor.kwinScriptLoaded(kwin::scriptName));
    WaylandWindow editor(compositor, "org.gnome.TextEditor", "notes.txt");
    EXPECT_TRUE(eventually([&] { return frontApp(*second) == "org.gnome.TextEditor"; }));
    // The first one's script is gone: it hears nothing more.
    EXPECT_EQ(seen(first->onScreenWindows()), std::vector<Seen>{});
    second->leaveDesktop();
    EXPECT_FALSE(compositor.kwinScriptLoaded(kwin::scriptName));
}

// Reports come only from KWin: another client of the bus that calls the report method of
// every name on the bus is answered but not listened to.
TEST_F(KWinTest, ReportsFromAnyoneButKWinAreIgnored) {
    auto windows = kwin::KWinScriptWindows::open();
    ASSERT_NE(windows, nullptr);
    const std::string forged =
        R"({"windows":[{"title":"Meet - abc-defg-hij","appId":"firefox","pid":1,)"
        R"("normal":true,"focused":true}]})";
    const std::string script =
        "for name in $(dbus-send --session --print-reply --dest=org.freedesktop.DBus "
        "/org/freedesktop/DBus org.freedesktop.DBus.ListNames | grep -o ':[0-9.]*'); do "
        "dbus-send --session --print-reply --dest=$name /com/halvexlabs/WindowFacts "
        "com.halvexlabs.WindowFacts.KWin.Report string:\"$0\" > /dev/null 2>&1 && echo $name; "
        "done";
    testing::ChildProcess forger("/bin/sh", {"-c", script, forged}, compositor.clientEnvironment(),
                                 false);
    EXPECT_EQ(forger.allLines(10s).size(), 1u) << "the report method of ours was not reached";
    EXPECT_TRUE(windows->titleAccess());
    EXPECT_EQ(windows->frontmostOwner(), std::nullopt);
    EXPECT_EQ(seen(windows->onScreenWindows()), std::vector<Seen>{});
}

class NoRouteTest : public CompositorFixture, public ::testing::TestWithParam<Compositor::Kind> {
  protected:
    NoRouteTest() : CompositorFixture(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Compositors, NoRouteTest,
                         ::testing::Values(Compositor::Kind::weston,
                                           Compositor::Kind::gnomeWithoutExtension),
                         [](const auto& info) { return testing::compositorName(info.param); });

// weston tells clients nothing of other windows, nor does GNOME Shell without our extension
// enabled; nor does X11 here, with no X server.
TEST_P(NoRouteTest, ACompositorWithoutAWindowListGivesNoTitles) {
    ASSERT_TRUE(compositor.running()) << "the private compositor did not start";
    join();
    EXPECT_EQ(wayland::WlrToplevelWindows::open(), nullptr);
    EXPECT_EQ(kwin::KWinScriptWindows::open(), nullptr);
    WaylandWindow browser(compositor, "firefox", "Inbox \u2014 Mozilla Firefox");
    ASSERT_TRUE(browser.started());
    std::unique_ptr<WindowSystem> windows = sessionWindows();
    EXPECT_FALSE(windows->titleAccess());
    EXPECT_EQ(windows->frontmostOwner(), std::nullopt);
    EXPECT_EQ(windows->onScreenWindows(), std::nullopt);
    leave();
}

}  // namespace
}  // namespace cuewatch
