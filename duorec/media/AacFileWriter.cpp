#include "media/AacFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "media/AudioBuffer.h"
#include "media/AudioConverter.h"
#include "media/Handles.h"
#include "media/Mp4Header.h"

namespace duorec {

using namespace media;

namespace {

constexpr int kIoBufferSize = 64 * 1024;
// Silence that fills a gap before appended samples is encoded in pieces of this many frames,
// so a long gap never needs one large allocation.
constexpr std::int64_t kSilencePiece = 4800;
// An encoder fed nothing but silence settles into a short cycle of access units (seen: one
// unit for AAC-LC and the 32 kHz fallback, three for HE-AAC at 48 kHz). Cycles up to this
// length are looked for, each confirmed over three turns.
constexpr std::size_t kLongestSilentCycle = 4;
constexpr std::size_t kSilentTurns = 3;

bool isSilent(std::span<const float> samples) {
    return std::all_of(samples.begin(), samples.end(), [](float sample) { return sample == 0; });
}

std::string errnoText(int error) {
    return std::strerror(error);
}

// Where libavformat's output goes: a file descriptor written with plain write(2), so that the
// writer decides when data reaches the disk and sees the exact errno of a failed write.
// While `capturing`, bytes are collected instead, to let the header be amended first.
struct FileSink {
    int fd = -1;
    bool capturing = false;
    std::vector<std::uint8_t> captured;
    int error = 0;         // errno of the first failure; later writes are refused
    off_t syncedSize = 0;  // the file's size at the last successful sync

    static int write(void* opaque, std::uint8_t* data, int size) {
        auto* sink = static_cast<FileSink*>(opaque);
        if (sink->error != 0) {
            return AVERROR(sink->error);
        }
        if (sink->capturing) {
            sink->captured.insert(sink->captured.end(), data, data + size);
            return size;
        }
        if (!sink->writeAll(data, static_cast<std::size_t>(size))) {
            return AVERROR(sink->error);
        }
        return size;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* sink = static_cast<FileSink*>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat status {};
            return fstat(sink->fd, &status) == 0 ? status.st_size : AVERROR(errno);
        }
        const off_t position = lseek(sink->fd, offset, whence & ~AVSEEK_FORCE);
        return position < 0 ? AVERROR(errno) : position;
    }

    bool writeAll(const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd, data, size);
            if (written < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = errno;
                return false;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    bool sync() {
        if (fdatasync(fd) != 0 && errno != EINVAL) {
            error = errno;
            return false;
        }
        if (const off_t size = lseek(fd, 0, SEEK_CUR); size >= 0) {
            syncedSize = size;
        }
        return true;
    }

    // Cuts off what was written after the last sync, such as a fragment that a full disk cut
    // short: decoders reject a partial last fragment, so the file must end where one closed.
    void cutToLastSync() {
        if (ftruncate(fd, syncedSize) == 0) {
            fdatasync(fd);
        }
    }

    // The description of a failed libavformat call: the errno seen by the sink when there was
    // one (the call's own code is often a generic I/O error), else the call's code.
    std::string describe(int code) const {
        return error != 0 ? errnoText(error) : avErrorText(code);
    }
};

IoContextPtr makeIo(FileSink& sink, bool seekable) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) {
        return nullptr;
    }
    IoContextPtr io(avio_alloc_context(buffer, kIoBufferSize, 1, &sink, nullptr, &FileSink::write,
                                       seekable ? &FileSink::seek : nullptr));
    if (!io) {
        av_free(buffer);
    }
    return io;
}

