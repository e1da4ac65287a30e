// Any control line parses to a command; an unknown one carries the line trimmed.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "DuorecCore/RecorderCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto command = duorec::parseCommand(line);
    if (const auto* unknown = std::get_if<duorec::command::Unknown>(&command)) {
        if (unknown->line != duorec::trimSpacesAndTabs(line))
            std::abort();
    }
    if (duorec::parseCommand(duorec::trimSpacesAndTabs(line)) != command)
        std::abort();
    return 0;
}
