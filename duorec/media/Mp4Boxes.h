#pragma once

#include <filesystem>

namespace duorec::media {

// Whether the MP4 file at `path` is damaged before its end rather than cut short: a top-level
// box that does not end inside the file (its size reaches past the end, says "to the end" or is
// too small for a box) is followed by a whole box of a fragment (a moof that fits in the file
// and starts with its mfhd, or an mdat that fits). A file cut short by a crash ends in such a
// box too, but nothing whole comes after it. False when the file cannot be read or is not a
// regular file.
//
// A demuxer cannot tell the two apart: it takes a size that claims the rest of the file for the
// end of the audio, and the fragments after it are dropped without a word.
bool damagedBeforeItsEnd(const std::filesystem::path& path);

}  // namespace duorec::media
