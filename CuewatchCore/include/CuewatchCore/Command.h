#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CuewatchCore/ComboMachine.h"

namespace cuewatch {

// One site of the parent's catalogue: the slug it knows the site by, and the lower-case NFC
// names (3 to 40 characters each) under which the site shows up in window titles.
struct SiteEntry {
    std::string slug;
    std::vector<std::string> names;
    friend bool operator==(const SiteEntry&, const SiteEntry&) = default;
};

// A command line of the parent, parsed.
struct Command {
    struct Config {
        Combo combo;
        bool both;
        friend bool operator==(const Config&, const Config&) = default;
    };
    struct Sites {
        bool enabled;
        friend bool operator==(const Sites&, const Sites&) = default;
    };
    struct SiteMap {
        std::vector<SiteEntry> entries;
        friend bool operator==(const SiteMap&, const SiteMap&) = default;
    };
    // `pattern` is "tap", "level" or "pulse".
    struct Haptic {
        std::string pattern;
        friend bool operator==(const Haptic&, const Haptic&) = default;
    };
    struct RequestPermission {
        friend bool operator==(const RequestPermission&, const RequestPermission&) = default;
    };

    std::variant<Config, Sites, SiteMap, Haptic, RequestPermission> value;

    static Command config(Combo combo, bool both) { return {Config{combo, both}}; }
    static Command sites(bool enabled) { return {Sites{enabled}}; }
    static Command siteMap(std::vector<SiteEntry> entries) { return {SiteMap{std::move(entries)}}; }
    static Command haptic(std::string pattern) { return {Haptic{std::move(pattern)}}; }
    static Command requestPermission() { return {RequestPermission{}}; }
    friend bool operator==(const Command&, const Command&) = default;
};

// The most site-map elements one command takes; later elements are ignored.
inline constexpr std::size_t maxSiteMapEntries = 1500;

// The deepest any command nests: a site map's element holds its names, inside the list of
// elements, inside the command. Parsing a deeper line would only build what is then rejected,
// and an endless run of brackets would build without bound.
inline constexpr std::size_t maxCommandNesting = 4;

// Follows how deeply a JSON text nests, bracket by bracket as its bytes arrive, without
// building anything; brackets inside strings do not count.
class NestingGauge {
  public:
    // False as soon as the text so far nests deeper than `maxCommandNesting`, and from then on.
    bool feed(std::string_view bytes);

  private:
    std::size_t depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool tooDeep_ = false;
};

// One command line without its line feed, or no value when the line is not a valid command.
// Accepts any bytes: ill-formed UTF-8 is read as U+FFFD; a line nesting deeper than any command
// is rejected before it is parsed.
std::optional<Command> parseCommand(std::string_view line);

}  // namespace cuewatch
