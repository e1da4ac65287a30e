/*
 * Joins the numbered part files of each track into that track's single file. For each track it
 * lists the parts, checks their start times, writes them in order with silence in the gaps,
 * decodes the result to check its length and puts it in place of the base file. The raw parts are
 * hard-linked into a subfolder before anything is replaced or deleted. A track that fails to join
 * sets a flag and the next one is still tried, but the part timelines are deleted only when no
 * track failed.
 */
#include "files/JoinParts.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "DuorecCore/PartFiles.h"
#include "files/DurableFiles.h"
#include "media/AudioFileReader.h"
#include "media/Handles.h"

namespace duorec {
namespace {

using media::UniqueFd;

constexpr std::int64_t silenceChunkFrames = 4800;  // 100 ms at 48 kHz
constexpr std::uint32_t readChunkFrames = 48000;
constexpr double framesPerMs = 48;
// How far the decoded length of a joined file may be from the length written before the join is
// rejected.
constexpr double lengthToleranceMs = 1000;
// A timeline is a few bytes; anything this large is not one.
constexpr std::size_t largestTimelineBytes = 1 << 20;
// No part starts a day into a meeting. A later start is a damaged timeline, and honouring it
// would write days of silence (or overflow the frame count).
constexpr double latestStartMs = 24 * 3600 * 1000.0;
// Ten seconds of joined audio between two updates of the progress line.
constexpr std::int64_t progressStepFrames = 10 * 48000;

const char* const trackNames[] = {"me", "them"};

void removeIgnoringFailure(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

bool isRegularFile(const std::filesystem::path& path) {
    struct stat status {};
    // stat() follows links, so a link to a regular file counts as one.
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The text of a small regular file. Opened without blocking, so a FIFO planted under the name
// cannot stall the join.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size > off_t(largestTimelineBytes))
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // The limit is checked again while reading, as the file may have grown since fstat().
        if (got < 0 || text.size() + std::size_t(got) > largestTimelineBytes)
            return std::nullopt;
        if (got == 0)
            return text;
        text.append(buffer, std::size_t(got));
    }
}

double timelineStartOf(const std::filesystem::path& file) {
    const auto text = readSmallFile(file);
    // NaN stands for a timeline that is missing or unreadable; isUsableStart() refuses it, and
    // with it the whole track.
    return text ? timelineStartMs(*text) : std::numeric_limits<double>::quiet_NaN();
}

bool isUsableStart(double startMs) {
    // The upper bound also keeps the later conversion to frames small: 86,400,000 ms times 48 is
    // 4,147,200,000 frames, far within 64 bits.
    return std::isfinite(startMs) && startMs >= 0 && startMs <= latestStartMs;
}

// The length in seconds the file states for its audio; NaN when it cannot be opened.
double statedSeconds(const std::filesystem::path& file) {
    if (!isRegularFile(file))
        return std::numeric_limits<double>::quiet_NaN();
    auto reader = AudioFileReader::open(file);
    if (!reader)
        return std::numeric_limits<double>::quiet_NaN();
    return double(reader->lengthFrames()) / reader->sampleRate();
}

bool isEmptyFile(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // A file whose size cannot be read does not count as empty, so it is not skipped but goes on
    // to be opened and reported.
    return !error && size == 0;
}

// Watches the joined file's writer, which `Track` owns, for how its finish ended.
class FinishWatch final : public TrackWriter {
  public:
    FinishWatch(std::unique_ptr<TrackWriter> writer, bool& completed)
        : writer_(std::move(writer)), completed_(completed) {}

    bool isWriting() const override { return writer_->isWriting(); }
    bool append(std::span<const float> samples, std::int64_t pts) override {
        return writer_->append(samples, pts);
    }
    bool finish() override {
        // The result is passed on and also noted in the Joiner, which reads it after the track has
        // finished.
        completed_ = writer_->finish();
        return completed_;
    }
    void cancel() override { writer_->cancel(); }
    std::string error() const override { return writer_->error(); }
    int fragmentIntervalMs() const override { return writer_->fragmentIntervalMs(); }

