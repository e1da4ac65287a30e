/*
 * Checks the frame format from both sides: the exact bytes encodeFrame writes, and what the
 * decoders make of whole, cut and damaged streams. Most streams are built with encodeFrame and
 * pcmFrame, while malformed headers are spelled out by hand because the encoder would not write
 * them. The table-driven tests print the case at hand on failure.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "DuorecCore/Frame.h"

namespace duorec {
namespace {

// Takes "n" from the vector itself, so header and payload agree.
std::string pcmFrame(std::int64_t ms, const std::vector<float>& samples) {
    return encodeFrame({{"t", "pcm"}, {"track", "me"}, {"ms", ms}, {"n", samples.size()}},
                       samplePayload(samples));
}

TEST(EncodeFrame, WritesCompactSortedHeaderAndLineFeed) {
    // The cases list header fields out of order on purpose; the expected bytes have them sorted by
    // key.
    struct Case {
        FrameHeader header;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {{{"t", "warn"}, {"code", "no-mic"}}, "{\"code\":\"no-mic\",\"t\":\"warn\"}\n"},
        {{{"t", "level"}, {"me", 0.5}, {"them", 0}}, "{\"me\":0.5,\"t\":\"level\",\"them\":0}\n"},
        {{{"t", "pcm"}, {"track", "me"}, {"n", 1600}, {"ms", 1234}},
         "{\"ms\":1234,\"n\":1600,\"t\":\"pcm\",\"track\":\"me\"}\n"},
        {{{"t", "mic"}, {"name", nullptr}, {"uid", nullptr}},
         "{\"name\":null,\"t\":\"mic\",\"uid\":null}\n"},
        // Integral floats print as integers, as the timeline file needs ({"startMs":1500}).
        {{{"startMs", 1500.0}, {"level", 1.0}}, "{\"level\":1,\"startMs\":1500}\n"},
        {{{"mic", "denied"}, {"systemAudio", 1}}, "{\"mic\":\"denied\",\"systemAudio\":1}\n"},
        {{{"t", "level"}, {"me", 0.333}, {"them", -0.25}},
         "{\"me\":0.333,\"t\":\"level\",\"them\":-0.25}\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encodeFrame(c.header), c.bytes) << c.bytes;
}

TEST(EncodeFrame, EscapesStringsAsOneLineOfValidUtf8) {
    // The escape \x01 ends before "g" because g is no hex digit, so the string holds the control
    // byte followed by a letter.
    EXPECT_EQ(encodeFrame({{"name", "a\"b\\c/d\ne\tf\x01g"}}),
              "{\"name\":\"a\\\"b\\\\c\\/d\\ne\\tf\\u0001g\"}\n");
    // Well-formed multi-byte sequences pass through byte for byte.
    EXPECT_EQ(encodeFrame({{"name", "Ã©\xE2\x82\xAC"}}), "{\"name\":\"Ã©\xE2\x82\xAC\"}\n");
    // Broken UTF-8 from a device name must not break the parent's JSON reader.
    EXPECT_EQ(encodeFrame({{"name", std::string("a\xFF\xC3", 3)}}),
              "{\"name\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}\n");
}

TEST(EncodeFrame, HeaderJsonCannotHoldBecomesEmptyObject) {
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        // "me" sorts before "t", so the failure comes after part of the object has been written;
        // none of it may show.
        EXPECT_EQ(encodeFrame({{"t", "level"}, {"me", bad}, {"them", 0}}), "{}\n");
    }
    const std::vector<float> samples = {1.0f};
    // The payload is kept even when the header is lost. The explicit length of 7, three bytes of
    // text and four of float, is needed because the literal holds NUL bytes.
    EXPECT_EQ(encodeFrame({{"x", std::nan("")}}, samplePayload(samples)),
              std::string("{}\n\x00\x00\x80\x3F", 7));
}

TEST(EncodeFrame, PcmPayloadIsRawLittleEndianFloats) {
    const std::string frame = pcmFrame(0, {0.5f, -1.0f});
    const std::string tail = frame.substr(frame.size() - 8);
    EXPECT_EQ(tail, std::string("\x00\x00\x00\x3F\x00\x00\x80\xBF", 8));
    // The line feed sits just before the 8 payload bytes, hence size - 9.
    EXPECT_EQ(frame.find('\n'), frame.size() - 9);
}

TEST(DecodeFrames, RoundTripsEveryKindOfFrame) {
    // Samples travel as raw bits, so even 1e-7f, which has no exact binary form, must compare
    // equal.
    const std::vector<float> samples = {0.25f, -0.5f, 1e-7f};
    std::string stream = encodeFrame({{"t", "warn"}, {"code", "no-mic"}});
    stream += pcmFrame(1234, samples);
    stream += encodeFrame({{"t", "level"}, {"me", 0.5}, {"them", 0}});
    stream += encodeFrame({{"t", "mic"}, {"name", "USB \"Mic\" / 2"}, {"uid", "usb-1"}});

    const auto frames = decodeFrames(stream);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], (DecodedFrame{{{"code", "no-mic"}, {"t", "warn"}}, {}}));
    // Header values come back as text whatever their JSON type was, so the number 3 is "3" here.
    EXPECT_EQ(frames[1],
              (DecodedFrame{{{"ms", "1234"}, {"n", "3"}, {"t", "pcm"}, {"track", "me"}}, samples}));
    EXPECT_EQ(frames[2], (DecodedFrame{{{"me", "0.5"}, {"t", "level"}, {"them", "0"}}, {}}));
    EXPECT_EQ(frames[3].header.at("name"), "USB \"Mic\" / 2");
    EXPECT_EQ(decodeFramePrefix(stream).consumed, stream.size());
}

// Decoding ends at the first bad line and does not look for a later good one, which is why a level
// frame after garbage is not counted. A huge "n" that is still a valid count waits for its payload
// and gives no frame. 1e300 is not a usable count, so that frame is accepted without samples and
// the level frame after it is read too.
TEST(DecodeFrames, StopsBeforeAnythingIncompleteOrUnreadable) {
    const std::string level = encodeFrame({{"t", "level"}, {"me", 0}, {"them", 0}});
    struct Case {
        const char* what;
        std::string bytes;
        std::size_t frames;
    };
    const std::vector<Case> cases = {
        {"empty input", "", 0},
        {"header without line feed", "{\"t\":\"level\"}", 0},
        {"garbage after a frame", level + "not json\n" + level, 1},
        {"a JSON array", level + "[1,2]\n" + level, 1},
        {"an empty line", level + "\n" + level, 1},
        {"a JSON string", "\"pcm\"\n" + level, 0},
        {"invalid UTF-8 in the header", "{\"t\":\"\xFF\"}\n" + level, 0},
        {"a NUL in the header", std::string("{\"t\":\0}\n", 8) + level, 0},
        {"n of 10^18 with no payload", "{\"n\":1000000000000000000,\"t\":\"pcm\"}\n", 0},
        {"n that is no integer", "{\"n\":1e300,\"t\":\"pcm\"}\n" + level, 2},
        {"n of 2^64 - 1", "{\"n\":18446744073709551615,\"t\":\"pcm\"}\n1234", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeFrames(c.bytes).size(), c.frames) << c.what;
    }
}

TEST(DecodeFrames, IncompletePayloadWaitsForItsLastByte) {
    const std::vector<float> samples(1600, 0.125f);
    const std::string level = encodeFrame({{"t", "level"}, {"me", 0}, {"them", 0}});
    const std::string full = level + pcmFrame(100, samples);
    // One missing byte leaves 6399 of 6400, which is 1599 whole floats and so fewer than the 1600
    // announced.
    const std::string cut = full.substr(0, full.size() - 1);

    const auto partial = decodeFramePrefix(cut);
    EXPECT_EQ(partial.frames.size(), 1u);
    // The count stops before the pcm header, so a later call can read that frame from its
    // beginning.
    EXPECT_EQ(partial.consumed, level.size());

    const auto whole = decodeFrames(full);
    ASSERT_EQ(whole.size(), 2u);
    EXPECT_EQ(whole[1].samples, samples);
}

TEST(DecodeFrames, ReadsPayloadOnlyForPcmWithAUsableCount) {
    struct Case {
        const char* what;
        std::string header;
        std::size_t samples;
    };
    // Each header is followed by 8 payload-like bytes and then a level frame.
    const std::vector<Case> cases = {
        {"pcm with n 0", "{\"n\":0,\"t\":\"pcm\"}", 0},
        {"pcm with n 2", "{\"n\":2,\"t\":\"pcm\"}", 2},
        {"pcm with integral float n", "{\"n\":2.0,\"t\":\"pcm\"}", 2},
        {"warn with n", "{\"code\":\"x\",\"n\":2,\"t\":\"warn\"}", 0},
        {"pcm without n", "{\"t\":\"pcm\"}", 0},
        {"pcm with negative n", "{\"n\":-2,\"t\":\"pcm\"}", 0},
        {"pcm with fractional n", "{\"n\":1.5,\"t\":\"pcm\"}", 0},
        {"pcm with string n", "{\"n\":\"2\",\"t\":\"pcm\"}", 0},
    };
    const std::string level = encodeFrame({{"t", "level"}, {"me", 0}, {"them", 0}});
    const std::vector<float> payload = {1.0f, 2.0f};
    const auto payloadBytes = samplePayload(payload);
    const std::string payloadText(reinterpret_cast<const char*>(payloadBytes.data()),
                                  payloadBytes.size());
    for (const auto& c : cases) {
        const std::string pcmThenLevel = c.header + "\n" + level;
        // Payload bytes are put in only where samples are expected. Under the other headers the
        // level frame follows at once, so finding it shows that the decoder went on directly after
        // the line feed.
        const std::string stream = c.samples ? c.header + "\n" + payloadText + level : pcmThenLevel;
        const auto frames = decodeFrames(stream);
        ASSERT_EQ(frames.size(), 2u) << c.what;
        EXPECT_EQ(frames[0].samples.size(), c.samples) << c.what;
        EXPECT_EQ(frames[1].header.at("t"), "level") << c.what;
    }
}

TEST(DecodeFrames, PieceByPieceReaderSeesTheSameFramesAsAWholeRead) {
    std::string stream;
    std::vector<float> samples(1600);
    for (int i = 0; i < 6; ++i) {
        // Each frame gets its own range of values, from i to about i + 0.16, so samples mixed up
        // between frames would show.
        for (std::size_t s = 0; s < samples.size(); ++s)
            samples[s] = float(i) + float(s) / 1e4f;
        stream += pcmFrame(i * 100, samples);
        stream += encodeFrame({{"t", "level"}, {"me", 0.001 * i}, {"them", 0}});
    }
    // Pieces of 7 bytes cut through headers and single floats; pieces of 4096 are smaller than one
    // 6400-byte payload, so each pcm frame needs several rounds.
    for (const std::size_t piece : {7u, 4096u}) {
        std::string tail;
        std::vector<DecodedFrame> seen;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            tail += stream.substr(at, piece);
            auto decoded = decodeFramePrefix(tail);
            for (auto& frame : decoded.frames)
                seen.push_back(std::move(frame));
            // Bytes of an unfinished frame stay in tail and are joined by the next piece.
            tail.erase(0, decoded.consumed);
        }
        // The stream ends on a complete frame, so nothing may be left over.
        EXPECT_TRUE(tail.empty());
        EXPECT_EQ(seen, decodeFrames(stream)) << "piece " << piece;
    }
}

}  // namespace
}  // namespace duorec
