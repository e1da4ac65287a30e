#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CuewatchCore/Command.h"
#include "Printers.h"

namespace cuewatch {
namespace {

struct Case {
    std::string name;
    std::string line;
    std::optional<Command> expected;
};

class CommandLines : public testing::TestWithParam<Case> {};

TEST_P(CommandLines, ParseAsExpected) {
    EXPECT_EQ(parseCommand(GetParam().line), GetParam().expected) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Parser, CommandLines,
    testing::Values(
        Case{"ConfigBothFalse", R"({"type":"config","combo":"option+command","both":false})",
             Command::config(Combo::optionCommand, false)},
        Case{"ConfigBothDefaultsTrue", R"({"type":"config","combo":"control+option"})",
             Command::config(Combo::controlOption, true)},
        Case{"ConfigBothNotBooleanIsTrue",
             R"({"type":"config","combo":"control+option","both":"no"})",
             Command::config(Combo::controlOption, true)},
        Case{"ConfigBothNumberIsTrue", R"({"type":"config","combo":"control+option","both":0})",
             Command::config(Combo::controlOption, true)},
        Case{"ConfigBothExplicitTrue", R"({"type":"config","combo":"control+option","both":true})",
             Command::config(Combo::controlOption, true)},
        Case{"ConfigComboCaseMatters", R"({"type":"config","combo":"Control+Option"})",
             std::nullopt},
        Case{"ConfigWithoutCombo", R"({"type":"config"})", std::nullopt},
        Case{"ConfigComboNotString", R"({"type":"config","combo":3})", std::nullopt},
        Case{"SitesEnabled", R"({"type":"sites","enabled":true})", Command::sites(true)},
        Case{"SitesDisabled", R"({"type":"sites","enabled":false})", Command::sites(false)},
        Case{"SitesWithoutEnabled", R"({"type":"sites"})", std::nullopt},
        Case{"SitesEnabledNotBoolean", R"({"type":"sites","enabled":"yes"})", std::nullopt},
        Case{"SitesEnabledNumber", R"({"type":"sites","enabled":1})", std::nullopt},
        Case{"HapticTap", R"({"type":"haptic","pattern":"tap"})", Command::haptic("tap")},
        Case{"HapticLevel", R"({"type":"haptic","pattern":"level"})", Command::haptic("level")},
        Case{"HapticPulse", R"({"type":"haptic","pattern":"pulse"})", Command::haptic("pulse")},
        Case{"HapticWithoutPattern", R"({"type":"haptic"})", std::nullopt},
        Case{"HapticOtherPattern", R"({"type":"haptic","pattern":"Tap"})", std::nullopt},
        Case{"RequestPermissionIgnoresOtherKeys", R"({"type":"request-permission","x":1})",
             Command::requestPermission()},
        Case{"SurroundingWhiteSpace", " \t{\"type\":\"request-permission\"} ",
             Command::requestPermission()},
        Case{"UnknownType", R"({"type":"reboot"})", std::nullopt},
        Case{"TypeCaseMatters", R"({"type":"Sites","enabled":true})", std::nullopt},
        Case{"TypeMissing", R"({"enabled":true})", std::nullopt},
        Case{"TypeNotString", R"({"type":1})", std::nullopt},
        Case{"BareString", R"("config")", std::nullopt}, Case{"BareNumber", "42", std::nullopt},
        Case{"TopLevelArray", R"([{"type":"request-permission"}])", std::nullopt},
        Case{"EmptyLine", "", std::nullopt}, Case{"NotJson", "type=config", std::nullopt},
        Case{"TrailingGarbage", R"({"type":"request-permission"} x)", std::nullopt},
        Case{"SiteMapEmpty", R"({"type":"site-map","sites":[]})", Command::siteMap({})},
        Case{"SiteMapOneEntry",
             R"({"type":"site-map","sites":[{"slug":"acme","names":["Acme","acme cloud"]}]})",
             Command::siteMap({{"acme", {"acme", "acme cloud"}}})},
        Case{
            "SiteMapNamesFilteredByLength",
            R"({"type":"site-map","sites":[{"slug":"s","names":["AB","ABC",)"
            R"("ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMN","ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNO"]}]})",
            Command::siteMap({{"s", {"abc", "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"}}})},
        Case{"SiteMapNamesNotTrimmed",
             R"({"type":"site-map","sites":[{"slug":"s","names":[" ab "]}]})",
             Command::siteMap({{"s", {" ab "}}})},
        // Spaces count: 38 and 39 letters padded on both sides make 40 and 41 characters.
        Case{"SiteMapPaddingCountsTowardsTheLength",
             R"({"type":"site-map","sites":[{"slug":"s","names":[" ABC ",)"
             R"(" AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA ",)"
             R"(" BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB "]}]})",
             Command::siteMap({{"s", {" abc ", " aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa "}}})},
        Case{"SiteMapDuplicatesKept",
             R"({"type":"site-map","sites":[{"slug":"s","names":["dup","DUP"]}]})",
             Command::siteMap({{"s", {"dup", "dup"}}})},
        Case{"SiteMapSlugKeptAsSent",
             R"({"type":"site-map","sites":[{"slug":" Acme ","names":["acme"]}]})",
             Command::siteMap({{" Acme ", {"acme"}}})},
        Case{
            "SiteMapBadElementsDroppedNeighboursKept",
            R"({"type":"site-map","sites":[{"slug":"a","names":["aaa"]},{"slug":"","names":["bbb"]},)"
            R"({"slug":"c"},{"slug":"d","names":["ddd",4]},{"slug":5,"names":["eee"]},)"
            R"({"slug":"f","names":"fff"},{"slug":"g","names":["gg","g"]},{"slug":"h","names":["hhh"]}]})",
            Command::siteMap({{"a", {"aaa"}}, {"h", {"hhh"}}})},
        Case{"SiteMapNonObjectElementRejectsLine",
             R"({"type":"site-map","sites":[{"slug":"a","names":["aaa"]},"b"]})", std::nullopt},
        Case{"SiteMapSitesNotArray", R"({"type":"site-map","sites":{}})", std::nullopt},
        Case{"SiteMapWithoutSites", R"({"type":"site-map"})", std::nullopt},
        // Full lower-case mapping: the capital sharp s, and a final sigma, then NFC so that a
        // decomposed accent meets a composed one.
        Case{"SiteMapUnicodeLowerCaseAndNfc",
             "{\"type\":\"site-map\",\"sites\":[{\"slug\":\"u\",\"names\":[\"\xC3\x89"
             "COLE\","
             "\"E\xCC\x81T\xC3\x89\",\"\xCE\x9F\xCE\xA3\xCE\x9F\xCE\xA3\"]}]}",
             Command::siteMap({{"u",
                                {"\xC3\xA9"
                                 "cole",
                                 "\xC3\xA9t\xC3\xA9", "\xCE\xBF\xCF\x83\xCE\xBF\xCF\x82"}}})},
        // Three user-perceived characters: a flag, a family emoji, and a decomposed letter.
        Case{"SiteMapCountsGraphemeClusters",
             "{\"type\":\"site-map\",\"sites\":[{\"slug\":\"g\",\"names\":[\"\xF0\x9F\x87\xAB\xF0"
             "\x9F\x87\xB7\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"
             "a\xCC\x8A\"]}]}",
             Command::siteMap({{"g",
                                {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0"
                                 "\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xC3\xA5"}}})},
        // A site map nests four deep; an ignored key may nest as deep, but no deeper.
        Case{"IgnoredKeyAsDeepAsASiteMap", R"({"type":"sites","enabled":true,"x":{"a":[{"b":1}]}})",
             Command::sites(true)},
        Case{"IgnoredKeyDeeperThanAnyCommand",
             R"({"type":"sites","enabled":true,"x":{"a":[{"b":[1]}]}})", std::nullopt},
        Case{"SiteMapNamesNestingFurther",
             R"({"type":"site-map","sites":[{"slug":"a","names":["aaa"],"x":[[]]}]})",
             std::nullopt},
        Case{"BracketsInStringsDoNotNest",
             R"({"type":"site-map","sites":[{"slug":"[[[{{{\\\"[[","names":["]]]}}}"]}]})",
             Command::siteMap({{"[[[{{{\\\"[[", {"]]]}}}"}}})},
        // A byte that is not UTF-8 stands for U+FFFD instead of spoiling the line.
        Case{"InvalidUtf8ReadAsReplacementCharacter",
             "{\"type\":\"site-map\",\"sites\":[{\"slug\":\"x\xFF\",\"names\":[\"ab\xFF\"]}]}",
             Command::siteMap({{"x\xEF\xBF\xBD", {"ab\xEF\xBF\xBD"}}})}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

std::string siteMapLine(std::size_t elements) {
    std::string line = R"({"type":"site-map","sites":[)";
    for (std::size_t i = 0; i < elements; ++i) {
        line += (i == 0 ? "" : ",");
        line += R"({"slug":"s)" + std::to_string(i) + R"(","names":["name)" + std::to_string(i) +
                R"("]})";
    }
    return line + "]}";
}

TEST(CommandParser, TakesAtMostTheFirst1500SiteMapElements) {
    const std::optional<Command> command = parseCommand(siteMapLine(1501));
    ASSERT_TRUE(command.has_value());
    const auto& entries = std::get<Command::SiteMap>(command->value).entries;
    ASSERT_EQ(entries.size(), 1500u);
    EXPECT_EQ(entries.front().slug, "s0");
    EXPECT_EQ(entries.back().slug, "s1499");
}

TEST(CommandParser, AnInvalidElementBeyondTheLimitStillRejectsTheLine) {
    std::string line = siteMapLine(1500);
    line.insert(line.size() - 2, R"(,7)");
    EXPECT_EQ(parseCommand(line), std::nullopt);
}

TEST(NestingGauge, FollowsTheDepthAcrossPiecesAndStaysDownOncePastTheLimit) {
    NestingGauge gauge;
    EXPECT_TRUE(gauge.feed(R"({"a":[{"b":"[[[[)"));
    EXPECT_TRUE(gauge.feed(R"(\"]]]]","c":[]}],"d":{}})"));
    EXPECT_TRUE(gauge.feed(R"({"e":[{"f":[]}]})"));
    EXPECT_FALSE(gauge.feed("[[[[["));
    EXPECT_FALSE(gauge.feed("]]]]]"));
}

TEST(CommandParser, DeepNestingGivesNothingWithoutCrashing) {
    const std::string deep =
        R"({"type":"x","a":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(parseCommand(deep), std::nullopt);
}

}  // namespace
}  // namespace cuewatch
