#include "media/AudioFileReader.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "media/AudioConverter.h"
#include "media/Handles.h"
#include "media/Mp4Boxes.h"

namespace duorec {

using namespace media;

namespace {

constexpr double kMonoRate = 48000;
// The demuxers of the audio file formats read: MP4/M4A, WAV, AIFF, CAF, FLAC, MP3 and ADTS AAC.
constexpr const char* kAudioFileFormats = "mov,mp4,m4a,3gp,3g2,mj2,wav,w64,aiff,caf,flac,mp3,aac";
constexpr std::string_view kMp4Demuxer = "mov,mp4,m4a,3gp,3g2,mj2";

// Sample `index` of `channel` in a decoded frame, as float in [-1, 1].
float sampleAt(const AVFrame& frame, int channels, int channel, int index) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const std::uint8_t* base = planar ? frame.extended_data[channel] : frame.extended_data[0];
    const std::size_t at = planar ? static_cast<std::size_t>(index)
                                  : static_cast<std::size_t>(index) * channels + channel;
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
            return (static_cast<float>(base[at]) - 128.0f) / 128.0f;
        case AV_SAMPLE_FMT_S16:
            return static_cast<float>(reinterpret_cast<const std::int16_t*>(base)[at]) / 32768.0f;
        case AV_SAMPLE_FMT_S32:
            return static_cast<float>(reinterpret_cast<const std::int32_t*>(base)[at] /
                                      2147483648.0);
        case AV_SAMPLE_FMT_S64:
            return static_cast<float>(
                static_cast<double>(reinterpret_cast<const std::int64_t*>(base)[at]) /
                9223372036854775808.0);
        case AV_SAMPLE_FMT_FLT:
            return reinterpret_cast<const float*>(base)[at];
        case AV_SAMPLE_FMT_DBL:
            return static_cast<float>(reinterpret_cast<const double*>(base)[at]);
        default:
            return 0.0f;
    }
}

// Appends `samples` samples of `channel` to `into`: planar float, what the AAC decoder gives,
// is copied as it is; other formats go sample by sample.
void appendChannel(const AVFrame& frame, int channels, int channel, int samples,
                   std::vector<float>& into) {
    if (frame.format == AV_SAMPLE_FMT_FLTP) {
        const auto* first = reinterpret_cast<const float*>(frame.extended_data[channel]);
        into.insert(into.end(), first, first + samples);
        return;
    }
    for (int i = 0; i < samples; ++i) {
        into.push_back(sampleAt(frame, channels, channel, i));
    }
}

}  // namespace

struct AudioFileReader::Impl {
    Output output = Output::native;
    std::filesystem::path path;
    InputFormatPtr input;
    int stream = -1;
    CodecContextPtr decoder;
    PacketPtr packet;
    FramePtr frame;

    AudioFormat nativeFormat;  // set by the first decoded frame
    AudioFormat outputFormat;
    std::optional<AudioConverter> resampler;
    std::int64_t length = 0;
    // Stream time of the first packet and of the first decoded frame. A frame that starts after
    // the packets' time line (which starts at zero at the latest) had priming trimmed that the
    // container's duration still counts: iTunSMPB does that, while an edit list trims the
    // duration itself and moves the priming packets before zero.
    std::int64_t firstPacketTime = AV_NOPTS_VALUE;
    std::int64_t firstFrameTime = AV_NOPTS_VALUE;
    // Where the next packet should start when the stream runs on without a hole.
    std::int64_t nextPacketTime = AV_NOPTS_VALUE;
    // A packet that was cut short or did not decode. At the end of a file that is a recording
    // cut off mid-fragment; followed by audio that decodes, it is damage inside the file.
    bool damageSeen = false;
    // Output frames that the file states exactly (an edit list's duration); past it is padding.
    std::optional<std::int64_t> statedEnd;
    std::int64_t delivered = 0;

    // Decoded audio not yet read, per output channel, starting at `consumed`.
    std::vector<std::vector<float>> queue;
    std::size_t consumed = 0;
    bool inputEnded = false;
    bool decoderEnded = false;

    std::size_t queued() const { return queue.empty() ? 0 : queue[0].size() - consumed; }

