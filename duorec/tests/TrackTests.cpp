/*
 * Tests a track against a fake writer and a virtual clock, so that times, sample counts and log
 * lines can be checked without encoding audio. Buffers go into the track, which passes 48 kHz
 * samples to the writer and 16 kHz frames to the output. The fake writer notes what it was given
 * in a FakeFile that the test also uses to provoke failures, while frames and log lines land in
 * two in-memory files. Frames are written by tasks on the virtual scheduler, so sentFrames runs it
 * until idle before decoding them.
 */
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "DuorecCore/Frame.h"
#include "dispatch/VirtualScheduler.h"
#include "track/Track.h"

namespace duorec {
namespace {

using namespace std::chrono_literals;

// A file that never blocks the writer, read back whole.
class CaptureFile {
  public:
    // memfd_create gives an unnamed file in memory, which vanishes once its last descriptor is
    // closed.
    CaptureFile() : fd_(memfd_create("capture", 0)) {}
    ~CaptureFile() { ::close(fd_); }
    int fd() const { return fd_; }
    // pread takes its own offset and leaves the file position alone, so later writes still go to
    // the end. Each call starts at offset 0 and returns everything written so far, not just what
    // is new.
    std::string contents() const {
        std::string all;
        char buffer[65536];
        off_t at = 0;
        ssize_t got;
        while ((got = ::pread(fd_, buffer, sizeof buffer, at)) > 0) {
            all.append(buffer, std::size_t(got));
            at += got;
        }
        return all;
    }

  private:
    int fd_;
};

// What the track did to its file, and how the file behaves.
struct FakeFile {
    struct Append {
        std::int64_t pts;
        std::size_t frames;
    };
    // Holds accepted appends only; a refused one leaves no trace here or in samples.
    std::vector<Append> appends;
    std::vector<float> samples;
    // Refuses appends but leaves writing true: a passing condition, unlike diskFull, which ends
    // the writing at the first refused append.
    bool busy = false;
    bool diskFull = false;
    bool writing = true;
    bool finished = false;
    bool cancelled = false;
    std::vector<int> refusedRates;  // encoder rates that fail to start
    // Makes the opener fail before it looks at the rate, with the error's flag set to true; a
    // refused rate has it false.
    bool fileNotCreated = false;
};

// Keeps a reference to the fixture's FakeFile, so the record outlives the writer, and writers
// opened one after another add to the same record unless the test resets it.
class FakeWriter final : public TrackWriter {
  public:
    explicit FakeWriter(FakeFile& file) : file_(file) {}
    bool isWriting() const override { return file_.writing; }
    bool append(std::span<const float> samples, std::int64_t pts) override {
        if (file_.busy)
            return false;
        if (file_.diskFull) {
            file_.writing = false;
            return false;
        }
        file_.appends.push_back({pts, samples.size()});
        file_.samples.insert(file_.samples.end(), samples.begin(), samples.end());
        return true;
    }
    bool finish() override {
        file_.writing = false;
        file_.finished = true;
        return true;
    }
    void cancel() override {
        file_.writing = false;
        file_.cancelled = true;
    }
    // The track puts this text in its log line when the file fails, which is how the full-disk
    // test recognises it.
    std::string error() const override { return file_.diskFull ? "No space left on device" : ""; }
    int fragmentIntervalMs() const override { return 5000; }

  private:
    FakeFile& file_;
};

class TrackTest : public ::testing::Test {
  protected:
    // Members are built in the order of their declaration, not of this list: scheduler_, its queue
    // and both capture files must come before output_, and output_ before environment_. opener()
    // only captures this here; its body runs when a track opens its writer.
    TrackTest()
        : outQ_(scheduler_.makeSerialQueue("out")),
          output_(*outQ_, frames_.fd(), logs_.fd()),
          environment_{scheduler_,
                       scheduler_.now(),
                       0,
                       output_,
                       opener(),
                       AudioFormat::mono(16000),
                       AudioFormat::mono(48000)} {}

    TrackWriterOpener opener() {
        return [this](const std::filesystem::path&,
                      int rate) -> Expected<std::unique_ptr<TrackWriter>, TrackWriterOpenError> {
            if (file.fileNotCreated) {
                return Expected<std::unique_ptr<TrackWriter>, TrackWriterOpenError>::failure(
                    {true, "File exists"});
            }
            if (std::find(file.refusedRates.begin(), file.refusedRates.end(), rate) !=
                file.refusedRates.end()) {
                return Expected<std::unique_ptr<TrackWriter>, TrackWriterOpenError>::failure(
                    {false, "rate refused"});
            }
            // Set only on success, so it holds the rate that was accepted, not the last one tried.
            openedRate = rate;
            return std::unique_ptr<TrackWriter>(std::make_unique<FakeWriter>(file));
        };
    }

