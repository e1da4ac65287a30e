/*
 * Checks reading of audio files: lossless ones at their own format, a mix down to mono at 48 kHz,
 * files written by AacFileWriter, and files that are damaged or not audio. Fixtures are generated
 * into a temporary directory, or written, altered as raw bytes and written back, before a reader
 * opens them. Reading runs until a successful read returns no frames, so the end of the audio and
 * a failed read stay distinct. The damage tests rest on that difference: opening succeeds, and the
 * outcome shows only while reading.
 */
#include "media/AudioFileReader.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>

#include <gtest/gtest.h>

#include "MediaTestSupport.h"
#include "media/AacFileWriter.h"

namespace duorec {
namespace {

using testing::makeFixture;
using testing::readAll;
using testing::TempDir;

// Covers the half-open range from `from` up to but not including `to`. The range must not be
// empty, or the division is 0 / 0. Squares are summed in double so that long files do not lose
// precision.
double rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) {
        sum += double{samples[i]} * samples[i];
    }
    return std::sqrt(sum / static_cast<double>(to - from));
}

// ffmpeg's sine source has amplitude 1/8.
constexpr double kSineRms = 0.125 / std::numbers::sqrt2;

struct Fixture {
    const char* name;
    const char* file;
    const char* source;
    std::vector<std::string> options;
    double rate;
    std::uint32_t channels;
    // Duration times rate, rounded up where it is not whole: 2 s at 44100 Hz are 88200 frames, and
    // 1.25 s at 22050 Hz are 27562.5, hence 27563.
    std::int64_t frames;
};

TEST(AudioFileReader, ReadsLosslessFilesAtTheirOwnRateAndChannels) {
    const Fixture fixtures[] = {
        {"stereo 16-bit WAV",
         "a.wav",
         "sine=frequency=440:sample_rate=44100:duration=2",
         {"-af", "pan=stereo|c0=c0|c1=c0", "-c:a", "pcm_s16le"},
         44100,
         2,
         88200},
        {"mono float WAV",
         "b.wav",
         "sine=frequency=300:sample_rate=16000:duration=1.5",
         {"-c:a", "pcm_f32le"},
         16000,
         1,
         24000},
        {"mono 24-bit FLAC",
         "c.flac",
         "sine=frequency=1000:sample_rate=22050:duration=1.25",
         {"-sample_fmt", "s32", "-c:a", "flac"},
         22050,
         1,
         27563},
        {"6-channel FLAC",
         "d.flac",
         "sine=frequency=200:sample_rate=48000:duration=1",
         {"-af", "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0", "-c:a", "flac"},
         48000,
         6,
         48000},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        // A fatal failure inside a helper only returns from the helper. This wrapper ends the test
        // as well, so that it does not go on without its file.
        ASSERT_NO_FATAL_FAILURE(makeFixture(dir / f.file, f.source, f.options));
        auto reader = AudioFileReader::open(dir / f.file);
        ASSERT_TRUE(reader.hasValue()) << reader.error();
        EXPECT_EQ(reader->sampleRate(), f.rate);
        EXPECT_EQ(reader->channelCount(), f.channels);
        EXPECT_FALSE(reader->format().interleaved);
        EXPECT_EQ(reader->lengthFrames(), f.frames);

        const auto channels = readAll(*reader, 1000);
        ASSERT_EQ(channels.size(), f.channels);
        // The pan filters copy the source to every channel, so each one must carry the sine at
        // full level; a swapped or dropped channel in the 6-channel file would show as a wrong
        // level.
        for (const auto& channel : channels) {
            ASSERT_EQ(static_cast<std::int64_t>(channel.size()), f.frames);
            EXPECT_NEAR(rms(channel, 0, channel.size()), kSineRms, 0.002);
        }
        // Nothing more after the end.
        auto after = reader->read(1000);
        ASSERT_TRUE(after.hasValue());
        EXPECT_EQ(after->frameLength, 0u);
    }
}

TEST(AudioFileReader, MonoModeMixesChannelsAndResamplesTo48k) {
    TempDir dir;
    // Left: the sine; right: silence. The mix is the sine at half its level.
    ASSERT_NO_FATAL_FAILURE(makeFixture(dir / "lr.wav",
                                        "sine=frequency=440:sample_rate=44100:duration=2",
                                        {"-af", "pan=stereo|c0=c0|c1=0*c0", "-c:a", "pcm_s16le"}));
    auto reader = AudioFileReader::open(dir / "lr.wav", AudioFileReader::Output::mono48k);
    ASSERT_TRUE(reader.hasValue()) << reader.error();
    EXPECT_EQ(reader->format(), AudioFormat::mono(48000));
    // The length is counted in output frames, not in those of the file: 88200 * 48000 / 44100 =
    // 96000.
    EXPECT_EQ(reader->lengthFrames(), 96000);

    const auto channels = readAll(*reader, 4799);
    ASSERT_EQ(channels.size(), 1u);
    const std::vector<float>& mixed = channels[0];
    EXPECT_NEAR(static_cast<double>(mixed.size()), 96000, 2);
    // Skips 0.1 s at each end, where resampling can disturb the level. The mean of the sine and
    // silence halves the amplitude and with it the RMS, from about 0.088 to 0.044.
    EXPECT_NEAR(rms(mixed, 4800, mixed.size() - 4800), kSineRms / 2, 0.002);

    // Still a 440 Hz sine: count the rising zero crossings over one second.
    int crossings = 0;
    // Starts in the middle, so mixed[i - 1] exists. A window of one second may catch one crossing
    // more or fewer, depending on phase.
    for (std::size_t i = 48000; i < 96000 && i < mixed.size(); ++i) {
        crossings += mixed[i - 1] < 0 && mixed[i] >= 0;
    }
    EXPECT_NEAR(crossings, 440, 1);
}

