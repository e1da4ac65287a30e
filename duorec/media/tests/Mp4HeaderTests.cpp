/*
 * Tests that addItunesItem puts a tagged item into an MP4 header held in memory, and that
 * gaplessRecord writes text that parses back. Headers are built from nested bytesBox calls joined
 * with +, then edited in place by the call under test. layout turns the result into a one-line
 * tree, which also proves that the enclosing boxes' sizes grew to match, while itemPart pulls out
 * the new item's payloads.
 */
#include "media/Mp4Header.h"

#include <cstdio>
#include <string_view>

#include <gtest/gtest.h>

namespace duorec::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesBox(std::string_view type, const Bytes& payload) {
    const auto size = static_cast<std::uint32_t>(payload.size() + 8);
    Bytes bytes;
    bytes.reserve(size);
    for (const int shift : {24, 16, 8, 0})
        bytes.push_back(static_cast<std::uint8_t>(size >> shift));
    for (const char c : type)
        bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::uint32_t sizeAt(const Bytes& bytes, std::size_t at) {
    // Each byte is widened before its shift, since a plain byte becomes a signed int and a high
    // bit moved by 24 would reach the sign. The caller makes sure four bytes are there.
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// The box tree as "type(children...)" text, failing on sizes that do not add up.
std::string layout(const Bytes& bytes, std::size_t begin, std::size_t end) {
    std::string text;
    std::size_t at = begin;
    while (at < end) {
        if (end - at < 8) {
            ADD_FAILURE() << "trailing bytes at " << at;
            return text;
        }
        const std::size_t size = sizeAt(bytes, at);
        // A box cannot be smaller than its own header, and a size of 0 would keep the loop at the
        // same place forever. The upper bound keeps a child inside its parent.
        if (size < 8 || size > end - at) {
            ADD_FAILURE() << "bad size at " << at;
            return text;
        }
        const std::string type(bytes.begin() + at + 4, bytes.begin() + at + 8);
        text += type;
        std::size_t children = 0;
        if (type == "moov" || type == "udta" || type == "ilst" || type == "----") {
            children = at + 8;
        } else if (type == "meta") {
            // A meta box has four bytes of version and flags between its header and its first
            // child: 8 + 4 = 12.
            children = at + 12;
        }
        if (children != 0) {
            text += "(" + layout(bytes, children, at + size) + ")";
        }
        at += size;
        if (at < end) {
            text += " ";
        }
    }
    return text;
}

// The payload of the first box of `type` inside the added "----" item.
std::string itemPart(const Bytes& bytes, std::string_view type) {
    const std::string text(bytes.begin(), bytes.end());
    // This searches for the type's letters, not box by box, beginning at the first "----"; without
    // one the result is empty. The size field lies 4 bytes before the type: a box of 28 bytes
    // gives a payload of 20.
    const auto at = text.find(type, text.find("----"));
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t size = sizeAt(bytes, at - 4);
    return text.substr(at + 4, size - 8);
}

const Bytes kFtyp = bytesBox("ftyp", {'M', '4', 'A', ' ', 0, 0, 2, 0});
const Bytes kTrak = bytesBox("trak", Bytes(20, 0));

TEST(AddItunesItem, AddsTheItemWhereverTheMetadataPathEnds) {
    // The list already holds one item, so the first case shows that the new one goes behind it and
    // the old one stays.
    const Bytes meta = bytesBox("meta", Bytes{0, 0, 0, 0} + bytesBox("hdlr", Bytes(25, 0)) +
                                            bytesBox("ilst", bytesBox("\xa9too", Bytes(12, 1))));
    struct Case {
        const char* name;
        Bytes header;
        std::string expected;
    };
    const Case cases[] = {
        {"existing item list", kFtyp + bytesBox("moov", kTrak + bytesBox("udta", meta)),
         "ftyp moov(trak udta(meta(hdlr ilst(\xa9too ----(mean name data)))))"},
        {"no udta", kFtyp + bytesBox("moov", kTrak),
         "ftyp moov(trak udta(meta(hdlr ilst(----(mean name data)))))"},
        {"udta without meta",
         kFtyp + bytesBox("moov", kTrak + bytesBox("udta", bytesBox("name", Bytes(4, 0)))),
         "ftyp moov(trak udta(name meta(hdlr ilst(----(mean name data)))))"},
        {"meta without ilst",
         kFtyp + bytesBox("moov",
                          kTrak + bytesBox("udta",
                                           bytesBox("meta", Bytes{0, 0, 0, 0} +
                                                                bytesBox("hdlr", Bytes(25, 0))))),
         "ftyp moov(trak udta(meta(hdlr ilst(----(mean name data)))))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call edits its argument, so each case works on a copy.
        Bytes header = c.header;
        ASSERT_TRUE(addItunesItem(header, "iTunSMPB", gaplessRecord(2529)));
        EXPECT_EQ(layout(header, 0, header.size()), c.expected);
        EXPECT_EQ(itemPart(header, "mean"), std::string(4, '\0') + "com.apple.iTunes");
        EXPECT_EQ(itemPart(header, "name"), std::string(4, '\0') + "iTunSMPB");
        // In the data box, 8 bytes precede the text; in mean and name it is the 4 zero bytes
        // compared above.
        EXPECT_EQ(itemPart(header, "data").substr(8), gaplessRecord(2529));
    }
}

TEST(AddItunesItem, LeavesAHeaderItCannotReadUnchanged) {
    Bytes broken = kFtyp + bytesBox("moov", kTrak);
    // The ftyp takes 16 bytes and the moov header 8, so this is the last byte of the trak's size:
    // 28 becomes 200, with only 28 bytes in the moov.
    broken[kFtyp.size() + 8 + 3] = 200;  // the trak claims more than the moov holds
    const Bytes noMovie = kFtyp + bytesBox("free", Bytes(8, 0));
    for (const Bytes& original : {broken, noMovie}) {
        Bytes header = original;
        EXPECT_FALSE(addItunesItem(header, "iTunSMPB", gaplessRecord(1)));
        // Comparing all the bytes shows that a refused call leaves no half-made edit behind.
        EXPECT_EQ(header, original);
    }
}

TEST(GaplessRecord, ReadsBackAsPrimingWithUnknownLengths) {
    const std::string record = gaplessRecord(2529);
    unsigned priming = 0;
    // Padding and length start at 1 so that the zeros expected below can only come from the
    // record.
    unsigned padding = 1;
    unsigned long long length = 1;
    // The first field is skipped by %*X and not counted, hence 3. The fields are hexadecimal: 2529
    // is read from 9E1.
    ASSERT_EQ(std::sscanf(record.c_str(), "%*X %X %X %llX", &priming, &padding, &length), 3);
    EXPECT_EQ(priming, 2529u);
    EXPECT_EQ(padding, 0u);
    EXPECT_EQ(length, 0u);
}

}  // namespace
}  // namespace duorec::media