    std::unique_ptr<Track> openTrack(std::string name = "me") {
        // The fake opener ignores the path, so nothing is created on disk. It shows up only in log
        // lines, and it is the same whatever the track's name.
        auto track = Track::forFile(std::move(name), "/nonexistent/me.m4a", environment_);
        track->openWriter();
        return track;
    }

    static AudioBuffer buffer(double rate, std::vector<float> samples) {
        AudioBuffer made;
        made.format = AudioFormat::mono(rate);
        // The length must be read before the samples are moved into the block on the next line.
        made.frameLength = std::uint32_t(samples.size());
        made.blocks = {std::move(samples)};
        return made;
    }
    // A constant level rather than a wave, so expected sums are simple: 0.25 squared is 0.0625 a
    // sample.
    static AudioBuffer tone(double rate, std::size_t frames, float value = 0.25f) {
        return buffer(rate, std::vector<float>(frames, value));
    }

    // Returns every frame since the start of the test, not just those since the last call. Tests
    // that open several tracks note the count beforehand and skip that many.
    std::vector<DecodedFrame> sentFrames() {
        scheduler_.runUntilIdle();
        return decodeFrames(frames_.contents());
    }
    std::string logged() const { return logs_.contents(); }
    void advance(Duration span) { scheduler_.advance(span); }
    // Tests call this before openTrack, so that the track is made from the changed environment.
    void setStartOffset(double ms) { environment_.startOffsetMs = ms; }

    FakeFile file;
    int openedRate = 0;

  private:
    // The order of these members matters: each is used to build later ones, and destruction runs
    // in reverse, so output_ goes before the descriptors and the queue it was given.
    VirtualScheduler scheduler_;
    std::unique_ptr<TaskQueue> outQ_;
    CaptureFile frames_;
    CaptureFile logs_;
    Output output_;
    TrackEnvironment environment_;
};

std::vector<std::int64_t> msOf(const std::vector<DecodedFrame>& frames) {
    std::vector<std::int64_t> ms;
    for (const auto& frame : frames)
        ms.push_back(std::stoll(frame.header.at("ms")));
    return ms;
}

// The buffer holds 480 frames, or 10 ms, and ends at 2000 ms, so it began at 1990 ms. That is 1990
// * 48 = 95520 frames of silence: 19 chunks of 4800 make 91200, a last one of 4320 makes up the
// rest, and the audio is append number 21.
TEST_F(TrackTest, FirstBufferAnchorsAndSilenceFillsInChunksOf4800) {
    auto track = openTrack();
    advance(2000ms);
    track->append(tone(48000, 480));

    EXPECT_EQ(track->baseMs, 1990);
    ASSERT_EQ(file.appends.size(), 21u);
    for (int i = 0; i < 19; ++i)
        EXPECT_EQ(file.appends[i].frames, 4800u) << i;
    EXPECT_EQ(file.appends[19].frames, 4320u);
    EXPECT_EQ(file.appends[19].pts, 19 * 4800);
    EXPECT_EQ(file.appends[20].pts, 95520);  // the audio itself lands at 1990 ms
    EXPECT_EQ(track->pts, 95520 + std::int64_t(file.appends[20].frames));
    EXPECT_EQ(openedRate, 48000);
}

TEST_F(TrackTest, NegativeAnchorIsClampedToTheStart) {
    setStartOffset(1500);
    auto track = openTrack();
    advance(50ms);
    // The anchor becomes 0, so the file gets no silence, and the frame's time is the start offset
    // alone: 0 + 1500.
    track->append(tone(16000, 1600));  // 100 ms of audio that "began" at -50 ms
    const auto frames = sentFrames();
    EXPECT_EQ(track->baseMs, 0);
    EXPECT_EQ(file.appends.front().pts, 0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header.at("ms"), "1500");
}

// A gap of exactly 250 ms keeps the anchor; the limit has to be exceeded. The two short buffers
// stay below a whole frame of 1600 samples, so nothing is sent until the re-anchoring flushes
// them.
TEST_F(TrackTest, HeardGapsOver250MsReanchorAndFillTheFile) {
    auto track = openTrack("them");
    track->append(tone(16000, 160), 1000.0);  // 1000..1010 ms
    track->append(tone(16000, 160), 1260.0);  // starts exactly 250 ms after: same anchor
    EXPECT_EQ(track->baseMs, 1000);
    EXPECT_TRUE(sentFrames().empty());

    const std::int64_t ptsBefore = track->pts;
    // The anchor plus the input heard since then is where the next buffer is due, and the gap is
    // measured from there.
    const double gapFrom = *track->baseMs + track->anchoredInputMs;
    track->append(tone(16000, 160), gapFrom + 250.5);  // flush and re-anchor
    EXPECT_EQ(track->baseMs, gapFrom + 250.5);
    // sentSince counts from the current anchor, so it starts again at 0.
    EXPECT_EQ(track->sentSince, 0);

    const auto frames = sentFrames();
    ASSERT_EQ(frames.size(), 1u);  // the flush of what came before the gap
    EXPECT_GE(std::stoll(frames[0].header.at("n")), 320);
    EXPECT_EQ(frames[0].header.at("ms"), "1000");
    EXPECT_EQ(frames[0].header.at("track"), "them");
    // The file was filled with silence up to the new anchor before the audio.
    EXPECT_LT(ptsBefore, std::int64_t((gapFrom + 250.5) * 48));
    EXPECT_GE(track->pts, std::int64_t((gapFrom + 250.5) * 48));
}

// 3999 samples make two frames of 1600 and leave 799 pending. At 16 samples a millisecond the
// frames start at 0, 100 and 200 ms, and the last goes out short at finish.
TEST_F(TrackTest, StreamsFramesOf1600AndFlushesTheRestAtFinish) {
    auto track = openTrack();
    track->append(tone(16000, 3999), 0.0);
    auto frames = sentFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(track->pending.size(), 799u);
    EXPECT_EQ(msOf(frames), (std::vector<std::int64_t>{0, 100}));
    EXPECT_EQ(frames[0].samples.size(), 1600u);
    EXPECT_FLOAT_EQ(frames[1].samples[10], 0.25f);

    TaskGroup group;
    track->finish(group);
    // Reads the whole output again, so the two earlier frames are still at the front.
    frames = sentFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].header.at("n"), "799");
    EXPECT_EQ(frames[2].header.at("ms"), "200");
    EXPECT_TRUE(file.finished);
    EXPECT_EQ(track->count, 3999);
    EXPECT_NEAR(track->sumSq, 3999 * 0.0625, 1e-6);
}

