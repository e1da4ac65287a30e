#include "media/Mp4Boxes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "media/Handles.h"

namespace duorec::media {

namespace {

constexpr std::uint64_t kHeaderBytes = 8;
constexpr std::uint64_t kLargeHeaderBytes = 16;
// A moof's size and type, then its first child's: the mfhd, a full box of exactly 16 bytes.
constexpr std::size_t kFragmentStartBytes = 16;
constexpr std::uint32_t kMfhdBytes = 16;
constexpr std::uint64_t kSmallestMoofBytes = kHeaderBytes + kMfhdBytes;
constexpr std::size_t kScanChunkBytes = 64 * 1024;

std::uint32_t bigEndian32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
           std::uint32_t{bytes[2]} << 8 | std::uint32_t{bytes[3]};
}

std::uint64_t bigEndian64(const std::uint8_t* bytes) {
    return std::uint64_t{bigEndian32(bytes)} << 32 | bigEndian32(bytes + 4);
}

bool readAt(int fd, std::uint64_t offset, std::span<std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Where the first top-level box that does not end inside the file starts. Nothing when the
// boxes fill the file, when what is left after the last whole box is shorter than a header
// (nothing whole can follow it), or when the file cannot be read.
std::optional<std::uint64_t> firstBrokenBox(int fd, std::uint64_t fileSize) {
    std::uint64_t at = 0;
    while (fileSize - at >= kHeaderBytes) {
        std::uint8_t header[kLargeHeaderBytes];
        if (!readAt(fd, at, std::span(header, kHeaderBytes))) {
            return std::nullopt;
        }
        std::uint64_t size = bigEndian32(header);
        std::uint64_t headerBytes = kHeaderBytes;
        if (size == 1) {
            if (fileSize - at < kLargeHeaderBytes) {
                return at;
            }
            if (!readAt(fd, at + kHeaderBytes,
                        std::span(header + kHeaderBytes, kLargeHeaderBytes - kHeaderBytes))) {
                return std::nullopt;
            }
            size = bigEndian64(header + kHeaderBytes);
            headerBytes = kLargeHeaderBytes;
        }
        // Size 0 ("to the end of the file") is legal for a last box, but a demuxer then reads
        // nothing after it either: whole fragments after it are lost the same way.
        if (size < headerBytes || size > fileSize - at) {
            return at;
        }
        at += size;
    }
    return std::nullopt;
}

// Whether `bytes` start a fragment header (a moof that begins with its mfhd) or a fragment's
// audio (an mdat) that fits in the `bytesToTheEnd` left of the file. `bytes` hold at least a box
// header, and a fragment header's start unless the file ends sooner.
bool isWholeFragmentBox(std::span<const std::uint8_t> bytes, std::uint64_t bytesToTheEnd) {
    const bool audio = std::memcmp(bytes.data() + 4, "mdat", 4) == 0;
    const bool header = std::memcmp(bytes.data() + 4, "moof", 4) == 0;
    if (!audio && !header) {
        return false;
    }
    const std::uint64_t size = bigEndian32(bytes.data());
    if (size < kHeaderBytes || size > bytesToTheEnd) {
        return false;
    }
    return audio || (size >= kSmallestMoofBytes && bytes.size() >= kFragmentStartBytes &&
                     bigEndian32(bytes.data() + 8) == kMfhdBytes &&
                     std::memcmp(bytes.data() + 12, "mfhd", 4) == 0);
}

// Whether a whole fragment box starts anywhere in [from, fileSize). Read in chunks that overlap
// by less than a fragment header's start, and only as far as the first one found.
bool wholeFragmentBoxFrom(int fd, std::uint64_t from, std::uint64_t fileSize) {
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t at = from; at < fileSize && fileSize - at >= kHeaderBytes;) {
        const auto length =
            static_cast<std::size_t>(std::min<std::uint64_t>(kScanChunkBytes, fileSize - at));
        chunk.resize(length);
        if (!readAt(fd, at, chunk)) {
            return false;
        }
        const bool last = at + length == fileSize;
        // Before the last chunk, only where a fragment header's start lies wholly in this one.
        const std::size_t positions =
            last ? length - kHeaderBytes + 1 : length - kFragmentStartBytes + 1;
        // Both types start with 'm': memchr skips to the candidates.
        for (std::size_t i = 0; i < positions; ++i) {
            const auto* type = static_cast<const std::uint8_t*>(
                std::memchr(chunk.data() + i + 4, 'm', positions - i));
            if (type == nullptr) {
                break;
            }
            i = static_cast<std::size_t>(type - chunk.data()) - 4;
            if (isWholeFragmentBox(std::span(chunk).subspan(i), fileSize - at - i)) {
                return true;
            }
        }
        if (last) {
            return false;
        }
        at += positions;
    }
    return false;
}

}  // namespace

bool damagedBeforeItsEnd(const std::filesystem::path& path) {
    // Without blocking: a FIFO under the name must not stall the reader.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    const auto fileSize = static_cast<std::uint64_t>(status.st_size);
    const auto broken = firstBrokenBox(fd.get(), fileSize);
    return broken && wholeFragmentBoxFrom(fd.get(), *broken + kHeaderBytes, fileSize);
}

}  // namespace duorec::media