  private:
    std::unique_ptr<TrackWriter> writer_;
    // Refers to the Joiner's finished_, so the Joiner must outlive the writers it opens.
    bool& completed_;
};

// A line on the terminal that says how far the join is; cleared before every log line.
class Progress {
  public:
    explicit Progress(int fd) : fd_(fd) {}
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    ~Progress() { clear(); }

    void show(std::string_view track, std::size_t part, std::size_t parts, std::int64_t frames) {
        // A negative descriptor turns the display off; shown_ then stays false and clear() writes
        // nothing either.
        if (fd_ < 0)
            return;
        // Shown as minutes and seconds of joined audio: 8,880,000 frames are 185 seconds and
        // appear as 3:05.
        const auto seconds = frames / 48000;
        char line[160];
        std::snprintf(line, sizeof line, "\r\x1b[Kjoining %.*s: part %zu of %zu, %lld:%02lld",
                      int(track.size()), track.data(), part, parts,
                      static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
        shown_ = writeAll(fd_, line);
    }

    void clear() {
        if (shown_)
            writeAll(fd_, "\r\x1b[K");
        shown_ = false;
    }

  private:
    const int fd_;
    bool shown_ = false;
};

// A skipped part lets the join go on without it; a failed one gives up the whole track and leaves
// its parts in place.
enum class PartOutcome { joined, skipped, failed };

// Handles the tracks one after the other. finished_ belongs to the current track, while failed_
// and consumed_ build up over the whole run.
class Joiner {
  public:
    Joiner(const std::filesystem::path& dir, const TrackEnvironment& environment, int progressFd)
        : dir_(dir), environment_(environment), progress_(progressFd) {
        // The caller's function is captured from the parameter, by copy; calling
        // environment_.openFile from inside the wrapper would make it call itself. The wrapper
        // also holds `this`, so the Joiner must not be copied or moved.
        environment_.openFile =
            [open = environment.openFile, this](
                const std::filesystem::path& path,
                int encoderRate) -> Expected<std::unique_ptr<TrackWriter>, TrackWriterOpenError> {
            auto opened = open(path, encoderRate);
            if (!opened)
                return opened;
            return std::unique_ptr<TrackWriter>(
                std::make_unique<FinishWatch>(std::move(*opened), finished_));
        };
    }

    int run() {
        for (const char* track : trackNames) {
            auto parts = partsOf(track, dir_);
            if (!parts) {
                // Parts that cannot be listed cannot be joined; saying "nothing to join" would
                // let the parent take the base files as the whole meeting.
                log("join: can't read " + dir_.string() + ": " + parts.error());
                return 1;
            }
            joinTrack(track, *parts);
        }
        progress_.clear();
        // A part's timeline is named by number alone and serves both tracks. Deleting it while one
        // track has failed would leave that track without start times, and the next run would
        // refuse it.
        if (failed_)
            return 1;
        // A number may be listed twice, once for each track; the second removal finds nothing and
        // does no harm.
        for (const std::int64_t number : consumed_)
            removeIgnoringFailure(dir_ / partTimelineFileName(number));
        syncFolder(dir_);
        return 0;
    }

  private:
    void log(const std::string& message) {
        progress_.clear();
        environment_.output.log(message);
    }

    void joinTrack(const std::string& track, const std::vector<PartEntry>& parts) {
        // With no files, or only the base file, the track is already in its final form.
        if (std::none_of(parts.begin(), parts.end(), [](const auto& p) { return p.number >= 1; }))
            return;
        if (!std::all_of(parts.begin(), parts.end(),
                         [](const auto& p) { return isUsableStart(p.startMs); })) {
            log("join: missing or invalid part timeline");
            failed_ = true;
            return;
        }
        // The parts are sorted by number, so a base file can only be at the front.
        if (parts.front().number == 0 && holdsLaterParts(parts)) {
            tidy(parts);
            return;
        }

        const std::filesystem::path joinedFile = dir_ / (track + ".joined.m4a");
        removeIgnoringFailure(joinedFile);
        // Without this reset, a second track whose writer never finished would pass with the first
        // track's result.
        finished_ = false;
        auto joined = Track::forFile(track, joinedFile, environment_);
        joined->openWriter();

        std::size_t joinedParts = 0;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            progress_.show(track, i + 1, parts.size(), joined->pts);
            const PartOutcome outcome = appendPart(*joined, parts[i], i + 1, parts.size());
            if (outcome == PartOutcome::failed) {
                joined->cancel();
                removeIgnoringFailure(joinedFile);
                failed_ = true;
                return;
            }
            if (outcome == PartOutcome::joined)
                ++joinedParts;
        }
        // Reached only when each part was numbered and empty: an unreadable part has already ended
        // the track, and part 0 is never skipped.
        if (joinedParts == 0) {
            log("join: nothing readable for " + track);
            joined->cancel();
            failed_ = true;
            return;
        }