TEST_F(TrackTest, FrameTimesRoundHalvesAwayFromZero) {
    struct Case {
        double heardMs;
        double startOffsetMs;
        std::vector<std::int64_t> ms;
    };
    const std::vector<Case> cases = {
        {0.5, 0, {1, 101}},
        {0.5, -1, {-1, 100}},  // -0.5 rounds away from zero
        {1000.25, 0, {1000, 1100}},
    };
    for (const auto& c : cases) {
        setStartOffset(c.startOffsetMs);
        auto track = openTrack();
        const std::size_t before = sentFrames().size();
        // 3200 samples are exactly two frames, so no remainder is left to spill into the next
        // case.
        track->append(tone(16000, 3200), c.heardMs);
        const auto all = sentFrames();
        EXPECT_EQ(msOf({all.begin() + std::ptrdiff_t(before), all.end()}), c.ms)
            << c.heardMs << " + " << c.startOffsetMs;
    }
}

// sentSince still moves on by all 3999 samples and pending empties, so turning streaming off
// doesn't let samples pile up.
TEST_F(TrackTest, WithoutStreamingSamplesAreConsumedButNotSent) {
    auto track = openTrack();
    track->stream = false;
    track->append(tone(16000, 3999), 0.0);
    TaskGroup group;
    track->finish(group);
    EXPECT_TRUE(sentFrames().empty());
    EXPECT_TRUE(track->pending.empty());
    EXPECT_EQ(track->sentSince, 3999);
}

// A frame's time is worked out from the anchor. Without one, emit leaves the samples where they
// are instead of sending them with no time.
TEST_F(TrackTest, EmitOnAnUnanchoredTrackKeepsPending) {
    auto track = openTrack();
    track->append(tone(16000, 800), 0.0);
    track->baseMs.reset();
    track->emit(800);
    EXPECT_EQ(track->pending.size(), 800u);
    EXPECT_TRUE(sentFrames().empty());
}

