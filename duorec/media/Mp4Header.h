#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace duorec::media {

// The iTunes gapless record ("iTunSMPB") for a stream whose first `priming` decoded samples
// are encoder delay; lengths not known yet are written as 0.
std::string gaplessRecord(int priming);

// Adds a freeform "----" item (mean "com.apple.iTunes", name `name`, UTF-8 `value`) to the
// item list of the movie header in `header` (an ftyp and moov as a muxer writes them, nothing
// after), creating udta, meta and ilst where they are missing, and fixes every enclosing size.
// False, with `header` unchanged, when there is no moov box or a box is malformed.
//
// This is how a fragmented file carries its encoder delay: readers that honour iTunSMPB
// (libavformat among them) trim the priming although a fragmented file has no edit list they
// apply. Inserting bytes into the header is safe only when no later box refers to absolute
// file offsets, so the muxer writes fragments relative to their moof.
bool addItunesItem(std::vector<std::uint8_t>& header, const std::string& name,
                   const std::string& value);

}  // namespace duorec::media