TEST(AudioFileReader, LengthOfOurOwnFilesMatchesWhatDecodes) {
    for (bool finish : {true, false}) {
        SCOPED_TRACE(finish ? "finished" : "unfinished");
        TempDir dir;
        const auto file = dir / "me.m4a";
        {
            // The inner scope ends the writer before the reader opens the file. In the unfinished
            // round it is destroyed without finish().
            auto writer = AacFileWriter::open(file, AacSettings::recording(48000), 48000);
            ASSERT_TRUE(writer.hasValue());
            std::vector<float> samples(48000 * 11, 0.01f);
            ASSERT_TRUE(writer->append(samples, 0));
            if (finish) {
                ASSERT_EQ(writer->finish(), AacFileWriter::State::completed);
            }
        }
        auto reader = AudioFileReader::open(file);
        ASSERT_TRUE(reader.hasValue()) << reader.error();
        EXPECT_EQ(reader->sampleRate(), 48000);
        EXPECT_EQ(reader->channelCount(), 1u);
        const auto decoded = readAll(*reader);
        // For an unfinished file this is the only check on length: the reported length must agree
        // with what decodes, however much of the 11 s that is. Only a finished file must also hold
        // all of it.
        EXPECT_NEAR(static_cast<double>(reader->lengthFrames()),
                    static_cast<double>(decoded[0].size()), 2048);
        if (finish) {
            EXPECT_NEAR(static_cast<double>(decoded[0].size()), 48000 * 11, 2048);
        }
    }
}

std::string contentOf(const std::filesystem::path& file) {
    // Binary mode keeps the bytes and their offsets exact, which the box positions depend on.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void replaceContent(const std::filesystem::path& file, const std::string& content) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
}

// Where the `n`th box of type `type` starts (its size field), counting from 0.
std::size_t boxAt(const std::string& content, const char* type, int n) {
    std::size_t at = 0;
    for (int i = 0; i <= n; ++i) {
        // Each further search starts one byte after the last match, otherwise it would find the
        // same box again.
        at = content.find(type, i == 0 ? 0 : at + 1);
        if (at == std::string::npos)
            return std::string::npos;
    }
    // A box begins with its 4-byte size, followed by its type, so a type found at offset 36
    // belongs to a box that starts at 32.
    return at - 4;
}

// Overwrites the 32-bit size of the box that starts at `at`.
void setBoxSize(std::string& content, std::size_t at, std::uint32_t size) {
    // Box sizes are big-endian, so the highest byte goes first: a size of 16 is written as 00 00
    // 00 10.
    for (int i = 0; i < 4; ++i)
        content[at + static_cast<std::size_t>(i)] = static_cast<char>(size >> (24 - 8 * i));
}