// With no samples appended, finish cancels the writer rather than finishing it, and adds no work
// to the group, so the wait returns at once.
TEST_F(TrackTest, NothingWrittenMeansNoFileAfterFinish) {
    auto track = openTrack();
    TaskGroup group;
    track->finish(group);
    EXPECT_TRUE(file.cancelled);
    EXPECT_FALSE(file.finished);
    group.wait();  // the group was never entered
}

// 48000 is tried first and 32000 second. Only when both are refused is the track left without a
// writer, with a closing line that names the file.
TEST_F(TrackTest, OpeningTriesTheFallbackRateThenGivesUp) {
    file.refusedRates = {48000};
    auto track = openTrack();
    EXPECT_TRUE(track->hasWriter());
    EXPECT_EQ(openedRate, 32000);
    EXPECT_EQ(logged(), "can't start HE-AAC at 48000: rate refused\n");

    file.refusedRates = {48000, 32000};
    auto none = openTrack();
    EXPECT_FALSE(none->hasWriter());
    // The log is read from its start, so the first line here is still the one from the first
    // track.
    EXPECT_EQ(logged(),
              "can't start HE-AAC at 48000: rate refused\n"
              "can't start HE-AAC at 48000: rate refused\n"
              "can't start HE-AAC at 32000: rate refused\n"
              "can't start HE-AAC audio for /nonexistent/me.m4a\n");
    // Streaming goes on without a file.
    none->append(tone(16000, 1600), 0.0);
    EXPECT_EQ(sentFrames().size(), 1u);
}

// The failure lies with the file and not the rate, so a second attempt is skipped and there is one
// log line instead of one for each rate.
TEST_F(TrackTest, AFileThatCannotBeMadeTriesNoOtherRate) {
    file.fileNotCreated = true;
    auto track = openTrack();
    EXPECT_FALSE(track->hasWriter());
    EXPECT_EQ(logged(), "can't write /nonexistent/me.m4a\n");
}

// The 100 ms buffer ends at 1000 ms, so it anchors at 900 ms and 43200 frames of silence are due,
// nine chunks. The fill stops at the first refusal; otherwise there would be nine lines for
// silence. Refused samples don't advance pts.
TEST_F(TrackTest, ABusyWriterDropsTheBufferAndSilenceFillStops) {
    auto track = openTrack();
    file.busy = true;
    advance(1000ms);
    track->append(tone(48000, 4800));
    EXPECT_EQ(track->pts, 0);
    // One refused silence chunk ends the fill; the audio buffer is dropped too.
    EXPECT_EQ(logged(),
              "me: writer busy, dropped 4800 samples\n"
              "me: writer busy, dropped 4800 samples\n");
    EXPECT_GT(track->count, 0);  // the stream still took the buffer
}

// The first refusal turns isWriting false, and the four buffers after it add no further log line.
TEST_F(TrackTest, AFullDiskFailsTheFileWithOneLineAndStreamingGoesOn) {
    auto track = openTrack();
    track->append(tone(48000, 4800), 0.0);
    file.diskFull = true;
    for (int i = 1; i <= 5; ++i)
        track->append(tone(48000, 4800), i * 100.0);
    EXPECT_EQ(logged(), "me: No space left on device\n");
    // 600 ms went in, but the resampler may still hold some of it back, hence at least five whole
    // frames and not exactly six.
    EXPECT_GE(sentFrames().size(), 5u);
}

// Zero, negative, non-finite and absurdly high rates are turned away, as is a buffer with no
// frames. None may set the anchor, or the next good buffer would be placed by a broken one.
TEST_F(TrackTest, BrokenBuffersAreDroppedWithoutHarm) {
    auto track = openTrack();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double rate : {0.0, -48000.0, std::nan(""), inf, 1e12}) {
        track->append(tone(rate, 480), 0.0);
    }
    track->append(tone(48000, 0), 0.0);
    EXPECT_FALSE(track->baseMs);
    EXPECT_TRUE(file.appends.empty());
    EXPECT_EQ(logged(), "");
}

// A single NaN would spoil sumSq for good, as every sum that includes it is NaN, and a resampler
// could spread it to neighbouring samples. So the total, the file and the stream are all checked.
TEST_F(TrackTest, NonFiniteSamplesBecomeSilence) {
    auto track = openTrack();
    std::vector<float> samples(4800, 0.5f);
    samples[100] = std::numeric_limits<float>::quiet_NaN();
    samples[200] = std::numeric_limits<float>::infinity();
    track->append(buffer(48000, samples), 0.0);
    track->append(tone(48000, 4800), 100.0);
    EXPECT_TRUE(std::isfinite(track->sumSq));
    EXPECT_GT(level(track->sumSq, track->count), 0.5);
    for (const float sample : file.samples)
        ASSERT_TRUE(std::isfinite(sample));
    for (const auto& frame : sentFrames()) {
        for (const float sample : frame.samples)
            ASSERT_TRUE(std::isfinite(sample));
    }
}

