#include "files/EncodeChunk.h"

#include <sys/stat.h>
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

// Reads `fd` to its end and drops what arrives.
void discardInput(int fd) {
    std::vector<std::uint8_t> bytes(readPieceBytes);
    while (readPiece(fd, bytes.data(), bytes.size()) > 0) {
    }
}

std::string notARegularFile(const std::filesystem::path& to) {
    return "encode: " + to.string() + " is not a regular file";
}

// Nothing, or a regular file, is at `path` (not followed when it is a link).
bool holdsNothingOrAFile(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return errno == ENOENT;
    return S_ISREG(status.st_mode);
}

// The file the chunk replaces: `to` itself, or the file a link at `to` leads to, so that the
// link stays and the file behind it gets the new chunk, as with any program that writes a file
// through a link. Fails with the message to log when `to` names no file, or when what is there
// is not a regular file: encode replaces files, never a device, a pipe, a socket or a folder.
Expected<std::filesystem::path> chunkDestination(const std::filesystem::path& to) {
    using Result = Expected<std::filesystem::path>;
    const auto name = to.filename();
    if (name.empty() || name == "." || name == "..")
        return Result::failure(encodeUsage);
    struct stat status {};
    // Nothing there, or a folder that cannot be reached: creating the file says which.
    if (::lstat(to.c_str(), &status) != 0)
        return to;
    if (S_ISREG(status.st_mode))
        return to;
    if (!S_ISLNK(status.st_mode))
        return Result::failure(notARegularFile(to));
    std::error_code error;
    auto target = std::filesystem::canonical(to, error);
    if (error)
        return Result::failure("encode: " + to.string() + ": " + error.message());
    if (::lstat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return Result::failure(notARegularFile(to));
    return target;
}

}  // namespace

std::filesystem::path temporaryChunkPath(const std::filesystem::path& to) {
    std::filesystem::path temporary = to;
    temporary.replace_filename(to.filename().string() + ".tmp.m4a");
    return temporary;
}

int encodeChunk(const std::filesystem::path& to, int input, const Output& output) {
    const auto destination = chunkDestination(to);
    if (!destination) {
        // The parent writes the whole chunk before it looks at the result.
        discardInput(input);
        output.log(destination.error());
        return 1;
    }
    const std::filesystem::path temporary = temporaryChunkPath(*destination);
    // What a run killed before its rename left.
    removeIgnoringFailure(temporary);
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
    // Something other than a file may have come under the name while the chunk was encoded.
    if (!holdsNothingOrAFile(*destination)) {
        removeIgnoringFailure(temporary);
        output.log(notARegularFile(to));
        return 1;
    }
    if (auto renamed = replaceFile(temporary, *destination); !renamed) {
        removeIgnoringFailure(temporary);
        output.log("encode: " + renamed.error());
        return 1;
    }
    syncFolder(destination->parent_path());
    return 0;
}

}  // namespace duorec
