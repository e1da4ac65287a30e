#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CuewatchCore/SiteRules.h"
#include "Printers.h"

namespace cuewatch {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(SiteRules, IsBrowserComparesLowerCasedIdentifiers) {
    EXPECT_TRUE(SiteRules::isBrowser("COM.GOOGLE.CHROME"));
    EXPECT_TRUE(SiteRules::isBrowser("com.apple.Safari"));
    EXPECT_TRUE(SiteRules::isBrowser("company.thebrowser.Browser"));
    EXPECT_FALSE(SiteRules::isBrowser("com.google.Chrome.helper"));
    EXPECT_FALSE(SiteRules::isBrowser("us.zoom.xos"));
    EXPECT_FALSE(SiteRules::isBrowser(""));
}

TEST(SiteRules, PageTitleRemovesTheBrowserName) {
    const Pairs cases = {
        {"  Inbox (3) - Gmail - Google Chrome  ", "Inbox (3) - Gmail"},
        {"Pull requests - Google Chrome - Work", "Pull requests"},
        {"Example \xE2\x80\x94 Mozilla Firefox", "Example"},
        {"Example \xE2\x80\x93 Mozilla Firefox", "Example \xE2\x80\x93 Mozilla Firefox"},
        {"Notes \xE2\x80\x93 Microsoft Edge", "Notes"},
        {"Docs - Safari", "Docs"},
        {"Board \xE2\x80\x94 Arc", "Board"},
        {"Tab - GOOGLE CHROME", "Tab"},
        {"Google Chrome", "Google Chrome"},
        // Trimming comes first, so a title that is only the suffix keeps it.
        {" - Google Chrome", "- Google Chrome"},
        {"x  - Google Chrome", "x"},
        {"\t\n Plain title \xE3\x80\x80", "Plain title"},
        {"A - Google Chrome - B - Google Chrome", "A - Google Chrome - B"},
        // The last occurrence is the one that counts; here it is not followed by a short
        // addition, so the next suffix is tried.
        {"x - Brave - google chrome is great", "x"},
        {"", ""},
        {"   ", ""},
        // Lower-casing İ adds a combining dot, but the cut still keeps whole characters.
        {"\xC4\xB0stanbul - Google Chrome", "\xC4\xB0stanbul"},
        // The result is in NFC.
        {"Cafe\xCC\x81 - Google Chrome", "Caf\xC3\xA9"},
    };
    for (const auto& [title, page] : cases) {
        EXPECT_EQ(SiteRules::pageTitle(title), page) << title;
    }
}

TEST(SiteRules, PageTitleAllowsAnAdditionOfAtMost48Characters) {
    const std::string base = "Page - Google Chrome";
    const std::string addition48 = " - " + std::string(45, 'p');
    EXPECT_EQ(SiteRules::pageTitle(base + addition48), "Page");
    EXPECT_EQ(SiteRules::pageTitle(base + addition48 + "p"), base + addition48 + "p");
    // Characters, not bytes: 45 two-byte letters still make 48 characters.
    std::string wide = " - ";
    for (int i = 0; i < 45; ++i) {
        wide += "\xC3\xA9";
    }
    EXPECT_EQ(SiteRules::pageTitle(base + wide), "Page");
    EXPECT_EQ(SiteRules::pageTitle(base + " x"), base + " x");
}

TEST(SiteRules, BuiltInKeys) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Some Video - YouTube - Google Chrome", "youtube"},
        {"YouTube", "youtube"},
        {"GitHub", "github"},
        {"owner/repo \xC2\xB7 GitHub", "github"},
        {"Issues | GitHub", "github"},
        {"GitHub - owner/repo: about", "github"},
        {"Feed | LinkedIn", "linkedin"},
        {"LinkedIn: Log In or Sign Up", "linkedin"},
        {"Notion \xE2\x80\x93 Home", "notion"},
        {"Roadmap | Notion", "notion"},
        {"Inbox (3) - me@example.com - Gmail", "gmail"},
        {"Gmail", "gmail"},
        {"Google Calendar \xE2\x80\x93 Week of 3 March", "googlecalendar"},
        {"Google Calendar \xE2\x80\x93Week", "googlecalendar"},
        {"Google Calendar - Day", "googlecalendar"},
        {"Slack", std::nullopt},
        {"general - Acme - Slack", "slack"},
        {"general | Slack", "slack"},
        {"Reddit - Dive into anything", "reddit"},
        {"r/cooking", "reddit"},
        {"Weeknight dinners : r/cooking", "reddit"},
        {"Post : r/cooking!", std::nullopt},
        {"Post : r/", std::nullopt},
        {"Post : r/caf\xC3\xA9_2", "reddit"},
        {"Post : r/\xD9\xA3\xE0\xA4\x95\xE0\xA4\xBF", "reddit"},
        {"Instagram", "instagram"},
        {"Someone (@someone) \xE2\x80\xA2 Instagram photos and videos", "instagram"},
        {"Instagram \xE2\x80\xA2 Reels", "instagram"},
        {"Ideas | Pinterest", "pinterest"},
        {"Dashboard | Strava", "strava"},
        {"Notes - Google Docs", "googledocs"},
        {"Budget - Google Sheets", "googlesheets"},
        {"My Drive - Google Drive", "googledrive"},
        {"Google Drive", "googledrive"},
        {"Example Domain", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        // A decomposed accent in the title meets the composed literal.
        {"Cafe\xCC\x81 - YouTube", "youtube"},
    };
    for (const auto& [title, key] : cases) {
        EXPECT_EQ(SiteRules::builtInKey(title), key) << title;
    }
}

