/*
 * Edits an MP4 header held in memory. It walks the size-and-type boxes down to the deepest
 * existing container of the item list, builds the new item with whatever containers are missing,
 * grows the enclosing boxes and splices the bytes in. Everything that can fail comes before the
 * first write to the header.
 */
#include "media/Mp4Header.h"

#include <cstdio>
#include <optional>
#include <string_view>

namespace duorec::media {

namespace {

// Both are positions in the header as it was parsed, so they hold only until bytes are inserted.
struct Box {
    std::size_t offset;  // of the size field
    std::size_t size;    // whole box, header included
};

// The caller must make sure that four bytes are there; find does so with its loop condition.
std::uint32_t readU32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

void writeU32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 24);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 16);
    bytes[at + 2] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 3] = static_cast<std::uint8_t>(value);
}

void appendU32(std::vector<std::uint8_t>& bytes, std::uint32_t value) {
    bytes.resize(bytes.size() + 4);
    writeU32(bytes, bytes.size() - 4, value);
}

void appendText(std::vector<std::uint8_t>& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}

// A box around `payload`.
std::vector<std::uint8_t> box(std::string_view type, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> bytes;
    // The size counts the 8 header bytes too: a payload of 4 bytes gives 12.
    appendU32(bytes, static_cast<std::uint32_t>(8 + payload.size()));
    appendText(bytes, type);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

// The first child of type `type` among the boxes in [begin, end); nothing when it is absent
// or a box in the way has a size that does not fit (64-bit and to-end sizes included, which a
// header never needs).
std::optional<Box> find(const std::vector<std::uint8_t>& bytes, std::size_t begin, std::size_t end,
                        std::string_view type, bool& malformed) {
    std::size_t at = begin;
    while (at + 8 <= end) {
        const std::size_t size = readU32(bytes, at);
        // A size of 0 would also keep the walk on the same box for good.
        if (size < 8 || size > end - at) {
            malformed = true;
            return std::nullopt;
        }
        if (std::string_view(reinterpret_cast<const char*>(&bytes[at + 4]), 4) == type) {
            return Box{at, size};
        }
        at += size;
    }
    // One to seven bytes left over are too few for a box. A match returns before this, so what
    // follows the box found is not checked.
    if (at != end) {
        malformed = true;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

std::string gaplessRecord(int priming) {
    char text[160];
    // A priming of 2112 puts 00000840 in the second field. The text is 116 characters long, so it
    // fits the buffer.
    std::snprintf(text, sizeof text,
                  " 00000000 %08X 00000000 0000000000000000 00000000 00000000 00000000 00000000"
                  " 00000000 00000000 00000000 00000000",
                  static_cast<unsigned>(priming));
    return text;
}

bool addItunesItem(std::vector<std::uint8_t>& header, const std::string& name,
                   const std::string& value) {
    // Like `name` below, this box has four bytes of version and flags ahead of its text.
    std::vector<std::uint8_t> mean = {0, 0, 0, 0};
    appendText(mean, "com.apple.iTunes");
    std::vector<std::uint8_t> itemName = {0, 0, 0, 0};
    appendText(itemName, name);
    std::vector<std::uint8_t> data;
    appendU32(data, 1);  // UTF-8 text
    appendU32(data, 0);  // default locale
    appendText(data, value);
    const std::vector<std::uint8_t> item =
        box("----", concat(concat(box("mean", mean), box("name", itemName)), box("data", data)));

    // find sets this flag and never clears it, so one check after the three inner lookups covers
    // them all.
    bool malformed = false;
    const auto moov = find(header, 0, header.size(), "moov", malformed);
    if (!moov || malformed) {
        return false;
    }
    // The boxes to grow, outermost first, and where the new bytes go.
    std::vector<Box> enclosing = {*moov};
    std::vector<std::uint8_t> insertion;
    std::size_t insertAt = moov->offset + moov->size;

    const auto udta = find(header, moov->offset + 8, moov->offset + moov->size, "udta", malformed);
    const auto meta =
        udta ? find(header, udta->offset + 8, udta->offset + udta->size, "meta", malformed)
             : std::nullopt;
    // Four bytes of version and flags follow the header of a meta, so its children start at 12,
    // not 8. The size check keeps that start from passing the end.
    const auto ilst = meta && meta->size >= 12 ? find(header, meta->offset + 12,
                                                      meta->offset + meta->size, "ilst", malformed)
                                               : std::nullopt;
    if (malformed) {
        return false;
    }

    // Version and flags, pre_defined, handler type "mdir", "appl" and two reserved words, and
    // an empty name.
    const std::vector<std::uint8_t> handler = {
        0, 0, 0, 0, 0, 0, 0, 0, 'm', 'd', 'i', 'r', 'a', 'p', 'p', 'l', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The missing containers are built from the inside out; the branches below insert the
    // outermost one that is missing.
    const std::vector<std::uint8_t> newIlst = box("ilst", item);
    std::vector<std::uint8_t> metaPayload = {0, 0, 0, 0};
    metaPayload = concat(concat(metaPayload, box("hdlr", handler)), newIlst);

    // The new bytes go at the end of the deepest container that exists, after its present
    // children, and each box around that point is listed to grow.
    if (ilst) {
        enclosing.insert(enclosing.end(), {*udta, *meta, *ilst});
        insertion = item;
        insertAt = ilst->offset + ilst->size;
    } else if (meta) {
        enclosing.insert(enclosing.end(), {*udta, *meta});
        insertion = newIlst;
        insertAt = meta->offset + meta->size;
    } else if (udta) {
        enclosing.push_back(*udta);
        insertion = box("meta", metaPayload);
        insertAt = udta->offset + udta->size;
    } else {
        insertion = box("udta", box("meta", metaPayload));
    }

    // Checking all the sizes first keeps a failure from leaving some boxes grown and others not.
    for (const Box& outer : enclosing) {
        if (outer.size + insertion.size() > 0xFFFFFFFFu) {
            return false;
        }
    }
    // Each box grows by the same amount: with 50 new bytes, a moov of 700, udta of 200, meta of
    // 180 and ilst of 60 become 750, 250, 230 and 110.
    for (const Box& outer : enclosing) {
        writeU32(header, outer.offset, static_cast<std::uint32_t>(outer.size + insertion.size()));
    }
    header.insert(header.begin() + static_cast<std::ptrdiff_t>(insertAt), insertion.begin(),
                  insertion.end());
    return true;
}

}  // namespace duorec::media
