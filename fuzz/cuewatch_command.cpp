// Command lines from the parent: any bytes give a command or nothing, never a crash, and a
// site map always honours its limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "CuewatchCore/Command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const std::optional<cuewatch::Command> command = cuewatch::parseCommand(line);
    if (!command) {
        return 0;
    }
    if (const auto* map = std::get_if<cuewatch::Command::SiteMap>(&command->value)) {
        if (map->entries.size() > cuewatch::maxSiteMapEntries) {
            std::abort();
        }
        for (const cuewatch::SiteEntry& entry : map->entries) {
            if (entry.slug.empty() || entry.names.empty()) {
                std::abort();
            }
            for (const std::string& name : entry.names) {
                // At least three characters take at least three bytes.
                if (name.size() < 3) {
                    std::abort();
                }
            }
        }
    }
    if (const auto* haptic = std::get_if<cuewatch::Command::Haptic>(&command->value)) {
        if (haptic->pattern != "tap" && haptic->pattern != "level" && haptic->pattern != "pulse") {
            std::abort();
        }
    }
    return 0;
}
