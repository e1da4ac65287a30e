#include "CuewatchCore/Command.h"

#include <nlohmann/json.hpp>

#include "Text.h"

namespace cuewatch {

namespace {

using Json = nlohmann::json;

constexpr std::size_t minNameLength = 3;
constexpr std::size_t maxNameLength = 40;

const Json* member(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<Command> parseConfig(const Json& object) {
    const Json* combo = member(object, "combo");
    if (combo == nullptr || !combo->is_string()) {
        return std::nullopt;
    }
    const std::optional<Combo> parsed = comboFromRaw(combo->get_ref<const std::string&>());
    if (!parsed) {
        return std::nullopt;
    }
    // Only an explicit false turns the second combo off.
    const Json* both = member(object, "both");
    const bool bothValue = both == nullptr || !both->is_boolean() || both->get<bool>();
    return Command::config(*parsed, bothValue);
}

std::optional<Command> parseSites(const Json& object) {
    const Json* enabled = member(object, "enabled");
    if (enabled == nullptr || !enabled->is_boolean()) {
        return std::nullopt;
    }
    return Command::sites(enabled->get<bool>());
}

std::optional<SiteEntry> parseSiteEntry(const Json& element, text::Graphemes& graphemes) {
    const Json* slug = member(element, "slug");
    if (slug == nullptr || !slug->is_string() || slug->get_ref<const std::string&>().empty()) {
        return std::nullopt;
    }
    const Json* names = member(element, "names");
    if (names == nullptr || !names->is_array()) {
        return std::nullopt;
    }
    SiteEntry entry{slug->get<std::string>(), {}};
    for (const Json& name : *names) {
        if (!name.is_string()) {
            return std::nullopt;
        }
        std::string folded = text::fold(name.get_ref<const std::string&>());
        const std::size_t length = graphemes.count(folded);
        if (length >= minNameLength && length <= maxNameLength) {
            entry.names.push_back(std::move(folded));
        }
    }
    if (entry.names.empty()) {
        return std::nullopt;
    }
    return entry;
}

std::optional<Command> parseSiteMap(const Json& object) {
    const Json* sites = member(object, "sites");
    if (sites == nullptr || !sites->is_array()) {
        return std::nullopt;
    }
    for (const Json& element : *sites) {
        if (!element.is_object()) {
            return std::nullopt;
        }
    }
    text::Graphemes graphemes;
    std::vector<SiteEntry> entries;
    const std::size_t taken = std::min(sites->size(), maxSiteMapEntries);
    for (std::size_t i = 0; i < taken; ++i) {
        if (std::optional<SiteEntry> entry = parseSiteEntry((*sites)[i], graphemes)) {
            entries.push_back(std::move(*entry));
        }
    }
    return Command::siteMap(std::move(entries));
}

std::optional<Command> parseHaptic(const Json& object) {
    const Json* pattern = member(object, "pattern");
    if (pattern == nullptr || !pattern->is_string()) {
        return std::nullopt;
    }
    const std::string& value = pattern->get_ref<const std::string&>();
    if (value != "tap" && value != "level" && value != "pulse") {
        return std::nullopt;
    }
    return Command::haptic(value);
}

std::optional<Command> parseObject(const Json& object) {
    const Json* type = member(object, "type");
    if (type == nullptr || !type->is_string()) {
        return std::nullopt;
    }
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "config") {
        return parseConfig(object);
    }
    if (name == "sites") {
        return parseSites(object);
    }
    if (name == "site-map") {
        return parseSiteMap(object);
    }
    if (name == "haptic") {
        return parseHaptic(object);
    }
    if (name == "request-permission") {
        return Command::requestPermission();
    }
    return std::nullopt;
}

}  // namespace

bool NestingGauge::feed(std::string_view bytes) {
    for (const char c : bytes) {
        if (tooDeep_) {
            break;
        }
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
        } else if (c == '"') {
            inString_ = true;
        } else if (c == '[' || c == '{') {
            tooDeep_ = ++depth_ > maxCommandNesting;
        } else if ((c == ']' || c == '}') && depth_ > 0) {
            --depth_;
        }
    }
    return !tooDeep_;
}

std::optional<Command> parseCommand(std::string_view line) {
    if (!NestingGauge().feed(line)) {
        return std::nullopt;
    }
    try {
        // The line is text: bytes that are not UTF-8 stand for U+FFFD rather than spoil the
        // whole line.
        const Json document = text::isWellFormedUtf8(line)
                                  ? Json::parse(line, nullptr, false)
                                  : Json::parse(text::repairUtf8(line), nullptr, false);
        if (!document.is_object()) {
            return std::nullopt;
        }
        return parseObject(document);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace cuewatch
