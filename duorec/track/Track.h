#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Output.h"
#include "dispatch/TaskQueue.h"
#include "media/AudioBuffer.h"
#include "media/AudioConverter.h"
#include "track/ClockFollower.h"
#include "track/TrackWriter.h"

namespace duorec {

// What a track takes from the running program.
struct TrackEnvironment {
    const Scheduler& clock;
    MonoTime started;      // the origin of track time
    double startOffsetMs;  // where this part starts in the whole recording
    Output& output;
    TrackWriterOpener openFile;
    AudioFormat mono16;  // the stream's format
    AudioFormat mono48;  // the file's format
};

// One recorded channel of a meeting. It takes mono float buffers at whatever rate the
// capture delivers, appends them at 48 kHz to its file, streams them at 16 kHz to the parent
// as "pcm" frames of 1600 samples, and keeps the sums behind the level reports.
//
// File time equals track time: frame k of the file plays at k / 48 ms after start-up, and
// silence is written in front of the first sample (and across gaps) to keep it so. Buffers
// with heard times are resampled a little faster or slower to follow them (`ClockFollower`);
// only a gap of more than 250 ms re-anchors, and only an overlap of as much loses samples.
class Track {
  public:
    // "<name>.m4a" (or "<name>.<part>.m4a") in `dir`; a part 0 file replaces any earlier one.
    static std::unique_ptr<Track> inDirectory(std::string name, const std::filesystem::path& dir,
                                              std::int64_t part, TrackEnvironment& environment);
    // Exactly `file`, replacing any earlier one.
    static std::unique_ptr<Track> forFile(std::string name, std::filesystem::path file,
                                          TrackEnvironment& environment);

    Track(const Track&) = delete;
    Track& operator=(const Track&) = delete;

    // Prepares the file; on failure logs why and leaves the track without a writer, after
    // which only streaming works.
    void openWriter();

    // Takes one mono float buffer at any rate. `heardMs` is the track time of its first sample
    // when the capture knows it; without it the buffer is taken to end now.
    void append(const AudioBuffer& buffer, std::optional<double> heardMs = std::nullopt);

    // Appends one 48 kHz mono buffer to the file at `pts`.
    void write(const AudioBuffer& buffer);
    void write(std::span<const float> samples);

    // Sends the first `n` pending samples as one "pcm" frame.
    void emit(std::int64_t n);

    // Sends what the converters still hold to the file and the stream, and restarts them.
    void drainConverters();

    // Flushes the stream and re-anchors at the next buffer, which fills the gap with silence.
    void reanchor();

    // Flushes the stream and finalises the file, inside `group`.
    void finish(TaskGroup& group);

    // Abandons the file and removes it.
    void cancel();

    bool hasWriter() const { return writer != nullptr; }
    bool isWriting() const { return writer && writer->isWriting(); }
    int fragmentIntervalMs() const { return writer ? writer->fragmentIntervalMs() : 0; }

    const std::string name;
    const std::filesystem::path url;
    const bool fresh;

    std::unique_ptr<TrackWriter> writer;
    // The capture's rate to the file's and to the stream's. Once heard times call for a stretch
    // (until the next anchor), `conv48` is stretchable and the stream is made from its output,
    // so file and stream stay one time line at the cost of one stretchable resampler.
    std::optional<AudioConverter> conv48;
    std::optional<AudioConverter> conv16;
    AudioFormat srcFormat;
    std::int64_t pts = 0;
    std::optional<double> baseMs;
    std::int64_t sentSince = 0;
    std::vector<float> pending;
    // The length of the input taken since the anchor, as stretched: where the next buffer falls.
    double anchoredInputMs = 0;
    double sumSq = 0;
    std::int64_t count = 0;
    bool stream = true;

  private:
    Track(std::string name, std::filesystem::path url, bool fresh, TrackEnvironment& environment);

    // What `append` does once the buffer is clean, one channel and back on its heard time.
    void appendKept(const AudioBuffer& buffer, std::optional<double> heardMs,
                    std::optional<double> strayMs);
    void useConverters(const AudioFormat& format);
    bool streamsFromFileRate() const;
    void streamSamples(const AudioBuffer& buffer);
    void anchor(double frames, double rate, std::optional<double> heardMs);
    void fillSilenceTo(std::int64_t target);
    void takeStreamSamples(const AudioBuffer& buffer16);
    void log(const std::string& message) const { environment_.output.log(message); }

    TrackEnvironment& environment_;
    ClockFollower follower_;
    bool stretching_ = false;
};

}  // namespace duorec