// Damage inside a file (a lost fragment header, junk in the audio data, a fragment header whose
// size claims the rest of the file and more) must not pass for audio: the rest of the file would
// decode seconds or fractions of a second early, or not at all. A file that merely stops, as one
// does when its recorder is killed mid-fragment, reads up to its last whole fragment.
TEST(AudioFileReader, DamageInsideAFileFailsTheReadWhileACutEndOnlyEndsTheAudio) {
    // No real duration is negative, so this cannot be confused with an expected length.
    constexpr double kFails = -1;
    struct Case {
        const char* what;
        bool finished;
        // A plain function pointer is enough because the lambdas capture nothing. Each one alters
        // the content in place.
        void (*damage)(std::string& content);
        // Whole fragments before the cut; what is left of the cut one may decode too. kFails
        // when the read must fail.
        double secondsRead;
    };
    // The unfinished file holds four whole fragments of 5 s each: the last second was not closed.
    const Case cases[] = {
        {"a fragment header broken", false,
         [](std::string& content) { content.replace(boxAt(content, "moof", 1) + 4, 4, "xxxx"); },
         kFails},
        {"the second fragment header's size far past the end", false,
         [](std::string& content) { setBoxSize(content, boxAt(content, "moof", 1), 0xfffffff0); },
         kFails},
        {"the second fragment header's size just past the end", false,
         [](std::string& content) {
             const std::size_t at = boxAt(content, "moof", 1);
             // Exactly one byte more than is left: for a box at 1000 in a file of 5000 bytes the
             // size becomes 4001. This catches a bounds check that is off by one.
             setBoxSize(content, at, static_cast<std::uint32_t>(content.size() - at + 1));
         },
         kFails},
        {"the second fragment's audio box size past the end", false,
         [](std::string& content) { setBoxSize(content, boxAt(content, "mdat", 1), 0xfffffff0); },
         kFails},
        {"the second fragment header's size too small", false,
         [](std::string& content) { setBoxSize(content, boxAt(content, "moof", 1), 16); }, kFails},
        {"the last fragment header's size too small", false,
         [](std::string& content) { setBoxSize(content, boxAt(content, "moof", 3), 16); }, kFails},
        {"junk in a fragment's audio", false,
         [](std::string& content) {
             // As many bytes go in as come out, so the file length and the position of every box
             // stay the same and only the audio data is damaged.
             content.replace(boxAt(content, "mdat", 1) + 2000, 300, std::string(300, 'Z'));
         },
         kFails},
        {"junk in a finished file's audio", true,
         [](std::string& content) {
             content.replace(boxAt(content, "mdat", 0) + 20000, 300, std::string(300, 'Z'));
         },
         kFails},
        {"cut inside the last fragment", false,
         [](std::string& content) { content.resize(boxAt(content, "mdat", 3) + 3000); }, 15},
        {"cut inside the second fragment's audio", false,
         [](std::string& content) { content.resize(boxAt(content, "mdat", 1) + 3000); }, 5},
        {"cut where the third fragment would start", false,
         [](std::string& content) { content.resize(boxAt(content, "moof", 2)); }, 10},
        {"cut between the third fragment's header and its audio", false,
         [](std::string& content) { content.resize(boxAt(content, "mdat", 2)); }, 10},
    };
    TempDir dir;
    std::string unfinished, finished;
    // Both files are written from the same 21 s of samples and differ only in whether finish() was
    // called. They are encoded once and kept in memory for all cases.
    for (std::string* original : {&unfinished, &finished}) {
        const auto file = dir / (original == &finished ? "finished.m4a" : "unfinished.m4a");
        {
            auto writer = AacFileWriter::open(file, AacSettings::recording(48000), 48000);
            ASSERT_TRUE(writer.hasValue());
            std::vector<float> samples(48000 * 21);
            for (std::size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<float>(0.1 * std::sin(0.05 * static_cast<double>(i)));
            ASSERT_TRUE(writer->append(samples, 0));
            if (original == &finished) {
                ASSERT_EQ(writer->finish(), AacFileWriter::State::completed);
            }
        }
        *original = contentOf(file);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir / "part.m4a";
        // A fresh copy for each case, so that damage does not add up from one to the next.
        std::string content = c.finished ? finished : unfinished;
        c.damage(content);
        replaceContent(file, content);

        auto reader = AudioFileReader::open(file);
        // Opening must succeed even for the damaged files, as the first fragment is still intact;
        // the damage has to surface in a read.
        ASSERT_TRUE(reader.hasValue()) << reader.error();
        std::size_t frames = 0;
        bool failed = false;
        // Ends either on a failed read or on a successful one without frames. Frames read before a
        // failure are counted only for the message below.
        for (;;) {
            auto buffer = reader->read(48000);
            if (!buffer) {
                failed = true;
                break;
            }
            if (buffer->frameLength == 0)
                break;
            frames += buffer->frameLength;
        }
        EXPECT_EQ(failed, c.secondsRead == kFails) << frames << " frames read";
        if (c.secondsRead != kFails) {
            // A cut after one whole fragment expects 5 s: at least 240000 - 2048 = 237952 frames,
            // and fewer than 480000, since the cut fragment can add only part of its own 5 s.
            EXPECT_GE(static_cast<double>(frames), 48000 * c.secondsRead - 2048);
            EXPECT_LT(static_cast<double>(frames), 48000 * (c.secondsRead + 5));
        }
    }
}

TEST(AudioFileReader, FailsWithADescriptionForWhatItCannotRead) {
    TempDir dir;
    { std::ofstream(dir / "notes.txt") << "not audio at all, just some text\n"; }
    ASSERT_NO_FATAL_FAILURE(
        makeFixture(dir / "video.mp4", "testsrc=duration=1:size=64x64:rate=5", {"-c:v", "mpeg4"}));
    // Three different reasons to fail: no file, a file that is no media at all, and a valid media
    // file that has only a video stream. Unlike damage inside a recording, all of them must be
    // reported by open itself.
    for (const auto& file : {dir / "missing.wav", dir / "notes.txt", dir / "video.mp4"}) {
        SCOPED_TRACE(file.filename().string());
        auto reader = AudioFileReader::open(file);
        ASSERT_FALSE(reader.hasValue());
        EXPECT_FALSE(reader.error().empty());
    }
}

}  // namespace
}  // namespace duorec
