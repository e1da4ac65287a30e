// Windows and titles as a real X server (a private Xvfb) reports them, with the test playing
// the applications and the window manager.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/x11/X11WindowSystem.h"
#include "support/Servers.h"
#include "support/TestDesktop.h"

namespace cuewatch {
namespace {

using testing::TestDesktop;

class X11WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server.running()) << "the private Xvfb server did not start";
        ::setenv("DISPLAY", server.display().c_str(), 1);
    }

    testing::XServer server;
};

TEST_F(X11WindowTest, ListsWindowsOnScreenFrontMostFirstWithTitlesOwnersAndKinds) {
    TestDesktop desktop(server.display());
    ASSERT_TRUE(desktop.connected());
    std::string hugeTitle;
    for (std::size_t i = 0; hugeTitle.size() < 1024 * 1024; ++i) {
        hugeTitle.push_back(static_cast<char>(i % 251 + 1));
    }
    const xcb_window_t first =
        desktop.create({"First", std::nullopt, 11, TestDesktop::Type::normal});
    const xcb_window_t latin1 = desktop.create({std::nullopt, "Caf\xe9", 12});
    const xcb_window_t dock = desktop.create({"Dock", std::nullopt, 13, TestDesktop::Type::dock});
    const xcb_window_t hidden =
        desktop.create({"Hidden", std::nullopt, 14, TestDesktop::Type::none, false});
    const xcb_window_t background =
        desktop.create({"Desktop", std::nullopt, 15, TestDesktop::Type::desktop});
    const xcb_window_t huge = desktop.create({hugeTitle, "ignored", 16});
    const xcb_window_t untitled = desktop.create({});
    const xcb_window_t both = desktop.create({"Net name wins", "Plain name", 17});
    desktop.setStacking({first, latin1, dock, hidden, background, huge, untitled, both});
    desktop.setActive(latin1);
    desktop.sync();

    x11::X11WindowSystem windows;
    EXPECT_TRUE(windows.titleAccess());
    EXPECT_EQ(windows.frontmostPid(), 12);
    const auto list = windows.onScreenWindows();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, (std::vector<WindowFacts>{
                         {"Net name wins", 17, true},
                         {std::nullopt, std::nullopt, true},
                         {hugeTitle.substr(0, x11::maxTitleBytes), 16, true},
                         {"Dock", 13, false},
                         {"Caf\xc3\xa9", 12, true},
                         {"First", 11, true},
                     }));
}

TEST_F(X11WindowTest, TitleChangesAndActiveWindowChangesAreSeenAtTheNextCall) {
    TestDesktop desktop(server.display());
    ASSERT_TRUE(desktop.connected());
    const xcb_window_t a = desktop.create({"A", std::nullopt, 21});
    const xcb_window_t b = desktop.create({"B", std::nullopt, 22});
    desktop.setStacking({a, b});
    desktop.setActive(b);
    desktop.sync();
    x11::X11WindowSystem windows;
    EXPECT_EQ(windows.frontmostPid(), 22);
    desktop.rename(b, "B renamed");
    desktop.setStacking({b, a});
    desktop.setActive(a);
    desktop.sync();
    EXPECT_EQ(windows.frontmostPid(), 21);
    EXPECT_EQ(windows.onScreenWindows(),
              (std::vector<WindowFacts>{{"A", 21, true}, {"B renamed", 22, true}}));
}

TEST_F(X11WindowTest, WithoutWindowManagerHintsNothingIsKnown) {
    x11::X11WindowSystem windows;
    EXPECT_TRUE(windows.titleAccess());
    EXPECT_EQ(windows.frontmostPid(), std::nullopt);
    EXPECT_EQ(windows.onScreenWindows(), std::nullopt);
}

TEST_F(X11WindowTest, DisplayThatCannotBeOpenedMeansNoTitleAccess) {
    ::setenv("DISPLAY", ":65000", 1);
    x11::X11WindowSystem windows;
    EXPECT_FALSE(windows.titleAccess());
    EXPECT_EQ(windows.frontmostPid(), std::nullopt);
    EXPECT_EQ(windows.onScreenWindows(), std::nullopt);
    ::unsetenv("DISPLAY");
    EXPECT_FALSE(windows.titleAccess());
}

TEST_F(X11WindowTest, ServerThatGoesAwayIsConnectedToAgainWhenItComesBack) {
    x11::X11WindowSystem windows;
    {
        TestDesktop desktop(server.display());
        desktop.setActive(desktop.create({"A", std::nullopt, 31}));
        desktop.sync();
        EXPECT_EQ(windows.frontmostPid(), 31);
    }
    server.stop();
    EXPECT_FALSE(windows.titleAccess());
    EXPECT_EQ(windows.frontmostPid(), std::nullopt);
    EXPECT_EQ(windows.onScreenWindows(), std::nullopt);
    ASSERT_TRUE(server.start());
    TestDesktop desktop(server.display());
    desktop.setActive(desktop.create({"B", std::nullopt, 32}));
    desktop.sync();
    EXPECT_TRUE(windows.titleAccess());
    EXPECT_EQ(windows.frontmostPid(), 32);
}

}  // namespace
}  // namespace cuewatch
