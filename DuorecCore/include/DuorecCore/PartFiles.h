#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace duorec {

struct TrackFile {
    std::string track;
    std::int64_t part = 0;

    friend bool operator==(const TrackFile&, const TrackFile&) = default;
};

// "me.m4a" for part 0, "me.3.m4a" for part 3.
std::string trackFileName(std::string_view track, std::int64_t part);

// The track and part a file name stands for, or nothing when it is not a track file.
std::optional<TrackFile> parseTrackFileName(std::string_view name);

// One past the largest part found among `existing` names, over both tracks; 0 when none.
std::int64_t nextPart(std::span<const std::string> existing);

// "part.3.json": where part 3 starts within the whole recording.
std::string partTimelineFileName(std::int64_t part);

// The timeline file's content: {"startMs":<startMs>}.
std::string partTimelineJson(double startMs);

}  // namespace duorec
