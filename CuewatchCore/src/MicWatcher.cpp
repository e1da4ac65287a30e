#include "CuewatchCore/MicWatcher.h"

#include <algorithm>

#include "Text.h"

namespace cuewatch {

const MicUse& MeetingEvent::use() const {
    return std::visit([](const auto& event) -> const MicUse& { return event.use; }, value);
}

namespace MicRules {

namespace {

const std::array<std::string, excludedPrefixes.size()>& foldedExcludedPrefixes() {
    static const auto folded = [] {
        std::array<std::string, excludedPrefixes.size()> table;
        std::transform(excludedPrefixes.begin(), excludedPrefixes.end(), table.begin(),
                       [](std::string_view prefix) { return text::fold(prefix); });
        return table;
    }();
    return folded;
}

std::size_t findIgnoringAsciiCase(std::string_view haystack, std::string_view lowerNeedle) {
    const auto it = std::search(
        haystack.begin(), haystack.end(), lowerNeedle.begin(), lowerNeedle.end(),
        [](char a, char b) {
            const char lowered = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
            return lowered == b;
        });
    return it == haystack.end() ? std::string_view::npos
                                : static_cast<std::size_t>(it - haystack.begin());
}

}  // namespace

std::string appBundleId(std::string_view bundleId) {
    if (bundleId.starts_with("com.apple.WebKit.")) {
        return "com.apple.Safari";
    }
    // ".helper" is ASCII, and no other character folds to one of its letters, so an ASCII
    // case-insensitive search is the Unicode one here.
    return std::string(bundleId.substr(0, findIgnoringAsciiCase(bundleId, ".helper")));
}

bool isExcluded(std::string_view bundleId) {
    const std::string id = text::fold(bundleId);
    const auto& folded = foldedExcludedPrefixes();
    for (std::size_t i = 0; i < excludedPrefixes.size(); ++i) {
        const std::string& prefix = folded[i];
        if (!id.starts_with(prefix)) {
            continue;
        }
        const std::string_view rest = std::string_view(id).substr(prefix.size());
        if (rest.empty() || rest.front() == '.' || excludedPrefixes[i].starts_with("com.apple.")) {
            return true;
        }
    }
    return false;
}

bool isMeetingApp(std::string_view bundleId) {
    const std::string id = text::fold(bundleId);
    return std::find(meetingApps.begin(), meetingApps.end(), id) != meetingApps.end();
}

std::optional<double> hold(std::string_view bundleId, bool meetingWindow) {
    if (meetingWindow || isMeetingApp(bundleId)) {
        return instantSeconds;
    }
    return std::nullopt;
}

bool isMeetingTitle(std::string_view title) {
    const std::string lower = text::fold(title);
    if (lower == "meet" || lower.starts_with("meet - ") || lower.starts_with("meet \u2013 ")) {
        return true;
    }
    return std::any_of(
        meetingTitleFragments.begin(), meetingTitleFragments.end(),
        [&](std::string_view fragment) { return lower.find(fragment) != std::string::npos; });
}

}  // namespace MicRules

std::optional<std::vector<MicHolder>> MicWatcher::holdersChanged(const std::vector<MicUse>& users) {
    std::vector<MicHolder> holders;
    holders.reserve(users.size());
    for (const MicUse& use : users) {
        std::string app = MicRules::appBundleId(use.bundleId);
        const bool excluded = MicRules::isExcluded(app);
        holders.push_back(MicHolder{use.bundleId, std::move(app), excluded});
    }
    std::stable_sort(holders.begin(), holders.end(), [](const MicHolder& a, const MicHolder& b) {
        return a.bundleId < b.bundleId;
    });
    if (holders == lastHolders_) {
        return std::nullopt;
    }
    lastHolders_ = holders;
    return holders;
}

std::vector<MeetingEvent> MicWatcher::update(double now, const std::vector<MicUse>& users,
                                             const std::set<std::string>& meetingWindows) {
    // The first process of an application wins; unusable keys never form a track.
    std::map<std::string, MicUse> present;
    for (const MicUse& use : users) {
        std::string key = MicRules::appBundleId(use.bundleId);
        if (key.empty() || present.contains(key) || MicRules::isExcluded(key)) {
            continue;
        }
        MicUse application{key, use.name};
        present.emplace(std::move(key), std::move(application));
    }

    std::vector<MeetingEvent> started;
    for (const auto& [key, use] : present) {
        const std::optional<double> hold = MicRules::hold(key, meetingWindows.contains(key));
        const bool eligible = hold.has_value();
        const auto found = tracks_.find(key);
        if (found != tracks_.end()) {
            Track& track = found->second;
            const bool startsNow = !track.started && eligible && now - track.since >= *hold;
            if (startsNow) {
                started.push_back(MeetingEvent::started(use, track.since));
            }
            track.started = track.started || startsNow;
            track.lastSeen = now;
            track.use = use;
        } else {
            tracks_.emplace(key, Track{now, now, eligible, use});
            if (eligible) {
                started.push_back(MeetingEvent::started(use, now));
            }
        }
    }

    std::vector<MeetingEvent> events;
    for (auto it = tracks_.begin(); it != tracks_.end();) {
        const Track& track = it->second;
        const double absent = now - track.lastSeen;
        if (present.contains(it->first)) {
            ++it;
        } else if (track.started && absent >= MicRules::graceSeconds) {
            events.push_back(MeetingEvent::ended(track.use));
            it = tracks_.erase(it);
        } else if (!track.started && absent > MicRules::gapSeconds) {
            it = tracks_.erase(it);
        } else {
            ++it;
        }
    }

    // `present` and `tracks_` are ordered by key, so both lists are already ascending.
    events.insert(events.end(), std::make_move_iterator(started.begin()),
                  std::make_move_iterator(started.end()));
    return events;
}

std::vector<MicUse> MicWatcher::active() const {
    std::vector<MicUse> uses;
    for (const auto& [key, track] : tracks_) {
        if (track.started) {
            uses.push_back(track.use);
        }
    }
    return uses;
}

}  // namespace cuewatch