// An ipod (M4A) muxer with one AAC stream writing through `io`.
Expected<OutputFormatPtr> makeMuxer(AVIOContext* io, const AacEncoder& encoder) {
    using Result = Expected<OutputFormatPtr>;
    AVFormatContext* raw = nullptr;
    if (const int code = avformat_alloc_output_context2(&raw, nullptr, "ipod", nullptr); code < 0) {
        return Result::failure(avErrorText(code));
    }
    OutputFormatPtr muxer(raw);
    muxer->pb = io;
    muxer->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVStream* stream = avformat_new_stream(muxer.get(), nullptr);
    if (stream == nullptr) {
        return Result::failure(avErrorText(AVERROR(ENOMEM)));
    }
    AVCodecParameters* parameters = stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_AUDIO;
    parameters->codec_id = AV_CODEC_ID_AAC;
    // The track counts in core samples; the configuration tells decoders the output rate.
    parameters->sample_rate = encoder.coreSampleRate();
    parameters->bit_rate = encoder.settings().bitRate;
    parameters->frame_size = encoder.coreFrameLength();
    av_channel_layout_default(&parameters->ch_layout, 1);
    const auto config = encoder.audioSpecificConfig();
    parameters->extradata =
        static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (parameters->extradata == nullptr) {
        return Result::failure(avErrorText(AVERROR(ENOMEM)));
    }
    std::memcpy(parameters->extradata, config.data(), config.size());
    parameters->extradata_size = static_cast<int>(config.size());
    stream->time_base = AVRational{1, encoder.coreSampleRate()};
    return muxer;
}

void syncFolder(const std::filesystem::path& file) {
    UniqueFd folder(::open(file.parent_path().empty() ? "." : file.parent_path().c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) {
        fsync(folder.get());
    }
}

// Copies the packets of the fragmented file at `source` into a standard M4A at `target`,
// shifted earlier by the encoder delay so that the muxer records the delay in an edit list.
// The stream ends at `endTime` core samples after the delay (0: at its last access unit): the
// last packet's duration is cut there and packets past it (the encoder's flush) are left out,
// so the edit list states the exact length that went in rather than whole access units.
Status remuxWithEditList(const std::filesystem::path& source, const std::filesystem::path& target,
                         const AacEncoder& encoder, std::int64_t endTime) {
    AVFormatContext* rawInput = nullptr;
    if (const int code = avformat_open_input(&rawInput, source.c_str(), nullptr, nullptr);
        code < 0) {
        return Status::failure("can't reopen the recording: " + avErrorText(code));
    }
    InputFormatPtr input(rawInput);
    const int audio = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audio < 0) {
        return Status::failure("no audio in the recording: " + avErrorText(audio));
    }
    const AVRational inputBase = input->streams[audio]->time_base;

    FileSink sink;
    // Whatever has the name is a leftover; a link planted there must not redirect the write.
    ::unlink(target.c_str());
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        return Status::failure(errnoText(errno));
    }
    sink.fd = fd.get();
    IoContextPtr io = makeIo(sink, true);
    if (!io) {
        return Status::failure(avErrorText(AVERROR(ENOMEM)));
    }
    auto muxer = makeMuxer(io.get(), encoder);
    if (!muxer) {
        return Status::failure(muxer.error());
    }
    AVStream* stream = (*muxer)->streams[0];
    Options options;
    // The edit list's duration counts in the movie's timescale; in core samples it is exact.
    av_dict_set_int(&options.dictionary, "movie_timescale", encoder.coreSampleRate(), 0);
    if (const int code = avformat_write_header(muxer->get(), &options.dictionary); code < 0) {
        return Status::failure(sink.describe(code));
    }
    const AVRational outputBase = stream->time_base;
    const AVRational coreSamples{1, encoder.coreSampleRate()};
    const std::int64_t priming = av_rescale_q(encoder.coreDelay(), coreSamples, outputBase);
    const std::int64_t end = endTime > 0 ? av_rescale_q(endTime, coreSamples, outputBase)
                                         : std::numeric_limits<std::int64_t>::max();

    PacketPtr packet(av_packet_alloc());
    if (!packet) {
        return Status::failure(avErrorText(AVERROR(ENOMEM)));
    }
    for (;;) {
        const int code = av_read_frame(input.get(), packet.get());
        if (code == AVERROR_EOF) {
            break;
        }
        if (code < 0) {
            return Status::failure("can't read the recording: " + avErrorText(code));
        }
        if (packet->stream_index != audio) {
            av_packet_unref(packet.get());
            continue;
        }
        av_packet_free_side_data(packet.get());
        packet->pts = av_rescale_q(packet->pts, inputBase, outputBase) - priming;
        packet->dts = av_rescale_q(packet->dts, inputBase, outputBase) - priming;
        // Every access unit holds one frame; the demuxer leaves durations unset.
        packet->duration = av_rescale_q(encoder.coreFrameLength(), coreSamples, outputBase);
        if (packet->pts >= end) {
            av_packet_unref(packet.get());
            continue;
        }
        if (packet->pts > end - packet->duration) {
            packet->duration = end - packet->pts;
        }
        packet->stream_index = 0;
        packet->pos = -1;
        const int written = av_write_frame(muxer->get(), packet.get());
        av_packet_unref(packet.get());
        if (written < 0) {
            return Status::failure(sink.describe(written));
        }
    }
    if (const int code = av_write_trailer(muxer->get()); code < 0) {
        return Status::failure(sink.describe(code));
    }
    avio_flush(io.get());
    if (sink.error != 0 || !sink.sync()) {
        return Status::failure(errnoText(sink.error));
    }
    muxer->reset();
    io.reset();
    if (fd.close() != 0) {
        return Status::failure(errnoText(errno));
    }
    return success();
}

}  // namespace

