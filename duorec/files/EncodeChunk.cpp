#include "files/EncodeChunk.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "files/DurableFiles.h"
#include "media/AacFileWriter.h"

namespace duorec {
namespace {

constexpr std::size_t readPieceBytes = 1 << 20;
constexpr double chunkRate = 16000;

// The next bytes of `fd`, at most `size`; 0 at the end. A failed read counts as the end: what
// arrived before it is the chunk.
std::size_t readPiece(int fd, std::uint8_t* into, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, into, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return 0;
    }
}

float littleEndianFloat(const std::uint8_t* bytes) {
    const std::uint32_t bits = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
                               std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
    return std::bit_cast<float>(bits);
}

void removeIgnoringFailure(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace

std::filesystem::path temporaryChunkPath(const std::filesystem::path& to) {
    std::filesystem::path temporary = to;
    temporary.replace_filename(to.filename().string() + ".tmp.m4a");
    return temporary;
}

int encodeChunk(const std::filesystem::path& to, int input, const Output& output) {
    const std::filesystem::path temporary = temporaryChunkPath(to);
    const auto fail = [&](const std::string& description) {
        output.log("encode failed: " + description);
        removeIgnoringFailure(temporary);
        return 1;
    };

    // Up to three bytes of a sample cut by a read wait at the front for the rest.
    std::vector<std::uint8_t> bytes(readPieceBytes + 3);
    std::vector<float> samples;
    std::size_t carried = 0;
    std::optional<AacFileWriter> writer;
    std::int64_t frames = 0;
    // Why the file failed. The parent writes the whole chunk before it looks at the result, so
    // the rest of the input is still read to its end: its writes never meet a closed pipe.
    std::optional<std::string> failure;
    for (;;) {
        const std::size_t got = readPiece(input, bytes.data() + carried, readPieceBytes);
        if (got == 0)
            break;
        if (failure)
            continue;
        const std::size_t available = carried + got;
        const std::size_t whole = available / 4;
        if (whole > 0) {
            // The file is only made once there is a sample to put in it.
            if (!writer) {
                removeIgnoringFailure(temporary);
                auto opened = AacFileWriter::open(temporary, AacSettings::chunk(), chunkRate);
                if (!opened) {
                    failure = opened.error().description;
                    continue;
                }
                writer.emplace(std::move(*opened));
            }
            samples.resize(whole);
            for (std::size_t i = 0; i < whole; ++i)
                samples[i] = littleEndianFloat(bytes.data() + 4 * i);
            if (!writer->append(samples, frames)) {
                failure = writer->error();
                writer->cancel();
                continue;
            }
            frames += static_cast<std::int64_t>(whole);
        }
        carried = available - 4 * whole;
        std::memmove(bytes.data(), bytes.data() + 4 * whole, carried);
    }
    if (failure)
        return fail(*failure);
    if (!writer) {
        output.log("encode: no audio");
        return 2;
    }

    if (writer->finish() != AacFileWriter::State::completed)
        return fail(writer->error());
    writer.reset();
    if (auto synced = syncFile(temporary); !synced)
        return fail(synced.error());
    if (auto renamed = replaceFile(temporary, to); !renamed) {
        output.log("encode: " + renamed.error());
        return 1;
    }
    syncFolder(to.parent_path());
    return 0;
}

}  // namespace duorec
