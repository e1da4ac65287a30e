// What a window that our GNOME Shell extension lists tells of itself.

#include <gtest/gtest.h>

#include "platform/gnome/GnomeShellWindows.h"

namespace cuewatch::gnome {
namespace {

struct Case {
    const char* name;
    ListedWindow listed;
    WindowFacts expected;
};

class ListedWindowTest : public ::testing::TestWithParam<Case> {};

TEST_P(ListedWindowTest, GivesTheOwnerByProcessAndApplication) {
    EXPECT_EQ(windowFacts(GetParam().listed), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListedWindowTest,
    ::testing::Values(Case{"desktopIdWithoutItsSuffix",
                           {"Inbox", "org.mozilla.firefox.desktop", 42, "firefox", false},
                           {"Inbox", {42, "org.mozilla.firefox"}, true}},
                      Case{"classWhereNoDesktopEntryMatches",
                           {"Zoom Meeting", "", 7, "us.zoom.Zoom", true},
                           {"Zoom Meeting", {7, "us.zoom.Zoom"}, true}},
                      Case{"nothingKnown", {"", "", 0, "", false}, {"", {}, true}},
                      Case{"pidPastTheRange",
                           {"a", "", 0x80000000u, "x", false},
                           {"a", {std::nullopt, "x"}, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListedWindowTitleTest, IsCutAtTheLimit) {
    const ListedWindow huge{std::string(maxTitleBytes + 1, 'x'), "", 1, "", false};
    EXPECT_EQ(windowFacts(huge).title->size(), maxTitleBytes);
}

}  // namespace
}  // namespace cuewatch::gnome
