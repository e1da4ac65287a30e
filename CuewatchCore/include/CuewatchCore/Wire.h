#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CuewatchCore/ComboMachine.h"
#include "CuewatchCore/MicWatcher.h"
#include "CuewatchCore/SiteRules.h"

namespace cuewatch {

// Whether the process holds the Input Monitoring permission.
enum class Permission : std::uint8_t { granted, denied };
// "granted" or "denied".
std::string_view rawValue(Permission permission);
std::optional<Permission> permissionFromRaw(std::string_view raw);

// ready: the keyboard tap is installed; failed: permitted but the tap could not be made;
// waiting: no tap and no permission.
enum class TapState : std::uint8_t { ready, failed, waiting };
// "ready", "failed" or "waiting".
std::string_view rawValue(TapState state);
std::optional<TapState> tapStateFromRaw(std::string_view raw);

// The exact text of every line the watcher writes, without the line feed: "type" first, keys
// in fixed order, no white space. Lines whose argument alone would not say which line is
// meant take a label first, as in `Wire::line(Wire::ready, Permission::granted)`.
namespace Wire {

// From seconds of system uptime to milliseconds since the Unix epoch.
using EpochMs = std::function<std::int64_t(double)>;

struct ReadyLabel {};
struct PermissionLabel {};
struct MeetingSupportedLabel {};
struct MicHoldersLabel {};
struct SiteLabel {};
struct SiteProbeLabel {};
struct ShortcutLabel {};

inline constexpr ReadyLabel ready{};
inline constexpr PermissionLabel permission{};
inline constexpr MeetingSupportedLabel meetingSupported{};
inline constexpr MicHoldersLabel micHolders{};
inline constexpr SiteLabel site{};
inline constexpr SiteProbeLabel siteProbe{};
inline constexpr ShortcutLabel shortcut{};

// {"type":"ready","inputMonitoring":"granted"}
std::string line(ReadyLabel, Permission permission);
// {"type":"permission","inputMonitoring":"denied"}
std::string line(PermissionLabel, Permission permission);
// {"type":"meeting-support","supported":true}
std::string line(MeetingSupportedLabel, bool supported);
// {"type":"meeting","state":"started","app":..,"bundleId":..,"since":<ms>}, or "ended" without
// "since"; `epochMs` converts the event's `since`.
std::string line(const MeetingEvent& event, const EpochMs& epochMs);
// {"type":"mic","holders":[{"id":..,"app":..,"excluded":false},..]}
std::string line(MicHoldersLabel, const std::vector<MicHolder>& holders);
// {"type":"site","site":"github"}, or null for no site.
std::string line(SiteLabel, const std::optional<std::string>& site);
// {"type":"site-probe","state":"no-title"}
std::string line(SiteProbeLabel, SiteProbe probe);
// {"type":"shortcut","combos":["control+option"],"tap":"ready"}
std::string line(ShortcutLabel, const std::vector<Combo>& combos, TapState tap);
// ptt, near-miss, ptt-cancelled and escape lines.
std::string line(const Output& output);

// `s` as one JSON string value, quotation marks included. Quotation mark, reverse solidus and
// U+0000 to U+001F are escaped (as are U+2028 and U+2029, which some readers take for line
// ends), so a value never breaks its line; ill-formed UTF-8 becomes U+FFFD.
std::string json(std::string_view s);

}  // namespace Wire

}  // namespace cuewatch