struct AacFileWriter::Impl {
    std::filesystem::path path;
    AacSettings settings;
    double inputRate = 0;
    AacEncoder encoder;
    std::optional<AudioConverter> resampler;

    // Declared in the order they depend on each other, so they are released in reverse.
    UniqueFd fd;
    FileSink sink;
    IoContextPtr io;
    OutputFormatPtr muxer;
    PacketPtr packet;

    State state = State::writing;
    std::string error;
    std::int64_t framesAppended = 0;
    std::int64_t samplesEncoded = 0;  // at the encoder's rate, resampler tail included
    std::int64_t nextPts = 0;         // core samples of the access units written
    std::int64_t fragmentStart = 0;   // nextPts when the open fragment began
    // Fragments end at fixed points of the decoded time line (the priming comes on top of the
    // first), so fragment k closes once k * 5 s of audio are encoded, with no drift.
    std::int64_t fragmentEnd = 0;

    Impl(std::filesystem::path filePath, const AacSettings& aacSettings, double rate,
         AacEncoder aacEncoder)
        : path(std::move(filePath)),
          settings(aacSettings),
          inputRate(rate),
          encoder(std::move(aacEncoder)) {}

    // The last access units of the silence being encoded now, oldest first; empty while the
    // encoder takes sound.
    bool encodingSilence = false;
    std::vector<std::vector<std::uint8_t>> silentUnits;
    // Silence taken but not written yet: less than a turn of the settled cycle.
    std::int64_t pendingSilence = 0;

    void fail(std::string description) {
        state = State::failed;
        error = std::move(description);
    }

    // A write failed while recording: the file goes back to its last closed fragment.
    void failWriting(std::string description) {
        if (fd) {
            sink.cutToLastSync();
        }
        fail(std::move(description));
    }

    void releaseOutput() {
        muxer.reset();
        io.reset();
        fd.reset();
    }

    std::optional<std::string> startFile() {
        io = makeIo(sink, false);
        packet.reset(av_packet_alloc());
        if (!io || !packet) {
            return avErrorText(AVERROR(ENOMEM));
        }
        auto made = makeMuxer(io.get(), encoder);
        if (!made) {
            return made.error();
        }
        muxer = std::move(*made);
        Options options;
        // Fragments are addressed relative to their own moof so that the header can grow by the
        // gapless record without moving any offset the muxer wrote.
        av_dict_set(&options.dictionary, "movflags", "empty_moov+frag_custom+default_base_moof", 0);
        sink.capturing = true;
        const int code = avformat_write_header(muxer.get(), &options.dictionary);
        if (code >= 0) {
            avio_flush(io.get());
        }
        sink.capturing = false;
        if (code < 0) {
            return sink.describe(code);
        }
        if (!addItunesItem(sink.captured, "iTunSMPB", gaplessRecord(encoder.coreDelay()))) {
            return std::string("unexpected header layout");
        }
        if (!sink.writeAll(sink.captured.data(), sink.captured.size()) || !sink.sync()) {
            return errnoText(sink.error);
        }
        sink.captured = {};
        return std::nullopt;
    }

