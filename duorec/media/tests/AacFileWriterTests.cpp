/*
 * These tests write audio into temporary folders and judge the files from outside: decoded with
 * our reader and with ffmpeg, probed for their stated properties, or walked box by box. A click
 * placed at a known frame has to come back within a millisecond, which shows whether encoder
 * delay, resampling and filled gaps are accounted for. A file is decoded only after its writer is
 * gone, with or without a finish. The crash and the full disk need a process of their own, so
 * those writers run in a forked child.
 */
#include "media/AacFileWriter.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>

#include <gtest/gtest.h>

#include "MediaTestSupport.h"
#include "media/AudioFileReader.h"

namespace duorec {
namespace {

using testing::clickBurst;
using testing::decodeWithFfmpeg;
using testing::locate;
using testing::probe;
using testing::readAll;
using testing::TempDir;

// `inputRate` is the rate of the samples handed to the writer, which may differ from the rate in
// `settings`. Positions and lengths passed to append count in input frames.
struct WriterSetup {
    const char* name;
    AacSettings settings;
    double inputRate;
};

const WriterSetup kRecording48{"HE-AAC at 48 kHz", AacSettings::recording(48000), 48000};
const WriterSetup kRecording32{"HE-AAC at the 32 kHz fallback, fed 48 kHz",
                               AacSettings::recording(32000), 48000};
const WriterSetup kChunk{"AAC-LC at 16 kHz", AacSettings::chunk(), 16000};

// The writer is moved out to the caller, whose scope then decides when it is destroyed and the
// file can be read.
AacFileWriter openWriter(const std::filesystem::path& path, const WriterSetup& setup) {
    auto writer = AacFileWriter::open(path, setup.settings, setup.inputRate);
    EXPECT_TRUE(writer.hasValue()) << (writer ? "" : writer.error().description);
    return std::move(*writer);
}

// A quiet tone, so that the file is never digital silence.
std::vector<float> hum(double rate, std::size_t frames) {
    // The phase follows from the index alone, so each call starts again at zero.
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        samples[i] = static_cast<float>(0.01 * std::sin(2 * std::numbers::pi * 150 * i / rate));
    }
    return samples;
}

// Appends `signal` from frame 0 in pieces of varying size, keeping pts contiguous.
void appendInPieces(AacFileWriter& writer, const std::vector<float>& signal) {
    // One round of the sizes is 11680 frames, which is no multiple of an access unit of 1024 or
    // 2048, so the pieces keep shifting against the encoder's units. The piece of a single frame
    // is the smallest append.
    const std::size_t pieces[] = {4800, 480, 4799, 1, 1600};
    std::size_t at = 0;
    for (std::size_t i = 0; at < signal.size(); ++i) {
        // The last piece is cut to what is left. A failed assertion below returns from this helper
        // only; the calling test goes on to its own checks.
        const std::size_t take = std::min(pieces[i % std::size(pieces)], signal.size() - at);
        ASSERT_TRUE(
            writer.append(std::span(signal.data() + at, take), static_cast<std::int64_t>(at)));
        at += take;
    }
}

// A signal of `seconds` of silence with the click starting at `clickAt`.
std::vector<float> withClick(double rate, double seconds, std::size_t clickAt) {
    // The whole click has to fit behind `clickAt`, as the copy below does not check the end of the
    // signal.
    std::vector<float> signal(static_cast<std::size_t>(rate * seconds), 0.0f);
    const std::vector<float> click = clickBurst(rate, static_cast<std::size_t>(rate / 200));
    std::copy(click.begin(), click.end(), signal.begin() + static_cast<std::ptrdiff_t>(clickAt));
    return signal;
}

// Decodes `file` with our reader at the input rate of `setup`.
std::vector<float> readAtInputRate(const std::filesystem::path& file, const WriterSetup& setup) {
    // A file encoded at 32 kHz from 48 kHz input is read at 48 kHz, so a position in the decoded
    // audio compares directly with the one written. The 16 kHz setup reads at the file's own rate.
    const auto output = setup.inputRate == 48000 ? AudioFileReader::Output::mono48k
                                                 : AudioFileReader::Output::native;
    auto reader = AudioFileReader::open(file, output);
    EXPECT_TRUE(reader.hasValue()) << (reader ? "" : reader.error());
    // An empty result lets the caller's size and click checks fail instead of using a reader that
    // is not there.
    if (!reader) {
        return {};
    }
    EXPECT_EQ(reader->sampleRate(), setup.inputRate);
    auto channels = readAll(*reader);
    return channels.empty() ? std::vector<float>{} : channels[0];
}

// The tolerance of one millisecond is 48 frames at 48 kHz and 16 at 16 kHz. One HE-AAC access unit
// of 2048 samples left untrimmed would put the click about 43 ms late at 48 kHz, far outside it.
void expectClickAt(const std::vector<float>& decoded, const WriterSetup& setup, std::size_t clickAt,
                   const char* decoder) {
    SCOPED_TRACE(decoder);
    const auto oneMs = static_cast<std::int64_t>(setup.inputRate / 1000);
    const auto click = clickBurst(setup.inputRate, static_cast<std::size_t>(setup.inputRate / 200));
    const auto found = locate(decoded, click, static_cast<std::int64_t>(clickAt), 200 * oneMs);
    ASSERT_TRUE(found.has_value()) << "decoded only " << decoded.size() << " frames";
    EXPECT_NEAR(static_cast<double>(*found), static_cast<double>(clickAt),
                static_cast<double>(oneMs))
        << "click written at " << clickAt << " decodes at " << *found;
}

// Seven seconds run past one fragment interval of 5 s, so the file holds a fragment closed on the
// way and a rest that finish has to write. The odd 17 frames keep the click off a round position.
TEST(AacFileWriter, FinishedFileDecodesSampleAlignedWithOurReaderAndFfmpeg) {
    for (const WriterSetup& setup : {kRecording48, kRecording32, kChunk}) {
        SCOPED_TRACE(setup.name);
        TempDir dir;
        const auto file = dir / "track.m4a";
        const auto clickAt = static_cast<std::size_t>(setup.inputRate * 3.2) + 17;
        {
            AacFileWriter writer = openWriter(file, setup);
            appendInPieces(writer, withClick(setup.inputRate, 7, clickAt));
            ASSERT_EQ(writer.finish(), AacFileWriter::State::completed) << writer.error();
        }
        expectClickAt(readAtInputRate(file, setup), setup, clickAt, "our reader");
        expectClickAt(decodeWithFfmpeg(file, static_cast<int>(setup.inputRate)), setup, clickAt,
                      "ffmpeg");
    }
}

// With a fragment every 5 s, 12 s of audio leave two closed fragments and about 2 s that are lost.
// Hence the bounds of 10 and 12 s, and a click at 6.1 s, which lies in the second fragment.
TEST(AacFileWriter, UnfinishedFileDecodesSampleAlignedUpToItsLastFragment) {
    for (const WriterSetup& setup : {kRecording48, kRecording32, kChunk}) {
        SCOPED_TRACE(setup.name);
        TempDir dir;
        const auto file = dir / "track.m4a";
        const auto clickAt = static_cast<std::size_t>(setup.inputRate * 6.1) + 5;
        {
            AacFileWriter writer = openWriter(file, setup);
            appendInPieces(writer, withClick(setup.inputRate, 12, clickAt));
            // Left without finish, as a crash would leave it.
        }
        const std::vector<float> ours = readAtInputRate(file, setup);
        EXPECT_GE(ours.size(), static_cast<std::size_t>(setup.inputRate * 10));
        EXPECT_LT(ours.size(), static_cast<std::size_t>(setup.inputRate * 12));
        expectClickAt(ours, setup, clickAt, "our reader");
        expectClickAt(decodeWithFfmpeg(file, static_cast<int>(setup.inputRate)), setup, clickAt,
                      "ffmpeg");
    }
}

TEST(AacFileWriter, SilenceFillsAGapUpToTheStatedPosition) {
    TempDir dir;
    const auto file = dir / "gap.m4a";
    const std::size_t clickAt = 48000 * 2 + 333;
    const auto click = clickBurst(48000, 240);
    {
        AacFileWriter writer = openWriter(file, kRecording48);
        // The first append already states a position of 96333, so the writer has to fill
        // everything before it. framesAppended then counts the gap as well as the samples.
        ASSERT_TRUE(writer.append(click, static_cast<std::int64_t>(clickAt)));
        EXPECT_EQ(writer.framesAppended(), static_cast<std::int64_t>(clickAt + click.size()));
        // Audio cannot go back in time.
        EXPECT_FALSE(writer.append(click, 48000));
        // The refused append must neither move the position nor fail the writer: this one goes on
        // where the click ended.
        ASSERT_TRUE(writer.append(std::vector<float>(48000, 0.0f), writer.framesAppended()));
        ASSERT_EQ(writer.finish(), AacFileWriter::State::completed);
    }
    expectClickAt(readAtInputRate(file, kRecording48), kRecording48, clickAt, "our reader");
}

// What went in is what a finished file states and what our reader gives back: the edit list
// ends inside the last access unit. ffmpeg states the same length; its decoder still gives
// the last access unit whole. An HE-AAC stream counts in core samples of two output samples,
// so an odd count states one sample more, and an HE-AAC stream shorter than one access unit
// keeps its whole units (libavcodec decodes nothing from some shorter edits).
TEST(AacFileWriter, FinishedFileStatesAndDecodesExactlyWhatWasAppended) {
    // `appended` counts input frames and `decoded` the frames our reader must give back. For 48001
    // frames of HE-AAC that is 24001 core samples, hence 48002.
    struct Case {
        const WriterSetup* setup;
        std::int64_t appended;
        std::int64_t decoded;
    };
    const Case cases[] = {
        {&kChunk, 1, 1},
        {&kChunk, 1023, 1023},
        {&kChunk, 1024, 1024},
        {&kChunk, 16000, 16000},
        {&kChunk, 16001, 16001},
        {&kRecording48, 1, 1086},
        {&kRecording48, 2048, 2048},
        {&kRecording48, 16000, 16000},
        {&kRecording48, 48001, 48002},
    };
    for (const Case& c : cases) {
        const WriterSetup& setup = *c.setup;
        SCOPED_TRACE(std::string(setup.name) + ", " + std::to_string(c.appended) + " frames");
        TempDir dir;
        const auto file = dir / "exact.m4a";
        {
            AacFileWriter writer = openWriter(file, setup);
            appendInPieces(writer, hum(setup.inputRate, static_cast<std::size_t>(c.appended)));
            ASSERT_EQ(writer.finish(), AacFileWriter::State::completed) << writer.error();
        }
        auto reader = AudioFileReader::open(file);
        ASSERT_TRUE(reader.hasValue()) << reader.error();
        EXPECT_EQ(reader->lengthFrames(), c.decoded);
        EXPECT_EQ(static_cast<std::int64_t>(readAll(*reader)[0].size()), c.decoded);
        // The probed duration counts core samples, so an HE-AAC value is doubled before it is
        // compared with output frames: 24001 becomes 48002.
        const double coreFrames =
            setup.settings.objectType == AacSettings::ObjectType::heAac ? 2 : 1;
        EXPECT_EQ(std::stoll(probe(file)["duration_ts"]) * coreFrames, c.decoded);
        const auto ffmpeg = decodeWithFfmpeg(file);
        // ffmpeg may run over by the unused rest of the last access unit, which is less than the
        // 2048 samples of an HE-AAC unit.
        EXPECT_GE(static_cast<std::int64_t>(ffmpeg.size()), c.decoded);
        EXPECT_LT(static_cast<std::int64_t>(ffmpeg.size()), c.decoded + 2048);
    }
}

// Silence that goes on long enough settles the encoder into a short cycle of access units,
// which is then written without encoding, whether the silence comes as a gap before the next
// samples or as zeros in pieces shorter than the cycle. Either way the file must be the one
// that encoding every sample gives: a signal below half of the 16-bit step is encoded as
// silence, but is not taken for silence, so it makes the reference.
TEST(AacFileWriter, LongSilenceIsWrittenAsEncodingItWouldWrite) {
    // The first kind feeds a constant 1e-6, below half a 16-bit step (about 1.5e-5) but not zero.
    // The other two bring true silence, as a jump in position or as explicit zeros.
    enum class Silence { encoded, gap, zeroPieces };
    for (const WriterSetup& setup : {kRecording48, kRecording32, kChunk}) {
        SCOPED_TRACE(setup.name);
        TempDir dir;
        const double rate = setup.inputRate;
        const auto clickAt = static_cast<std::size_t>(rate / 2);
        // Over 44 s of silence separate the clicks. A wrong number of units written for it would
        // move the second click and leave the first in place.
        const auto secondClickAt = static_cast<std::int64_t>(rate * 45) + 77;
        const auto click = clickBurst(rate, static_cast<std::size_t>(rate / 200));
        // The three files differ only in how the stretch between the clicks is supplied. An
        // assertion that fails in here leaves the lambda, not the test.
        const auto write = [&](const std::filesystem::path& file, Silence silence) {
            AacFileWriter writer = openWriter(file, setup);
            ASSERT_TRUE(writer.append(click, static_cast<std::int64_t>(clickAt)));
            // A piece is a tenth of a second, 4800 frames at 48 kHz; the loop shortens the last
            // one so that it ends exactly at the second click.
            const std::vector<float> piece(static_cast<std::size_t>(rate / 10),
                                           silence == Silence::encoded ? 1e-6f : 0.0f);
            // For a gap the loop does not run: the append after it states a position far ahead,
            // and the writer fills the distance itself.
            while (silence != Silence::gap && writer.framesAppended() < secondClickAt) {
                const auto left = static_cast<std::size_t>(secondClickAt - writer.framesAppended());
                ASSERT_TRUE(writer.append(std::span(piece).first(std::min(left, piece.size())),
                                          writer.framesAppended()));
            }
            ASSERT_TRUE(writer.append(click, secondClickAt));
            ASSERT_TRUE(writer.append(std::vector<float>(static_cast<std::size_t>(rate), 0.0f),
                                      writer.framesAppended()));
            ASSERT_EQ(writer.finish(), AacFileWriter::State::completed) << writer.error();
        };
        write(dir / "encoded.m4a", Silence::encoded);
        const auto encoded = readAtInputRate(dir / "encoded.m4a", setup);
        for (const Silence silence : {Silence::gap, Silence::zeroPieces}) {
            SCOPED_TRACE(silence == Silence::gap ? "a gap" : "zeros in pieces");
            write(dir / "skipped.m4a", silence);
            const auto skipped = readAtInputRate(dir / "skipped.m4a", setup);
            // The name has to be free for the next round, since open refuses a path that already
            // exists.
            std::filesystem::remove(dir / "skipped.m4a");
            // Equal lengths are asserted first because the loop below indexes both signals with
            // one counter.
            ASSERT_EQ(skipped.size(), encoded.size());
            float largestDifference = 0;
            for (std::size_t i = 0; i < skipped.size(); ++i)
                largestDifference = std::max(largestDifference, std::abs(skipped[i] - encoded[i]));
            // Equal to the last bits: the fallback's resampler carries the reference's faint
            // signal into the rounding of the click's samples; a click or a jump would be 0.01
            // up.
            EXPECT_LT(largestDifference, 1e-3f);
            // The comparison alone would also pass if both files had lost or moved a click in the
            // same way, so the positions are checked as well.
            expectClickAt(skipped, setup, clickAt, "our reader");
            expectClickAt(skipped, setup, static_cast<std::size_t>(secondClickAt), "our reader");
        }
    }
}

TEST(AacFileWriter, FinishedRecordingIsStandardHeAac) {
    for (const WriterSetup& setup : {kRecording48, kRecording32}) {
        SCOPED_TRACE(setup.name);
        TempDir dir;
        const auto file = dir / "me.m4a";
        const std::size_t frames = 48000 * 7 + 1234;
        {
            AacFileWriter writer = openWriter(file, setup);
            appendInPieces(writer, hum(48000, frames));
            ASSERT_EQ(writer.finish(), AacFileWriter::State::completed) << writer.error();
        }
        auto fields = probe(file);
        EXPECT_EQ(fields["codec_name"], "aac");
        EXPECT_EQ(fields["profile"], "HE-AAC");
        EXPECT_EQ(fields["channels"], "1");
        EXPECT_EQ(fields["sample_rate"], std::to_string(setup.settings.sampleRate));
        // ffprobe names the whole family of formats its demuxer reads, so the test looks for one
        // name within the list.
        EXPECT_NE(fields["format.format_name"].find("mp4"), std::string::npos);
        // Both setups are fed 48 kHz, so the expected length is the same for both, about 7.026 s.
        // The tolerance of one access unit depends on the encoder's rate: about 43 ms at 48 kHz
        // and 64 ms at 32 kHz.
        const double expected = frames / 48000.0;
        const double oneFrame = 2048.0 / setup.settings.sampleRate;
        EXPECT_NEAR(std::stod(fields["duration"]), expected, oneFrame);
        EXPECT_NEAR(std::stod(fields["format.duration"]), expected, oneFrame);

        // No temporary file stays behind.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// SIGKILL cannot be caught, so neither finish nor a destructor runs in the child and the file
// stays as the last writes left it.
TEST(AacFileWriter, KilledWriterLeavesAllClosedFragments) {
    TempDir dir;
    const auto file = dir / "killed.m4a";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto writer = AacFileWriter::open(file, kRecording48.settings, 48000);
        if (!writer) {
            // _exit skips the child's destructors and exit handlers, so the temporary folder
            // remains for the parent. The codes 2, 3 and 4 tell a failed open, a failed append and
            // a kill without effect apart.
            _exit(2);
        }
        // A piece holds 15 whole periods of 320 frames, so repeating it gives a continuous tone.
        const std::vector<float> piece = hum(48000, 4800);
        for (int i = 0; i < 125; ++i) {  // 12.5 s
            if (!writer->append(piece, writer->framesAppended())) {
                _exit(3);
            }
        }
        kill(getpid(), SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "child ended otherwise: " << status;

    // Of the 600000 frames appended, the two closed fragments of 5 s hold 480000, which is the
    // least that both decoders must return.
    EXPECT_GE(readAtInputRate(file, kRecording48).size(), 480000u);
    EXPECT_GE(decodeWithFfmpeg(file).size(), 480000u);
}

TEST(AacFileWriter, FullDiskTurnsTheWriterToFailedWithADescription) {
    TempDir dir;
    const auto file = dir / "full.m4a";
    // The child reports its findings as text through this pipe and exits with 0 either way; the
    // parent does the comparing.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file size limit stands in for a full disk: the write fails the same way
        // (EFBIG instead of ENOSPC), and it needs no mount.
        close(report[0]);
        // By default this signal would end the child at the limit. Ignored, it lets the write fail
        // with EFBIG, which the writer can report.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{30000, 30000};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string text;
        auto writer = AacFileWriter::open(file, kRecording48.settings, 48000);
        if (!writer) {
            text = "open failed: " + writer.error().description;
        } else {
            const std::vector<float> piece = hum(48000, 4800);
            int accepted = 0;
            // The cap of 600 pieces, a minute of audio, ends the loop if no append is ever
            // refused; the text then says "not failed".
            while (accepted < 600 && writer->append(piece, writer->framesAppended())) {
                ++accepted;
            }
            // The state is read before finish is called, so the report shows that the append
            // itself failed the writer and that finish did not change the state.
            const bool failed = writer->state() == AacFileWriter::State::failed;
            const bool finishStaysFailed = writer->finish() == AacFileWriter::State::failed;
            text = std::string(failed ? "failed" : "not failed") + "|" +
                   (finishStaysFailed ? "stays" : "changes") + "|" + writer->error();
        }
        const ssize_t ignored = write(report[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    // While the parent holds this end open, the read loop below never sees the end of the data.
    close(report[1]);
    std::string text;
    char buffer[512];
    // The pipe is drained before the wait, so the child cannot hang on a full pipe while the
    // parent waits for it to exit.
    for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(text, std::string("failed|stays|") + std::strerror(EFBIG));

    // What was written before the disk filled up still decodes, and the file ends where its
    // last whole fragment ends, not inside the one the disk cut short (which decoders reject
    // part-way): its top-level boxes fill it exactly.
    EXPECT_GE(readAtInputRate(file, kRecording48).size(), 48000u * 5);
    std::ifstream in(file, std::ios::binary);
    const std::string content(std::istreambuf_iterator<char>(in), {});
    std::size_t at = 0;
    // Each step reads a 32-bit big-endian size and jumps over the whole box. A last box that
    // claims more than the file holds carries `at` past the end, which the final comparison
    // catches.
    while (at + 8 <= content.size()) {
        std::size_t size = 0;
        for (int i = 0; i < 4; ++i)
            size =
                size << 8 | static_cast<unsigned char>(content[at + static_cast<std::size_t>(i)]);
        // A smaller size could not even cover the box's own header, and a 0 would keep the loop in
        // place.
        ASSERT_GE(size, 8u) << "box at " << at;
        at += size;
    }
    EXPECT_EQ(at, content.size()) << "the last box is cut short";
}

TEST(AacFileWriter, OpenFailsCleanly) {
    TempDir dir;
    const auto existing = dir / "existing.m4a";
    std::filesystem::create_directory(dir / "existing-folder");
    { std::ofstream(existing) << "keep me"; }
    struct Case {
        const char* name;
        std::filesystem::path path;
        AacSettings settings;
        double inputRate;
        // True where the path itself stands in the way, false where the settings or the input rate
        // are refused.
        bool fileNotCreated;
    };
    const Case cases[] = {
        {"file exists", existing, AacSettings::recording(48000), 48000, true},
        {"missing folder", dir / "missing" / "a.m4a", AacSettings::recording(48000), 48000, true},
        {"a folder in the way", dir / "existing-folder", AacSettings::recording(48000), 48000,
         true},
        {"rate the encoder refuses", dir / "b.m4a", AacSettings::recording(12345), 48000, false},
        {"no bit rate", dir / "c.m4a", {AacSettings::ObjectType::heAac, 48000, 0}, 48000, false},
        {"unusable input rate", dir / "d.m4a", AacSettings::recording(48000),
         std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = AacFileWriter::open(c.path, c.settings, c.inputRate);
        ASSERT_FALSE(writer.hasValue());
        EXPECT_EQ(writer.error().fileNotCreated, c.fileNotCreated);
        EXPECT_FALSE(writer.error().description.empty());
        // The other cases cannot share this check: in two of them something was at the path
        // beforehand and must still be there.
        if (!c.fileNotCreated) {
            EXPECT_FALSE(std::filesystem::exists(c.path));
        }
    }
    // The text is 7 bytes long, so the refused open has neither truncated nor extended the file.
    EXPECT_EQ(std::filesystem::file_size(existing), 7u);
}

TEST(AacFileWriter, CancelRemovesTheFileAndStopsWriting) {
    TempDir dir;
    const auto file = dir / "cancelled.m4a";
    AacFileWriter writer = openWriter(file, kRecording48);
    // Six seconds run past the 5 s fragment interval, so cancel has to discard a file that is
    // already under way.
    ASSERT_TRUE(writer.append(hum(48000, 48000 * 6), 0));
    writer.cancel();
    EXPECT_EQ(writer.state(), AacFileWriter::State::cancelled);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(writer.append(hum(48000, 4800), writer.framesAppended()));
    // finish after a cancel has to keep the cancelled state and must not bring the file back.
    EXPECT_EQ(writer.finish(), AacFileWriter::State::cancelled);
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(AacFileWriter, NonFiniteSamplesBecomeSilence) {
    TempDir dir;
    const auto file = dir / "nan.m4a";
    {
        AacFileWriter writer = openWriter(file, kRecording48);
        // The first second is NaN and the second is infinity. The NaN part has to decode as near
        // silence, while for the infinities only finite output is required.
        std::vector<float> samples(48000 * 2, std::numeric_limits<float>::quiet_NaN());
        std::fill(samples.begin() + 48000, samples.end(), std::numeric_limits<float>::infinity());
        appendInPieces(writer, samples);
        ASSERT_EQ(writer.finish(), AacFileWriter::State::completed);
    }
    const std::vector<float> decoded = readAtInputRate(file, kRecording48);
    ASSERT_FALSE(decoded.empty());
    // Silence up to one frame before the clamped infinities begin (the codec's pre-echo).
    for (std::size_t i = 0; i < 48000 - 2048; ++i) {
        ASSERT_TRUE(std::isfinite(decoded[i]));
        ASSERT_LT(std::fabs(decoded[i]), 1e-3f) << "at " << i;
    }
    for (float sample : decoded) {
        ASSERT_TRUE(std::isfinite(sample));
    }
}

TEST(AacFileWriter, ReportsItsSettings) {
    TempDir dir;
    AacFileWriter writer = openWriter(dir / "a.m4a", kRecording32);
    // The 10 s and 480000 frames expected of unfinished files in the tests above rest on this
    // interval.
    EXPECT_EQ(AacFileWriter::fragmentIntervalMs(), 5000);
    // This setup encodes at another rate than it is fed, so the two values reported cannot be
    // mixed up unnoticed.
    EXPECT_EQ(writer.settings().sampleRate, 32000);
    EXPECT_EQ(writer.inputRate(), 48000);
    EXPECT_GT(writer.primingSamples(), 0);
    EXPECT_EQ(writer.state(), AacFileWriter::State::writing);
    EXPECT_TRUE(writer.error().empty());
}

}  // namespace
}  // namespace duorec
