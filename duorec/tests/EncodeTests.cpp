// encode: raw 16 kHz samples on standard input into an AAC-LC .m4a, run as the parent runs it.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "RunProgram.h"
#include "dispatch/VirtualScheduler.h"
#include "files/EncodeChunk.h"
#include "media/AudioFileReader.h"
#include "media/tests/MediaTestSupport.h"

namespace duorec {
namespace {

using testing::clickBurst;
using testing::contentOf;
using testing::decodeWithFfmpeg;
using testing::locate;
using testing::probe;
using testing::readAll;
using testing::runProgram;
using testing::TempDir;

constexpr double chunkRate = 16000;
const std::string noAudio = "encode: no audio\n";

// A quiet hum with clicks at `clicksMs`, `seconds` long at 16 kHz.
std::vector<float> chunkSignal(double seconds, const std::vector<double>& clicksMs) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * chunkRate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.01 * std::sin(2 * std::numbers::pi * 180 * double(i) / chunkRate));
    const auto click = clickBurst(chunkRate, 80);
    for (const double ms : clicksMs) {
        const auto at = static_cast<std::size_t>(ms * chunkRate / 1000);
        for (std::size_t i = 0; i < click.size() && at + i < samples.size(); ++i)
            samples[at + i] += click[i];
    }
    return samples;
}

// The samples as the parent writes them: 32-bit floats, little-endian.
std::string littleEndianBytes(const std::vector<float>& samples) {
    std::string bytes;
    bytes.reserve(samples.size() * 4);
    for (const float sample : samples) {
        const auto bits = std::bit_cast<std::uint32_t>(sample);
        for (int shift = 0; shift < 32; shift += 8)
            bytes += char((bits >> shift) & 0xFF);
    }
    return bytes;
}

std::vector<float> decodeNative(const std::filesystem::path& file) {
    auto reader = AudioFileReader::open(file);
    EXPECT_TRUE(reader.hasValue()) << file;
    if (!reader)
        return {};
    EXPECT_EQ(reader->sampleRate(), chunkRate);
    EXPECT_EQ(reader->channelCount(), 1u);
    auto channels = readAll(*reader);
    return channels.empty() ? std::vector<float>{} : channels[0];
}

// Clicks come back where they went in, to the sample, from our reader and from ffmpeg.
void expectClicks(const std::filesystem::path& file, const std::vector<double>& clicksMs) {
    const auto click = clickBurst(chunkRate, 80);
    const std::pair<const char*, std::vector<float>> decodings[] = {
        {"our reader", decodeNative(file)}, {"ffmpeg", decodeWithFfmpeg(file, 16000)}};
    for (const auto& [decoder, decoded] : decodings) {
        for (const double ms : clicksMs) {
            const auto expected = static_cast<std::int64_t>(ms * chunkRate / 1000);
            const auto found = locate(decoded, click, expected, 160);
            ASSERT_TRUE(found.has_value()) << decoder << " gave " << decoded.size() << " samples";
            EXPECT_NEAR(double(*found), double(expected), 2) << decoder << ", click at " << ms;
        }
    }
}

std::vector<std::string> encodeArgs(const std::filesystem::path& out) {
    return {"encode", "--out", out.string()};
}

struct Encoded {
    int status = -1;
    std::string log;
};

// `encodeChunk` in this process, fed `input` through a pipe, with its log lines.
Encoded encodeHere(const std::filesystem::path& out, const std::string& input) {
    int inputFds[2];
    int logFds[2];
    if (::pipe(inputFds) != 0 || ::pipe(logFds) != 0)
        return {};
    std::thread parent([&] {
        writeAll(inputFds[1], input);
        ::close(inputFds[1]);
    });
    VirtualScheduler clock;
    auto outQ = clock.makeSerialQueue("out");
    const Output output(*outQ, -1, logFds[1]);
    Encoded encoded;
    encoded.status = encodeChunk(out, inputFds[0], output);
    parent.join();
    ::close(inputFds[0]);
    ::close(logFds[1]);
    char piece[256];
    for (ssize_t got; (got = ::read(logFds[0], piece, sizeof piece)) > 0;)
        encoded.log.append(piece, std::size_t(got));
    ::close(logFds[0]);
    return encoded;
}