    Status writeAccessUnit(std::span<const std::uint8_t> unit) {
        if (const int code = av_new_packet(packet.get(), static_cast<int>(unit.size())); code < 0) {
            return Status::failure(avErrorText(code));
        }
        std::memcpy(packet->data, unit.data(), unit.size());
        const AVRational base = muxer->streams[0]->time_base;
        const AVRational samples{1, encoder.coreSampleRate()};
        packet->pts = packet->dts = av_rescale_q(nextPts, samples, base);
        packet->duration = av_rescale_q(encoder.coreFrameLength(), samples, base);
        packet->stream_index = 0;
        packet->flags = AV_PKT_FLAG_KEY;
        const int code = av_write_frame(muxer.get(), packet.get());
        av_packet_unref(packet.get());
        if (code < 0) {
            return Status::failure(sink.describe(code));
        }
        nextPts += encoder.coreFrameLength();
        if (encodingSilence) {
            silentUnits.emplace_back(unit.begin(), unit.end());
            if (silentUnits.size() > kLongestSilentCycle * kSilentTurns) {
                silentUnits.erase(silentUnits.begin());
            }
        }
        if (nextPts >= fragmentEnd) {
            while (fragmentEnd <= nextPts) {
                fragmentEnd += fragmentSamples();
            }
            return closeFragment();
        }
        return success();
    }

    std::int64_t fragmentSamples() const {
        return std::int64_t{encoder.coreSampleRate()} * fragmentIntervalMs() / 1000;
    }

    Status closeFragment() {
        if (nextPts == fragmentStart) {
            return success();
        }
        const int code = av_write_frame(muxer.get(), nullptr);
        if (code < 0) {
            return Status::failure(sink.describe(code));
        }
        avio_flush(io.get());
        if (sink.error != 0 || !sink.sync()) {
            return Status::failure(errnoText(sink.error));
        }
        fragmentStart = nextPts;
        return success();
    }

    Status encode(std::span<const float> samples) {
        const AacEncoder::Sink toFile = [this](std::span<const std::uint8_t> unit) {
            return writeAccessUnit(unit);
        };
        if (!resampler) {
            samplesEncoded += static_cast<std::int64_t>(samples.size());
            return encoder.encode(samples, toFile);
        }
        AudioBuffer in;
        in.format = AudioFormat::mono(inputRate);
        in.frameLength = static_cast<std::uint32_t>(samples.size());
        in.stride = 1;
        in.blocks.emplace_back(samples.begin(), samples.end());
        auto out = convert(*resampler, in);
        if (!out) {
            return Status::failure("resampling failed: " + out.error());
        }
        if (!*out) {
            return success();
        }
        const AudioBuffer& converted = **out;
        samplesEncoded += converted.frameLength;
        return encoder.encode(std::span(converted.channel(0), converted.frameLength), toFile);
    }

    // The access units that the encoder repeats while it takes silence, in the order it will
    // give them next; empty until it has settled.
    std::span<const std::vector<std::uint8_t>> silentCycle() const {
        for (std::size_t length = 1; length <= kLongestSilentCycle; ++length) {
            const std::size_t span = length * kSilentTurns;
            if (silentUnits.size() < span) {
                break;
            }
            const auto first = silentUnits.end() - static_cast<std::ptrdiff_t>(span);
            if (std::equal(first + static_cast<std::ptrdiff_t>(length), silentUnits.end(), first)) {
                return std::span(silentUnits).last(length);
            }
        }
        return {};
    }

