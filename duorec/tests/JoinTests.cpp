// join: real parts written by our track writer, joined by the program as the parent runs it, and
// the results checked with our reader, ffmpeg and ffprobe.
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "DuorecCore/PartFiles.h"
#include "RunProgram.h"
#include "dispatch/VirtualScheduler.h"
#include "files/JoinParts.h"
#include "media/AudioFileReader.h"
#include "media/tests/MediaTestSupport.h"
#include "track/Track.h"

// Places short click bursts at known times in generated parts and looks for them at the times the
// joined track should have them. A test fills the fixture's temporary directory with `writePart`
// and `writeTimeline`, starts the program through `join`, and compares its status and error text
// exactly or by prefix. What the join did to the directory is read from snapshots taken before and
// after, and from inode numbers, which tell a hard link from a copy. State that a join replaces or
// deletes, such as inodes, decoded lengths and part contents, has to be captured before the
// program runs. Two faults that can't be arranged from outside are injected by calling `joinParts`
// in this process, and the last tests call the timeline, listing and retaining functions directly.
extern char** environ;

namespace duorec {
namespace {

namespace fs = std::filesystem;
using testing::clickBurst;
using testing::contentOf;
using testing::decodeWithFfmpeg;
using testing::locate;
using testing::probe;
using testing::ProgramResult;
using testing::readAll;
using testing::runProgram;
using testing::TempDir;

constexpr double partRate = 48000;
// An upper-case version 4 UUID, a hyphen, then the name the part had in the directory. The name is
// capture group 1, so the kept copy of "me.1.m4a" yields "me.1.m4a" whatever its UUID is.
const std::regex retainedName(
    "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}-(.+)");

// Size and hash of a file's content: equal for equal files, and short in a failure message.
std::string fingerprint(const fs::path& file) {
    const std::string content = contentOf(file);
    return std::to_string(content.size()) + " bytes, hash " +
           std::to_string(std::hash<std::string>{}(content));
}

void writeText(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// Overwrites bytes `offset` bytes into the `n`th box of type `type` (counting from 0).
void damage(const fs::path& file, const char* type, int n, std::size_t offset,
            const std::string& bytes) {
    // The search is for the four type letters, and a box starts with a four-byte size just before
    // them. That is why 4 is subtracted: offset 0 overwrites the size, offset 4 the type, and
    // offset 8 is the first byte of the content. As many bytes are replaced as are written, so the
    // file keeps its length as long as the damage ends inside it.
    std::string content = contentOf(file);
    std::size_t at = std::string::npos;
    for (int i = 0; i <= n; ++i)
        at = content.find(type, at == std::string::npos ? 0 : at + 1);
    ASSERT_NE(at, std::string::npos) << "no box " << type << " " << n << " in " << file;
    content.replace(at - 4 + offset, bytes.size(), bytes);
    writeText(file, content);
}

ino_t inodeOf(const fs::path& file) {
    struct stat status {};
    // If stat fails, the test is marked failed and the zeroed status gives inode 0.
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_ino;
}

// Every file and folder under `dir` with its content: what "untouched" is compared with.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir).string();
        // Content is read for regular files only, because opening a FIFO that has no writer would
        // block the test. FIFOs and folders are recorded by name alone, yet files inside a folder
        // still appear as entries of their own. Inodes and timestamps are left out, so a file
        // rewritten with equal content compares as unchanged.
        entries[name] = entry.is_regular_file() ? fingerprint(entry.path()) : "not a plain file";
    }
    return entries;
}

// The files under "original", by the name they were kept for, with their inodes.
std::multimap<std::string, ino_t> retained(const fs::path& dir) {
    // A multimap, since one name can be kept more than once under different UUIDs, as when an
    // interrupted join is tidied up. A missing folder counts as nothing kept rather than as a
    // failure.
    std::multimap<std::string, ino_t> kept;
    if (!fs::exists(dir / "original"))
        return kept;
    for (const auto& entry : fs::directory_iterator(dir / "original")) {
        std::smatch match;
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(std::regex_match(name, match, retainedName)) << name;
        if (!match.empty())
            kept.emplace(match[1].str(), inodeOf(entry.path()));
    }
    return kept;
}

// A file that can't be opened fails the test and gives an empty vector, so callers carry on with
// zero samples. The output is mono, so channel 0 is the whole signal.
std::vector<float> decoded48(const fs::path& file) {
    auto reader = AudioFileReader::open(file, AudioFileReader::Output::mono48k);
    EXPECT_TRUE(reader.hasValue()) << file;
    if (!reader)
        return {};
    auto channels = readAll(*reader);
    return channels.empty() ? std::vector<float>{} : channels[0];
}

double decodedMs(const fs::path& file) {
    // At 48 kHz a millisecond is 48 frames: 96000 frames give 2000 ms.
    return double(decoded48(file).size()) / 48;
}

// Clicks where the joined timeline puts them, within a millisecond, for both decoders.
void expectClicksAt(const fs::path& file, const std::vector<double>& clicksMs) {
    const auto click = clickBurst(partRate, 240);
    const std::pair<const char*, std::vector<float>> decodings[] = {
        {"our reader", decoded48(file)}, {"ffmpeg", decodeWithFfmpeg(file, 48000)}};
    for (const auto& [decoder, decoded] : decodings) {
        for (const double ms : clicksMs) {
            // Milliseconds become frames, so a click at 7500 ms is expected at frame 360000. The
            // tolerance of 48 frames below is the one millisecond allowed.
            const auto expected = static_cast<std::int64_t>(ms * 48);
            const auto found = locate(decoded, click, expected, 200 * 48);
            ASSERT_TRUE(found.has_value()) << decoder << " gave " << decoded.size() << " frames";
            EXPECT_NEAR(double(*found), double(expected), 48) << decoder << ", click at " << ms;
        }
    }
}

double rmsBetween(const std::vector<float>& samples, double fromMs, double toMs) {
    const auto from = static_cast<std::size_t>(fromMs * 48);
    // Only the end is clamped to the samples there are. A range that lies wholly past the end
    // gives 0, which would pass as silence, so the tests that check a gap also check for a click
    // after it.
    const auto to = std::min(samples.size(), static_cast<std::size_t>(toMs * 48));
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(samples[i]) * samples[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// The process with standard error on a terminal: what a person running join by hand sees.
std::string terminalErrorOf(const std::vector<std::string>& args) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty failed";
        return {};
    }
    // The order of these actions matters: the child takes the slave side as its standard error
    // first and closes the original descriptors afterwards. Input and plain output go to
    // /dev/null, so that standard error is the one standard stream on the terminal.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, master);
    posix_spawn_file_actions_addclose(&actions, slave);
    std::vector<std::string> argStrings = {DUOREC_BINARY};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // The pointers lead into the strings of `argStrings`, so that vector has to be complete before
    // the first one is taken. Growing it later could move the strings and leave the pointers
    // dangling.
    std::vector<char*> argv;
    for (auto& arg : argStrings)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, DUOREC_BINARY, &actions, nullptr, argv.data(), environ);
    // The parent gives up its own slave descriptor before it reads. While it held that side open,
    // the terminal would still have a user after the child's exit, and the read loop would wait
    // forever.
    posix_spawn_file_actions_destroy(&actions);
    ::close(slave);
    std::string text;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t got = 0;
        // The terminal reports an error once the last holder of its other side is gone.
        while ((got = ::read(master, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
            text.append(buffer, std::size_t(std::max<ssize_t>(got, 0)));
        // The child is reaped after its output has been drained. Waiting first could deadlock,
        // with the child blocked on a full terminal buffer and the parent blocked on the child.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    return text;
}

// Gives each test an empty directory and the pieces needed to write parts into it. Members are
// initialised in the order they are declared, and each needs the ones before it: the queue comes
// from the clock, the output uses the queue, and the environment refers to both clock and output.
// `environment_` therefore has to stay last, even though its access level differs.
class JoinTest : public ::testing::Test {
  public:
    JoinTest()
        : outQ_(clock_.makeSerialQueue("out")),
          output_(*outQ_, -1, -1),
          environment_{clock_,
                       clock_.now(),
                       0,
                       output_,
                       heAacTrackWriters(),
                       AudioFormat::mono(16000),
                       AudioFormat::mono(48000)} {}

    // A part as a recording leaves it, written by our track writer: `seconds` of a quiet hum
    // with clicks `clicksMs` after its start. Unfinished, it is what a killed recorder leaves.
    // An encoder rate of 32000 is the fallback a machine without 48 kHz HE-AAC records with.
    void writePart(const std::string& name, double seconds, const std::vector<double>& clicksMs,
                   bool finished = true, int encoderRate = 48000) {
        // Works on a copy, so a part written with the fallback rate doesn't change the writers
        // used for later parts.
        TrackEnvironment environment = environment_;
        if (encoderRate != 48000) {
            // The replacement opener refuses 48000 and passes other rates to the real one, which
            // drives the track into its fallback. The original opener is captured by value, so the
            // lambda doesn't call itself through the environment it is stored in.
            environment.openFile = [open = environment_.openFile](const fs::path& path, int rate) {
                if (rate == 48000) {
                    return Expected<std::unique_ptr<TrackWriter>, TrackWriterOpenError>::failure(
                        {false, "not on this machine"});
                }
                return open(path, rate);
            };
        }
        auto track = Track::forFile(name, dir / name, environment);
        track->openWriter();
        ASSERT_TRUE(track->hasWriter());
        // Samples are laid out at 48 kHz even when the encoder runs at 32000, so click times
        // convert in the same way for both.
        std::vector<float> samples(static_cast<std::size_t>(seconds * partRate));
        // A sine of amplitude 0.01 has an RMS of about 0.0071. That lies between the limits used
        // later: silence must stay below 0.001 and the hum must exceed 0.005.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = float(0.01 * std::sin(2 * std::numbers::pi * 150 * double(i) / partRate));
        const auto click = clickBurst(partRate, 240);
        for (const double ms : clicksMs) {
            const auto at = static_cast<std::size_t>(ms * 48);
            // A click that starts close to the end is cut off there instead of lengthening the
            // part.
            for (std::size_t i = 0; i < click.size() && at + i < samples.size(); ++i)
                samples[at + i] += click[i];
        }
        // Samples go in as buffers of 4800 frames, 100 ms each, with a shorter last one when the
        // length isn't a multiple of that.
        for (std::size_t at = 0; at < samples.size(); at += 4800) {
            track->write(std::span<const float>(samples).subspan(
                at, std::min<std::size_t>(4800, samples.size() - at)));
        }
        // The track's position must equal the number of samples handed over. Otherwise the click
        // times that the tests calculate would not match the part.
        ASSERT_EQ(track->pts, std::int64_t(samples.size()));
        // An unfinished part skips this step, and the track is simply destroyed. For a finished
        // one the wait is needed, because tests read, measure or join the file as soon as this
        // method returns.
        if (finished) {
            TaskGroup group;
            track->finish(group);
            group.wait();
        }
    }

    void writeTimeline(std::int64_t part, double startMs) {
        writeText(dir / partTimelineFileName(part), partTimelineJson(startMs));
    }

    // Runs the built program as a separate process and returns its exit status with both output
    // streams. Standard error is captured here, so progress text must not appear in it;
    // `terminalErrorOf` covers the case with a terminal.
    ProgramResult join() const { return runProgram(DUOREC_BINARY, {"join", "--dir", dir.path()}); }

    // joinParts in this process with writers from `open`; the log lines come back in `log`.
    int joinWith(TrackWriterOpener open, std::string& log) {
        // The log is written beside the test directory and not inside it, where it would show up
        // in the snapshots. It is removed once its text has been read.
        const fs::path logFile =
            dir.path().parent_path() / (dir.path().filename().string() + ".log");
        const int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        Output output(*outQ_, -1, logFd);
        // Clock, start time and formats are those of the fixture. The writer opener and the output
        // are replaced, so the caller decides how writing fails and can read what was logged.
        TrackEnvironment environment{
            environment_.clock,  environment_.started, 0, output, std::move(open),
            environment_.mono16, environment_.mono48};
        const int status = joinParts(dir.path(), environment, -1);
        ::close(logFd);
        log = contentOf(logFile);
        fs::remove(logFile);
        return status;
    }

    TempDir dir;

  private:
    VirtualScheduler clock_;
    std::unique_ptr<TaskQueue> outQ_;
    Output output_;

  protected:
    TrackEnvironment environment_;
};

// Part 0 files alone give the join nothing to do, and even the stray timeline for part 1 has to
// survive. The run still counts as a success and prints nothing.
TEST_F(JoinTest, LeavesADirectoryWithoutNumberedPartsAlone) {
    writePart("me.m4a", 1, {});
    writePart("them.m4a", 1, {});
    writeTimeline(1, 500);
    const auto before = snapshot(dir.path());
    const auto result = join();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(JoinTest, MakesTheDirectoryWithItsParentsWhenMissing) {
    const fs::path nested = dir / "a" / "b" / "meeting";
    const auto result = runProgram(DUOREC_BINARY, {"join", "--dir", nested.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_TRUE(fs::is_empty(nested));
}

TEST_F(JoinTest, PlacesEachPartAtItsStartWithSilenceInTheGaps) {
    writePart("me.m4a", 4, {1000});
    writePart("me.1.m4a", 2, {500});
    writePart("them.m4a", 3, {2000});
    writePart("them.1.m4a", 1.5, {1200});
    writeTimeline(1, 7000);
    // The inodes are noted before the join, because afterwards "me.m4a" and "them.m4a" are new
    // files. Finding the same inodes under "original" shows that the raw parts were linked there,
    // not copied.
    const std::multimap<std::string, ino_t> raw = {{"me.m4a", inodeOf(dir / "me.m4a")},
                                                   {"me.1.m4a", inodeOf(dir / "me.1.m4a")},
                                                   {"them.m4a", inodeOf(dir / "them.m4a")},
                                                   {"them.1.m4a", inodeOf(dir / "them.1.m4a")}};
    // Where part 0 really ends is measured by decoding, since a finished file may run slightly
    // past the samples that were written. The join replaces these files, so it can't be measured
    // later.
    const double meEnd = decodedMs(dir / "me.m4a");
    const double themEnd = decodedMs(dir / "them.m4a");

    const double me1Ms = decodedMs(dir / "me.1.m4a");
    const auto result = join();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");

    // Part 1 starts at 7000 ms on both tracks. Its clicks at 500 and 1200 ms must therefore appear
    // at 7500 and 8200, while those of part 0 stay where they were.
    expectClicksAt(dir / "me.m4a", {1000, 7500});
    expectClicksAt(dir / "them.m4a", {2000, 8200});
    const auto me = decoded48(dir / "me.m4a");
    // The measured range stays 100 ms clear of the parts on either side, so that codec smear at
    // the edges isn't taken for sound in the gap.
    EXPECT_LT(rmsBetween(me, meEnd + 100, 6900), 1e-3) << "the gap is silent";
    EXPECT_GT(rmsBetween(me, 7100, 7400), 5e-3) << "the hum of part 1";
    EXPECT_LT(rmsBetween(decoded48(dir / "them.m4a"), themEnd + 100, 6900), 1e-3);
    // Part 1 in full after its start; a finished file ends on a whole access unit (at most
    // 2048 frames more).
    const double expectedMs = 7000 + me1Ms;
    EXPECT_GE(double(me.size()) / 48, expectedMs);
    EXPECT_LE(double(me.size()) / 48, expectedMs + 2048 / 48.0);
    const auto report = probe(dir / "me.m4a");
    EXPECT_EQ(report.at("profile"), "HE-AAC");
    EXPECT_EQ(report.at("channels"), "1");
    EXPECT_EQ(report.at("sample_rate"), "48000");
    // The duration stated in the container has to agree with what decodes, to within a
    // millisecond.
    EXPECT_NEAR(std::stod(report.at("format.duration")) * 1000, double(me.size()) / 48, 1);

    EXPECT_EQ(retained(dir.path()), raw);
    for (const char* gone : {"me.1.m4a", "them.1.m4a", "part.1.json", "me.joined.m4a"})
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
}

TEST_F(JoinTest, AppendsAnOverlappingPartAfterTheJoinedAudioInsteadOfMixingIt) {
    writePart("me.m4a", 5, {4500});
    writePart("me.1.m4a", 3, {1000});
    writeTimeline(1, 3000);  // two seconds before part 0 ends
    const double part0Ms = decodedMs(dir / "me.m4a");
    const double part1Ms = decodedMs(dir / "me.1.m4a");
    const auto result = join();
    ASSERT_EQ(result.status, 0) << result.err;
    // The timeline asks for 3000 ms, but part 0 lasts for about 5000. The second click is thus
    // expected near 6000 and not at 4000. The length check below tells appending from mixing as
    // well, since a mix would end near 6000 instead of 8000.
    expectClicksAt(dir / "me.m4a", {4500, part0Ms + 1000});
    const double joinedMs = decodedMs(dir / "me.m4a");
    EXPECT_GE(joinedMs, part0Ms + part1Ms);
    EXPECT_LE(joinedMs, part0Ms + part1Ms + 2048 / 48.0);
}

// Each part follows the previous one by the audio that went into it, not by whole access
// units: three parts, each starting before the previous one ends, put every click within a
// millisecond of where the written lengths place it.
TEST_F(JoinTest, PlacesOverlappingPartsByTheLengthsThatWereWritten) {
    writePart("me.m4a", 5.01, {4500});
    writePart("me.1.m4a", 3.01, {1000});
    writePart("me.2.m4a", 2.01, {500});
    writeTimeline(1, 3000);
    writeTimeline(2, 7000);
    const auto result = join();
    ASSERT_EQ(result.status, 0) << result.err;
    // Part 1 is due at 3000 but starts at 5010, where part 0 ends, and so ends at 8020. Part 2 is
    // due at 7000 and starts at 8020, which puts its click at 8520. Rounding each part up to a
    // whole access unit could add as much as 42.7 ms per part, far beyond the millisecond allowed.
    expectClicksAt(dir / "me.m4a", {4500, 5010 + 1000, 5010 + 3010 + 500});
    // The total is 10030 ms, or exactly 481440 frames: neither padding between the parts nor a
    // tail after the last one.
    EXPECT_EQ(decoded48(dir / "me.m4a").size(), std::size_t((5010 + 3010 + 2010) * 48));
}

TEST_F(JoinTest, StartsWithSilenceWhenThereIsNoPartZero) {
    writePart("me.1.m4a", 2, {300});
    writeTimeline(1, 5000);
    const auto result = join();
    ASSERT_EQ(result.status, 0) << result.err;
    // The track begins with 5000 ms of silence, so the click at 300 ms lands at 5300. Without a
    // part 0 the joined file still takes the name "me.m4a".
    expectClicksAt(dir / "me.m4a", {5300});
    EXPECT_LT(rmsBetween(decoded48(dir / "me.m4a"), 0, 4900), 1e-3);
    EXPECT_EQ(retained(dir.path()).count("me.1.m4a"), 1u);
    EXPECT_FALSE(fs::exists(dir / "me.1.m4a"));
}

TEST_F(JoinTest, JoinsAnUnfinishedPartUpToItsLastFragment) {
    writePart("me.m4a", 2, {500});
    writePart("me.1.m4a", 7.5, {2000}, /*finished=*/false);
    writeTimeline(1, 3000);
    const auto result = join();
    ASSERT_EQ(result.status, 0) << result.err;
    expectClicksAt(dir / "me.m4a", {500, 5000});
    // The fragment that closed at five seconds is in; the half fragment after it died.
    EXPECT_GE(decodedMs(dir / "me.m4a"), 3000 + 4990);
}

TEST_F(JoinTest, JoinsAPartCutShortInsideAFragmentUpToTheCut) {
    writePart("me.m4a", 2, {500});
    writePart("me.1.m4a", 12, {2000, 8000}, /*finished=*/false);
    const fs::path part = dir / "me.1.m4a";
    const std::string content = contentOf(part);
    // The inner search finds the first audio box and the outer one continues a byte later, giving
    // the second. Cutting 3000 bytes after that point leaves the first fragment complete and the
    // second one with its header but little of its audio.
    const std::size_t secondAudio = content.find("mdat", content.find("mdat") + 1);
    ASSERT_NE(secondAudio, std::string::npos);
    fs::resize_file(part, secondAudio + 3000);
    writeTimeline(1, 3000);
    const auto result = join();
    ASSERT_EQ(result.status, 0) << result.err;
    // The first fragment whole and what decodes of the second before the cut; not its end.
    expectClicksAt(dir / "me.m4a", {500, 5000});
    // The part starts at 3000 ms and its first fragment holds five seconds, so at least 7990 ms
    // must decode, allowing 10 ms of slack. The click 8000 ms into the part, at 11000 on the
    // joined timeline, lies beyond the cut.
    EXPECT_GE(decodedMs(dir / "me.m4a"), 3000 + 4990);
    EXPECT_LT(decodedMs(dir / "me.m4a"), 3000 + 8000);
    EXPECT_EQ(retained(dir.path()).count("me.1.m4a"), 1u);
}

TEST_F(JoinTest, ResamplesPartsRecordedAt32kHz) {
    writePart("me.m4a", 2, {700}, true, 32000);
    writePart("me.1.m4a", 2, {900}, true, 32000);
    writeTimeline(1, 2500);
    // Confirms that the fallback was really used. With parts at 48 kHz the test would pass without
    // any resampling.
    ASSERT_EQ(probe(dir / "me.1.m4a").at("sample_rate"), "32000");
    const auto result = join();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(probe(dir / "me.m4a").at("sample_rate"), "48000");
    expectClicksAt(dir / "me.m4a", {700, 3400});
}

TEST_F(JoinTest, SkipsAnEmptyPartAndStillDeletesIt) {
    writePart("me.m4a", 2, {});
    writePart("me.1.m4a", 1, {400});
    writeText(dir / "me.2.m4a", "");
    writeTimeline(1, 2500);
    writeTimeline(2, 4000);
    const auto result = join();
    ASSERT_EQ(result.status, 0) << result.err;
    // An empty part is reported but isn't a failure. It is kept under "original" like the others,
    // which makes three files there, and its timeline goes too.
    EXPECT_EQ(result.err, "join: me.2.m4a is empty; skipped\n");
    expectClicksAt(dir / "me.m4a", {2900});
    for (const char* gone : {"me.1.m4a", "me.2.m4a", "part.1.json", "part.2.json"})
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    EXPECT_EQ(retained(dir.path()).size(), 3u);
}

TEST_F(JoinTest, AMissingTimelineFailsOnlyThatTrack) {
    writePart("me.m4a", 1, {});
    writePart("me.1.m4a", 1, {});
    writePart("them.m4a", 1, {});
    writePart("them.2.m4a", 1, {300});
    // Part 2 has a timeline and part 1 has none, so "me" can't be placed while "them" can, with
    // its click at 1500 + 300 = 1800 ms. One failed track makes the exit status 1 but doesn't stop
    // the other from being joined.
    writeTimeline(2, 1500);
    const auto meBefore = fingerprint(dir / "me.m4a");
    const auto me1Before = fingerprint(dir / "me.1.m4a");
    const auto result = join();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "join: missing or invalid part timeline\n");
    EXPECT_EQ(fingerprint(dir / "me.m4a"), meBefore);
    EXPECT_EQ(fingerprint(dir / "me.1.m4a"), me1Before);
    // The failure comes before anything is retained, so part 0 of the failed track has no link
    // under "original".
    EXPECT_EQ(retained(dir.path()).count("me.m4a"), 0u);
    expectClicksAt(dir / "them.m4a", {1800});
    EXPECT_FALSE(fs::exists(dir / "them.2.m4a"));
    EXPECT_TRUE(fs::exists(dir / "part.2.json")) << "timelines stay while any track failed";
}

TEST_F(JoinTest, UnusableTimelinesChangeNothing) {
    writePart("me.m4a", 1, {});
    writePart("me.1.m4a", 1, {});
    // The limit is one day, 86400000 ms, and the value here is one more than that. 1e999 is valid
    // JSON syntax but overflows a double, while 1e300 fits in a double and is merely far too late.
    const std::vector<std::pair<const char*, std::string>> timelines = {
        {"empty", ""},
        {"garbage", "garbage"},
        {"not an object", "[1500]"},
        {"no startMs", "{}"},
        {"a string", R"({"startMs":"1500"})"},
        {"null", R"({"startMs":null})"},
        {"a boolean", R"({"startMs":true})"},
        {"negative", R"({"startMs":-1})"},
        {"beyond a double", R"({"startMs":1e999})"},
        {"absurdly late", R"({"startMs":1e300})"},
        {"more than a day in", R"({"startMs":86400001})"},
        {"cut short", R"({"startMs":15)"},
    };
    // Taken while there is no timeline. Each round removes its own again before comparing, so the
    // rest of the directory must be as it was at the start.
    const auto before = snapshot(dir.path());
    for (const auto& [what, text] : timelines) {
        SCOPED_TRACE(what);
        writeText(dir / "part.1.json", text);
        const auto result = join();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "join: missing or invalid part timeline\n");
        fs::remove(dir / "part.1.json");
        EXPECT_EQ(snapshot(dir.path()), before);
    }
    // Neither a FIFO nor a folder under the timeline's name can hold the join up.
    ASSERT_EQ(::mkfifo((dir / "part.1.json").c_str(), 0600), 0);
    EXPECT_EQ(join().err, "join: missing or invalid part timeline\n");
    fs::remove(dir / "part.1.json");
    fs::create_directory(dir / "part.1.json");
    EXPECT_EQ(join().err, "join: missing or invalid part timeline\n");
}

TEST_F(JoinTest, BadPartsFailTheTrackAndKeepEveryPart) {
    // Each case arranges the directory and names the complete error text. `arrange` is a plain
    // function pointer, so the lambdas capture nothing and get the fixture as an argument.
    struct Case {
        const char* what;
        void (*arrange)(JoinTest& test);
        std::string err;
    };
    const Case cases[] = {
        {"a part that is not audio",
         [](JoinTest& test) {
             test.writePart("me.m4a", 1, {});
             writeText(test.dir / "me.1.m4a", "not audio at all");
         },
         "join: unreadable me.1.m4a; keeping all parts\n"},
        {"a finished part cut in half",
         [](JoinTest& test) {
             test.writePart("me.m4a", 1, {});
             test.writePart("me.1.m4a", 3, {});
             fs::resize_file(test.dir / "me.1.m4a", fs::file_size(test.dir / "me.1.m4a") / 2);
         },
         "join: unreadable me.1.m4a; keeping all parts\n"},
        {"a zero-byte part 0",
         [](JoinTest& test) {
             writeText(test.dir / "me.m4a", "");
             test.writePart("me.1.m4a", 1, {});
         },
         "join: unreadable me.m4a; keeping all parts\n"},
        {"a folder under a part's name",
         [](JoinTest& test) {
             test.writePart("me.m4a", 1, {});
             fs::create_directories(test.dir / "me.1.m4a" / "inside");
         },
         "join: unreadable me.1.m4a; keeping all parts\n"},
        {"a FIFO under a part's name",
         [](JoinTest& test) {
             test.writePart("me.m4a", 1, {});
             ASSERT_EQ(::mkfifo((test.dir / "me.1.m4a").c_str(), 0600), 0);
         },
         "join: unreadable me.1.m4a; keeping all parts\n"},
        {"a fragment header broken inside a part",
         [](JoinTest& test) {
             test.writePart("me.m4a", 1, {});
             // Sixteen seconds hold several complete fragments, so the second header (index 1) has
             // good audio before and after it. Damage in the middle must fail the track, unlike a
             // missing tail, which is accepted as the mark of a killed recorder.
             test.writePart("me.1.m4a", 16, {}, /*finished=*/false);
             damage(test.dir / "me.1.m4a", "moof", 1, 4, "xxxx");
         },
         "join: bad audio in part 1\n"},
        {"a fragment header whose size claims more than the rest of the part",
         [](JoinTest& test) {
             test.writePart("me.m4a", 1, {});
             test.writePart("me.1.m4a", 21, {}, /*finished=*/false);
             // The four bytes replace the size field with 0xFFFFFFF0, almost 4 GiB. The header
             // then seems to reach past the end of the file, but this must not be taken for an
             // ordinary cut, because whole fragments follow it.
             damage(test.dir / "me.1.m4a", "moof", 1, 0, "\xff\xff\xff\xf0");
         },
         "join: bad audio in part 1\n"},
        {"junk inside a finished part's audio",
         [](JoinTest& test) {
             test.writePart("me.m4a", 1, {});
             test.writePart("me.1.m4a", 16, {});
             // The offset counts from the start of the box, whose header takes eight bytes, so the
             // junk lies within the audio data and the file's structure stays intact.
             damage(test.dir / "me.1.m4a", "mdat", 0, 20000, std::string(300, 'Z'));
         },
         "join: bad audio in part 1\n"},
        {"a playlist under a part's name, naming another file",
         [](JoinTest& test) {
             test.writePart("me.m4a", 1, {});
             // The playlist names a real, decodable file in the same directory. A reader that
             // followed it would succeed and join audio that isn't the part's own, so the part has
             // to be refused as unreadable.
             test.writePart("elsewhere.m4a", 1, {});
             writeText(test.dir / "me.1.m4a",
                       "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\nelsewhere.m4a\n"
                       "#EXT-X-ENDLIST\n");
         },
         "join: unreadable me.1.m4a; keeping all parts\n"},
        {"only an empty part", [](JoinTest& test) { writeText(test.dir / "me.1.m4a", ""); },
         "join: me.1.m4a is empty; skipped\njoin: nothing readable for me\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share the fixture's directory, so what the previous one left is cleared first.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            fs::remove_all(entry.path());
        c.arrange(*this);
        writeTimeline(1, 1500);
        const auto before = snapshot(dir.path());
        const auto result = join();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST_F(JoinTest, ARerunAfterAFailureJoinsFromTheUntouchedParts) {
    writePart("me.m4a", 1, {200});
    writeText(dir / "me.1.m4a", "not audio");
    writePart("them.m4a", 1, {});
    writePart("them.1.m4a", 1, {600});
    writeTimeline(1, 2000);
    const auto meBefore = fingerprint(dir / "me.m4a");

    auto result = join();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "join: unreadable me.1.m4a; keeping all parts\n");
    EXPECT_EQ(fingerprint(dir / "me.m4a"), meBefore);
    // "them" is joined although "me" failed, with its click at 2000 + 600 = 2600 ms. The shared
    // timeline has to stay, because the second run needs it to place "me" part 1.
    expectClicksAt(dir / "them.m4a", {2600});
    EXPECT_TRUE(fs::exists(dir / "part.1.json"));

    writePart("me.1.m4a", 1, {800});
    const auto themJoined = fingerprint(dir / "them.m4a");
    result = join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    expectClicksAt(dir / "me.m4a", {200, 2800});
    // After the first run "them" has no numbered parts left, so the second run finds nothing to do
    // for it. Encoding it again would change its fingerprint.
    EXPECT_EQ(fingerprint(dir / "them.m4a"), themJoined) << "a joined track is not joined again";
    EXPECT_FALSE(fs::exists(dir / "part.1.json"));
}

TEST_F(JoinTest, NamesThatOnlyLookLikePartsAreLeftAlone) {
    writePart("me.m4a", 1, {});
    writePart("me.1.m4a", 1, {});
    writeTimeline(1, 1000);
    // The names differ from a real part's in letter case, extension, number or track. Zero isn't a
    // valid number, as part 0 is "me.m4a" itself. If one of them were taken for a part, its junk
    // content would fail the track or the file would be deleted.
    const char* lookAlikes[] = {"me.1.m4a.bak", "Me.1.m4a",      "me.1.M4A",  "me.x.m4a",
                                "me.0.m4a",     "me.-1.m4a",     "me.1.json", "you.1.m4a",
                                "me.1.2.m4a",   "me.m4a.tmp.m4a"};
    for (const char* name : lookAlikes)
        writeText(dir / name, std::string("not a part: ") + name);
    const auto result = join();
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(fs::exists(dir / "me.1.m4a"));
    for (const char* name : lookAlikes)
        EXPECT_EQ(contentOf(dir / name), std::string("not a part: ") + name);
}

TEST_F(JoinTest, TidiesUpAfterAJoinInterruptedBetweenReplacementAndDeletions) {
    writePart("me.m4a", 2, {500});
    writePart("me.1.m4a", 2, {700});
    writeTimeline(1, 3000);
    // Kept in memory, because the first join deletes the part that is put back below.
    const std::string part1 = contentOf(dir / "me.1.m4a");
    ASSERT_EQ(join().status, 0);
    ASSERT_EQ(retained(dir.path()).size(), 2u);

    // As a join killed after renaming the joined file into place leaves the directory.
    writeText(dir / "me.1.m4a", part1);
    writeTimeline(1, 3000);
    const std::string joined = fingerprint(dir / "me.m4a");
    const auto result = join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(fingerprint(dir / "me.m4a"), joined) << "the joined file is not joined again";
    EXPECT_FALSE(fs::exists(dir / "me.1.m4a"));
    EXPECT_FALSE(fs::exists(dir / "part.1.json"));
    // The joined file already lasts to 3000 + 2000 = 5000 ms, which covers part 1, so the part is
    // removed and not appended. It is retained once more before its deletion, which gives two
    // links: one from the first join and one from the tidy-up.
    EXPECT_EQ(retained(dir.path()).count("me.1.m4a"), 2u);
    expectClicksAt(dir / "me.m4a", {500, 3700});
}

// An empty part holds no audio to cover. Were it to count against the tidy-up, the joined file
// would be joined with its own parts again and their audio would play twice.
TEST_F(JoinTest, AnEmptyPartDoesNotDefeatTheTidyUp) {
    writePart("me.m4a", 6, {});
    writePart("me.1.m4a", 2, {});
    writeText(dir / "me.2.m4a", "");
    writeTimeline(1, 3000);
    writeTimeline(2, 5000);
    // Part 0 lasts six seconds and part 1 would end at 3000 + 2000 = 5000 ms, so "me.m4a" looks
    // like a finished join that covers it. The file must come through unchanged, and it isn't
    // retained itself.
    const std::string covering = fingerprint(dir / "me.m4a");
    const auto result = join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(fingerprint(dir / "me.m4a"), covering);
    EXPECT_FALSE(fs::exists(dir / "me.1.m4a"));
    EXPECT_FALSE(fs::exists(dir / "me.2.m4a"));
    EXPECT_EQ(retained(dir.path()).size(), 2u) << "the two numbered parts";
}

TEST_F(JoinTest, AFailedTidyUpKeepsEveryPart) {
    writePart("me.m4a", 4, {});
    writePart("me.1.m4a", 1, {});
    writeTimeline(1, 1000);
    // With a plain file under this name the folder can't be created, so nothing can be retained.
    // The four seconds of part 0 cover part 1, which would end at 2000 ms, so it is the tidy-up
    // that fails here and not a join. Parts may be deleted only after they have been retained.
    writeText(dir / "original", "a file where the folder of kept parts belongs");
    const auto before = snapshot(dir.path());
    const auto result = join();
    EXPECT_EQ(result.status, 1);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    // The rest of the message depends on the system's error text.
    EXPECT_EQ(result.err.rfind("join: couldn't retain recovered parts: ", 0), 0u) << result.err;
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(JoinTest, AFailedCommitKeepsThePartsAndTheNextRunFinishesIt) {
    writePart("me.m4a", 1, {300});
    writePart("me.1.m4a", 1, {300});
    // One second of part 0 doesn't reach the end of part 1 at 3000 ms, so this run takes the
    // joining path, and the blocked folder stops it after the joined file was written.
    writeTimeline(1, 2000);
    writeText(dir / "original", "a file where the folder of kept parts belongs");
    const auto before = snapshot(dir.path());
    auto result = join();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind("join: can't write " + (dir / "me.m4a").string() + ": ", 0), 0u)
        << result.err;
    auto after = snapshot(dir.path());
    // Erasing the entry proves that the file exists and takes it out of the comparison, so that
    // everything else must equal the first snapshot.
    EXPECT_EQ(after.erase("me.joined.m4a"), 1u) << "left for the next run";
    EXPECT_EQ(after, before);

    fs::remove(dir / "original");
    result = join();
    EXPECT_EQ(result.status, 0) << result.err;
    expectClicksAt(dir / "me.m4a", {300, 2300});
    EXPECT_FALSE(fs::exists(dir / "me.joined.m4a"));
}

TEST_F(JoinTest, AFullDiskWhileWritingKeepsEveryPart) {
    writePart("me.m4a", 8, {});
    writePart("me.1.m4a", 8, {});
    writeTimeline(1, 9000);
    const auto before = snapshot(dir.path());
    // Exceeding the file size limit raises SIGXFSZ, which kills a process by default. An ignored
    // signal stays ignored across exec, so the program sees a failed write instead, with the text
    // "File too large". The previous handler is restored right after the run.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const auto result = runProgram(
        "/usr/bin/prlimit", {"--fsize=12000", DUOREC_BINARY, "join", "--dir", dir.path().string()});
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "me: File too large\n");
    // The half-written joined file has to be gone too, as the snapshot would list it.
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(JoinTest, ADirectoryItMayNotReadOrWriteChangesNothing) {
    writePart("me.m4a", 1, {});
    writePart("me.1.m4a", 1, {});
    writeTimeline(1, 1500);
    const auto before = snapshot(dir.path());
    // Root may do anything, so the program runs as nobody; the parts stay readable to it.
    const auto joinAsNobody = [&] {
        const std::vector<std::string> join = {"join", "--dir", dir.path().string()};
        if (::geteuid() != 0)
            return runProgram(DUOREC_BINARY, join);
        std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                         DUOREC_BINARY};
        args.insert(args.end(), join.begin(), join.end());
        return runProgram("/usr/bin/setpriv", args);
    };
    // Readable and searchable but not writable: the parts can be found and opened, and the run
    // fails when it creates the joined file.
    fs::permissions(dir.path(), fs::perms(0555));
    auto result = joinAsNobody();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "can't write " + (dir / "me.joined.m4a").string() + "\n");
    EXPECT_EQ(snapshot(dir.path()), before);

    // Writable and searchable but not readable: names can be reached, but the directory can't be
    // listed, so the parts can't even be found.
    fs::permissions(dir.path(), fs::perms(0333));
    result = joinAsNobody();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "join: can't read " + dir.path().string() + ": Permission denied\n");
    // Access is given back before the snapshot, which has to list the directory itself.
    fs::permissions(dir.path(), fs::perms(0700));
    EXPECT_EQ(snapshot(dir.path()), before);
}

// A part that could not be deleted keeps its timeline, so that the next run can tidy it up
// rather than fail on a missing timeline for good.
TEST_F(JoinTest, APartThatCouldNotBeDeletedKeepsItsTimeline) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a part that the joining user may not delete";
    // There is deliberately no part 0. In the sticky folder the unprivileged user couldn't rename
    // a joined file over one that root owns, whereas a new name works.
    writePart("me.1.m4a", 1, {400});
    writeTimeline(1, 1500);
    // In a sticky folder only a file's owner deletes it: nobody may add the joined file and
    // link the part, but not delete root's part; the timeline is nobody's own.
    fs::permissions(dir.path(), fs::perms(01777));
    // Linux may refuse a hard link to a file that the user neither owns nor can read and write, so
    // the part is opened up for the link under "original".
    fs::permissions(dir / "me.1.m4a", fs::perms(0666));
    // The user owns the timeline and could delete it. If it is still there afterwards, the program
    // chose to keep it.
    ASSERT_EQ(::chown((dir / "part.1.json").c_str(), 65534, 65534), 0);
    auto result =
        runProgram("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                        DUOREC_BINARY, "join", "--dir", dir.path().string()});
    EXPECT_EQ(result.status, 0) << result.err;
    expectClicksAt(dir / "me.m4a", {1900});
    EXPECT_TRUE(fs::exists(dir / "me.1.m4a"));
    EXPECT_TRUE(fs::exists(dir / "part.1.json"));

    const std::string joined = fingerprint(dir / "me.m4a");
    // This run is root's and may delete the part. The joined file covers it already, so the part
    // and its timeline are removed and the audio stays as it is.
    result = join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(fingerprint(dir / "me.m4a"), joined);
    EXPECT_FALSE(fs::exists(dir / "me.1.m4a"));
    EXPECT_FALSE(fs::exists(dir / "part.1.json"));
}

TEST_F(JoinTest, WriterFaultsFailTheTrackAndKeepEveryPart) {
    // Passes everything to the real writer except the fault it stands for.
    class FaultyWriter final : public TrackWriter {
      public:
        FaultyWriter(std::unique_ptr<TrackWriter> writer, bool dropsAppends)
            : writer_(std::move(writer)), dropsAppends_(dropsAppends) {}
        bool isWriting() const override { return writer_->isWriting(); }
        bool append(std::span<const float> samples, std::int64_t pts) override {
            // The third append is refused without reaching the real writer, and the others go
            // through. The counter advances only when this fault is selected.
            return !(dropsAppends_ && ++appends_ == 3) && writer_->append(samples, pts);
        }
        // With the other fault, the result is false and the real writer's finish isn't called.
        // `error` gives an empty text, so the expected log lines carry no reason.
        bool finish() override { return dropsAppends_ && writer_->finish(); }
        void cancel() override { writer_->cancel(); }
        std::string error() const override { return ""; }
        int fragmentIntervalMs() const override { return writer_->fragmentIntervalMs(); }

      private:
        std::unique_ptr<TrackWriter> writer_;
        bool dropsAppends_;
        int appends_ = 0;
    };
    const auto faulty = [](bool dropsAppends) -> TrackWriterOpener {
        return [dropsAppends](
                   const fs::path& path,
                   int rate) -> Expected<std::unique_ptr<TrackWriter>, TrackWriterOpenError> {
            // The real writer is opened first, so a true failure to open is passed on unchanged
            // and isn't mistaken for the injected fault.
            auto opened = heAacTrackWriters()(path, rate);
            if (!opened)
                return opened;
            return std::unique_ptr<TrackWriter>(
                std::make_unique<FaultyWriter>(std::move(*opened), dropsAppends));
        };
    };
    writePart("me.m4a", 3, {});
    writePart("me.1.m4a", 1, {});
    writeTimeline(1, 3500);
    const auto before = snapshot(dir.path());
    struct Case {
        const char* what;
        bool dropsAppends;
        std::string log;
    };
    const Case cases[] = {
        {"a buffer dropped", true, "me: writer busy, dropped 48000 samples\n"},
        {"finishing fails", false,
         "me: not finished\njoin: could not write the joined file for me\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string log;
        EXPECT_EQ(joinWith(faulty(c.dropsAppends), log), 1);
        EXPECT_EQ(log, c.log);
        // Both faults come after the joined file was opened, so an unchanged snapshot also shows
        // that the incomplete file was removed.
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

TEST_F(JoinTest, ShowsProgressOnlyOnATerminal) {
    writePart("me.m4a", 1, {});
    writePart("me.1.m4a", 1, {});
    writeTimeline(1, 1500);
    const std::string shown = terminalErrorOf({"join", "--dir", dir.path().string()});
    // The progress text counts parts from 1 and includes part 0, so "me.1.m4a" is part 2 of 2.
    EXPECT_NE(shown.find("joining me: part 2 of 2"), std::string::npos) << shown;
    EXPECT_FALSE(fs::exists(dir / "me.1.m4a"));

    writePart("them.m4a", 1, {});
    writePart("them.1.m4a", 1, {});
    // The first join deleted this timeline along with the part, so the second track needs it
    // written again.
    writeTimeline(1, 1500);
    const auto result = join();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "") << "the parent reads only the log lines";
}

TEST(JoinTimeline, StartIsAJsonNumberUnderStartMs) {
    const std::vector<std::pair<std::string, double>> usable = {
        {R"({"startMs":1500})", 1500},
        {R"({"startMs":-0})", 0},
        {" {\"startMs\": 1.5e3, \"other\": [1]}\n", 1500},
        {R"({"startMs":0.25})", 0.25},
    };
    // Other members and surrounding white space are accepted, and so are fractions and exponents.
    // Negative zero compares equal to 0, so it counts as a valid start.
    for (const auto& [text, start] : usable)
        EXPECT_EQ(timelineStartMs(text), start) << text;
    // Unusable text is reported as NaN. NaN compares unequal even to itself, so it has to be
    // tested with isnan.
    for (const char* text :
         {"", "1500", "[1500]", "{}", R"({"startMs":"1"})", R"({"startMs":false})",
          R"({"startMs":{}})", R"({"start":1})", "{\"startMs\":1", "\xFF"})
        EXPECT_TRUE(std::isnan(timelineStartMs(text))) << text;
}

TEST(JoinParts, PartsOfATrackInNumberOrderWithTheirStarts) {
    TempDir dir;
    for (const char* name : {"me.10.m4a", "me.m4a", "me.2.m4a", "them.3.m4a", "me.1.m4a",
                             "me.x.m4a", "Me.4.m4a", "me.joined.m4a", "me.4.m4a.bak"})
        writeText(dir / name, "");
    fs::create_directory(dir / "original");
    writeText(dir / "original" / "me.5.m4a", "");
    writeText(dir / "part.1.json", R"({"startMs":100})");
    writeText(dir / "part.2.json", "garbage");
    writeText(dir / "part.10.json", R"({"startMs":9000.5})");

    const auto me = partsOf("me", dir.path());
    ASSERT_TRUE(me.hasValue());
    std::vector<std::pair<std::int64_t, std::string>> names;
    for (const PartEntry& part : *me)
        names.emplace_back(part.number, part.file.filename().string());
    // The order is by number, which puts 10 after 2; sorting by name would put "me.10.m4a" before
    // "me.2.m4a". Empty files are listed as well, and the folder "original" isn't searched.
    EXPECT_EQ(names, (std::vector<std::pair<std::int64_t, std::string>>{
                         {0, "me.m4a"}, {1, "me.1.m4a"}, {2, "me.2.m4a"}, {10, "me.10.m4a"}}));
    // Part 0 starts at 0 without having a timeline. An invalid timeline (part 2) and a missing one
    // ("them" part 3) both give NaN, and the listing still succeeds, so a caller has to check the
    // start before using it.
    EXPECT_EQ((*me)[0].startMs, 0);
    EXPECT_EQ((*me)[1].startMs, 100);
    EXPECT_TRUE(std::isnan((*me)[2].startMs));
    EXPECT_EQ((*me)[3].startMs, 9000.5);

    const auto them = partsOf("them", dir.path());
    ASSERT_TRUE(them.hasValue());
    ASSERT_EQ(them->size(), 1u);
    EXPECT_EQ((*them)[0].number, 3);
    EXPECT_TRUE(std::isnan((*them)[0].startMs));

    EXPECT_FALSE(partsOf("me", dir / "absent").hasValue());
}

TEST(JoinParts, RetainedPartsAreHardLinksUnderNewUuids) {
    TempDir dir;
    writeText(dir / "me.1.m4a", "raw part");
    ASSERT_TRUE(retainAudio(dir / "me.1.m4a", dir.path()).hasValue());
    // Retaining the same file twice must not clash: the new UUID gives a second link to the same
    // inode, and the source stays in place.
    ASSERT_TRUE(retainAudio(dir / "me.1.m4a", dir.path()).hasValue());
    const auto kept = retained(dir.path());
    ASSERT_EQ(kept.size(), 2u);
    for (const auto& [name, inode] : kept) {
        EXPECT_EQ(name, "me.1.m4a");
        EXPECT_EQ(inode, inodeOf(dir / "me.1.m4a"));
    }
    EXPECT_FALSE(retainAudio(dir / "absent.m4a", dir.path()).hasValue());
    fs::remove_all(dir / "original");
    // A plain file where the folder belongs makes retaining fail even though the source exists,
    // the same condition the failed commit and tidy-up tests rely on.
    writeText(dir / "original", "");
    EXPECT_FALSE(retainAudio(dir / "me.1.m4a", dir.path()).hasValue());
}

}  // namespace
}  // namespace duorec