TEST(Encode, WritesAacLcAt16kHzThatDecodesToTheSamplesFed) {
    TempDir dir;
    const auto out = dir / "chunk.m4a";
    const auto result = runProgram(DUOREC_BINARY, encodeArgs(out), {},
                                   littleEndianBytes(chunkSignal(2.5, {400, 1900})));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");

    const auto report = probe(out);
    EXPECT_EQ(report.at("codec_name"), "aac");
    EXPECT_EQ(report.at("profile"), "LC");
    EXPECT_EQ(report.at("sample_rate"), "16000");
    EXPECT_EQ(report.at("channels"), "1");
    EXPECT_NEAR(std::stod(report.at("bit_rate")), 32000, 4000);
    EXPECT_NEAR(std::stod(report.at("format.duration")), 2.5, 1024 / chunkRate);
    EXPECT_NEAR(double(decodeNative(out).size()), 2.5 * chunkRate, 1024);
    expectClicks(out, {400, 1900});
    EXPECT_FALSE(std::filesystem::exists(temporaryChunkPath(out)));
}

TEST(Encode, ShortInputs) {
    struct Case {
        const char* what;
        std::size_t bytes;
        int status;
        std::string err;
        double seconds;  // of the file made; negative when none may exist
    };
    const Case cases[] = {
        {"nothing", 0, 2, noAudio, -1},
        {"three bytes", 3, 2, noAudio, -1},
        {"one sample and a stray byte", 5, 0, "", 1 / chunkRate},
        {"one second and three stray bytes", 64003, 0, "", 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto out = dir / "chunk.m4a";
        const std::string input = littleEndianBytes(chunkSignal(1.5, {})).substr(0, c.bytes);
        const auto result = runProgram(DUOREC_BINARY, encodeArgs(out), {}, input);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        EXPECT_FALSE(std::filesystem::exists(temporaryChunkPath(out)));
        if (c.seconds < 0) {
            EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a file was made";
            continue;
        }
        ASSERT_TRUE(std::filesystem::exists(out));
        EXPECT_EQ(probe(out).at("profile"), "LC");
        EXPECT_NEAR(double(decodeNative(out).size()), c.seconds * chunkRate, 1024);
    }
}

TEST(Encode, WithoutOutItSaysWhatItNeeds) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"encode"}, {"encode", "--out"}}) {
        const auto result = runProgram(DUOREC_BINARY, args, {}, littleEndianBytes({0.5f, 0.25f}));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "encode requires --out FILE.m4a\n");
        EXPECT_EQ(result.out, "");
    }
}

// What a run killed before its rename left: its temporary file, and the writer's remux of it when
// it was killed while finishing.
TEST(Encode, ReplacesAnEarlierFileAndRemovesWhatAKilledRunLeft) {
    TempDir dir;
    const auto out = dir / "chunk.m4a";
    const auto finishing = dir / ".chunk.m4a.tmp.m4a.finishing";
    std::ofstream(out) << "the previous chunk";
    std::ofstream(temporaryChunkPath(out)) << "left by a crash";
    std::ofstream(finishing) << "left by a crash while finishing";
    const auto result =
        runProgram(DUOREC_BINARY, encodeArgs(out), {}, littleEndianBytes(chunkSignal(1, {600})));
    ASSERT_EQ(result.status, 0) << result.err;
    expectClicks(out, {600});
    EXPECT_FALSE(std::filesystem::exists(temporaryChunkPath(out)));
    EXPECT_FALSE(std::filesystem::exists(finishing));
}

TEST(Encode, AFailureLeavesTheDestinationAsItWas) {
    TempDir dir;
    const auto out = dir / "sub" / "chunk.m4a";
    std::filesystem::create_directories(temporaryChunkPath(out) / "inside");
    std::ofstream(out) << "the previous chunk";
    const auto result =
        runProgram(DUOREC_BINARY, encodeArgs(out), {}, littleEndianBytes(chunkSignal(1, {})));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "encode failed: File exists\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(contentOf(out), "the previous chunk");
    EXPECT_TRUE(std::filesystem::exists(temporaryChunkPath(out) / "inside"))
        << "the folder under the temporary name is not encode's to remove";
}