    // Output frames still to deliver, counting only what the file states as its audio.
    std::size_t deliverable() const {
        if (!statedEnd) {
            return queued();
        }
        const std::int64_t left = std::max<std::int64_t>(*statedEnd - delivered, 0);
        return std::min(queued(), static_cast<std::size_t>(left));
    }
    bool reachedStatedEnd() const {
        return statedEnd && delivered + static_cast<std::int64_t>(queued()) >= *statedEnd;
    }

    // Takes note of a packet before it is decoded; false when it shows damage inside the file.
    bool takePacket(const AVPacket& packet, bool decoded) {
        const bool holeBefore = nextPacketTime != AV_NOPTS_VALUE && packet.pts != AV_NOPTS_VALUE &&
                                packet.pts != nextPacketTime;
        const bool whole = decoded && (packet.flags & AV_PKT_FLAG_CORRUPT) == 0;
        if (holeBefore || (damageSeen && whole)) {
            return false;
        }
        damageSeen = damageSeen || !whole;
        nextPacketTime = packet.pts != AV_NOPTS_VALUE && packet.duration > 0
                             ? packet.pts + packet.duration
                             : AV_NOPTS_VALUE;
        return true;
    }

    bool isMp4() const { return input->iformat != nullptr && input->iformat->name == kMp4Demuxer; }

    void setNativeFormat(double rate, std::uint32_t channels) {
        nativeFormat = AudioFormat{rate, std::max<std::uint32_t>(channels, 1), false};
        outputFormat = output == Output::native ? nativeFormat : AudioFormat::mono(kMonoRate);
        queue.assign(outputFormat.channelCount, {});
    }

    Status queueMono(std::vector<float> samples, double rate) {
        if (rate == kMonoRate) {
            queue[0].insert(queue[0].end(), samples.begin(), samples.end());
            return success();
        }
        if (!resampler || resampler->inputFormat().sampleRate != rate) {
            if (auto status = drainResampler(); !status) {
                return status;
            }
            auto made = AudioConverter::make(AudioFormat::mono(rate), AudioFormat::mono(kMonoRate));
            if (!made) {
                return Status::failure(made.error());
            }
            resampler.emplace(std::move(*made));
        }
        AudioBuffer in;
        in.format = AudioFormat::mono(rate);
        in.frameLength = static_cast<std::uint32_t>(samples.size());
        in.stride = 1;
        in.blocks.push_back(std::move(samples));
        auto out = convert(*resampler, in);
        if (!out) {
            return Status::failure(out.error());
        }
        if (*out) {
            const AudioBuffer& converted = **out;
            queue[0].insert(queue[0].end(), converted.channel(0),
                            converted.channel(0) + converted.frameLength);
        }
        return success();
    }

    Status drainResampler() {
        if (!resampler) {
            return success();
        }
        auto tail = resampler->drain();
        if (!tail) {
            return Status::failure(tail.error());
        }
        queue[0].insert(queue[0].end(), tail->channel(0), tail->channel(0) + tail->frameLength);
        return success();
    }

    Status queueFrame(const AVFrame& decoded) {
        const int channels = decoded.ch_layout.nb_channels;
        const int samples = decoded.nb_samples;
        if (channels <= 0 || samples <= 0) {
            return success();
        }
        if (queue.empty()) {
            setNativeFormat(decoded.sample_rate, static_cast<std::uint32_t>(channels));
        }
        if (output == Output::native) {
            // A stream that changes its channel count keeps the first count: extra channels
            // are dropped and missing ones are silent.
            for (std::uint32_t c = 0; c < outputFormat.channelCount; ++c) {
                std::vector<float>& target = queue[c];
                if (static_cast<int>(c) < channels) {
                    appendChannel(decoded, channels, static_cast<int>(c), samples, target);
                } else {
                    target.insert(target.end(), static_cast<std::size_t>(samples), 0.0f);
                }
            }
            return success();
        }
        std::vector<float> mixed;
        if (channels == 1) {
            mixed.reserve(static_cast<std::size_t>(samples));
            appendChannel(decoded, channels, 0, samples, mixed);
            return queueMono(std::move(mixed), decoded.sample_rate);
        }
        mixed.resize(static_cast<std::size_t>(samples));
        for (int i = 0; i < samples; ++i) {
            float sum = 0;
            for (int c = 0; c < channels; ++c) {
                sum += sampleAt(decoded, channels, c, i);
            }
            mixed[static_cast<std::size_t>(i)] = sum / static_cast<float>(channels);
        }
        return queueMono(std::move(mixed), decoded.sample_rate);
    }

