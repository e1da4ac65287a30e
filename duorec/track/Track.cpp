#include "track/Track.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "DuorecCore/PartFiles.h"

namespace duorec {
namespace {

constexpr std::size_t streamFrameSamples = 1600;   // 100 ms at 16 kHz
constexpr std::int64_t silenceChunkFrames = 4800;  // 100 ms at 48 kHz
// Heard times further than this from where the samples so far reach are a gap in the capture
// (re-anchored, with silence) or an overlap (the overlapping samples dropped); anything nearer
// is the device's clock, followed by stretching.
constexpr double heardGapMs = 250;
// A track resamples at the fixed ratio, which passes equal rates through untouched and costs a
// fraction of a stretchable one, until its heard times first call for a stretch this far from 1.
constexpr double leastStretch = 1e-5;

void removeIgnoringFailure(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

std::optional<AudioConverter> makeConverter(const AudioFormat& from, const AudioFormat& to,
                                            bool stretchable) {
    auto converter =
        stretchable ? AudioConverter::makeStretchable(from, to) : AudioConverter::make(from, to);
    if (!converter)
        return std::nullopt;
    return std::move(*converter);
}

// A copy with NaNs and infinities silenced, or nothing when the buffer has none. One NaN would
// otherwise spread through the resamplers' filters and stay in the level sums for good.
std::optional<AudioBuffer> withoutNonFiniteSamples(const AudioBuffer& buffer) {
    const auto finite = [](float sample) { return std::isfinite(sample); };
    const bool clean = std::all_of(
        buffer.blocks.begin(), buffer.blocks.end(),
        [&](const auto& block) { return std::all_of(block.begin(), block.end(), finite); });
    if (clean)
        return std::nullopt;
    AudioBuffer copy = buffer;
    for (auto& block : copy.blocks) {
        std::replace_if(
            block.begin(), block.end(), [&](float s) { return !finite(s); }, 0.0f);
    }
    return copy;
}

}  // namespace

std::unique_ptr<Track> Track::inDirectory(std::string name, const std::filesystem::path& dir,
                                          std::int64_t part, TrackEnvironment& environment) {
    auto url = dir / trackFileName(name, part);
    return std::unique_ptr<Track>(
        new Track(std::move(name), std::move(url), part == 0, environment));
}

std::unique_ptr<Track> Track::forFile(std::string name, std::filesystem::path file,
                                      TrackEnvironment& environment) {
    return std::unique_ptr<Track>(new Track(std::move(name), std::move(file), true, environment));
}

Track::Track(std::string name, std::filesystem::path url, bool fresh, TrackEnvironment& environment)
    : name(std::move(name)), url(std::move(url)), fresh(fresh), environment_(environment) {}

void Track::openWriter() {
    if (fresh)
        removeIgnoringFailure(url);
    for (const int rate : {48000, 32000}) {
        auto opened = environment_.openFile(url, rate);
        if (opened) {
            writer = std::move(*opened);
            return;
        }
        if (opened.error().fileNotCreated) {
            log("can't write " + url.string());
            return;
        }
        log("can't start HE-AAC at " + std::to_string(rate) + ": " + opened.error().description);
        removeIgnoringFailure(url);
    }
    log("can't start HE-AAC audio for " + url.string());
}

void Track::append(const AudioBuffer& input, std::optional<double> heardMs) {
    // A buffer with a broken rate or no frames carries no time and no sound.
    if (input.frameLength == 0 || !isUsableSampleRate(input.format.sampleRate))
        return;
    // Captures hand over one channel; anything wider (a fixture file, say) is mixed down first.
    std::optional<AudioBuffer> mixed;
    if (input.format.channelCount != 1) {
        mixed = mono(input, /*firstOnly=*/false);
        if (!mixed)
            return;
    }
    const AudioBuffer& oneChannel = mixed ? *mixed : input;
    std::optional<AudioBuffer> cleaned = withoutNonFiniteSamples(oneChannel);
    const AudioBuffer& buffer = cleaned ? *cleaned : oneChannel;
    if (heardMs && !std::isfinite(*heardMs))
        heardMs.reset();
    const double rate = buffer.format.sampleRate;
    const double frames = buffer.frameLength;

    std::optional<AudioBuffer> trimmed;
    std::optional<double> strayMs;
    if (heardMs && baseMs) {
        const double stray = *heardMs - (*baseMs + anchoredInputMs);
        if (stray > heardGapMs) {
            reanchor();
        } else if (stray < -heardGapMs) {
            // Heard earlier than what is written: the samples that would overlap it are dropped.
            const auto skipped =
                static_cast<std::uint32_t>(std::min(frames, std::round(-stray * rate / 1000)));
            if (skipped == buffer.frameLength)
                return;
            trimmed = mono(buffer, /*firstOnly=*/true);
            if (!trimmed)
                return;
            auto& samples = trimmed->blocks[0];
            samples.erase(samples.begin(), samples.begin() + skipped);
            trimmed->frameLength -= skipped;
        } else {
            strayMs = stray;
        }
    }
    const AudioBuffer& kept = trimmed ? *trimmed : buffer;
    appendKept(kept,
               heardMs ? std::optional<double>(*heardMs + (frames - kept.frameLength) / rate * 1000)
                       : std::nullopt,
               strayMs);
}

void Track::appendKept(const AudioBuffer& buffer, std::optional<double> heardMs,
                       std::optional<double> strayMs) {
    const double rate = buffer.format.sampleRate;
    const double frames = buffer.frameLength;
    const double spanMs = frames / rate * 1000;

    if (!baseMs) {
        // A fresh time line: the device's clock is learnt again, at the fixed ratio until its
        // heard times call for a stretch.
        follower_ = ClockFollower{};
        stretching_ = false;
    } else if (strayMs) {
        const double stretch = follower_.follow(*strayMs, spanMs);
        stretching_ = stretching_ || std::abs(stretch - 1) >= leastStretch;
    }
    useConverters(buffer.format);
    if (!baseMs)
        anchor(frames, rate, heardMs);
    if (stretching_ && conv48)
        conv48->setStretch(follower_.stretch());
    anchoredInputMs += spanMs * (conv48 ? conv48->stretch() : 1);

    if (conv48) {
        auto converted = convert(*conv48, buffer);
        if (!converted) {
            log("convert failed: " + converted.error());
        } else if (*converted) {
            write(**converted);
            if (streamsFromFileRate())
                streamSamples(**converted);
        }
    }
    if (!streamsFromFileRate())
        streamSamples(buffer);
}

void Track::useConverters(const AudioFormat& format) {
    if (conv48 && format == srcFormat && conv48->isStretchable() == stretching_)
        return;
    drainConverters();
    srcFormat = format;
    conv48 = makeConverter(format, environment_.mono48, stretching_);
    conv16 = makeConverter(stretching_ ? environment_.mono48 : format, environment_.mono16, false);
}

bool Track::streamsFromFileRate() const {
    return conv48 && conv48->isStretchable();
}

void Track::streamSamples(const AudioBuffer& buffer) {
    if (!conv16 || buffer.frameLength == 0)
        return;
    auto converted = convert(*conv16, buffer);
    if (!converted) {
        log("convert failed: " + converted.error());
    } else if (*converted && (*converted)->frameLength > 0) {
        takeStreamSamples(**converted);
    }
}

void Track::anchor(double frames, double rate, std::optional<double> heardMs) {
    const double nowMs =
        std::chrono::duration<double, std::milli>(environment_.clock.now() - environment_.started)
            .count();
    // Without a heard time the buffer is taken to have ended just now.
    const double anchorMs = heardMs ? *heardMs : nowMs - frames / rate * 1000;
    baseMs = anchorMs < 0 ? 0 : anchorMs;
    sentSince = 0;
    anchoredInputMs = 0;
    fillSilenceTo(static_cast<std::int64_t>(*baseMs * 48));
}

void Track::fillSilenceTo(std::int64_t target) {
    static const std::vector<float> silence(silenceChunkFrames, 0.0f);
    while (pts < target) {
        const std::int64_t before = pts;
        write(std::span<const float>(silence).first(
            static_cast<std::size_t>(std::min(target - pts, silenceChunkFrames))));
        if (pts == before)
            break;
    }
}

void Track::takeStreamSamples(const AudioBuffer& buffer16) {
    const float* samples = buffer16.channel(0);
    for (std::uint32_t i = 0; i < buffer16.frameLength; ++i) {
        const float sample = samples[i];
        pending.push_back(sample);
        sumSq += static_cast<double>(sample * sample);
    }
    count += buffer16.frameLength;
    while (pending.size() >= streamFrameSamples)
        emit(streamFrameSamples);
}

void Track::write(const AudioBuffer& buffer) {
    if (buffer.frameLength == 0 || buffer.blocks.empty())
        return;
    write(std::span<const float>(buffer.channel(0), buffer.frameLength));
}

void Track::write(std::span<const float> samples) {
    if (!writer || !writer->isWriting() || samples.empty())
        return;
    if (writer->append(samples, pts)) {
        pts += static_cast<std::int64_t>(samples.size());
        return;
    }
    if (!writer->isWriting()) {
        // The file failed for good (a full disk, say): say why once; streaming goes on.
        const std::string error = writer->error();
        log(name + ": " + (error.empty() ? "not finished" : error));
        return;
    }
    log(name + ": writer busy, dropped " + std::to_string(samples.size()) + " samples");
}

void Track::emit(std::int64_t n) {
    if (n <= 0 || !baseMs)
        return;
    const auto taken =
        static_cast<std::size_t>(std::min<std::int64_t>(n, std::int64_t(pending.size())));
    std::vector<float> chunk(pending.begin(), pending.begin() + std::ptrdiff_t(taken));
    pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(taken));
    const std::int64_t sentBefore = sentSince;
    sentSince += std::int64_t(taken);
    if (!stream)
        return;
    const double ms = *baseMs + environment_.startOffsetMs + double(sentBefore) / 16;
    environment_.output.send(
        {{"t", "pcm"}, {"track", name}, {"ms", std::llround(ms)}, {"n", taken}},
        samplePayload(chunk));
}

void Track::drainConverters() {
    if (conv48) {
        if (auto tail = conv48->drain(); tail && tail->frameLength > 0) {
            write(*tail);
            if (streamsFromFileRate())
                streamSamples(*tail);
        }
    }
    if (conv16) {
        if (auto tail = conv16->drain(); tail && tail->frameLength > 0)
            takeStreamSamples(*tail);
    }
}

void Track::reanchor() {
    // What the converters still hold belongs before the gap; left in, it would come out after
    // the next anchor and push everything after it late by the filters' delay.
    drainConverters();
    emit(std::int64_t(pending.size()));
    baseMs.reset();
}

void Track::finish(TaskGroup& group) {
    drainConverters();
    emit(std::int64_t(pending.size()));
    if (!writer || !writer->isWriting())
        return;
    if (pts == 0) {
        writer->cancel();
        removeIgnoringFailure(url);
        return;
    }
    group.enter();
    if (!writer->finish()) {
        const std::string error = writer->error();
        log(name + ": " + (error.empty() ? "not finished" : error));
    }
    group.leave();
}

void Track::cancel() {
    if (writer)
        writer->cancel();
    removeIgnoringFailure(url);
}

}  // namespace duorec