    // Takes `frames` of silence. Once the encoder has settled into its cycle, whole turns of
    // the cycle are written without encoding: the encoder would give the same units, and its
    // state, which the units reflect, stays where it was. Less than a turn waits for more
    // silence, or is encoded before sound and at the end, so the encoder only ever misses
    // whole turns. An hour of silence costs muxing only.
    Status appendSilence(std::int64_t frames) {
        encodingSilence = true;
        pendingSilence += frames;
        framesAppended += frames;
        return writeSilence(false);
    }

    Status writeSilence(bool all) {
        static const std::vector<float> silence(kSilencePiece, 0.0f);
        // Input frames per access unit; a cycle can be skipped only in whole input frames.
        const double unitFrames = encoder.frameLength() * inputRate / settings.sampleRate;
        const bool skippable = unitFrames == std::floor(unitFrames);
        while (pendingSilence > 0) {
            const auto cycle =
                skippable ? silentCycle() : std::span<const std::vector<std::uint8_t>>();
            if (!cycle.empty()) {
                const std::vector<std::vector<std::uint8_t>> units(cycle.begin(), cycle.end());
                const auto turnFrames =
                    static_cast<std::int64_t>(unitFrames) * static_cast<std::int64_t>(units.size());
                for (auto turns = pendingSilence / turnFrames; turns > 0; --turns) {
                    for (const auto& unit : units) {
                        if (auto status = writeAccessUnit(unit); !status) {
                            return status;
                        }
                    }
                    pendingSilence -= turnFrames;
                    samplesEncoded +=
                        encoder.frameLength() * static_cast<std::int64_t>(units.size());
                }
                if (!all) {
                    return success();
                }
            }
            const auto piece = std::min(pendingSilence, kSilencePiece);
            if (auto status = encode(std::span(silence).first(static_cast<std::size_t>(piece)));
                !status) {
                return status;
            }
            pendingSilence -= piece;
        }
        return success();
    }

    // Where the finished stream ends, in core samples after the priming; 0 keeps every access
    // unit. Core samples hold two output samples in HE-AAC, so an odd count ends half a core
    // sample on. libavcodec decodes nothing at all from some HE-AAC edits that end within the
    // first access unit, so a stream that short keeps its whole access units.
    std::int64_t exactEnd() const {
        const std::int64_t end =
            (samplesEncoded * encoder.coreSampleRate() + settings.sampleRate - 1) /
            settings.sampleRate;
        const bool heAac = encoder.coreSampleRate() != settings.sampleRate;
        return heAac && end < encoder.coreFrameLength() ? 0 : end;
    }

    Status appendSound(std::span<const float> samples) {
        if (auto status = writeSilence(true); !status) {
            return status;
        }
        encodingSilence = false;
        silentUnits.clear();
        if (auto status = encode(samples); !status) {
            return status;
        }
        framesAppended += static_cast<std::int64_t>(samples.size());
        return success();
    }

    Status drain() {
        if (auto status = writeSilence(true); !status) {
            return status;
        }
        const AacEncoder::Sink toFile = [this](std::span<const std::uint8_t> unit) {
            return writeAccessUnit(unit);
        };
        if (resampler) {
            auto tail = resampler->drain();
            if (!tail) {
                return Status::failure("resampling failed: " + tail.error());
            }
            samplesEncoded += tail->frameLength;
            if (auto status =
                    encoder.encode(std::span(tail->channel(0), tail->frameLength), toFile);
                !status) {
                return status;
            }
        }
        if (auto status = encoder.flush(toFile); !status) {
            return status;
        }
        return closeFragment();
    }
};

AacFileWriter::AacFileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AacFileWriter::AacFileWriter(AacFileWriter&&) noexcept = default;
AacFileWriter& AacFileWriter::operator=(AacFileWriter&&) noexcept = default;
AacFileWriter::~AacFileWriter() = default;

