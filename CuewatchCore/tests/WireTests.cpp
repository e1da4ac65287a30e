#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "CuewatchCore/Wire.h"
#include "Printers.h"

namespace cuewatch {
namespace {

std::int64_t fixedEpoch(double seconds) {
    return static_cast<std::int64_t>((1'700'000'000.0 + seconds) * 1000);
}

TEST(Wire, EveryLineIsByteExact) {
    const MicUse facetime{"com.apple.facetime", "FaceTime"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Wire::line(Wire::ready, Permission::granted),
         R"({"type":"ready","inputMonitoring":"granted"})"},
        {Wire::line(Wire::ready, Permission::denied),
         R"({"type":"ready","inputMonitoring":"denied"})"},
        {Wire::line(Wire::permission, Permission::granted),
         R"({"type":"permission","inputMonitoring":"granted"})"},
        {Wire::line(Wire::permission, Permission::denied),
         R"({"type":"permission","inputMonitoring":"denied"})"},
        {Wire::line(Wire::meetingSupported, true),
         R"({"type":"meeting-support","supported":true})"},
        {Wire::line(Wire::meetingSupported, false),
         R"({"type":"meeting-support","supported":false})"},
        {Wire::line(MeetingEvent::started(facetime, 12.5), fixedEpoch),
         R"({"type":"meeting","state":"started","app":"FaceTime","bundleId":"com.apple.facetime","since":1700000012500})"},
        {Wire::line(MeetingEvent::ended(facetime), fixedEpoch),
         R"({"type":"meeting","state":"ended","app":"FaceTime","bundleId":"com.apple.facetime"})"},
        {Wire::line(Wire::micHolders, {}), R"({"type":"mic","holders":[]})"},
        {Wire::line(Wire::micHolders, {{"com.google.Chrome.helper", "com.google.Chrome", false},
                                       {"com.apple.siri", "com.apple.siri", true}}),
         R"({"type":"mic","holders":[{"id":"com.google.Chrome.helper","app":"com.google.Chrome","excluded":false},{"id":"com.apple.siri","app":"com.apple.siri","excluded":true}]})"},
        {Wire::line(Wire::site, std::nullopt), R"({"type":"site","site":null})"},
        {Wire::line(Wire::site, std::string("github")), R"({"type":"site","site":"github"})"},
        {Wire::line(Wire::siteProbe, SiteProbe::noPermission),
         R"({"type":"site-probe","state":"no-permission"})"},
        {Wire::line(Wire::siteProbe, SiteProbe::noTitle),
         R"({"type":"site-probe","state":"no-title"})"},
        {Wire::line(Wire::siteProbe, SiteProbe::noSite),
         R"({"type":"site-probe","state":"no-site"})"},
        {Wire::line(Wire::siteProbe, SiteProbe::site), R"({"type":"site-probe","state":"site"})"},
        {Wire::line(Wire::shortcut, {Combo::controlOption}, TapState::waiting),
         R"({"type":"shortcut","combos":["control+option"],"tap":"waiting"})"},
        {Wire::line(Wire::shortcut, {Combo::controlOption, Combo::optionCommand}, TapState::ready),
         R"({"type":"shortcut","combos":["control+option","option+command"],"tap":"ready"})"},
        {Wire::line(Wire::shortcut, {Combo::optionCommand, Combo::controlOption}, TapState::failed),
         R"({"type":"shortcut","combos":["option+command","control+option"],"tap":"failed"})"},
        {Wire::line(Wire::shortcut, {}, TapState::ready),
         R"({"type":"shortcut","combos":[],"tap":"ready"})"},
        {Wire::line(Output::ptt(PttState::down)), R"({"type":"ptt","state":"down"})"},
        {Wire::line(Output::ptt(PttState::up)), R"({"type":"ptt","state":"up"})"},
        {Wire::line(Output::nearMiss(Combo::optionCommand)),
         R"({"type":"near-miss","combo":"option+command"})"},
        {Wire::line(Output::nearMiss(Combo::controlOption)),
         R"({"type":"near-miss","combo":"control+option"})"},
        {Wire::line(Output::cancelled()), R"({"type":"ptt-cancelled"})"},
        {Wire::line(Output::escape()), R"({"type":"escape"})"},
    };
    for (const auto& [got, expected] : cases) {
        EXPECT_EQ(got, expected);
    }
}

TEST(Wire, SinceIsAPlainDecimalInteger) {
    const MeetingEvent event = MeetingEvent::started({"a", "b"}, 0);
    const auto since = [&](std::int64_t ms) {
        return Wire::line(event, [ms](double) { return ms; });
    };
    EXPECT_EQ(since(0),
              R"({"type":"meeting","state":"started","app":"b","bundleId":"a","since":0})");
    EXPECT_EQ(since(-42),
              R"({"type":"meeting","state":"started","app":"b","bundleId":"a","since":-42})");
    EXPECT_EQ(
        since(INT64_MAX),
        R"({"type":"meeting","state":"started","app":"b","bundleId":"a","since":9223372036854775807})");
    EXPECT_EQ(
        since(INT64_MIN),
        R"({"type":"meeting","state":"started","app":"b","bundleId":"a","since":-9223372036854775808})");
}

TEST(Wire, TheConverterGetsTheEventsSince) {
    double seen = -1;
    Wire::line(MeetingEvent::started({"a", "b"}, 1234.25), [&](double s) {
        seen = s;
        return std::int64_t{0};
    });
    EXPECT_EQ(seen, 1234.25);
}

TEST(Wire, JsonEscapesWhatWouldBreakTheLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"tab\there", R"("tab\there")"},
        {"line\nbreak\r", R"("line\nbreak\r")"},
        {"\b\f", R"("\b\f")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"a/b", R"("a/b")"},
        {"caf\xC3\xA9 \xF0\x9F\x8E\xA7", "\"caf\xC3\xA9 \xF0\x9F\x8E\xA7\""},
        {"sep\xE2\x80\xA8par\xE2\x80\xA9", R"("sep\u2028par\u2029")"},
        // Ill-formed UTF-8 becomes U+FFFD, one per maximal ill-formed subsequence.
        {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
        {"\xE2\x80", "\"\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(Wire::json(input), expected);
    }
}

TEST(Wire, NamesWithSpecialCharactersStayOnOneLine) {
    const std::string line =
        Wire::line(MeetingEvent::ended({"id\"\\", "Name \"quoted\" \\ with\ttab\n"}), fixedEpoch);
    EXPECT_EQ(
        line,
        R"({"type":"meeting","state":"ended","app":"Name \"quoted\" \\ with\ttab\n","bundleId":"id\"\\"})");
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Random bytes through every line that carries text: each line parses as one JSON object with
// "type" first, holds no line break, and gives the text back (with U+FFFD for bad bytes).
TEST(Wire, RandomTextAlwaysGivesValidSingleLines) {
    std::mt19937 random(99);
    for (int i = 0; i < 2000; ++i) {
        std::string bytes(random() % 24, '\0');
        for (char& c : bytes) {
            c = static_cast<char>(random() % 4 == 0 ? random() % 0x20 : random() % 256);
        }
        const std::vector<std::string> lines = {
            Wire::line(MeetingEvent::started({bytes, bytes}, 1), fixedEpoch),
            Wire::line(Wire::micHolders, {{bytes, bytes, false}}),
            Wire::line(Wire::site, bytes),
        };
        for (const std::string& line : lines) {
            ASSERT_EQ(line.find('\n'), std::string::npos);
            ASSERT_EQ(line.find('\r'), std::string::npos);
            ASSERT_TRUE(line.starts_with(R"({"type":)"));
            const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
            ASSERT_TRUE(parsed.is_object()) << line;
        }
        const nlohmann::json site = nlohmann::json::parse(lines[2], nullptr, false);
        const std::string decoded = site["site"].get<std::string>();
        const nlohmann::json again = nlohmann::json::parse(Wire::json(decoded), nullptr, false);
        ASSERT_EQ(again.get<std::string>(), decoded);
    }
}

TEST(Wire, EnumerationsRoundTripTheirRawValues) {
    EXPECT_EQ(rawValue(Permission::granted), "granted");
    EXPECT_EQ(rawValue(Permission::denied), "denied");
    EXPECT_EQ(permissionFromRaw("granted"), Permission::granted);
    EXPECT_EQ(permissionFromRaw("denied"), Permission::denied);
    EXPECT_EQ(permissionFromRaw("Granted"), std::nullopt);
    for (TapState state : {TapState::ready, TapState::failed, TapState::waiting}) {
        EXPECT_EQ(tapStateFromRaw(rawValue(state)), state);
    }
    EXPECT_EQ(rawValue(TapState::waiting), "waiting");
    EXPECT_EQ(tapStateFromRaw("READY"), std::nullopt);
    EXPECT_EQ(rawValue(PttState::down), "down");
    EXPECT_EQ(rawValue(PttState::up), "up");
}

}  // namespace
}  // namespace cuewatch
