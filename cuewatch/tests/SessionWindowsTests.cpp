// A Wayland session's window facts: the compositor's route joined by XWayland's windows, and
// what is known without a route.

#include <gtest/gtest.h>

#include "platform/linux/SessionWindows.h"
#include "platform/simulated/SimulatedServices.h"

namespace cuewatch {
namespace {

struct Session {
    SimulatedWindows* route = nullptr;
    SimulatedWindows* xwayland = nullptr;
    std::unique_ptr<WaylandSessionWindows> windows;
};

Session session(bool withRoute) {
    Session made;
    auto route = withRoute ? std::make_unique<SimulatedWindows>() : nullptr;
    auto xwayland = std::make_unique<SimulatedWindows>();
    made.route = route.get();
    made.xwayland = xwayland.get();
    made.windows = std::make_unique<WaylandSessionWindows>(std::move(route), std::move(xwayland));
    return made;
}

const WindowFacts nativeBrowser{"Inbox", {std::nullopt, "firefox"}, true};
const WindowFacts xClient{"Zoom Meeting", {41}, true};

TEST(WaylandSessionWindowsTest, TheRouteTellsTheFocusAndXWaylandWindowsJoinItsList) {
    Session s = session(true);
    s.route->frontmost = nativeBrowser.owner;
    s.route->windows = std::vector<WindowFacts>{nativeBrowser};
    s.xwayland->frontmost = xClient.owner;
    s.xwayland->windows = std::vector<WindowFacts>{xClient};
    EXPECT_TRUE(s.windows->titleAccess());
    EXPECT_EQ(s.windows->frontmostOwner(), nativeBrowser.owner);
    EXPECT_EQ(s.windows->onScreenWindows(), (std::vector<WindowFacts>{nativeBrowser, xClient}));

    s.xwayland->windows.reset();
    EXPECT_EQ(s.windows->onScreenWindows(), std::vector<WindowFacts>{nativeBrowser});
    // A route that lost its compositor knows nothing, and says so.
    s.route->access = false;
    s.route->frontmost.reset();
    s.route->windows.reset();
    EXPECT_FALSE(s.windows->titleAccess());
    EXPECT_EQ(s.windows->onScreenWindows(), std::nullopt);
}

TEST(WaylandSessionWindowsTest, WithoutARouteOnlyAFocusedXWindowIsKnown) {
    Session s = session(false);
    s.xwayland->windows = std::vector<WindowFacts>{xClient};
    // X11 has no focused window: a native one may have the focus.
    EXPECT_FALSE(s.windows->titleAccess());
    EXPECT_EQ(s.windows->frontmostOwner(), std::nullopt);
    EXPECT_EQ(s.windows->onScreenWindows(), std::vector<WindowFacts>{xClient});
    s.xwayland->frontmost = xClient.owner;
    EXPECT_TRUE(s.windows->titleAccess());
    EXPECT_EQ(s.windows->frontmostOwner(), xClient.owner);
}

}  // namespace
}  // namespace cuewatch
