/*
 * Turns recorder frames into bytes and back. A frame is one line of JSON, a line feed and, for the
 * "pcm" kind, raw float32 samples whose number stands in the header's "n". encodeFrame appends
 * whatever payload it is given, while decodeFramePrefix takes complete frames off the front of a
 * buffer and reports how many bytes they used, so a caller can drop those and try again when more
 * have come. level stands apart and maps signal energy to a meter value from 0 to 1.
 */
#include "DuorecCore/Frame.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "JsonText.h"

namespace duorec {
namespace frame_detail {

// Walks little-endian float32 bytes as floats. Each element is read with memcpy, which is free
// of alignment and aliasing trouble and compiles to a plain load; being random access, it lets
// the vector size itself once and copy without zero-filling first.
class LittleEndianFloats {
  public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = float;
    using difference_type = std::ptrdiff_t;
    using pointer = const float*;
    using reference = float;

    explicit LittleEndianFloats(const char* bytes) : bytes_(bytes) {}

    float operator*() const {
        std::uint32_t bits;
        std::memcpy(&bits, bytes_, sizeof bits);
        if constexpr (std::endian::native == std::endian::big)
            bits = __builtin_bswap32(bits);
        return std::bit_cast<float>(bits);
    }
    float operator[](difference_type i) const { return *(*this + i); }
    LittleEndianFloats& operator++() {
        bytes_ += sizeof(float);
        return *this;
    }
    LittleEndianFloats operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    LittleEndianFloats& operator--() {
        bytes_ -= sizeof(float);
        return *this;
    }
    LittleEndianFloats operator--(int) {
        auto before = *this;
        --*this;
        return before;
    }
    LittleEndianFloats& operator+=(difference_type n) {
        bytes_ += n * difference_type(sizeof(float));
        return *this;
    }
    LittleEndianFloats& operator-=(difference_type n) { return *this += -n; }
    friend LittleEndianFloats operator+(LittleEndianFloats it, difference_type n) {
        return it += n;
    }
    friend LittleEndianFloats operator+(difference_type n, LittleEndianFloats it) {
        return it += n;
    }
    friend LittleEndianFloats operator-(LittleEndianFloats it, difference_type n) {
        return it -= n;
    }
    // Both iterators must point into the same buffer, a whole number of floats apart: byte offsets
    // 20 and 8 give (20 - 8) / 4 = 3.
    friend difference_type operator-(const LittleEndianFloats& a, const LittleEndianFloats& b) {
        return (a.bytes_ - b.bytes_) / difference_type(sizeof(float));
    }
    friend auto operator<=>(const LittleEndianFloats&, const LittleEndianFloats&) = default;

  private:
    const char* bytes_;
};

}  // namespace frame_detail

namespace {

using frame_detail::LittleEndianFloats;

// Room for any header the recorder writes, so a "pcm" frame costs a single allocation.
constexpr std::size_t headerReserve = 128;

// The "n" of a "pcm" header when it is a whole number of samples.
std::optional<std::uint64_t> sampleCount(const nlohmann::json& header) {
    const auto found = header.find("n");
    if (found == header.end())
        return std::nullopt;
    // Tested first because is_number_integer is also true for unsigned values; read as signed,
    // 2^64 - 1 would become -1 and pass for an unusable count.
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

// The caller must have checked that count floats are present, since nothing here bounds the read.
std::vector<float> readSamples(const char* bytes, std::size_t count) {
    const LittleEndianFloats first(bytes);
    return std::vector<float>(first, first + std::ptrdiff_t(count));
}

}  // namespace

std::string encodeFrame(const FrameHeader& header, std::span<const std::byte> payload) {
    std::string frame;
    frame.reserve(headerReserve + payload.size());
    // A failed appendJson leaves half an object behind, so the text is replaced as a whole. The
    // payload still follows.
    if (!appendJson(frame, header))
        frame.assign("{}");
    // appendJson escapes line feeds inside strings, so this is the first raw one and marks the end
    // of the header.
    frame.push_back('\n');
    frame.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    return frame;
}

// The result is a view of the samples' own memory, so they must outlive it.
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
            // With exceptions off, a syntax error gives a discarded value, which the is_object
            // test below rejects.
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
            // The count is read from the parsed value because in frame.header the string "2" and
            // the number 2 look the same. Without a usable count the frame gets no samples, and
            // the next header is expected right after the line feed.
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
        // Set only after a whole frame, so a break above leaves the unfinished bytes uncounted.
        result.consumed = cursor;
    }
    return result;
}

std::vector<DecodedFrame> decodeFrames(std::string_view bytes) {
    return decodeFramePrefix(bytes).frames;
}

// Maps an rms of -60 dB to 0 dB onto 0 to 1. A sum of 0.01 over 100 samples has an rms of 0.01, or
// -40 dB, and (-40 + 60) / 60 rounds to 0.333. The tiny addend keeps log10 finite for silence,
// which comes to -180 dB and so to 0.
double level(double sumSquares, std::int64_t count) {
    if (count < 1)
        return 0;
    const double rms = std::sqrt(sumSquares / static_cast<double>(count));
    const double x = (20 * std::log10(rms + 0.000000001) + 60) / 60;
    // The negated test also catches NaN, which a negative sum gives through sqrt.
    if (!(x >= 0))
        return 0;
    return std::round(std::min(x, 1.0) * 1000) / 1000;
}

}  // namespace duorec
