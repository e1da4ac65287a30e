#include "CuewatchCore/SiteRules.h"

#include <algorithm>
#include <initializer_list>

#include "Text.h"

namespace cuewatch {

namespace SiteRules {

namespace {

// A profile name or similar after the browser's name still lets the name be cut off.
constexpr std::size_t maxBrowserAddition = 48;

using Strings = std::initializer_list<std::string_view>;

bool endsWithAny(std::string_view p, Strings candidates) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](std::string_view c) { return p.ends_with(c); });
}

bool beginsWithAny(std::string_view p, Strings candidates) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](std::string_view c) { return p.starts_with(c); });
}

bool isSeparatorEnd(std::string_view head) {
    return std::any_of(catalogueSeparators.begin(), catalogueSeparators.end(),
                       [&](std::string_view s) { return head.ends_with(s); });
}

bool isSeparatorStart(std::string_view tail) {
    return tail.starts_with(": ") ||
           std::any_of(catalogueSeparators.begin(), catalogueSeparators.end(),
                       [&](std::string_view s) { return tail.starts_with(s); });
}

bool nameMatches(std::string_view p, std::string_view name) {
    if (name.size() >= p.size()) {
        return name == p;
    }
    if (p.ends_with(name) && isSeparatorEnd(p.substr(0, p.size() - name.size()))) {
        return true;
    }
    return p.starts_with(name) && isSeparatorStart(p.substr(name.size()));
}

std::string pageTitle(std::string_view title, text::Graphemes& graphemes) {
    const std::string normal = text::nfc(title);
    const std::string_view trimmed = text::trim(normal);
    const std::string lower = text::fold(trimmed);
    const std::string_view lowerView = lower;
    for (std::string_view suffix : browserSuffixes) {
        const std::size_t at = lowerView.rfind(suffix);
        if (at == std::string_view::npos) {
            continue;
        }
        const std::string_view rest = lowerView.substr(at + suffix.size());
        const bool cut = rest.empty() ||
                         (rest.starts_with(" - ") && graphemes.count(rest) <= maxBrowserAddition);
        if (cut) {
            // `lower` and `trimmed` may differ in length but not in characters.
            const std::size_t characters = graphemes.count(lowerView.substr(0, at));
            const std::string_view kept =
                trimmed.substr(0, graphemes.prefixBytes(trimmed, characters));
            return std::string(text::trim(kept));
        }
    }
    return std::string(trimmed);
}

std::optional<std::string> builtInKeyForPage(std::string_view page, text::Graphemes& graphemes) {
    if (page.empty() || graphemes.count(page) > maxPageTitleLength) {
        return std::nullopt;
    }
    const std::string lower = text::fold(page);
    const std::string_view p = lower;
    const auto key = [](std::size_t index) { return std::string(siteKeys[index]); };

    if (p == "youtube" || p.ends_with(" - youtube")) {
        return key(0);
    }
    if (p == "github" || endsWithAny(p, {" \u00B7 github", " - github", " | github"}) ||
        p.starts_with("github - ")) {
        return key(1);
    }
    if (p == "linkedin" || endsWithAny(p, {" | linkedin", " - linkedin"}) ||
        p.starts_with("linkedin: ")) {
        return key(2);
    }
    if (p == "notion" || p.ends_with(" | notion") ||
        beginsWithAny(p, {"notion \u2013 ", "notion - "})) {
        return key(3);
    }
    if (p.ends_with(" - gmail") || p.starts_with("gmail - ") || p == "gmail") {
        return key(4);
    }
    if (beginsWithAny(p, {"google calendar - ", "google calendar \u2013"}) ||
        p == "google calendar") {
        return key(5);
    }
    if (endsWithAny(p, {" - slack", " | slack"})) {
        return key(6);
    }
    if (p == "reddit" || beginsWithAny(p, {"reddit - ", "r/"}) || redditTail(p)) {
        return key(7);
    }
    if (p == "instagram" ||
        endsWithAny(p, {" \u2022 instagram photos and videos", " \u2022 instagram"}) ||
        p.starts_with("instagram \u2022 ")) {
        return key(8);
    }
    if (p == "pinterest" || endsWithAny(p, {" | pinterest", " - pinterest"})) {
        return key(9);
    }
    if (p == "strava" || p.ends_with(" | strava")) {
        return key(10);
    }
    if (p.ends_with(" - google docs") || p == "google docs") {
        return key(11);
    }
    if (p.ends_with(" - google sheets") || p == "google sheets") {
        return key(12);
    }
    if (p.ends_with(" - google drive") || p == "google drive") {
        return key(13);
    }
    return std::nullopt;
}