    // Decodes until at least one more frame was queued or the audio ended.
    Status decodeMore() {
        for (;;) {
            int code = avcodec_receive_frame(decoder.get(), frame.get());
            if (code == 0) {
                if (firstFrameTime == AV_NOPTS_VALUE) {
                    firstFrameTime = frame->best_effort_timestamp;
                }
                auto status = queueFrame(*frame);
                av_frame_unref(frame.get());
                return status;
            }
            if (code == AVERROR_EOF) {
                decoderEnded = true;
                if (queue.empty()) {
                    setNativeFormat(decoder->sample_rate,
                                    static_cast<std::uint32_t>(decoder->ch_layout.nb_channels));
                }
                return output == Output::mono48k ? drainResampler() : success();
            }
            if (code != AVERROR(EAGAIN)) {
                return Status::failure(avErrorText(code));
            }
            if (inputEnded) {
                return Status::failure("decoder wants input after the end");
            }
            code = av_read_frame(input.get(), packet.get());
            if (code < 0) {
                // The end of the file, or a tail cut short by a crash: either way the audio
                // that decoded so far is all there is. A box with a damaged size stops the
                // demuxer the same way, but with whole fragments still after it.
                if (isMp4() && media::damagedBeforeItsEnd(path)) {
                    return Status::failure("damaged audio before the end of the file");
                }
                inputEnded = true;
                avcodec_send_packet(decoder.get(), nullptr);
                continue;
            }
            if (packet->stream_index == stream) {
                if (firstPacketTime == AV_NOPTS_VALUE) {
                    firstPacketTime = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
                }
                const int sent = avcodec_send_packet(decoder.get(), packet.get());
                const bool intact = takePacket(*packet, sent >= 0 || sent == AVERROR(EAGAIN));
                av_packet_unref(packet.get());
                if (!intact) {
                    return Status::failure("damaged audio before the end of the file");
                }
                continue;
            }
            av_packet_unref(packet.get());
        }
    }
};

AudioFileReader::AudioFileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AudioFileReader::AudioFileReader(AudioFileReader&&) noexcept = default;
AudioFileReader& AudioFileReader::operator=(AudioFileReader&&) noexcept = default;
AudioFileReader::~AudioFileReader() = default;