        TaskGroup group;
        joined->finish(group);
        // finished_ has its final value only once the group is done.
        group.wait();
        const auto length = finished_ ? decodedAudio(joinedFile) : std::nullopt;
        // Compares decoded audio with the frames written: 2,880,000 frames make 60,000 ms, so a
        // file that decodes to 60,040 ms passes and one of 58,900 ms is removed.
        if (!length || std::abs(*length - double(joined->pts) / framesPerMs) > lengthToleranceMs) {
            log("join: could not write the joined file for " + track);
            removeIgnoringFailure(joinedFile);
            failed_ = true;
            return;
        }
        commit(track, parts, joinedFile);
    }

    // True when part 0 already spans every later part, as it does when an earlier join replaced
    // it and stopped before deleting the parts. Empty parts hold no audio and are left out:
    // counting them would join part 0 with its own parts again and repeat their audio.
    bool holdsLaterParts(const std::vector<PartEntry>& parts) const {
        const double held = statedSeconds(parts.front().file);
        // Without a length for part 0 nothing is proven, so the track takes the ordinary join,
        // where an unreadable part fails it.
        if (!std::isfinite(held))
            return false;
        return std::all_of(parts.begin() + 1, parts.end(), [&](const PartEntry& part) {
            if (isEmptyFile(part.file))
                return true;
            const double length = statedSeconds(part.file);
            const double start = part.startMs / 1000;
            // For a part of 30 s starting at 60 s, a part 0 of 90 s passes both tests. The first
            // one matters for very short parts: a part of 0.05 s at 60 s would pass the second
            // test against a part 0 of just 60 s, although its audio is not in there.
            return std::isfinite(length) && held - 0.001 > start && held + 0.1 >= length + start;
        });
    }

    // Completes an earlier join that stopped after replacing part 0. All numbered parts are linked
    // before the first is deleted, so a failure while linking leaves every part in place for
    // another run.
    void tidy(const std::vector<PartEntry>& parts) {
        const auto fail = [&](const std::string& error) {
            log("join: couldn't retain recovered parts: " + error);
            failed_ = true;
        };
        for (const PartEntry& part : parts) {
            // Part 0 is the joined file here, not a raw part, so it gets no link.
            if (part.file == parts.front().file)
                continue;
            if (auto kept = retainAudio(part.file, dir_); !kept)
                return fail(kept.error());
        }
        // The first call makes the links last, the second the name of the folder that holds them;
        // both come before the deletions.
        syncFolder(dir_ / "original");
        syncFolder(dir_);
        for (const PartEntry& part : parts) {
            if (part.number < 1)
                continue;
            if (::unlink(part.file.c_str()) != 0)
                return fail(errorDescription(errno));
            consumed_.push_back(part.number);
        }
        syncFolder(dir_);
    }