TEST_F(TrackTest, ARateChangeKeepsTheTimeLine) {
    auto track = openTrack();
    track->append(tone(48000, 4800), 0.0);
    track->append(tone(44100, 4410), 100.0);
    track->append(tone(16000, 1600), 200.0);
    // 300 ms in all: what each replaced resampler still held is drained first. (The last one
    // holds its own tail until the end.)
    track->drainConverters();
    // Three buffers of 100 ms each should give 14400 frames in the file and 4800 in the stream,
    // whatever rate they came in at. One millisecond of slack is 48 and 16 samples.
    EXPECT_NEAR(double(track->pts), 300 * 48, 48);
    EXPECT_NEAR(double(track->count), 300 * 16, 16);
    EXPECT_EQ(track->baseMs, 0);
}

// Where a signal rises through half of a 0.8 pulse, in ms, with `perMs` samples a millisecond.
std::vector<double> risingEdgesMs(const std::vector<float>& samples, double perMs) {
    std::vector<double> edges;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // A new edge counts only if it lies more than 20 ms after the last, so ripple that
        // resampling leaves around a pulse isn't counted twice. Pulses in the tests must therefore
        // be further apart than that; the closest are 50 ms.
        if (samples[i] > 0.4f && samples[i - 1] <= 0.4f &&
            (edges.empty() || double(i) / perMs > edges.back() + 20))
            edges.push_back(double(i) / perMs);
    }
    return edges;
}

// What a converter still holds reaches the file and the stream: at the end (125 ms of it at
// 8 kHz) and before each new format, so every pulse keeps its time across format changes.
TEST_F(TrackTest, ConverterTailsReachTheFileAndTheStreamAcrossFormatChanges) {
    struct Stretch {
        double rate;
        double fromMs;
    };
    const Stretch stretches[] = {{8000, 0}, {44100, 300}, {8000, 600}};
    // The pulses at 270, 560 and 870 ms lie 30 to 40 ms before a format change or the end, where a
    // tail that was dropped would take them along.
    const std::vector<double> pulsesMs = {100, 270, 320, 560, 620, 870};
    auto track = openTrack();
    for (const Stretch& stretch : stretches) {
        for (double ms = stretch.fromMs; ms < stretch.fromMs + 300; ms += 10) {
            // Frames in 10 ms: 80 at 8000 Hz and 441 at 44100 Hz.
            const auto frames = std::size_t(stretch.rate / 100);
            std::vector<float> samples(frames, 0.0f);
            for (const double pulse : pulsesMs) {
                for (std::size_t i = 0; i < frames; ++i) {
                    const double at = ms + double(i) * 1000 / stretch.rate;
                    if (at >= pulse && at < pulse + 2)
                        samples[i] = 0.8f;
                }
            }
            track->append(buffer(stretch.rate, samples), ms);
        }
    }
    TaskGroup group;
    track->finish(group);

    const auto inFile = risingEdgesMs(file.samples, 48);
    ASSERT_EQ(inFile.size(), pulsesMs.size());
    std::vector<float> streamed;
    for (const auto& frame : sentFrames()) {
        // Each frame must start where the previous samples end: after 1600 samples, at 100 ms. A
        // gap or an overlap at a format change would show here.
        ASSERT_EQ(std::stoll(frame.header.at("ms")), std::int64_t(streamed.size() / 16));
        streamed.insert(streamed.end(), frame.samples.begin(), frame.samples.end());
    }
    const auto inStream = risingEdgesMs(streamed, 16);
    ASSERT_EQ(inStream.size(), pulsesMs.size());
    for (std::size_t k = 0; k < pulsesMs.size(); ++k) {
        EXPECT_NEAR(inFile[k], pulsesMs[k], 1) << "file, pulse " << k;
        EXPECT_NEAR(inStream[k], pulsesMs[k], 1) << "stream, pulse " << k;
    }
    EXPECT_NEAR(double(file.samples.size()) / 48, 900, 1);
}