// Everything in `folder`, by name, with what each is.
std::map<std::string, std::filesystem::file_type> listing(const std::filesystem::path& folder) {
    std::map<std::string, std::filesystem::file_type> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        entries[entry.path().lexically_relative(folder).string()] = entry.symlink_status().type();
    return entries;
}

// Encode replaces regular files only: a device, a pipe, a socket or a folder under the name is
// left as it is, and nothing is made next to it.
TEST(Encode, RefusesADestinationThatIsNotARegularFile) {
    struct Case {
        const char* what;
        void (*arrange)(const std::filesystem::path& out);
        std::string problem;  // after "encode: <out>"
    };
    const Case cases[] = {
        {"a FIFO", [](const auto& out) { ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0); },
         " is not a regular file"},
        {"a socket",
         [](const auto& out) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(out.string().size(), sizeof address.sun_path);
             std::strcpy(address.sun_path, out.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         " is not a regular file"},
        {"a folder", [](const auto& out) { std::filesystem::create_directory(out); },
         " is not a regular file"},
        {"a link to a device node",
         [](const auto& out) { std::filesystem::create_symlink("/dev/null", out); },
         " is not a regular file"},
        {"a link to a folder",
         [](const auto& out) { std::filesystem::create_directory_symlink(out.parent_path(), out); },
         " is not a regular file"},
        {"a link that leads nowhere",
         [](const auto& out) {
             std::filesystem::create_symlink(out.parent_path() / "absent.m4a", out);
         },
         ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto out = dir / "chunk.m4a";
        c.arrange(out);
        const auto before = listing(dir.path());
        const auto result = encodeHere(out, littleEndianBytes(chunkSignal(0.5, {})));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.log, "encode: " + out.string() + c.problem + "\n");
        EXPECT_EQ(listing(dir.path()), before);
    }
}

// A link to a chunk stays a link, and the chunk it leads to is replaced, next to itself.
TEST(Encode, ThroughALinkTheFileItLeadsToIsReplaced) {
    TempDir dir;
    const auto chunk = dir / "chunks" / "chunk.m4a";
    const auto link = dir / "latest.m4a";
    std::filesystem::create_directory(chunk.parent_path());
    std::ofstream(chunk) << "the previous chunk";
    std::filesystem::create_symlink(std::filesystem::path("chunks") / "chunk.m4a", link);
    const auto result =
        runProgram(DUOREC_BINARY, encodeArgs(link), {}, littleEndianBytes(chunkSignal(1, {450})));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    expectClicks(chunk, {450});
    EXPECT_EQ(listing(dir.path()).size(), 3u) << "only the folder, the chunk and the link";
}

// Names that hold no file name are refused before anything is made: earlier, "" and "folder/"
// left ".tmp.m4a" files behind.
TEST(Encode, ANameWithoutAFileIsRefused) {
    TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    for (const std::string name : {"", "folder/", "absent/", "folder/.", "folder/.."}) {
        SCOPED_TRACE(name);
        const std::filesystem::path out = name.empty() ? name : (dir.path() / name).string();
        const auto result = encodeHere(out, littleEndianBytes(chunkSignal(0.5, {})));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.log, std::string(encodeUsage) + "\n");
        EXPECT_EQ(listing(dir.path()).size(), 1u) << "only the folder";
    }
    // The program's own working folder, where "" put its temporary file.
    const auto result =
        runProgram(DUOREC_BINARY, encodeArgs(""), {}, littleEndianBytes({0.5f}), dir.path());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, std::string(encodeUsage) + "\n");
    EXPECT_EQ(listing(dir.path()).size(), 1u) << "only the folder";
}

