#include "DuorecCore/Frame.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "JsonText.h"

namespace duorec {
namespace {

// Room for any header the recorder writes, so a "pcm" frame costs a single allocation.
constexpr std::size_t headerReserve = 128;

// The "n" of a "pcm" header when it is a whole number of samples.
std::optional<std::uint64_t> sampleCount(const nlohmann::json& header) {
    const auto found = header.find("n");
    if (found == header.end())
        return std::nullopt;
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>();
    if (found->is_number_integer()) {
        const auto count = found->get<std::int64_t>();
        if (count < 0)
            return std::nullopt;
        return static_cast<std::uint64_t>(count);
    }
    if (found->is_number_float()) {
        const double count = found->get<double>();
        // 2^63: above it a double no longer names a count that could ever have arrived.
        if (count >= 0 && count < 9223372036854775808.0 && std::trunc(count) == count) {
            return static_cast<std::uint64_t>(count);
        }
    }
    return std::nullopt;
}

std::vector<float> readSamples(const char* bytes, std::size_t count) {
    std::vector<float> samples(count);
    if (count == 0)
        return samples;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(samples.data(), bytes, count * sizeof(float));
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint32_t bits = 0;
            for (int b = 3; b >= 0; --b) {
                bits = (bits << 8) | static_cast<unsigned char>(bytes[i * 4 + b]);
            }
            samples[i] = std::bit_cast<float>(bits);
        }
    }
    return samples;
}

}  // namespace

std::string encodeFrame(const FrameHeader& header, std::span<const std::byte> payload) {
    std::string frame;
    frame.reserve(headerReserve + payload.size());
    if (!appendJson(frame, header))
        frame.assign("{}");
    frame.push_back('\n');
    frame.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return frame;
}

std::span<const std::byte> samplePayload(std::span<const float> samples) {
    static_assert(std::endian::native == std::endian::little,
                  "pcm payloads are the raw little-endian memory of the samples");
    return std::as_bytes(samples);
}

DecodedPrefix decodeFramePrefix(std::string_view bytes) {
    DecodedPrefix result;
    std::size_t cursor = 0;
    while (cursor < bytes.size()) {
        const std::size_t lineEnd = bytes.find('\n', cursor);
        if (lineEnd == std::string_view::npos)
            break;

        nlohmann::json parsed;
        try {
            parsed = nlohmann::json::parse(bytes.begin() + cursor, bytes.begin() + lineEnd, nullptr,
                                           /*allow_exceptions=*/false);
        } catch (const std::exception&) {
            break;
        }
        if (!parsed.is_object())
            break;

        DecodedFrame frame;
        for (const auto& [key, value] : parsed.items())
            frame.header.emplace(key, plainText(value));

        std::size_t next = lineEnd + 1;
        const auto kind = frame.header.find("t");
        if (kind != frame.header.end() && kind->second == "pcm") {
            if (const auto count = sampleCount(parsed)) {
                // Compare counts, not byte lengths, so an absurd "n" cannot overflow.
                const std::size_t available = (bytes.size() - next) / sizeof(float);
                if (*count > available)
                    break;
                frame.samples = readSamples(bytes.data() + next, *count);
                next += *count * sizeof(float);
            }
        }
        result.frames.push_back(std::move(frame));
        cursor = next;
        result.consumed = cursor;
    }
    return result;
}

std::vector<DecodedFrame> decodeFrames(std::string_view bytes) {
    return decodeFramePrefix(bytes).frames;
}

double level(double sumSquares, std::int64_t count) {
    if (count < 1)
        return 0;
    const double rms = std::sqrt(sumSquares / static_cast<double>(count));
    const double x = (20 * std::log10(rms + 0.000000001) + 60) / 60;
    if (!(x >= 0))
        return 0;
    return std::round(std::min(x, 1.0) * 1000) / 1000;
}

}  // namespace duorec