TEST(SiteRules, PageTitlesOver300CharactersMatchNothing) {
    const std::string suffix = " - youtube";
    const std::string title300 = std::string(300 - suffix.size(), 'v') + suffix;
    const std::string title301 = "v" + title300;
    EXPECT_EQ(SiteRules::builtInKey(title300), "youtube");
    EXPECT_EQ(SiteRules::builtInKey(title301), std::nullopt);
    EXPECT_EQ(SiteRules::builtInKey(title301 + " - Google Chrome"), std::nullopt);
    EXPECT_EQ(SiteRules::builtInKey(title300 + " - Google Chrome"), "youtube");

    const std::vector<SiteEntry> entries = {{"acme", {"acme"}}};
    const std::string acme300 = std::string(293, 'a') + " | acme";
    EXPECT_EQ(SiteRules::catalogueKey(acme300, entries), "acme");
    EXPECT_EQ(SiteRules::catalogueKey("a" + acme300, entries), std::nullopt);
}

TEST(SiteRules, RedditTail) {
    EXPECT_TRUE(SiteRules::redditTail("dinners : r/cooking"));
    EXPECT_TRUE(SiteRules::redditTail("a: r/x: r/under_score9"));
    EXPECT_FALSE(SiteRules::redditTail("a: r/ok: r/not ok"));
    EXPECT_FALSE(SiteRules::redditTail("no marker"));
    EXPECT_FALSE(SiteRules::redditTail("post: r/"));
    EXPECT_FALSE(SiteRules::redditTail("post: r/\xFF"));
    EXPECT_FALSE(SiteRules::redditTail("post: r/a_\xCC\x81"));
}

const std::vector<SiteEntry> acmeCatalogue = {{"acme", {"acme"}}, {"acmecloud", {"acme cloud"}}};

TEST(SiteRules, CatalogueLongestNameWins) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Acme Cloud - Acme", "acmecloud"},
        {"Dashboard | Acme Cloud", "acmecloud"},
        {"Acme: settings", "acme"},
        {"Acmeville", std::nullopt},
        {"acme", "acme"},
        {"ACME CLOUD", "acmecloud"},
        {"Billing \xC2\xB7 Acme", "acme"},
        {"Billing \xE2\x80\x93 Acme", "acme"},
        {"Billing \xE2\x80\x94 Acme", "acme"},
        {"Billing \xE2\x80\xA2 Acme", "acme"},
        {"Billing :: Acme", "acme"},
        {"Acme :: Billing", "acme"},
        {"Acme | Billing - Google Chrome", "acme"},
        {"BillingAcme", std::nullopt},
        {"Billing -Acme", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [title, slug] : cases) {
        EXPECT_EQ(SiteRules::catalogueKey(title, acmeCatalogue), slug) << title;
    }
}