// A folder that takes the destination's name while the chunk is encoded is left alone, and the
// finished chunk goes with the failure.
TEST(Encode, ADestinationThatBecomesAFolderMeanwhileIsLeftAlone) {
    TempDir dir;
    const auto out = dir / "chunk.m4a";
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const std::string bytes = littleEndianBytes(chunkSignal(1, {}));
    ASSERT_TRUE(writeAll(pipeFds[1], bytes.substr(0, 4000)));
    std::thread parent([&] {
        // The temporary file appears with the first samples; the folder comes before the rest.
        for (int wait = 0; wait < 10000 && !std::filesystem::exists(temporaryChunkPath(out));
             ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::filesystem::create_directory(out);
        writeAll(pipeFds[1], std::string_view(bytes).substr(4000));
        ::close(pipeFds[1]);
    });
    VirtualScheduler clock;
    auto outQ = clock.makeSerialQueue("out");
    const Output output(*outQ, -1, -1);
    EXPECT_EQ(encodeChunk(out, pipeFds[0], output), 1);
    parent.join();
    ::close(pipeFds[0]);
    EXPECT_TRUE(std::filesystem::is_directory(out));
    EXPECT_EQ(listing(dir.path()).size(), 1u) << "only the folder";
}

TEST(Encode, MissingFolderFailsWithoutMakingAnything) {
    TempDir dir;
    const auto result = runProgram(DUOREC_BINARY, encodeArgs(dir / "absent" / "chunk.m4a"), {},
                                   littleEndianBytes(chunkSignal(0.5, {})));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "encode failed: No such file or directory\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Encode, AFullDiskRemovesTheTemporaryFileAndKeepsTheDestination) {
    TempDir dir;
    const auto out = dir / "chunk.m4a";
    std::ofstream(out) << "the previous chunk";
    // A file size limit fails the writes as a full disk does (EFBIG rather than ENOSPC), without
    // a mount. The child inherits the ignored signal, so the write fails instead of killing it.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const auto result = runProgram(
        "/usr/bin/prlimit", {"--fsize=30000", DUOREC_BINARY, "encode", "--out", out.string()}, {},
        littleEndianBytes(chunkSignal(20, {})));
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "encode failed: File too large\n");
    EXPECT_EQ(contentOf(out), "the previous chunk");
    EXPECT_FALSE(std::filesystem::exists(temporaryChunkPath(out)));
}

// The parent writes the whole chunk before it looks at the result: a failure, early or late,
// must not close the pipe on it while it writes.
TEST(Encode, AFailureStillReadsTheWholeInput) {
    struct Case {
        const char* what;
        const char* limit;  // a prefix for the command
        const char* folder;
        std::string err;
    };
    const Case cases[] = {
        {"no folder for the file", "", "absent", "encode failed: No such file or directory\n"},
        {"a full disk", "/usr/bin/prlimit --fsize=30000 ", ".", "encode failed: File too large\n"},
    };
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto out = dir / c.folder / "chunk.m4a";
        // Forty seconds of samples, far more than a pipe holds.
        const std::string pipeline = "head -c 2560000 /dev/zero | " + std::string(c.limit) +
                                     DUOREC_BINARY + " encode --out '" + out.string() +
                                     "'; echo \"${PIPESTATUS[0]} ${PIPESTATUS[1]}\"";
        const auto result = runProgram("/bin/bash", {"-c", pipeline});
        EXPECT_EQ(result.out, "0 1\n") << "the writer of the input and encode";
        EXPECT_EQ(result.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(temporaryChunkPath(out)));
    }
    std::signal(SIGXFSZ, previousHandler);
}

// The parent's pipe delivers samples cut anywhere; none may be lost or shifted at the cuts.
TEST(Encode, SamplesCutAcrossReadsArriveWhole) {
    TempDir dir;
    const auto out = dir / "chunk.m4a";
    const std::string bytes = littleEndianBytes(chunkSignal(3, {300, 1250, 2700}));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    std::thread parent([&] {
        const std::size_t pieces[] = {1, 2, 3, 5, 7, 4099, 65537, 3, 1 << 20};
        std::size_t at = 0;
        for (std::size_t i = 0; at < bytes.size(); ++i) {
            const std::size_t size = std::min(pieces[i % std::size(pieces)], bytes.size() - at);
            if (!writeAll(pipeFds[1], std::string_view(bytes).substr(at, size)))
                break;
            at += size;
        }
        ::close(pipeFds[1]);
        EXPECT_EQ(at, bytes.size());
    });
    VirtualScheduler clock;
    auto outQ = clock.makeSerialQueue("out");
    const Output output(*outQ, -1, -1);
    EXPECT_EQ(encodeChunk(out, pipeFds[0], output), 0);
    parent.join();
    ::close(pipeFds[0]);
    EXPECT_NEAR(double(decodeNative(out).size()), 3 * chunkRate, 1024);
    expectClicks(out, {300, 1250, 2700});
}

}  // namespace
}  // namespace duorec
