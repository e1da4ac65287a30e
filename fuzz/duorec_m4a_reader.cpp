// Any bytes under a part's name either fail to open or decode to their end in well-formed
// buffers, in either output mode, without reading outside memory. The seeds are small files of
// our own writer (finished and unfinished, HE-AAC and AAC-LC), so mutations reach the MP4 and
// AAC paths the join takes every day.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "media/AudioFileReader.h"

namespace {

// The input as a file the reader opens by name, kept in memory: no disk I/O per run.
int inputFile() {
    static const int fd = ::memfd_create("fuzz-part", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    return fd;
}

bool putInput(const std::uint8_t* data, std::size_t size) {
    const int fd = inputFile();
    if (::ftruncate(fd, 0) != 0)
        return false;
    std::size_t written = 0;
    while (written < size) {
        const ssize_t got = ::pwrite(fd, data + written, size - written, off_t(written));
        if (got <= 0)
            return false;
        written += std::size_t(got);
    }
    return true;
}

// A file of a few kilobytes that decodes to more than this is a decoder producing audio from
// nothing; stopping there keeps one run short.
constexpr std::int64_t mostFramesRead = 20 * 48000;
constexpr std::uint32_t framesPerRead = 4096;

void decodeToTheEnd(const std::string& path, duorec::AudioFileReader::Output output) {
    auto reader = duorec::AudioFileReader::open(path, output);
    if (!reader)
        return;
    const duorec::AudioFormat format = reader->format();
    if (!duorec::isUsableSampleRate(format.sampleRate) || format.channelCount == 0 ||
        reader->lengthFrames() < 0)
        std::abort();
    if (output == duorec::AudioFileReader::Output::mono48k &&
        (format.sampleRate != 48000 || format.channelCount != 1))
        std::abort();
    std::int64_t frames = 0;
    while (frames < mostFramesRead) {
        auto buffer = reader->read(framesPerRead);
        if (!buffer)
            return;
        if (buffer->frameLength > framesPerRead || buffer->format != format ||
            !duorec::isWellFormed(*buffer))
            std::abort();
        if (buffer->frameLength == 0) {
            // The end stays the end.
            auto after = reader->read(framesPerRead);
            if (after && after->frameLength != 0)
                std::abort();
            return;
        }
        frames += buffer->frameLength;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!putInput(data, size))
        std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(inputFile());
    // One open per run, the mode picked by the length: opening a decoder costs more than most
    // inputs take to decode.
    decodeToTheEnd(path, size % 2 == 0 ? duorec::AudioFileReader::Output::native
                                       : duorec::AudioFileReader::Output::mono48k);
    return 0;
}