TEST(SiteRules, CatalogueTiesGoToTheFirstEntryAndEmptyNamesAreSkipped) {
    const std::vector<SiteEntry> entries = {
        {"empty", {""}}, {"first", {"docs"}}, {"second", {"docs"}}, {"third", {"wiki", "docs"}}};
    EXPECT_EQ(SiteRules::catalogueKey("Team - Docs", entries), "first");
    EXPECT_EQ(SiteRules::catalogueKey("", entries), std::nullopt);
}

TEST(SiteRules, CatalogueLengthCountsCharactersNotBytes) {
    // "ééé" is six bytes but three characters, so the four-letter name wins.
    const std::vector<SiteEntry> entries = {{"accents", {"\xC3\xA9\xC3\xA9\xC3\xA9"}},
                                            {"letters", {"abcd"}}};
    EXPECT_EQ(SiteRules::catalogueKey("\xC3\xA9\xC3\xA9\xC3\xA9 - abcd", entries), "letters");
}

TEST(SiteRules, CatalogueMatchesDecomposedTitlesAgainstComposedNames) {
    const std::vector<SiteEntry> entries = {{"cafe", {"caf\xC3\xA9 central"}}};
    EXPECT_EQ(SiteRules::catalogueKey("Menu | CAFE\xCC\x81 Central", entries), "cafe");
}

TEST(SiteRules, SiteKeyPrefersBuiltInRules) {
    const std::vector<SiteEntry> entries = {{"tube", {"something - youtube"}}, {"acme", {"acme"}}};
    EXPECT_EQ(SiteRules::siteKey("Video - Something - YouTube", entries), "youtube");
    EXPECT_EQ(SiteRules::siteKey("Home | Acme - Google Chrome", entries), "acme");
    EXPECT_EQ(SiteRules::siteKey("Nothing here", entries), std::nullopt);
}

TEST(SiteProbe, Classify) {
    const std::vector<SiteEntry> entries = {{"acme", {"acme"}}};
    EXPECT_EQ(SiteProbe::classify(false, std::nullopt, entries), SiteProbe::noPermission);
    EXPECT_EQ(SiteProbe::classify(true, std::nullopt, entries), SiteProbe::noTitle);
    EXPECT_EQ(SiteProbe::classify(true, std::string(), entries), SiteProbe::noTitle);
    EXPECT_EQ(SiteProbe::classify(false, std::string(), entries), SiteProbe::noPermission);
    EXPECT_EQ(SiteProbe::classify(true, std::string("   "), entries), SiteProbe::noSite);
    EXPECT_EQ(SiteProbe::classify(false, std::string("YouTube"), entries), SiteProbe::site);
    EXPECT_EQ(SiteProbe::classify(true, std::string("Acme: home"), entries), SiteProbe::site);
    EXPECT_EQ(SiteProbe::classify(true, std::string("Acme: home"), {}), SiteProbe::noSite);
}

TEST(SiteProbe, RawValues) {
    const std::vector<std::pair<SiteProbe, std::string>> cases = {
        {SiteProbe::noPermission, "no-permission"},
        {SiteProbe::noTitle, "no-title"},
        {SiteProbe::noSite, "no-site"},
        {SiteProbe::site, "site"}};
    for (const auto& [probe, raw] : cases) {
        EXPECT_EQ(probe.rawValue(), raw);
        EXPECT_EQ(SiteProbe::fromRaw(raw), probe);
    }
    EXPECT_EQ(SiteProbe::fromRaw("Site"), std::nullopt);
    EXPECT_NE(std::hash<SiteProbe>{}(SiteProbe::site), std::hash<SiteProbe>{}(SiteProbe::noSite));
}

TEST(SiteWatcher, ReportsEachChangeOnce) {
    SiteWatcher watcher;
    EXPECT_EQ(watcher.update(std::nullopt), std::nullopt);
    EXPECT_EQ(watcher.update("github"), SiteChange{"github"});
    EXPECT_EQ(watcher.update("github"), std::nullopt);
    EXPECT_EQ(watcher.update("youtube"), SiteChange{"youtube"});
    EXPECT_EQ(watcher.update(std::nullopt), SiteChange{std::nullopt});
    EXPECT_EQ(watcher.update(std::nullopt), std::nullopt);
    EXPECT_EQ(watcher.update("github"), SiteChange{"github"});
    watcher.reset();
    EXPECT_EQ(watcher.current(), std::nullopt);
    EXPECT_EQ(watcher.update("github"), SiteChange{"github"});
}

}  // namespace
}  // namespace cuewatch
