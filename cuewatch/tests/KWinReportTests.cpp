// What the script in KWin reports, read.

#include <gtest/gtest.h>

#include "platform/kwin/KWinScriptWindows.h"

namespace cuewatch::kwin {
namespace {

TEST(KWinReportTest, ReadsWindowsFrontMostFirstWithTheFocusedOwner) {
    const std::optional<WindowList> report = parseReport(
        R"({"windows":[{"title":"Meet - abc","appId":"firefox","pid":4242,"normal":true,"focused":true},)"
        R"({"title":"Panel","appId":"","pid":0,"normal":false,"focused":false},)"
        R"({"title":"Huge","appId":"x","pid":4294967296,"normal":true,"focused":true}]})");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->windows, (std::vector<WindowFacts>{
                                   {"Meet - abc", {4242, "firefox"}, true},
                                   {"Panel", {}, false},
                                   {"Huge", {std::nullopt, "x"}, true},
                               }));
    // Two saying they are focused: the first, which the script puts in front.
    EXPECT_EQ(report->focused, (WindowOwner{4242, "firefox"}));

    const std::optional<WindowList> none = parseReport(R"({"windows":[]})");
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->focused, std::nullopt);
}

TEST(KWinReportTest, TitlesAreCutAtTheLimit) {
    const std::string title(maxTitleBytes + 10, 'a');
    const std::optional<WindowList> report =
        parseReport(R"({"windows":[{"title":")" + title +
                    R"(","appId":"a","pid":1,"normal":true,"focused":false}]})");
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->windows.front().title->size(), maxTitleBytes);
}

TEST(KWinReportTest, AnythingElseIsNoReport) {
    for (const char* text : {
             "",
             "[]",
             "not json",
             R"({"windows":{}})",
             R"({"windows":[1]})",
             R"({"windows":[{"title":"a","appId":"b","pid":1,"normal":true}]})",
             R"({"windows":[{"title":1,"appId":"b","pid":1,"normal":true,"focused":false}]})",
             R"({"windows":[{"title":"a","appId":"b","pid":1.5,"normal":true,"focused":false}]})",
             R"({"windows":[{"title":"a","appId":"b","pid":1,"normal":1,"focused":false}]})",
         }) {
        EXPECT_EQ(parseReport(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace cuewatch::kwin
