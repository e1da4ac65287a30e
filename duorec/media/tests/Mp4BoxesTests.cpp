/*
 * Checks damagedBeforeItsEnd against MP4 files put together byte by byte. Small builders make
 * boxes whose stated size can differ from their real length, and the shared pieces (header,
 * fragment) are joined, cut or given a false size to form each case. judge writes the bytes to a
 * file and returns the verdict. The tests cover which faults count as damage, how far into the
 * rest of the file a whole box is still found, and paths that are no regular file.
 */
#include "media/Mp4Boxes.h"

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "MediaTestSupport.h"

namespace duorec::media {
namespace {

using duorec::testing::TempDir;

// The high byte comes first, and the cast keeps the low 8 bits of each shift: bigEndian(300, 4)
// gives 00 00 01 2c.
std::string bigEndian(std::uint64_t value, int bytes) {
    std::string text;
    for (int i = bytes - 1; i >= 0; --i)
        text += static_cast<char>(value >> (8 * i));
    return text;
}

// A box of `type` around `payload`; its size field says `statedSize` when given.
std::string box(std::string_view type, const std::string& payload,
                std::optional<std::uint32_t> statedSize = std::nullopt) {
    const auto size = static_cast<std::uint32_t>(8 + payload.size());
    return bigEndian(statedSize.value_or(size), 4) + std::string(type) + payload;
}

// The same with a 64-bit size, stated as `statedSize` when given.
std::string largeBox(std::string_view type, const std::string& payload,
                     std::optional<std::uint64_t> statedSize = std::nullopt) {
    // A 32-bit size of 1 announces that the real size follows the type in 8 bytes, which makes the
    // header 16 bytes long instead of 8.
    return bigEndian(1, 4) + std::string(type) +
           bigEndian(statedSize.value_or(16 + payload.size()), 8) + payload;
}

// These constants are built from top to bottom, so each must stay below the ones it uses.
const std::string fileType = box("ftyp", "M4A " + bigEndian(0, 4) + "M4A mp42isom");
const std::string movieHeader = box("moov", std::string(300, 'h'));
const std::string header = fileType + movieHeader;
// The mfhd is 8 + 8 = 16 bytes and the traf 68, so the whole moof is 92 bytes with its mfhd ending
// at byte 24. The cuts and false sizes in the tests depend on these lengths.
const std::string fragmentHeader =
    box("moof", box("mfhd", bigEndian(0, 4) + bigEndian(2, 4)) + box("traf", std::string(60, 't')));
const std::string fragmentAudio = box("mdat", std::string(2000, 'a'));
const std::string fragment = fragmentHeader + fragmentAudio;

// Only the size field of the first box changes; the bytes and boxes behind it stay where they are.
std::string withSize(std::string boxes, std::uint32_t size) {
    boxes.replace(0, 4, bigEndian(size, 4));
    return boxes;
}

bool judge(const std::filesystem::path& file, const std::string& content) {
    // The unnamed stream is closed at the end of this statement, so the content is on file before
    // it is judged. Truncating lets cases reuse one name without bytes left from a longer one.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    return damagedBeforeItsEnd(file);
}

// A box that does not end inside the file is a cut end when nothing whole follows it, and
// damage when a whole fragment header or audio box does: the demuxer would stop at it either way.
TEST(DamagedBeforeItsEnd, TellsDamageFromACutEnd) {
    // A fragment is 92 + 2008 = 2100 bytes. With two of them after the header, a stated size of 2
    // * 2100 + 1 = 4201 is one more than the 4200 bytes left. A stated size of 16 ends the moof
    // just behind its mfhd's own 8-byte header. The "xx" puts an inner box at an odd place in the
    // audio, so it does not sit at the start of the payload.
    const struct {
        const char* what;
        std::string content;
        bool damaged;
    } cases[] = {
        {"whole boxes to the end", header + fragment + fragment, false},
        {"64-bit sizes that fit", header + largeBox("mdat", std::string(500, 'a')) + fragment,
         false},
        {"cut inside the last fragment's audio",
         header + fragment + fragment.substr(0, fragment.size() - 700), false},
        {"cut inside the last fragment header", header + fragment + fragment.substr(0, 30), false},
        {"less than a box header after the last box", header + fragment + fragment.substr(0, 5),
         false},
        {"cut inside audio that holds a fragment header reaching past the cut",
         header + box("mdat", "xx" + fragmentHeader.substr(0, 40), 4000), false},
        {"cut inside audio that holds an audio box reaching past the cut",
         header + box("mdat", "xx" + box("mdat", std::string(30, 'a')).substr(0, 20), 4000), false},
        {"cut inside audio that holds the bytes moof without its mfhd",
         header + box("mdat", "xx" + bigEndian(24, 4) + "moof" + std::string(30, 'a'), 4000),
         false},
        {"a fragment header's size past the end, whole fragments after it",
         header + withSize(fragment, 0xfffffff0) + fragment + fragment, true},
        {"a fragment header's size one byte past the end",
         header + withSize(fragment, 2 * fragment.size() + 1) + fragment, true},
        {"a fragment header's size to the end of the file (0)",
         header + withSize(fragment, 0) + fragment, true},
        {"a fragment header's size too small for a box", header + withSize(fragment, 4) + fragment,
         true},
        {"the last fragment header's size inside its mfhd, its audio after it",
         header + fragment + withSize(fragment, 16), true},
        {"a fragment's audio size past the end, a whole fragment after it",
         header + fragmentHeader + withSize(fragmentAudio, 0x7fffffff) + fragment, true},
        {"the movie header's size past the end",
         fileType + withSize(movieHeader, 0xffff0000) + fragment, true},
        {"a 64-bit size past the end, a whole fragment after it",
         header + largeBox("mdat", std::string(500, 'a'), 1ull << 40) + fragment, true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(judge(dir / "part.m4a", c.content), c.damaged);
    }
}

// The rest of the file is searched in pieces: a fragment's box counts wherever it lies, across
// the joins of the pieces and in the last bytes of the file too.
TEST(DamagedBeforeItsEnd, FindsAWholeBoxAnywhereAfterTheBrokenBox) {
    TempDir dir;
    const std::string broken = box("mdat", "", 0xfffffff0);
    std::vector<std::size_t> junkLengths = {0, 1, 140000};
    // These lengths slide the box byte by byte over the 65536 mark, counted from the end of the
    // broken box: from 24 bytes before it, the length of a moof header with its mfhd, to 7 bytes
    // after. 140000 lies beyond twice that mark.
    for (std::size_t junk = 65512; junk < 65544; ++junk)
        junkLengths.push_back(junk);
    for (const std::size_t junk : junkLengths) {
        SCOPED_TRACE(junk);
        const std::string before = header + broken + std::string(junk, 'j');
        EXPECT_TRUE(judge(dir / "part.m4a", before + fragmentHeader));
        EXPECT_TRUE(judge(dir / "part.m4a", before + box("mdat", "")));
        // 23 bytes stop one short of the end of the mfhd, so no whole fragment header follows and
        // the file counts as cut.
        EXPECT_FALSE(judge(dir / "part.m4a", before + fragmentHeader.substr(0, 23)));
    }
}

TEST(DamagedBeforeItsEnd, IsFalseForWhatIsNoRegularFile) {
    TempDir dir;
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a check
    // that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(damagedBeforeItsEnd(dir / "fifo"));
    EXPECT_FALSE(damagedBeforeItsEnd(dir / "missing.m4a"));
    EXPECT_FALSE(damagedBeforeItsEnd(dir.path()));
}

}  // namespace
}  // namespace duorec::media
