/*
 * Reads one line of text as a recorder command. parseCommand trims the line, compares it with the
 * fixed words and copies what it keeps, so the result does not depend on the line's memory. Text
 * that fits no command is returned as Unknown, not as an error.
 */
#include "DuorecCore/RecorderCommand.h"

#include <array>

namespace duorec {
namespace {

// Tab and the Unicode space separators (general category Zs), in UTF-8.
constexpr std::array<std::string_view, 18> spacesAndTabs = {
    "\t",           " ",
    "\xC2\xA0",     "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xAF",
    "\xE2\x81\x9F", "\xE3\x80\x80",
};

std::size_t leadingSpaceLength(std::string_view text) {
    for (const auto space : spacesAndTabs) {
        if (text.starts_with(space))
            return space.size();
    }
    return 0;
}

std::size_t trailingSpaceLength(std::string_view text) {
    for (const auto space : spacesAndTabs) {
        if (text.ends_with(space))
            return space.size();
    }
    return 0;
}

}  // namespace

std::string_view trimSpacesAndTabs(std::string_view line) {
    // Each pass removes one whole space character, which may be up to three bytes long. The
    // returned view still points into the caller's text.
    while (const std::size_t length = leadingSpaceLength(line))
        line.remove_prefix(length);
    while (const std::size_t length = trailingSpaceLength(line))
        line.remove_suffix(length);
    return line;
}

RecorderCommand parseCommand(std::string_view line) {
    const std::string_view trimmed = trimSpacesAndTabs(line);
    if (trimmed == "pause")
        return command::Pause{};
    if (trimmed == "resume")
        return command::Resume{};
    if (trimmed == "stop")
        return command::Stop{};
    if (trimmed.starts_with("mic ")) {
        // The uid is the whole rest of the line, so inner spaces survive: "mic  USB 1" gives "USB
        // 1".
        const std::string_view uid = trimSpacesAndTabs(trimmed.substr(4));
        if (uid.empty() || uid == "auto")
            return command::Mic{};
        return command::Mic{std::string(uid)};
    }
    return command::Unknown{std::string(trimmed)};
}

}  // namespace duorec
