#include "CuewatchCore/MicWatcher.h"

#include <algorithm>

#include "Text.h"

namespace cuewatch {

const MicUse& MeetingEvent::use() const {
    return std::visit([](const auto& event) -> const MicUse& { return event.use; }, value);
}

namespace MicRules {

namespace {

struct ExcludedTable {
    std::array<std::string, excludedPrefixes.size()> folded;
    // What every folded entry begins with: one comparison rules out most identifiers.
    std::string common;
};

const ExcludedTable& excludedTable() {
    static const ExcludedTable table = [] {
        ExcludedTable made;
        std::transform(excludedPrefixes.begin(), excludedPrefixes.end(), made.folded.begin(),
                       [](std::string_view prefix) { return text::fold(prefix); });
        made.common = made.folded.front();
        for (const std::string& prefix : made.folded) {
            const auto differ =
                std::mismatch(made.common.begin(), made.common.end(), prefix.begin(), prefix.end());
            made.common.erase(differ.first, made.common.end());
        }
        return made;
    }();
    return table;
}

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Calls `use` with the folded identifier. Identifiers are short ASCII in practice; those fold
// on the stack, since the watcher folds every process's identifier on every poll.
template <typename Use>
bool withFolded(std::string_view id, Use use) {
    constexpr std::size_t onStack = 128;
    if (id.size() <= onStack && text::isAscii(id)) {
        std::array<char, onStack> buffer;
        std::transform(id.begin(), id.end(), buffer.begin(), asciiLower);
        return use(std::string_view(buffer.data(), id.size()));
    }
    const std::string folded = text::fold(id);
    return use(std::string_view(folded));
}

}  // namespace

std::string appBundleId(std::string_view bundleId) {
    if (bundleId.starts_with("com.apple.WebKit.")) {
        return "com.apple.Safari";
    }
    // ".helper" is ASCII, and no other character folds to one of its letters, so an ASCII
    // case-insensitive search is the Unicode one here.
    constexpr std::string_view helper = "helper";
    std::size_t dot = bundleId.find('.');
    while (dot != std::string_view::npos) {
        const std::string_view after = bundleId.substr(dot + 1, helper.size());
        if (std::equal(after.begin(), after.end(), helper.begin(), helper.end(),
                       [](char a, char b) { return asciiLower(a) == b; })) {
            return std::string(bundleId.substr(0, dot));
        }
        dot = bundleId.find('.', dot + 1);
    }
    return std::string(bundleId);
}

bool isExcluded(std::string_view bundleId) {
    return withFolded(bundleId, [](std::string_view id) {
        const ExcludedTable& table = excludedTable();
        if (!id.starts_with(table.common)) {
            return false;
        }
        for (std::size_t i = 0; i < excludedPrefixes.size(); ++i) {
            const std::string& prefix = table.folded[i];
            if (!id.starts_with(prefix)) {
                continue;
            }
            const std::string_view rest = id.substr(prefix.size());
            if (rest.empty() || rest.front() == '.' ||
                excludedPrefixes[i].starts_with("com.apple.")) {
                return true;
            }
        }
        return false;
    });
}

bool isMeetingApp(std::string_view bundleId) {
    return withFolded(bundleId, [](std::string_view id) {
        return std::find(meetingApps.begin(), meetingApps.end(), id) != meetingApps.end();
    });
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
    // The present applications, ascending by key; the first process of an application wins
    // (the sort is stable), and unusable keys never form a track.
    std::vector<MicUse> candidates;
    candidates.reserve(users.size());
    for (const MicUse& use : users) {
        std::string key = MicRules::appBundleId(use.bundleId);
        if (!key.empty() && !MicRules::isExcluded(key)) {
            candidates.push_back(MicUse{std::move(key), use.name});
        }
    }
    std::vector<MicUse*> present;
    present.reserve(candidates.size());
    for (MicUse& candidate : candidates) {
        present.push_back(&candidate);
    }
    std::stable_sort(present.begin(), present.end(),
                     [](const MicUse* a, const MicUse* b) { return a->bundleId < b->bundleId; });
    present.erase(
        std::unique(present.begin(), present.end(),
                    [](const MicUse* a, const MicUse* b) { return a->bundleId == b->bundleId; }),
        present.end());

    // Both lists are ascending by key, so one merged walk visits every present application
    // and every absent track, and gives each kind of event already in key order.
    std::vector<MeetingEvent> ended;
    std::vector<MeetingEvent> started;
    const auto retireIfDue = [&](std::map<std::string, Track>::iterator it) {
        const Track& track = it->second;
        const double absent = now - track.lastSeen;
        if (track.started && absent >= MicRules::graceSeconds) {
            ended.push_back(MeetingEvent::ended(track.use));
            return tracks_.erase(it);
        }
        if (!track.started && absent > MicRules::gapSeconds) {
            return tracks_.erase(it);
        }
        return std::next(it);
    };

    auto track = tracks_.begin();
    for (MicUse* presentUse : present) {
        MicUse& use = *presentUse;
        int order = 1;
        while (track != tracks_.end() && (order = track->first.compare(use.bundleId)) < 0) {
            track = retireIfDue(track);
        }
        const std::optional<double> hold =
            MicRules::hold(use.bundleId, meetingWindows.contains(use.bundleId));
        const bool eligible = hold.has_value();
        if (track != tracks_.end() && order == 0) {
            Track& known = track->second;
            const bool startsNow = !known.started && eligible && now - known.since >= *hold;
            if (startsNow) {
                started.push_back(MeetingEvent::started(use, known.since));
            }
            known.started = known.started || startsNow;
            known.lastSeen = now;
            known.use = std::move(use);
        } else {
            if (eligible) {
                started.push_back(MeetingEvent::started(use, now));
            }
            std::string key = use.bundleId;
            track = tracks_.emplace_hint(track, std::move(key),
                                         Track{now, now, eligible, std::move(use)});
        }
        ++track;
    }
    while (track != tracks_.end()) {
        track = retireIfDue(track);
    }

    ended.insert(ended.end(), std::make_move_iterator(started.begin()),
                 std::make_move_iterator(started.end()));
    return ended;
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
