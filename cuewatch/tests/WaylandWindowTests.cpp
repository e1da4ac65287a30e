// Windows and titles as real headless Wayland compositors report them: sway's toplevel list,
// and weston, which gives clients no window list at all. The windows are a small application of the
// tests' with the application ids and titles of the applications they stand for.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/linux/SessionWindows.h"
#include "platform/wayland/WlrToplevelWindows.h"
#include "support/Compositors.h"

namespace cuewatch {
namespace {

using namespace std::chrono_literals;
using testing::Compositor;
using testing::WaylandWindow;

WindowOwner app(const char* appId) {
    return WindowOwner{std::nullopt, appId};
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

class CompositorTest : public ::testing::Test {
  protected:
    explicit CompositorTest(Compositor::Kind kind) : compositor(kind) {}

    void SetUp() override {
        ASSERT_TRUE(compositor.running()) << "the private compositor did not start";
        for (const auto& [name, value] : compositor.clientEnvironment()) {
            if (value.empty()) {
                ::unsetenv(name.c_str());
            } else {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
        }
    }

    void TearDown() override { ::unsetenv("WAYLAND_DISPLAY"); }

    Compositor compositor;
};

class SwayWindowTest : public CompositorTest {
  protected:
    SwayWindowTest() : CompositorTest(Compositor::Kind::sway) {}
};

TEST_F(SwayWindowTest, KeepsTitlesApplicationIdsAndTheFocusAsTheCompositorChangesThem) {
    auto windows = wayland::WlrToplevelWindows::open();
    ASSERT_NE(windows, nullptr);
    EXPECT_TRUE(windows->titleAccess());
    EXPECT_EQ(windows->frontmostOwner(), std::nullopt);
    EXPECT_EQ(windows->onScreenWindows(), std::vector<WindowFacts>{});

    WaylandWindow browser(compositor, "org.mozilla.firefox", "Inbox \u2014 Mozilla Firefox");
    ASSERT_TRUE(browser.started());
    ASSERT_TRUE(
        eventually([&] { return windows->frontmostOwner() == app("org.mozilla.firefox"); }));
    // A new window takes the focus.
    WaylandWindow zoom(compositor, "us.zoom.Zoom", "Zoom Meeting");
    ASSERT_TRUE(zoom.started());
    EXPECT_TRUE(eventually([&] {
        return windows->onScreenWindows() ==
               std::vector<WindowFacts>{
                   {"Zoom Meeting", app("us.zoom.Zoom"), true},
                   {"Inbox \u2014 Mozilla Firefox", app("org.mozilla.firefox"), true}};
    }));
    EXPECT_EQ(windows->frontmostOwner(), app("us.zoom.Zoom"));

    ASSERT_TRUE(compositor.command(R"([app_id="org.mozilla.firefox"] focus)"));
    EXPECT_TRUE(
        eventually([&] { return windows->frontmostOwner() == app("org.mozilla.firefox"); }));
    // A tab switch changes the focused window's title, not the focus.
    ASSERT_TRUE(browser.retitle("Meet - abc-defg-hij \u2014 Mozilla Firefox"));
    EXPECT_TRUE(eventually([&] {
        const auto list = windows->onScreenWindows();
        return list && !list->empty() &&
               list->front().title == "Meet - abc-defg-hij \u2014 Mozilla Firefox";
    }));

    zoom.close();
    EXPECT_TRUE(eventually([&] {
        return windows->onScreenWindows() ==
               std::vector<WindowFacts>{{"Meet - abc-defg-hij \u2014 Mozilla Firefox",
                                         app("org.mozilla.firefox"), true}};
    }));
}

TEST_F(SwayWindowTest, ACompositorThatGoesAwayIsConnectedToAgainWhenItComesBack) {
    auto windows = wayland::WlrToplevelWindows::open();
    ASSERT_NE(windows, nullptr);
    compositor.stop();
    EXPECT_TRUE(eventually([&] { return !windows->titleAccess(); }));
    EXPECT_EQ(windows->frontmostOwner(), std::nullopt);
    EXPECT_EQ(windows->onScreenWindows(), std::nullopt);

    ASSERT_TRUE(compositor.start());
    WaylandWindow editor(compositor, "org.gnome.TextEditor", "notes.txt");
    ASSERT_TRUE(editor.started());
    EXPECT_TRUE(
        eventually([&] { return windows->frontmostOwner() == app("org.gnome.TextEditor"); }));
    EXPECT_TRUE(windows->titleAccess());
}

class WestonWindowTest : public CompositorTest {
  protected:
    WestonWindowTest() : CompositorTest(Compositor::Kind::weston) {}
};

// weston tells clients nothing of other windows; nor does X11 here, with no X server.
TEST_F(WestonWindowTest, ACompositorWithoutAWindowListOffersNoRouteAndNoTitles) {
    EXPECT_EQ(wayland::WlrToplevelWindows::open(), nullptr);
    std::unique_ptr<WindowSystem> windows = sessionWindows();
    EXPECT_FALSE(windows->titleAccess());
    EXPECT_EQ(windows->frontmostOwner(), std::nullopt);
    EXPECT_EQ(windows->onScreenWindows(), std::nullopt);
}

}  // namespace
}  // namespace cuewatch