Expected<AacFileWriter, AacFileWriter::OpenError> AacFileWriter::open(
    const std::filesystem::path& path, const AacSettings& settings, double inputRate) {
    using Result = Expected<AacFileWriter, OpenError>;
    silenceLibraryLog();
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
        return Result::failure({true, errnoText(errno)});
    }
    // A writer killed while finishing leaves its remux, ".<name>.finishing", next to the file.
    // The file is new, so nothing is finishing it now: whatever has that name is left over.
    std::filesystem::path leftover = path;
    leftover.replace_filename("." + path.filename().string() + ".finishing");
    ::unlink(leftover.c_str());
    const auto abandon = [&path](std::string description) {
        ::unlink(path.c_str());
        return Result::failure({false, std::move(description)});
    };
    if (!isUsableSampleRate(inputRate)) {
        return abandon("unusable input rate");
    }
    auto encoder = AacEncoder::open(settings);
    if (!encoder) {
        return abandon(encoder.error());
    }
    auto impl = std::make_unique<Impl>(path, settings, inputRate, std::move(*encoder));
    impl->fragmentEnd = impl->encoder.coreDelay() + impl->fragmentSamples();
    impl->fd = std::move(fd);
    impl->sink.fd = impl->fd.get();
    if (inputRate != settings.sampleRate) {
        auto resampler = AudioConverter::make(AudioFormat::mono(inputRate),
                                              AudioFormat::mono(settings.sampleRate));
        if (!resampler) {
            return abandon(resampler.error());
        }
        impl->resampler.emplace(std::move(*resampler));
    }
    if (auto problem = impl->startFile()) {
        impl->releaseOutput();
        return abandon(*problem);
    }
    // The new name must survive a power cut as well as the fragments behind it.
    syncFolder(path);
    return AacFileWriter(std::move(impl));
}

bool AacFileWriter::append(std::span<const float> samples, std::int64_t pts) {
    Impl& self = *impl_;
    if (self.state != State::writing || pts < self.framesAppended) {
        return false;
    }
    auto status = self.appendSilence(pts - self.framesAppended);
    if (status) {
        status = isSilent(samples) ? self.appendSilence(static_cast<std::int64_t>(samples.size()))
                                   : self.appendSound(samples);
    }
    if (!status) {
        self.failWriting(status.error());
        return false;
    }
    return true;
}

AacFileWriter::State AacFileWriter::finish() {
    Impl& self = *impl_;
    if (self.state != State::writing) {
        return self.state;
    }
    if (auto status = self.drain(); !status) {
        self.failWriting(status.error());
        return self.state;
    }
    self.muxer.reset();
    self.io.reset();
    if (self.fd.close() != 0) {
        self.fail(errnoText(errno));
        return self.state;
    }

    // Hidden, next to the file, so the rename stays within one file system.
    std::string temporaryName = self.path.filename().string();
    temporaryName.insert(0, 1, '.');
    temporaryName.append(".finishing");
    std::filesystem::path temporary = self.path;
    temporary.replace_filename(temporaryName);
    if (auto status = remuxWithEditList(self.path, temporary, self.encoder, self.exactEnd());
        !status) {
        ::unlink(temporary.c_str());
        self.fail(status.error());
        return self.state;
    }
    if (::rename(temporary.c_str(), self.path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        self.fail(errnoText(error));
        return self.state;
    }
    syncFolder(self.path);
    self.state = State::completed;
    return self.state;
}

void AacFileWriter::cancel() {
    Impl& self = *impl_;
    if (self.state == State::cancelled) {
        return;
    }
    self.releaseOutput();
    ::unlink(self.path.c_str());
    self.state = State::cancelled;
}

AacFileWriter::State AacFileWriter::state() const {
    return impl_->state;
}
const std::string& AacFileWriter::error() const {
    return impl_->error;
}
const std::filesystem::path& AacFileWriter::path() const {
    return impl_->path;
}
const AacSettings& AacFileWriter::settings() const {
    return impl_->settings;
}
double AacFileWriter::inputRate() const {
    return impl_->inputRate;
}
std::int64_t AacFileWriter::framesAppended() const {
    return impl_->framesAppended;
}
int AacFileWriter::primingSamples() const {
    return impl_->encoder.delay();
}

}  // namespace duorec
