#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace duorec {

// A frame header: a flat JSON object whose values are strings, numbers or null.
using FrameHeader = nlohmann::json;

// One frame: the header as compact JSON with sorted keys, a line feed, then the payload bytes
// unchanged. A header that JSON cannot hold (a non-finite number) is written as "{}".
std::string encodeFrame(const FrameHeader& header, std::span<const std::byte> payload = {});

// The payload of a "pcm" frame: the raw memory of the samples, little-endian on this platform.
std::span<const std::byte> samplePayload(std::span<const float> samples);

struct DecodedFrame {
    std::map<std::string, std::string> header;
    std::vector<float> samples;

    friend bool operator==(const DecodedFrame&, const DecodedFrame&) = default;
};

struct DecodedPrefix {
    std::vector<DecodedFrame> frames;
    // Bytes taken by `frames`; the unconsumed tail starts here.
    std::size_t consumed = 0;
};

// Every complete frame at the start of `bytes`, and where the first incomplete or unreadable
// one begins. Never reads past the input and never allocates for a payload that has not
// arrived, so a stream reader can keep the tail and decode again when more bytes come.
DecodedPrefix decodeFramePrefix(std::string_view bytes);

std::vector<DecodedFrame> decodeFrames(std::string_view bytes);

// Loudness of `count` samples whose squares sum to `sumSquares`: -60 dBFS and below give 0,
// full scale gives 1, rounded to three decimals.
double level(double sumSquares, std::int64_t count);

}  // namespace duorec
