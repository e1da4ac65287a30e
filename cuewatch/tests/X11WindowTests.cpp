// Windows and titles as a real X server (a private Xvfb) reports them, with the test playing
// the applications and the window manager. Windows the test makes itself are its own, whatever
// pid they claim.

#include <gtest/gtest.h>
#include <unistd.h>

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
    const std::int32_t self = ::getpid();
    EXPECT_EQ(windows.frontmostOwner(), WindowOwner{self});
    const auto list = windows.onScreenWindows();
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(*list, (std::vector<WindowFacts>{
                         {"Net name wins", {self}, true},
                         {std::nullopt, {self}, true},
                         {hugeTitle.substr(0, maxTitleBytes), {self}, true},
                         {"Dock", {self}, false},
                         {"Caf\xc3\xa9", {self}, true},
                         {"First", {self}, true},
                     }));
}

// A sandboxed application claims its pid inside the sandbox (2, say), which on the host names
// somebody else; the server knows the process that connected.
TEST_F(X11WindowTest, OwnersAreTheProcessesTheServerKnowsNotWhatWindowsClaim) {
    TestDesktop desktop(server.display());
    ASSERT_TRUE(desktop.connected());
    testing::OwnedWindow browser(server.display(), "firefox", "Inbox - Mozilla Firefox", 2);
    testing::OwnedWindow editor(server.display(), "gedit", "notes.txt");
    ASSERT_TRUE(browser.shown() && editor.shown());
    const xcb_window_t own = desktop.create({"Own", std::nullopt, 2});
    desktop.setStacking({own, editor.window(), browser.window()});
    desktop.setActive(browser.window());
    desktop.sync();

    x11::X11WindowSystem windows;
    EXPECT_EQ(windows.frontmostOwner(), WindowOwner{browser.pid()});
    EXPECT_EQ(windows.onScreenWindows(), (std::vector<WindowFacts>{
                                             {"Inbox - Mozilla Firefox", {browser.pid()}, true},
                                             {"notes.txt", {editor.pid()}, true},
                                             {"Own", {::getpid()}, true},
                                         }));
}

TEST(X11ClaimsTest, WithoutTheServersWordOwnersAreWhatWindowsClaim) {
    testing::XServer server(testing::XServer::Owners::onlyClaimed);
    ASSERT_TRUE(server.running()) << "the private Xvfb server did not start";
    ::setenv("DISPLAY", server.display().c_str(), 1);
    TestDesktop desktop(server.display());
    ASSERT_TRUE(desktop.connected());
    const xcb_window_t claimed = desktop.create({"Claimed", std::nullopt, 41});
    const xcb_window_t silent = desktop.create({"Silent", std::nullopt, std::nullopt});
    desktop.setStacking({silent, claimed});
    desktop.setActive(claimed);
    desktop.sync();

    x11::X11WindowSystem windows;
    EXPECT_EQ(windows.frontmostOwner(), WindowOwner{41});
    EXPECT_EQ(windows.onScreenWindows(), (std::vector<WindowFacts>{
                                             {"Claimed", {41}, true},
                                             {"Silent", {}, true},
                                         }));
}

TEST_F(X11WindowTest, TitleChangesAndActiveWindowChangesAreSeenAtTheNextCall) {
    TestDesktop desktop(server.display());
    ASSERT_TRUE(desktop.connected());
    testing::OwnedWindow a(server.display(), "a", "A");
    testing::OwnedWindow b(server.display(), "b", "B");
    ASSERT_TRUE(a.shown() && b.shown());
    desktop.setStacking({a.window(), b.window()});
    desktop.setActive(b.window());
    desktop.sync();
    x11::X11WindowSystem windows;
    EXPECT_EQ(windows.frontmostOwner(), WindowOwner{b.pid()});
    desktop.rename(b.window(), "B renamed");
    desktop.setStacking({b.window(), a.window()});
    desktop.setActive(a.window());
    desktop.sync();
    EXPECT_EQ(windows.frontmostOwner(), WindowOwner{a.pid()});
    EXPECT_EQ(windows.onScreenWindows(),
              (std::vector<WindowFacts>{{"A", {a.pid()}, true}, {"B renamed", {b.pid()}, true}}));
}

TEST_F(X11WindowTest, WithoutWindowManagerHintsNothingIsKnown) {
    x11::X11WindowSystem windows;
    EXPECT_TRUE(windows.titleAccess());
    EXPECT_EQ(windows.frontmostOwner(), std::nullopt);
    EXPECT_EQ(windows.onScreenWindows(), std::nullopt);
}

TEST_F(X11WindowTest, DisplayThatCannotBeOpenedMeansNoTitleAccess) {
    ::setenv("DISPLAY", ":65000", 1);
    x11::X11WindowSystem windows;
    EXPECT_FALSE(windows.titleAccess());
    EXPECT_EQ(windows.frontmostOwner(), std::nullopt);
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
        EXPECT_EQ(windows.frontmostOwner(), WindowOwner{::getpid()});
    }
    server.stop();
    EXPECT_FALSE(windows.titleAccess());
    EXPECT_EQ(windows.frontmostOwner(), std::nullopt);
    EXPECT_EQ(windows.onScreenWindows(), std::nullopt);
    ASSERT_TRUE(server.start());
    TestDesktop desktop(server.display());
    desktop.setActive(desktop.create({"B", std::nullopt, 32}));
    desktop.sync();
    EXPECT_TRUE(windows.titleAccess());
    EXPECT_EQ(windows.frontmostOwner(), WindowOwner{::getpid()});
}

}  // namespace
}  // namespace cuewatch