    PartOutcome appendPart(Track& joined, const PartEntry& part, std::size_t index,
                           std::size_t count) {
        const std::string name = part.file.filename().string();
        // An empty part 0 is not skipped: it goes on to be opened like a part with content.
        if (part.number >= 1 && isEmptyFile(part.file)) {
            log("join: " + name + " is empty; skipped");
            return PartOutcome::skipped;
        }
        // Only a regular file is opened: a FIFO or a device under a part's name would block.
        auto reader = isRegularFile(part.file)
                          ? AudioFileReader::open(part.file, AudioFileReader::Output::mono48k)
                          : Expected<AudioFileReader>::failure("not a regular file");
        if (!reader) {
            log("join: unreadable " + name + "; keeping all parts");
            return PartOutcome::failed;
        }

        // A part that starts before the joined audio ends follows it directly: overlapping
        // audio is moved later, never mixed.
        static const std::vector<float> silence(silenceChunkFrames, 0.0f);
        // Start times become frame positions in the joined audio. A part at 1250.5 ms belongs at
        // frame 60,024; if the audio ends at frame 50,000, the gap of 10,024 is filled with 4800,
        // 4800 and 424 frames of silence.
        const auto target = static_cast<std::int64_t>(part.startMs * framesPerMs);
        while (joined.pts < target) {
            const std::int64_t before = joined.pts;
            joined.write(std::span<const float>(silence).first(
                std::size_t(std::min(target - joined.pts, silenceChunkFrames))));
            // A write that adds nothing would keep this loop going forever; the check after it
            // turns the shortfall into a failure.
            if (joined.pts == before)
                break;
        }
        if (joined.pts < target)
            return PartOutcome::failed;

        std::int64_t nextProgress = joined.pts + progressStepFrames;
        for (;;) {
            auto buffer = reader->read(readChunkFrames);
            if (!buffer) {
                log("join: bad audio in part " + std::to_string(part.number));
                return PartOutcome::failed;
            }
            // An empty buffer marks the end of the part, unlike a failed read, which rejects it.
            if (buffer->frameLength == 0)
                return PartOutcome::joined;
            const std::int64_t before = joined.pts;
            joined.write(*buffer);
            // pts must grow by exactly what was read. A lost or shortened write would pull all
            // later audio forward, so the track is given up.
            if (joined.pts != before + std::int64_t(buffer->frameLength))
                return PartOutcome::failed;
            if (joined.pts >= nextProgress) {
                progress_.show(joined.name, index, count, joined.pts);
                nextProgress = joined.pts + progressStepFrames;
            }
        }
    }

    // Makes the verified joined file the track's file. Every raw part is kept as a hard link
    // first and the links are made durable, then the file is renamed into place and that is
    // made durable, and only then are the numbered parts deleted: at no moment does a crash
    // leave a part's audio without a name.
    void commit(const std::string& track, const std::vector<PartEntry>& parts,
                const std::filesystem::path& joinedFile) {
        const std::filesystem::path base = dir_ / trackFileName(track, 0);
        const auto fail = [&](const std::string& error) {
            log("join: can't write " + base.string() + ": " + error);
            failed_ = true;
        };
        // The base file is kept too when there is one, because the rename below takes its name
        // away from the old audio.
        for (const PartEntry& part : parts) {
            if (auto kept = retainAudio(part.file, dir_); !kept)
                return fail(kept.error());
        }
        syncFolder(dir_ / "original");
        if (auto synced = syncFile(joinedFile); !synced)
            return fail(synced.error());
        std::error_code error;
        // If no base was seen, the move refuses to overwrite one that has appeared since, as its
        // audio has not been kept. An error from exists() counts as absent and so takes the same
        // careful way.
        const bool replacing = std::filesystem::exists(base, error);
        if (auto placed = replacing ? replaceFile(joinedFile, base) : moveFile(joinedFile, base);
            !placed)
            return fail(placed.error());
        syncFolder(dir_);
        for (const PartEntry& part : parts) {
            // A part that cannot be deleted is left out of consumed_ but does not fail the track,
            // as its audio is already in the base file. In tidy() a failed deletion does count.
            if (part.number >= 1 && ::unlink(part.file.c_str()) == 0)
                consumed_.push_back(part.number);
        }
        syncFolder(dir_);
    }

