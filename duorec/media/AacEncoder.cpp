/*
 * Turns mono float samples into raw AAC access units through fdk-aac. A successful open() yields
 * an encoder whose parameters are applied and whose frame length, delay and stream configuration
 * have been read back. encode() then converts samples to 16-bit PCM in input_ and passes whole
 * frames to encodeFrame(), which hands each finished unit to the sink. flush() must come last,
 * because it submits the partial frame and drains the encoder to its end. For HE-AAC, open() also
 * parses the library's configuration bits and rebuilds them with an explicit statement about
 * parametric stereo.
 */
#include "media/AacEncoder.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>

#include <fdk-aac/aacenc_lib.h>

namespace duorec {

namespace {

std::string describe(AACENC_ERROR error) {
    switch (error) {
        case AACENC_OK:
            return "no error";
        case AACENC_INVALID_HANDLE:
            return "invalid encoder handle";
        case AACENC_MEMORY_ERROR:
            return "encoder out of memory";
        case AACENC_UNSUPPORTED_PARAMETER:
            return "unsupported encoder parameter";
        case AACENC_INVALID_CONFIG:
            return "invalid encoder configuration";
        case AACENC_INIT_ERROR:
            return "encoder initialisation failed";
        case AACENC_INIT_AAC_ERROR:
            return "AAC initialisation failed";
        case AACENC_INIT_SBR_ERROR:
            return "SBR initialisation failed";
        case AACENC_INIT_TP_ERROR:
            return "transport initialisation failed";
        case AACENC_INIT_META_ERROR:
            return "metadata initialisation failed";
        case AACENC_INIT_MPS_ERROR:
            return "MPEG surround initialisation failed";
        case AACENC_ENCODE_ERROR:
            return "encoding failed";
        case AACENC_ENCODE_EOF:
            return "encoder already flushed";
    }
    // Reached by codes the switch doesn't list, so the number still gets into the message.
    return "encoder error " + std::to_string(static_cast<int>(error));
}

// Scales by 32767 on both sides, so 1.0 gives 32767 and -1.0 gives -32767; -32768 is not produced.
// NaN has to be caught first: std::clamp would pass it through, and lrint has no defined integer
// for it.
std::int16_t toPcm16(float sample) {
    if (std::isnan(sample)) {
        return 0;
    }
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    return static_cast<std::int16_t>(std::lrint(clamped * 32767.0f));
}

// A rate's position here is the index an AudioSpecificConfig stores for it, for example 3 for
// 48000 and 6 for 24000, so the order must not change.
constexpr int kSamplingFrequencies[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};

// Reads unsigned fields with the most significant bit first, across byte borders. Running out of
// bytes leaves the position at the end, so later reads of one or more bits fail too.
class BitReader {
  public:
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::optional<unsigned> read(int count) {
        unsigned value = 0;
        for (int i = 0; i < count; ++i, ++position_) {
            if (position_ >= bytes_.size() * 8) {
                return std::nullopt;
            }
            value = value << 1 | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u);
        }
        return value;
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// The counterpart of BitReader: appends the low `count` bits of a value, highest first. A new byte
// starts as zero, so unused bits at the end of the last byte are zero padding.
class BitWriter {
  public:
    void write(unsigned value, int count) {
        for (int i = count - 1; i >= 0; --i, ++position_) {
            if (position_ % 8 == 0) {
                bytes_.push_back(0);
            }
            bytes_.back() |= static_cast<std::uint8_t>(((value >> i) & 1u) << (7 - position_ % 8));
        }
    }
    std::vector<std::uint8_t> bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// Both fields are positions in kSamplingFrequencies, range-checked by readSbrConfig before a value
// of this type is made.
struct SbrConfig {
    unsigned coreIndex;
    unsigned extensionIndex;
};

// Reads the backward-compatible explicit SBR signalling of a mono AAC-LC core, the layout the
// encoder writes in signalling mode 1: object type, core rate index, channel configuration,
// GASpecificConfig, then sync extension 0x2b7 with SBR and the output rate index.
std::optional<SbrConfig> readSbrConfig(std::span<const std::uint8_t> config) {
    BitReader bits(config);
    const auto objectType = bits.read(5);
    const auto coreIndex = bits.read(4);
    const auto channels = bits.read(4);
    const auto gaSpecific = bits.read(3);
    const auto sync = bits.read(11);
    const auto extensionType = bits.read(5);
    const auto sbrPresent = bits.read(1);
    const auto extensionIndex = bits.read(4);
    // Testing the last field alone covers the earlier ones: once a read runs short, the following
    // ones do too. It must stay first in this condition, since the other operands dereference
    // their optionals.
    if (!extensionIndex || *objectType != 2 || *coreIndex >= std::size(kSamplingFrequencies) ||
        *channels != 1 || *gaSpecific != 0 || *sync != 0x2b7 || *extensionType != 5 ||
        *sbrPresent != 1 || *extensionIndex >= std::size(kSamplingFrequencies)) {
        return std::nullopt;
    }
    return SbrConfig{*coreIndex, *extensionIndex};
}

// The same configuration followed by sync extension 0x548 with psPresentFlag 0.
std::vector<std::uint8_t> withoutParametricStereo(const SbrConfig& sbr) {
    // Field widths and order mirror readSbrConfig, 37 bits in all. With core index 6 the first 16
    // bits are 00010 0110 0001 000, the bytes 0x13 0x08.
    BitWriter bits;
    bits.write(2, 5);
    bits.write(sbr.coreIndex, 4);
    bits.write(1, 4);
    bits.write(0, 3);
    bits.write(0x2b7, 11);
    bits.write(5, 5);
    bits.write(1, 1);
    bits.write(sbr.extensionIndex, 4);
    // These 12 bits bring the total to 49, so the result is 7 bytes with 7 bits of padding.
    bits.write(0x548, 11);
    bits.write(0, 1);
    return bits.bytes();
}

}  // namespace

void AacEncoder::Closer::operator()(AACENCODER* encoder) const {
    // aacEncClose wants the handle's address so that it can clear it; here that clears just the
    // local parameter.
    aacEncClose(&encoder);
}

// A move takes the handle along with the buffers, so the source is left without an encoder and can
// no longer encode.
AacEncoder::AacEncoder(AacEncoder&&) noexcept = default;
AacEncoder& AacEncoder::operator=(AacEncoder&&) noexcept = default;
AacEncoder::~AacEncoder() = default;

Expected<AacEncoder> AacEncoder::open(const AacSettings& settings) {
    using Result = Expected<AacEncoder>;
    HANDLE_AACENCODER raw = nullptr;
    if (const AACENC_ERROR error = aacEncOpen(&raw, 0, 1); error != AACENC_OK) {
        return Result::failure(describe(error));
    }
    AacEncoder encoder;
    encoder.settings_ = settings;
    // Ownership passes here, before the remaining failure returns, so each of them closes the
    // handle. `raw` stays usable as a plain alias.
    encoder.encoder_.reset(raw);

    const bool heAac = settings.objectType == AacSettings::ObjectType::heAac;
    // Signalling mode 1 for HE-AAC gives the layout readSbrConfig expects. Raw transport puts no
    // headers on the units, so a decoder needs the configuration from audioSpecificConfig().
    const std::pair<AACENC_PARAM, unsigned> parameters[] = {
        {AACENC_AOT, heAac ? 5u : 2u},
        {AACENC_SIGNALING_MODE, heAac ? 1u : 0u},
        {AACENC_SAMPLERATE, static_cast<unsigned>(settings.sampleRate)},
        {AACENC_CHANNELMODE, MODE_1},
        {AACENC_BITRATEMODE, 0},
        {AACENC_BITRATE, static_cast<unsigned>(settings.bitRate)},
        {AACENC_TRANSMUX, TT_MP4_RAW},
        {AACENC_AFTERBURNER, 1},
    };
    // Checked before any parameter is set, because a negative value would have become a huge
    // unsigned one in the table.
    if (settings.sampleRate <= 0 || settings.bitRate <= 0) {
        return Result::failure(describe(AACENC_INVALID_CONFIG));
    }
    for (const auto& [parameter, value] : parameters) {
        if (const AACENC_ERROR error = aacEncoder_SetParam(raw, parameter, value);
            error != AACENC_OK) {
            return Result::failure(describe(error));
        }
    }
    // A call without buffers encodes nothing but makes the library apply the parameters. It must
    // precede aacEncInfo, whose frame length, delay and configuration depend on them.
    if (const AACENC_ERROR error = aacEncEncode(raw, nullptr, nullptr, nullptr, nullptr);
        error != AACENC_OK) {
        return Result::failure(describe(error));
    }
    AACENC_InfoStruct info{};
    if (const AACENC_ERROR error = aacEncInfo(raw, &info); error != AACENC_OK) {
        return Result::failure(describe(error));
    }
    encoder.frameLength_ = static_cast<int>(info.frameLength);
    encoder.delay_ = static_cast<int>(info.nDelay);
    encoder.config_.assign(info.confBuf, info.confBuf + info.confSize);
    encoder.coreRate_ = settings.sampleRate;
    if (heAac) {
        const auto sbr = readSbrConfig(encoder.config_);
        // The output rate must be the requested one and a whole multiple of the core rate, because
        // rateRatio() divides integers. At 48000 Hz with a 24000 Hz core the ratio is 2.
        if (!sbr || kSamplingFrequencies[sbr->extensionIndex] != settings.sampleRate ||
            settings.sampleRate % kSamplingFrequencies[sbr->coreIndex] != 0) {
            return Result::failure("unexpected HE-AAC configuration");
        }
        encoder.coreRate_ = kSamplingFrequencies[sbr->coreIndex];
        encoder.config_ = withoutParametricStereo(*sbr);
    }
    encoder.output_.resize(std::max<UINT>(info.maxOutBufBytes, 8192));
    encoder.input_.reserve(static_cast<std::size_t>(encoder.frameLength_));
    return encoder;
}

// Submits the contents of input_, or with a `sampleCount` of -1 asks for delayed output. `ended`
// is set only when the library reports its end of stream, which counts as success. The descriptors
// point at locals, so they are valid for this call alone.
Status AacEncoder::encodeFrame(int sampleCount, const Sink& sink, bool& ended) {
    void* inBuffer = input_.data();
    INT inIdentifier = IN_AUDIO_DATA;
    INT inSize = static_cast<INT>(input_.size() * sizeof(std::int16_t));
    INT inElementSize = sizeof(std::int16_t);
    void* outBuffer = output_.data();
    INT outIdentifier = OUT_BITSTREAM_DATA;
    INT outSize = static_cast<INT>(output_.size());
    INT outElementSize = 1;

    AACENC_BufDesc in{1, &inBuffer, &inIdentifier, &inSize, &inElementSize};
    AACENC_BufDesc out{1, &outBuffer, &outIdentifier, &outSize, &outElementSize};
    AACENC_InArgs inArgs{};
    AACENC_OutArgs outArgs{};
    inArgs.numInSamples = sampleCount;

    const AACENC_ERROR error = aacEncEncode(encoder_.get(), &in, &out, &inArgs, &outArgs);
    if (error == AACENC_ENCODE_EOF) {
        ended = true;
        return success();
    }
    if (error != AACENC_OK) {
        return Status::failure(describe(error));
    }
    const auto consumed =
        std::min<std::size_t>(static_cast<std::size_t>(outArgs.numInSamples), input_.size());
    // Consumed samples leave the buffer before the sink runs, so a failing sink doesn't cause them
    // to be encoded again.
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(consumed));
    // The encoder may take input without finishing a unit; the sink is not called then.
    if (outArgs.numOutBytes > 0) {
        return sink(std::span(output_.data(), static_cast<std::size_t>(outArgs.numOutBytes)));
    }
    return success();
}

Status AacEncoder::encode(std::span<const float> samples, const Sink& sink) {
    const auto frame = static_cast<std::size_t>(frameLength_);
    while (!samples.empty()) {
        // input_ holds less than a frame here, so `take` is at least 1. With a frame of 2048, 1500
        // samples buffered and 1000 arriving, 548 complete the frame and 452 stay for the next
        // call.
        const std::size_t take = std::min(frame - input_.size(), samples.size());
        std::transform(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take),
                       std::back_inserter(input_), toPcm16);
        samples = samples.subspan(take);
        while (input_.size() >= frame) {
            bool ended = false;
            const std::size_t before = input_.size();
            if (auto status = encodeFrame(frameLength_, sink, ended); !status) {
                return status;
            }
            // Without progress this loop would never finish, so a stalled or already ended encoder
            // becomes an error.
            if (ended || input_.size() == before) {
                return Status::failure("encoder took no input");
            }
        }
    }
    return success();
}

Status AacEncoder::flush(const Sink& sink) {
    bool ended = false;
    while (!input_.empty() && !ended) {
        const std::size_t before = input_.size();
        // Passes the real sample count rather than padding the last frame here.
        if (auto status = encodeFrame(static_cast<int>(input_.size()), sink, ended); !status) {
            return status;
        }
        if (input_.size() == before) {
            break;
        }
    }
    // The drain calls below describe input_ as their buffer, so it has to be empty by then.
    input_.clear();
    // A bounded number of rounds: the delay line holds a few frames, never more than this.
    for (int round = 0; round < 64 && !ended; ++round) {
        if (auto status = encodeFrame(-1, sink, ended); !status) {
            return status;
        }
    }
    // Using up the rounds without an end of stream is a failure, so a caller doesn't mistake a
    // cut-off stream for a complete one.
    return ended ? success() : Status::failure("encoder did not finish");
}

}  // namespace duorec
