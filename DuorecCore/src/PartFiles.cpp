/*
 * Builds and reads the names of recorded track files, such as "me.m4a" for part 0 and "me.3.m4a"
 * for part 3, and picks the number for the next part. nextPart relies on parseTrackFileName to
 * pass over unrelated names. Each part can also have a small JSON timeline file holding its start
 * in milliseconds.
 */
#include "DuorecCore/PartFiles.h"

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "DuorecCore/Decimal.h"
#include "JsonText.h"

namespace duorec {
namespace {

// Empty pieces are dropped, so "me..m4a" gives "me" and "m4a". The pieces point into name and must
// not outlive it.
std::vector<std::string_view> nonEmptyPieces(std::string_view name) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        if (dot > start)
            pieces.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
    return pieces;
}

bool isTrackName(std::string_view piece) {
    return piece == "me" || piece == "them";
}

}  // namespace

std::string trackFileName(std::string_view track, std::int64_t part) {
    std::string name(track);
    if (part != 0) {
        name += '.';
        name += std::to_string(part);
    }
    name += ".m4a";
    return name;
}

std::optional<TrackFile> parseTrackFileName(std::string_view name) {
    const auto pieces = nonEmptyPieces(name);
    if (pieces.size() == 2 && pieces[1] == "m4a" && isTrackName(pieces[0])) {
        return TrackFile{std::string(pieces[0]), 0};
    }
    if (pieces.size() == 3 && pieces[2] == "m4a" && isTrackName(pieces[0])) {
        // Zero is refused because part 0 is written without a number; "me.007.m4a" is read as part
        // 7.
        const auto part = parseDecimalInteger(pieces[1]);
        if (part && *part > 0)
            return TrackFile{std::string(pieces[0]), *part};
    }
    return std::nullopt;
}

std::int64_t nextPart(std::span<const std::string> existing) {
    std::optional<std::int64_t> largest;
    for (const auto& name : existing) {
        if (const auto file = parseTrackFileName(name)) {
            // For the first match value_or supplies the file's own part, so it becomes the
            // largest.
            largest = std::max(largest.value_or(file->part), file->part);
        }
    }
    if (!largest)
        return 0;
    // No part can follow the largest number there is; naming it again is the least harm.
    if (*largest == std::numeric_limits<std::int64_t>::max())
        return *largest;
    return *largest + 1;
}

std::string partTimelineFileName(std::int64_t part) {
    std::string name = "part.";
    name += std::to_string(part);
    name += ".json";
    return name;
}

std::string partTimelineJson(double startMs) {
    std::string text;
    // A start that is NaN or infinite has no JSON form and leaves an empty object.
    if (!appendJson(text, nlohmann::json{{"startMs", startMs}}))
        return "{}";
    return text;
}

}  // namespace duorec