    const std::filesystem::path dir_;
    TrackEnvironment environment_;
    Progress progress_;
    bool finished_ = false;  // whether the joined file's writer completed its finish
    // Never reset, so one failed track is enough for run() to return 1.
    bool failed_ = false;
    // Numbers of the parts whose files are gone; their timelines go when the whole join worked.
    std::vector<std::int64_t> consumed_;
};

}  // namespace

double timelineStartMs(std::string_view json) {
    const auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object and ends here as well.
    if (!parsed.is_object())
        return std::numeric_limits<double>::quiet_NaN();
    const auto start = parsed.find("startMs");
    if (start == parsed.end() || !start->is_number())
        return std::numeric_limits<double>::quiet_NaN();
    return start->get<double>();
}

Expected<std::vector<PartEntry>> partsOf(std::string_view track, const std::filesystem::path& dir) {
    using Result = Expected<std::vector<PartEntry>>;
    std::vector<PartEntry> parts;
    std::error_code error;
    const std::filesystem::path base = dir / trackFileName(track, 0);
    // The base file has no start time to look up; it begins the track at 0.
    if (std::filesystem::exists(base, error))
        parts.push_back({0, base, 0});
    std::filesystem::directory_iterator entry(dir, error);
    // Stepping with an error code makes a failed listing end the loop instead of throwing. The
    // check after the loop then rejects the partial list, which would otherwise pass for a
    // complete one with parts missing.
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const auto parsed = parseTrackFileName(entry->path().filename().string());
        // Number 0 is left out because the base file was already added above.
        if (!parsed || parsed->track != track || parsed->part <= 0)
            continue;
        parts.push_back({parsed->part, entry->path(),
                         timelineStartOf(dir / partTimelineFileName(parsed->part))});
    }
    if (error)
        return Result::failure(error.message());
    // Ascending order matters twice: appendPart() can only add at the end, and joinTrack() looks
    // for part 0 at the front. Names with an equal number keep the order in which they were
    // listed.
    std::stable_sort(parts.begin(), parts.end(),
                     [](const PartEntry& a, const PartEntry& b) { return a.number < b.number; });
    return parts;
}

Expected<std::string> newUuid() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // The call may be interrupted or return fewer bytes than asked for, so the array is filled
        // step by step.
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return Expected<std::string>::failure(errorDescription(errno));
        filled += std::size_t(got);
    }
    // Four bits are fixed here and two in the next line; the rest stay random. For example, 0xA7
    // becomes 0x47 in byte 6, and 0xF3 becomes 0xB3 in byte 8.
    bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4: random
    bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80);  // the standard variant
    std::string text;
    static const char digits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

// Gives the file a second name in "original" without copying its data, so the audio survives when
// the first name is deleted or replaced. Both names must be on one file system.
Status retainAudio(const std::filesystem::path& file, const std::filesystem::path& dir) {
    const std::filesystem::path folder = dir / "original";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return Status::failure(error.message());
    const auto uuid = newUuid();
    if (!uuid)
        return Status::failure(uuid.error());
    // The random prefix keeps names apart when both an old and a new base file are kept over time.
    // A run repeated after a failure adds further links to the same parts.
    const std::filesystem::path link = folder / (*uuid + "-" + file.filename().string());
    if (::link(file.c_str(), link.c_str()) != 0)
        return Status::failure(errorDescription(errno));
    return success();
}

// Returns the length in milliseconds by decoding the whole file rather than trusting the length it
// states, so a file that breaks off with a read error yields nothing.
std::optional<double> decodedAudio(const std::filesystem::path& file) {
    if (!isRegularFile(file))
        return std::nullopt;
    auto reader = AudioFileReader::open(file, AudioFileReader::Output::mono48k);
    if (!reader)
        return std::nullopt;
    std::int64_t frames = 0;
    for (;;) {
        auto buffer = reader->read(readChunkFrames);
        if (!buffer)
            return std::nullopt;
        // At 48 frames per millisecond, 480,000 decoded frames give 10,000 ms.
        if (buffer->frameLength == 0)
            return double(frames) / framesPerMs;
        frames += buffer->frameLength;
    }
}

int joinParts(const std::filesystem::path& dir, const TrackEnvironment& environment,
              int progressFd) {
    // The Joiner wraps openFile in its own copy of the environment, so the caller's stays as it
    // was.
    return Joiner(dir, environment, progressFd).run();
}

}  // namespace duorec
