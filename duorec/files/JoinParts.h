#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/Expected.h"
#include "track/Track.h"

namespace duorec {

// One part of a track in a recording directory.
struct PartEntry {
    std::int64_t number = 0;
    std::filesystem::path file;
    // Where the part starts in the meeting; NaN when its timeline is missing or unusable.
    double startMs = 0;
};

// "startMs" of a timeline file's text when the text is a JSON object and the value a JSON
// number; NaN otherwise.
double timelineStartMs(std::string_view json);

// The parts of `track` in `dir` sorted by number (equal numbers in listing order): "<track>.m4a"
// as part 0 starting at 0 when it exists, then every file the track-name grammar reads as a
// later part of this track, with the start from its "part.<n>.json". Fails with the reason when
// the directory cannot be listed.
Expected<std::vector<PartEntry>> partsOf(std::string_view track, const std::filesystem::path& dir);

// Keeps `file` under `dir` as the hard link "original/<new UUID>-<file name>".
Status retainAudio(const std::filesystem::path& file, const std::filesystem::path& dir);

// A new random UUID (version 4) in its upper-case string form.
Expected<std::string> newUuid();

// The length in ms of the file's audio decoded to 48 kHz mono; nothing when it cannot be
// decoded to its end.
std::optional<double> decodedAudio(const std::filesystem::path& file);

// `join --dir DIR`: for "me", then "them", joins the numbered parts in `dir` into one file per
// track, each part placed at its start with silence in the gaps (a part that starts before the
// joined audio ends follows it directly), verifies the result, makes it "<track>.m4a", keeps
// every raw part as a hard link under "original" and deletes the numbered parts. A directory in
// which an earlier join got as far as the replacement is only tidied up. Parts are deleted only
// once their audio is safely in the track's file.
//
// Returns 0 when every track was joined, tidied or had nothing to join, and 1 when any failed;
// a failed track's parts stay as they were. Messages go to the log channel; progress is shown on
// `progressFd` (a terminal) when it is not -1.
int joinParts(const std::filesystem::path& dir, const TrackEnvironment& environment,
              int progressFd);

}  // namespace duorec
