// A track writing real files: file time equals track time in what decoders give back.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>

#include <gtest/gtest.h>

#include "dispatch/VirtualScheduler.h"
#include "media/AudioFileReader.h"
#include "media/tests/MediaTestSupport.h"
#include "track/Track.h"

namespace duorec {
namespace {

using namespace std::chrono_literals;
using testing::clickBurst;
using testing::decodeWithFfmpeg;
using testing::locate;
using testing::probe;
using testing::readAll;
using testing::TempDir;

std::vector<float> readAt48k(const std::filesystem::path& file) {
    auto reader = AudioFileReader::open(file, AudioFileReader::Output::mono48k);
    EXPECT_TRUE(reader.hasValue());
    if (!reader)
        return {};
    auto channels = readAll(*reader);
    return channels.empty() ? std::vector<float>{} : channels[0];
}

void expectClickAt(const std::vector<float>& decoded, double trackMs, const char* decoder) {
    SCOPED_TRACE(decoder);
    const auto expected = static_cast<std::int64_t>(trackMs * 48);
    const auto found = locate(decoded, clickBurst(48000, 240), expected, 200 * 48);
    ASSERT_TRUE(found.has_value()) << "decoded only " << decoded.size() << " frames";
    EXPECT_NEAR(double(*found), double(expected), 48.0) << "click at " << trackMs << " ms";
}

// Feeds a microphone-like track in 100 ms buffers of 48 kHz: a quiet hum from `fromMs` to
// `toMs` of track time, with a click at `clickMs`. The track anchors on its first buffer.
void feed(Track& track, VirtualScheduler& clock, double fromMs, double toMs, double clickMs) {
    const auto click = clickBurst(48000, 240);
    clock.advance(std::chrono::milliseconds(std::int64_t(fromMs)));
    for (double at = fromMs; at < toMs; at += 100) {
        AudioBuffer buffer;
        buffer.format = AudioFormat::mono(48000);
        buffer.frameLength = 4800;
        buffer.blocks = {std::vector<float>(4800)};
        for (std::size_t i = 0; i < 4800; ++i) {
            const double ms = at + double(i) / 48;
            buffer.blocks[0][i] = float(0.01 * std::sin(2 * std::numbers::pi * 150 * ms / 1000));
            const auto offset = std::int64_t(std::llround((ms - clickMs) * 48));
            if (offset >= 0 && offset < std::int64_t(click.size()))
                buffer.blocks[0][i] += click[std::size_t(offset)];
        }
        // The buffer ends now: the capture delivers it when it is full.
        clock.advance(100ms);
        track.append(buffer);
    }
}

class TrackFileTest : public ::testing::Test {
  protected:
    TrackFileTest()
        : outQ_(clock.makeSerialQueue("out")),
          output_(*outQ_, -1, -1),
          environment{clock,
                      clock.now(),
                      0,
                      output_,
                      heAacTrackWriters(),
                      AudioFormat::mono(16000),
                      AudioFormat::mono(48000)} {}

    VirtualScheduler clock;

  private:
    std::unique_ptr<TaskQueue> outQ_;
    Output output_;

  protected:
    TrackEnvironment environment;
    TempDir dir;
};

TEST_F(TrackFileTest, FinishedFileKeepsTrackTimeForEveryDecoder) {
    auto track = Track::forFile("me", dir / "me.m4a", environment);
    track->openWriter();
    ASSERT_TRUE(track->hasWriter());
    // Audio starts 700 ms into the recording, so the file opens with silence.
    feed(*track, clock, 700, 6500, 2345.5);
    const std::int64_t pts = track->pts;
    TaskGroup group;
    track->finish(group);
    group.wait();

    expectClickAt(readAt48k(dir / "me.m4a"), 2345.5, "our reader");
    expectClickAt(decodeWithFfmpeg(dir / "me.m4a", 48000), 2345.5, "ffmpeg");

    const auto report = probe(dir / "me.m4a");
    EXPECT_EQ(report.at("codec_name"), "aac");
    EXPECT_EQ(report.at("profile"), "HE-AAC");
    EXPECT_EQ(report.at("channels"), "1");
    EXPECT_EQ(report.at("sample_rate"), "48000");
    EXPECT_NEAR(std::stod(report.at("format.duration")), double(pts) / 48000, 2048.0 / 48000);
}

TEST_F(TrackFileTest, UnfinishedFileDecodesInTrackTimeUpToItsLastFragment) {
    {
        auto track = Track::forFile("them", dir / "them.m4a", environment);
        track->openWriter();
        feed(*track, clock, 1200, 7000, 3210);
        // Gone without finish, as a killed recorder would leave it.
    }
    const auto decoded = readAt48k(dir / "them.m4a");
    EXPECT_GE(decoded.size(), std::size_t(5 * 48000));
    expectClickAt(decoded, 3210, "our reader");
}

// A recorder killed while finishing leaves the writer's remux, ".<name>.finishing", beside the
// track; the next writer of that file removes it. A link under that name goes, not what it leads
// to.
TEST_F(TrackFileTest, ANewFileRemovesWhatAWriterKilledWhileFinishingLeft) {
    struct Case {
        const char* what;
        std::filesystem::path file;
        std::function<std::unique_ptr<Track>()> make;
    };
    std::ofstream(dir / "elsewhere") << "not the writer's";
    const Case cases[] = {
        {"part 0 of a recording", dir / "me.m4a",
         [&] { return Track::inDirectory("me", dir.path(), 0, environment); }},
        {"a joined file", dir / "them.joined.m4a",
         [&] { return Track::forFile("them", dir / "them.joined.m4a", environment); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(c.file) << "unfinished";
        const auto leftover =
            c.file.parent_path() / ("." + c.file.filename().string() + ".finishing");
        std::ofstream(leftover) << "half a remux";
        auto track = c.make();
        track->openWriter();
        ASSERT_TRUE(track->hasWriter());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(leftover)));

        std::filesystem::create_symlink(dir / "elsewhere", leftover);
        track->cancel();
        c.make()->openWriter();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(leftover)));
    }
    std::ifstream kept(dir / "elsewhere");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not the writer's");
}

}  // namespace
}  // namespace duorec