Expected<AudioFileReader> AudioFileReader::open(const std::filesystem::path& path, Output output) {
    using Result = Expected<AudioFileReader>;
    silenceLibraryLog();
    auto impl = std::make_unique<Impl>();
    impl->output = output;
    impl->path = path;

    // Only the file itself is read, and only as an audio file format: a playlist or a
    // concatenation list under an audio file's name would make libavformat open other files,
    // or addresses on the network.
    Options options;
    av_dict_set(&options.dictionary, "protocol_whitelist", "file", 0);
    av_dict_set(&options.dictionary, "format_whitelist", kAudioFileFormats, 0);
    AVFormatContext* raw = nullptr;
    if (const int code = avformat_open_input(&raw, path.c_str(), nullptr, &options.dictionary);
        code < 0) {
        return Result::failure(avErrorText(code));
    }
    impl->input.reset(raw);
    if (const int code = avformat_find_stream_info(impl->input.get(), nullptr); code < 0) {
        return Result::failure(avErrorText(code));
    }
    const AVCodec* codec = nullptr;
    impl->stream = av_find_best_stream(impl->input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (impl->stream < 0 || codec == nullptr) {
        return Result::failure(impl->stream < 0 ? avErrorText(impl->stream) : "no audio decoder");
    }
    for (unsigned i = 0; i < impl->input->nb_streams; ++i) {
        if (static_cast<int>(i) != impl->stream) {
            impl->input->streams[i]->discard = AVDISCARD_ALL;
        }
    }
    AVStream* stream = impl->input->streams[impl->stream];
    impl->decoder.reset(avcodec_alloc_context3(codec));
    impl->packet.reset(av_packet_alloc());
    impl->frame.reset(av_frame_alloc());
    if (!impl->decoder || !impl->packet || !impl->frame) {
        return Result::failure(avErrorText(AVERROR(ENOMEM)));
    }
    if (const int code = avcodec_parameters_to_context(impl->decoder.get(), stream->codecpar);
        code < 0) {
        return Result::failure(avErrorText(code));
    }
    impl->decoder->pkt_timebase = stream->time_base;
    if (const int code = avcodec_open2(impl->decoder.get(), codec, nullptr); code < 0) {
        return Result::failure(avErrorText(code));
    }

    // The first frame settles the real rate and channel count (HE-AAC signalled implicitly
    // doubles the rate the container states).
    while (impl->queue.empty() && !impl->decoderEnded) {
        if (auto status = impl->decodeMore(); !status) {
            return Result::failure(status.error());
        }
    }
    if (!isUsableSampleRate(impl->nativeFormat.sampleRate)) {
        return Result::failure("unusable sample rate");
    }

    const AVRational frames{1, static_cast<int>(impl->nativeFormat.sampleRate)};
    std::int64_t native = 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
        const bool bothKnown =
            impl->firstFrameTime != AV_NOPTS_VALUE && impl->firstPacketTime != AV_NOPTS_VALUE;
        const std::int64_t origin = std::max<std::int64_t>(impl->firstPacketTime, 0);
        const std::int64_t trimmed =
            bothKnown ? std::max<std::int64_t>(impl->firstFrameTime - origin, 0) : 0;
        native = av_rescale_q(std::max<std::int64_t>(stream->duration - trimmed, 0),
                              stream->time_base, frames);
    } else if (impl->input->duration != AV_NOPTS_VALUE && impl->input->duration > 0) {
        native = av_rescale_q(impl->input->duration, AV_TIME_BASE_Q, frames);
    }
    impl->length = output == Output::native
                       ? native
                       : av_rescale(native, static_cast<std::int64_t>(kMonoRate),
                                    static_cast<std::int64_t>(impl->nativeFormat.sampleRate));
    // An edit list moves the priming before zero and states the stream's exact end, which falls
    // inside the last access unit; the decoder gives that unit whole.
    if (impl->firstPacketTime != AV_NOPTS_VALUE && impl->firstPacketTime < 0 && native > 0) {
        impl->statedEnd = impl->length;
    }
    return AudioFileReader(std::move(impl));
}

const AudioFormat& AudioFileReader::format() const {
    return impl_->outputFormat;
}

std::int64_t AudioFileReader::lengthFrames() const {
    return impl_->length;
}

Expected<AudioBuffer> AudioFileReader::read(std::uint32_t maxFrames) {
    Impl& self = *impl_;
    while (self.queued() < maxFrames && !self.decoderEnded && !self.reachedStatedEnd()) {
        if (auto status = self.decodeMore(); !status) {
            return Expected<AudioBuffer>::failure(status.error());
        }
    }
    const auto frames =
        static_cast<std::uint32_t>(std::min<std::size_t>(maxFrames, self.deliverable()));
    auto buffer = AudioBuffer::make(self.outputFormat, frames);
    if (!buffer) {
        return Expected<AudioBuffer>::failure("unusable output format");
    }
    for (std::uint32_t c = 0; c < self.outputFormat.channelCount; ++c) {
        const auto begin = self.queue[c].begin() + static_cast<std::ptrdiff_t>(self.consumed);
        std::copy(begin, begin + frames, buffer->channel(c));
    }
    self.consumed += frames;
    self.delivered += frames;
    // Compact once the consumed part dominates, so the queue stays as long as one decode step.
    if (self.consumed == self.queue[0].size() ||
        (self.consumed > 65536 && self.consumed * 2 > self.queue[0].size())) {
        for (auto& channel : self.queue) {
            channel.erase(channel.begin(),
                          channel.begin() + static_cast<std::ptrdiff_t>(self.consumed));
        }
        self.consumed = 0;
    }
    return std::move(*buffer);
}

}  // namespace duorec