std::optional<std::string> catalogueKeyForPage(std::string_view page,
                                               const std::vector<SiteEntry>& entries,
                                               text::Graphemes& graphemes) {
    const std::string lower = text::fold(page);
    const std::string_view p = lower;
    if (p.empty() || graphemes.count(p) > maxPageTitleLength) {
        return std::nullopt;
    }
    const std::string* best = nullptr;
    std::size_t bestLength = 0;
    for (const SiteEntry& entry : entries) {
        for (const std::string& name : entry.names) {
            if (name.empty() || !nameMatches(p, name)) {
                continue;
            }
            const std::size_t length = graphemes.count(name);
            if (best == nullptr || length > bestLength) {
                best = &entry.slug;
                bestLength = length;
            }
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return *best;
}

}  // namespace

bool isBrowser(std::string_view bundleId) {
    const std::string id = text::fold(bundleId);
    return std::find(browsers.begin(), browsers.end(), id) != browsers.end();
}

std::string pageTitle(std::string_view title) {
    text::Graphemes graphemes;
    return pageTitle(title, graphemes);
}

std::optional<std::string> builtInKey(std::string_view title) {
    text::Graphemes graphemes;
    return builtInKeyForPage(pageTitle(title, graphemes), graphemes);
}

bool redditTail(std::string_view lowerPageTitle) {
    constexpr std::string_view marker = ": r/";
    const std::size_t at = lowerPageTitle.rfind(marker);
    if (at == std::string_view::npos) {
        return false;
    }
    const std::string_view community = lowerPageTitle.substr(at + marker.size());
    text::Graphemes graphemes;
    return !community.empty() && graphemes.allWordCharacters(community);
}

std::optional<std::string> catalogueKey(std::string_view title,
                                        const std::vector<SiteEntry>& entries) {
    text::Graphemes graphemes;
    return catalogueKeyForPage(pageTitle(title, graphemes), entries, graphemes);
}

std::optional<std::string> siteKey(std::string_view title, const std::vector<SiteEntry>& extra) {
    text::Graphemes graphemes;
    const std::string page = pageTitle(title, graphemes);
    if (std::optional<std::string> key = builtInKeyForPage(page, graphemes)) {
        return key;
    }
    return catalogueKeyForPage(page, extra, graphemes);
}

}  // namespace SiteRules

std::string_view SiteProbe::rawValue() const {
    switch (value_) {
        case noPermission:
            return "no-permission";
        case noTitle:
            return "no-title";
        case noSite:
            return "no-site";
        case site:
            return "site";
    }
    return {};
}

std::optional<SiteProbe> SiteProbe::fromRaw(std::string_view raw) {
    for (SiteProbe probe : {noPermission, noTitle, noSite, site}) {
        if (probe.rawValue() == raw) {
            return probe;
        }
    }
    return std::nullopt;
}

SiteProbe SiteProbe::classify(bool permission, const std::optional<std::string>& title,
                              const std::vector<SiteEntry>& extra) {
    if (!title || title->empty()) {
        return permission ? noTitle : noPermission;
    }
    return SiteRules::siteKey(*title, extra) ? site : noSite;
}

std::optional<SiteChange> SiteWatcher::update(std::optional<std::string> site) {
    if (site == current_) {
        return std::nullopt;
    }
    current_ = site;
    return SiteChange{std::move(site)};
}

}  // namespace cuewatch
