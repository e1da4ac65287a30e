#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace duorec {

namespace command {
// Use the microphone with this UID; none means follow the system default input.
struct Mic {
    std::optional<std::string> uid;
    friend bool operator==(const Mic&, const Mic&) = default;
};
// A line that is no command, trimmed.
struct Unknown {
    std::string line;
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Pause {
    friend bool operator==(const Pause&, const Pause&) = default;
};
struct Resume {
    friend bool operator==(const Resume&, const Resume&) = default;
};
struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
};
}  // namespace command

using RecorderCommand =
    std::variant<command::Mic, command::Unknown, command::Pause, command::Resume, command::Stop>;

// Removes tabs and Unicode space separators from both ends; line breaks stay.
std::string_view trimSpacesAndTabs(std::string_view line);

// One control line from the parent.
RecorderCommand parseCommand(std::string_view line);

}  // namespace duorec
