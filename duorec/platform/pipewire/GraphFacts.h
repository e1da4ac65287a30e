#pragma once

#include <spa/pod/pod.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace duorec::pipewire {

// A node's audio layout: its rate (0 when it follows the graph's) and its channel positions
// (SPA channel ids).
struct AudioLayout {
    std::uint32_t rate = 0;
    std::vector<std::uint32_t> positions;

    friend bool operator==(const AudioLayout&, const AudioLayout&) = default;
};

// The layout a node's format parameter (`EnumFormat` or `Format`) describes, taking the default
// of each choice; nothing for anything but raw audio with a channel count. Positions that are
// missing or do not match the count are mono or auxiliary channels.
std::optional<AudioLayout> layoutOf(const spa_pod* param);

// The node name in a default device's metadata value (`{"name":"speakers"}`); empty when there
// is none.
std::string defaultNodeName(const char* value);

// A channel position's short name ("FL", "MONO"), as ports name their channel.
std::string channelName(std::uint32_t position);

}  // namespace duorec::pipewire