// A device whose clock runs fast or slow against the host clock delivers more or fewer samples
// than its rate says. The track follows its heard times by stretching: every click stays where
// it was heard, no sample is lost or added, and the stream runs on in whole frames.
TEST_F(TrackTest, ADeviceClockRunningFastOrSlowIsFollowedWithoutABreak) {
    struct Case {
        double rate;
        double fast;  // 0.003: the device makes 0.3% more samples a second than its rate says
        double toleranceMs;
    };
    const Case cases[] = {
        {48000, 0.003, 5}, {48000, -0.003, 5}, {44100, 0.02, 20}, {16000, -0.02, 20}};
    const int seconds = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.fast * 100 << "% fast");
        // Assigned in place, because the opener and the writers refer to this very object. The
        // previous case's track is gone by now.
        file = FakeFile{};
        const std::size_t framesBefore = sentFrames().size();
        auto track = openTrack();
        // At 48000 Hz and 0.003 fast, the device really makes 48144 samples a second, so a buffer
        // of 4800 covers about 99.7 ms and the next is heard that much later, not 100 ms later.
        const double trueRate = c.rate * (1 + c.fast);
        const auto nominalFrames = std::size_t(c.rate / 10);
        std::int64_t made = 0;
        // The last buffer may run past 40 s by less than 100 ms, which is too short to reach
        // another click at 40.5 s, so exactly 40 are expected.
        while (double(made) / trueRate < seconds) {
            std::vector<float> samples(nominalFrames, 0.0f);
            for (std::size_t i = 0; i < nominalFrames; ++i) {
                // A 1 ms click half a second into every second of true time.
                const double ms = double(made + std::int64_t(i)) / trueRate * 1000;
                if (std::fmod(ms, 1000) >= 500 && std::fmod(ms, 1000) < 501)
                    samples[i] = 1.0f;
            }
            track->append(buffer(c.rate, samples), double(made) / trueRate * 1000);
            made += std::int64_t(nominalFrames);
        }
        TaskGroup group;
        track->finish(group);

        const auto inFile = risingEdgesMs(file.samples, 48);
        std::vector<float> streamed;
        auto frames = sentFrames();
        frames.erase(frames.begin(), frames.begin() + std::ptrdiff_t(framesBefore));
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const auto ms = std::stoll(frames[k].header.at("ms"));
            // Only the last frame may be short, as finish flushes the remainder. A short frame
            // earlier would mean the track had flushed and re-anchored instead of stretching.
            if (k + 1 < frames.size()) {
                ASSERT_EQ(frames[k].samples.size(), 1600u) << "frame " << k;
            }
            if (k > 0) {
                ASSERT_EQ(ms, std::stoll(frames[k - 1].header.at("ms")) + 100) << "frame " << k;
            }
            streamed.insert(streamed.end(), frames[k].samples.begin(), frames[k].samples.end());
        }
        const auto inStream = risingEdgesMs(streamed, 16);
        ASSERT_EQ(inFile.size(), std::size_t(seconds));
        ASSERT_EQ(inStream.size(), std::size_t(seconds));
        for (std::size_t k = 0; k < inFile.size(); ++k) {
            // Going by the nominal rate, the error would grow to about 120 ms over 40 s at 0.3%
            // and 800 ms at 2%, far outside the tolerances.
            EXPECT_NEAR(inFile[k], double(k) * 1000 + 500, c.toleranceMs) << "file, click " << k;
            EXPECT_NEAR(inStream[k], double(k) * 1000 + 500, c.toleranceMs)
                << "stream, click " << k;
        }
        EXPECT_NEAR(double(file.samples.size()) / 48, double(made) / trueRate * 1000,
                    c.toleranceMs);
    }
}

TEST_F(TrackTest, WiderBuffersAreMixedDownToOneChannel) {
    auto track = openTrack();
    AudioBuffer stereo;
    // Both channels share one block of 3200 values, left and right in turn, and the stride of 2
    // steps from one frame to the next.
    stereo.format = {16000, 2, true};
    stereo.frameLength = 1600;
    stereo.stride = 2;
    stereo.blocks = {std::vector<float>(3200)};
    for (std::size_t i = 0; i < 1600; ++i) {
        stereo.blocks[0][2 * i] = 0.5f;
        stereo.blocks[0][2 * i + 1] = -0.25f;
    }
    track->append(stereo, 0.0);
    const auto frames = sentFrames();
    ASSERT_EQ(frames.size(), 1u);
    // The mix is the average of the channels, (0.5 - 0.25) / 2 = 0.125, not their sum. A sample
    // from the middle of the frame stands for the rest.
    EXPECT_FLOAT_EQ(frames[0].samples[800], 0.125f);
}

}  // namespace
}  // namespace duorec
