// The toplevel list a Wayland compositor keeps us told of: what counts when, and which window
// is in front.

#include <gtest/gtest.h>

#include "platform/wayland/ToplevelList.h"

namespace cuewatch::wayland {
namespace {

WindowFacts window(const char* title, const char* appId) {
    return WindowFacts{title, WindowOwner{std::nullopt, appId}, true};
}

void announce(ToplevelList& list, std::uint32_t id, const char* title, const char* appId,
              bool activated) {
    list.add(id);
    list.setTitle(id, title);
    list.setAppId(id, appId);
    list.setStates(id, activated, false);
    list.done(id);
}

TEST(ToplevelListTest, ChangesCountOnlyOnceTheCompositorSaysTheyAreDone) {
    ToplevelList list;
    list.add(1);
    list.setTitle(1, "Inbox");
    list.setAppId(1, "firefox");
    list.setStates(1, true, false);
    EXPECT_EQ(list.onScreen(), std::vector<WindowFacts>{});
    EXPECT_EQ(list.focusedOwner(), std::nullopt);
    list.done(1);
    EXPECT_EQ(list.onScreen(), std::vector<WindowFacts>{window("Inbox", "firefox")});

    list.setTitle(1, "Meet - abc-defg-hij");
    EXPECT_EQ(list.onScreen(), std::vector<WindowFacts>{window("Inbox", "firefox")});
    list.done(1);
    EXPECT_EQ(list.onScreen(), std::vector<WindowFacts>{window("Meet - abc-defg-hij", "firefox")});
    EXPECT_EQ(list.focusedOwner(), (WindowOwner{std::nullopt, "firefox"}));

    list.close(1);
    EXPECT_EQ(list.onScreen(), std::vector<WindowFacts>{});
    EXPECT_EQ(list.focusedOwner(), std::nullopt);
}

TEST(ToplevelListTest, TheLastFocusedLeadsAndMinimizedWindowsAreNotOnScreen) {
    ToplevelList list;
    announce(list, 1, "Mail", "thunderbird", true);
    announce(list, 2, "Docs", "firefox", false);
    announce(list, 3, "Terminal", "foot", false);
    announce(list, 4, "Notes", "gedit", false);
    // Never focused: newest first, after the focused one.
    EXPECT_EQ(list.onScreen(),
              (std::vector<WindowFacts>{window("Mail", "thunderbird"), window("Notes", "gedit"),
                                        window("Terminal", "foot"), window("Docs", "firefox")}));

    // The compositor says the browser is focused before it says the mail window is not.
    list.setStates(2, true, false);
    list.done(2);
    EXPECT_EQ(list.focusedOwner(), (WindowOwner{std::nullopt, "firefox"}));
    list.setStates(1, false, false);
    list.done(1);
    list.setStates(4, false, true);
    list.done(4);
    EXPECT_EQ(list.onScreen(),
              (std::vector<WindowFacts>{window("Docs", "firefox"), window("Mail", "thunderbird"),
                                        window("Terminal", "foot")}));

    // Focus on nothing of the list (a panel, a locked screen): no window is in front.
    list.setStates(2, false, false);
    list.done(2);
    EXPECT_EQ(list.focusedOwner(), std::nullopt);
    EXPECT_EQ(list.onScreen().front(), window("Docs", "firefox"));

    list.clear();
    EXPECT_EQ(list.onScreen(), std::vector<WindowFacts>{});
}

TEST(ToplevelListTest, AnEmptyApplicationIdIsNone) {
    ToplevelList list;
    announce(list, 1, "", "", true);
    EXPECT_EQ(list.focusedOwner(), WindowOwner{});
    EXPECT_EQ(list.onScreen(), (std::vector<WindowFacts>{{"", WindowOwner{}, true}}));
}

}  // namespace
}  // namespace cuewatch::wayland
