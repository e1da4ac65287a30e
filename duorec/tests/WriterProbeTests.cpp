// writer-probe run as a process, as the test harness of the parent runs it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "DuorecCore/Frame.h"
#include "RunProgram.h"
#include "media/AudioFileReader.h"
#include "media/tests/MediaTestSupport.h"

namespace duorec {
namespace {

using testing::makeFixture;
using testing::probe;
using testing::readAll;
using testing::runProgram;
using testing::TempDir;

// The value must match to the character: a case further down passes 01 and expects the same
// refusal as with no variable at all.
const std::string testMode = "HALVEX_DUOREC_TEST=1";

// No test makes the out folder beforehand, so the probe has to create it itself and finds no
// earlier output in it.
std::vector<std::string> probeArgs(const TempDir& dir, const std::filesystem::path& me,
                                   const std::filesystem::path& them) {
    return {"writer-probe", "--dir",  (dir / "out").string(), "--me",
            me.string(),    "--them", them.string()};
}

// Decodes the whole file to 48 kHz mono and counts samples, so 72000 samples are 1.5 seconds. A
// file that cannot be opened or holds no channel counts as 0, which fails the caller's expectation
// instead of crashing the test.
double decodedSeconds(const std::filesystem::path& file) {
    auto reader = AudioFileReader::open(file, AudioFileReader::Output::mono48k);
    if (!reader)
        return 0;
    const auto channels = readAll(*reader);
    return channels.empty() ? 0 : double(channels[0].size()) / 48000;
}

TEST(WriterProbe, FinishLeavesTwoFinishedFiles) {
    TempDir dir;
    // The two fixtures differ in length, container, sample rate and channel count, so both sides
    // have to be converted and a swap of the two would show in the durations.
    makeFixture(dir / "me.wav", "sine=frequency=440:duration=1.5", {"-ar", "44100"});
    makeFixture(dir / "them.flac", "sine=frequency=300:duration=1.2", {"-ac", "2"});
    const auto result = runProgram(DUOREC_BINARY, probeArgs(dir, dir / "me.wav", dir / "them.flac"),
                                   {testMode}, "finish\n");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    const auto frames = decodeFrames(result.out);
    // An assertion rather than an expectation, because the next check reads frames[0]. The inputMs
    // it expects is the longer fixture's: 1500 out of 1500 and 1200.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header,
              (std::map<std::string, std::string>{
                  {"t", "writer-fed"}, {"inputMs", "1500"}, {"fragmentMs", "5000"}}));
    for (const char* name : {"me.m4a", "them.m4a"}) {
        const auto file = dir / "out" / name;
        const auto report = probe(file);
        EXPECT_EQ(report.at("profile"), "HE-AAC") << name;
        EXPECT_EQ(report.at("channels"), "1") << name;
        // The tolerance of 0.05 s is well below the 0.3 s between the fixtures, so a file holding
        // the other side's sound fails.
        EXPECT_NEAR(decodedSeconds(file), name[0] == 'm' ? 1.5 : 1.2, 0.05) << name;
    }
}

TEST(WriterProbe, AnythingButFinishLeavesUnfinishedFilesThatStillDecode) {
    TempDir dir;
    // With fragments of 5000 ms, 5.5 seconds make one whole fragment and half a second that is
    // still open when the process ends.
    makeFixture(dir / "tone.wav", "sine=frequency=440:duration=5.5");
    const auto result = runProgram(
        DUOREC_BINARY, probeArgs(dir, dir / "tone.wav", dir / "tone.wav"), {testMode}, "stop\n");
    EXPECT_EQ(result.status, 0) << result.err;
    for (const char* name : {"me.m4a", "them.m4a"}) {
        // The first five-second fragment closed; the rest died with the process.
        EXPECT_GE(decodedSeconds(dir / "out" / name), 4.9) << name;
    }
}

TEST(WriterProbe, RefusesWhatItCannotProbe) {
    TempDir dir;
    makeFixture(dir / "short.wav", "sine=frequency=440:duration=0.3");
    // One second over the limit of 60. The low sample rate keeps the long fixture small.
    makeFixture(dir / "long.wav", "sine=frequency=440:duration=61", {"-ar", "8000"});
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any probe reads it.
    std::ofstream(dir / "text.wav") << "not audio";
    const std::string needsFixtures =
        "writer-probe requires HALVEX_DUOREC_TEST=1 and fixture paths\n";
    const std::string unusable = "writer-probe requires new output and a short readable fixture\n";

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> environment;
        std::string message;
    };
    const auto args = [&](const char* me, const char* them) {
        return probeArgs(dir, dir / me, dir / them);
    };
    std::filesystem::create_directories(dir / "taken");
    // An empty file is enough to make the folder count as used, and its size of 0 lets the last
    // check show that the refused run wrote nothing into it.
    std::ofstream(dir / "taken" / "me.m4a") << "";
    // In the last case text.wav is a regular file, so no folder can be made below it, whatever
    // rights the test runs with.
    const std::vector<Case> cases = {
        {"outside test mode", args("short.wav", "short.wav"), {}, needsFixtures},
        {"test mode must be exactly 1",
         args("short.wav", "short.wav"),
         {"HALVEX_DUOREC_TEST=01"},
         needsFixtures},
        {"no --them",
         {"writer-probe", "--dir", (dir / "out").string(), "--me", "x"},
         {testMode},
         needsFixtures},
        {"a fixture over 60 seconds", args("short.wav", "long.wav"), {testMode}, unusable},
        {"a fixture that is no audio", args("text.wav", "short.wav"), {testMode}, unusable},
        {"a missing fixture", args("missing.wav", "short.wav"), {testMode}, unusable},
        {"an existing output",
         {"writer-probe", "--dir", (dir / "taken").string(), "--me", (dir / "short.wav").string(),
          "--them", (dir / "short.wav").string()},
         {testMode},
         unusable},
        {"a folder that cannot be made",
         {"writer-probe", "--dir", (dir / "text.wav" / "out").string(), "--me",
          (dir / "short.wav").string(), "--them", (dir / "short.wav").string()},
         {testMode},
         "can't write " + (dir / "text.wav" / "out" / "me.m4a").string() +
             "\nwriter-probe could not open writer\n"},
    };
    for (const auto& c : cases) {
        // What an earlier case made would refuse this one before its own fault is looked at.
        std::filesystem::remove_all(dir / "out");
        const auto result = runProgram(DUOREC_BINARY, c.args, c.environment, "finish\n");
        EXPECT_EQ(result.status, 1) << c.what;
        // The whole text is compared, so a further warning on the error stream would fail the case
        // too.
        EXPECT_EQ(result.err, c.message) << c.what;
        EXPECT_EQ(result.out, "") << c.what;
    }
    EXPECT_EQ(std::filesystem::file_size(dir / "taken" / "me.m4a"), 0u);
}

}  // namespace
}  // namespace duorec
