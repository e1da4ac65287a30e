#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CuewatchCore/Command.h"

namespace cuewatch {

// Browser window titles to site keys. Titles are compared in NFC after the full Unicode
// lower-case mapping, and lengths count user-perceived characters.
namespace SiteRules {

inline constexpr std::array<std::string_view, 18> browsers = {
    "com.apple.safari",
    "com.google.chrome",
    "com.google.chrome.canary",
    "org.mozilla.firefox",
    "com.microsoft.edgemac",
    "com.brave.browser",
    "company.thebrowser.browser",
    "com.operasoftware.opera",
    "com.vivaldi.vivaldi",
    "org.chromium.chromium",
    "com.google.chrome.beta",
    "com.google.chrome.dev",
    "com.apple.safaritechnologypreview",
    "org.mozilla.firefoxdeveloperedition",
    "com.microsoft.edgemac.beta",
    "com.microsoft.edgemac.dev",
    "com.brave.browser.beta",
    "com.brave.browser.nightly",
};

// Endings that browsers append to page titles, in the order they are tried.
inline constexpr std::array<std::string_view, 11> browserSuffixes = {
    " - google chrome",
    " - chromium",
    " - brave",
    " - microsoft edge",
    " \u2014 mozilla firefox",
    " - mozilla firefox",
    " \u2013 microsoft edge",
    " - safari",
    " - opera",
    " - vivaldi",
    " \u2014 arc",
};

// The built-in sites, in the order their rules are tried.
inline constexpr std::array<std::string_view, 14> siteKeys = {
    "youtube", "github",    "linkedin",  "notion", "gmail",      "googlecalendar", "slack",
    "reddit",  "instagram", "pinterest", "strava", "googledocs", "googlesheets",   "googledrive",
};

// What may stand between a catalogue name and the rest of a title.
inline constexpr std::array<std::string_view, 7> catalogueSeparators = {
    " | ", " - ", " \u00B7 ", " \u2013 ", " \u2014 ", " \u2022 ", " :: ",
};

// Page titles longer than this many characters match nothing.
inline constexpr std::size_t maxPageTitleLength = 300;

bool isBrowser(std::string_view bundleId);
// The title without the browser's name, trimmed of Unicode white space, in NFC and in the
// title's own letter case.
std::string pageTitle(std::string_view title);
std::optional<std::string> builtInKey(std::string_view title);
// Whether a lower-cased page title ends in ": r/" and a community name.
bool redditTail(std::string_view lowerPageTitle);
// The slug of the entry with the longest matching name; the first wins a tie.
std::optional<std::string> catalogueKey(std::string_view title,
                                        const std::vector<SiteEntry>& entries);
// A built-in key, else a catalogue slug.
std::optional<std::string> siteKey(std::string_view title, const std::vector<SiteEntry>& extra);

}  // namespace SiteRules

// The outcome of one look at the frontmost browser window.
class SiteProbe {
  public:
    enum Value : std::uint8_t { noPermission, noTitle, noSite, site };

    constexpr SiteProbe(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // "no-permission", "no-title", "no-site" or "site".
    std::string_view rawValue() const;
    static std::optional<SiteProbe> fromRaw(std::string_view raw);

    // `permission`: whether screen capture is granted, which decides why a title is missing.
    static SiteProbe classify(bool permission, const std::optional<std::string>& title,
                              const std::vector<SiteEntry>& extra);

  private:
    Value value_;
};

// A change of the current site; an absent `site` is reported as no site.
struct SiteChange {
    std::optional<std::string> site;
    friend bool operator==(const SiteChange&, const SiteChange&) = default;
};

// Remembers the site last reported so that each one is reported once.
class SiteWatcher {
  public:
    const std::optional<std::string>& current() const { return current_; }

    // A change when `site` differs from the current one, otherwise no value.
    std::optional<SiteChange> update(std::optional<std::string> site);
    // Forgets the current site without reporting.
    void reset() { current_.reset(); }

  private:
    std::optional<std::string> current_;
};

}  // namespace cuewatch

template <>
struct std::hash<cuewatch::SiteProbe> {
    std::size_t operator()(cuewatch::SiteProbe probe) const noexcept {
        return std::hash<int>{}(static_cast<int>(static_cast<cuewatch::SiteProbe::Value>(probe)));
    }
};
