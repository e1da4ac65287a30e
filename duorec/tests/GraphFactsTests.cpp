/*
 * Builds SPA format pods in memory and checks what audio layout, default device name and channel
 * names the graph code reads from PipeWire data. Each layout case supplies a callback that adds
 * properties to a half-built format object; the finished pod goes to `layoutOf`, and the result is
 * compared with the expected rate and positions, or with no layout. Device names are read from
 * JSON text and channel names from SPA channel ids, so the tests need no running daemon.
 */
#include <gtest/gtest.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/video/raw.h>
#include <spa/pod/builder.h>

#include <array>
#include <climits>
#include <functional>

#include "platform/pipewire/GraphFacts.h"

namespace duorec::pipewire {
namespace {

// A format parameter as a daemon sends it: the media type, then whatever `props` adds.
class Format {
  public:
    // `props` runs between push and pop, while the object is still open, so whatever it adds
    // becomes a property of this format.
    Format(std::uint32_t mediaType, const std::function<void(spa_pod_builder&)>& props) {
        spa_pod_frame object;
        spa_pod_builder_push_object(&builder_, &object, SPA_TYPE_OBJECT_Format,
                                    SPA_PARAM_EnumFormat);
        spa_pod_builder_add(&builder_, SPA_FORMAT_mediaType, SPA_POD_Id(mediaType),
                            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), 0);
        props(builder_);
        pod_ = static_cast<const spa_pod*>(spa_pod_builder_pop(&builder_, &object));
    }
    const spa_pod* pod() const { return pod_; }

  private:
    // `buffer_` must stay declared before `builder_`, whose initializer takes its address. The
    // finished pod lies inside this buffer, so `pod()` is valid only while the `Format` lives, and
    // a copy would still point into the original.
    std::array<std::uint8_t, 2048> buffer_{};
    spa_pod_builder builder_ = SPA_POD_BUILDER_INIT(buffer_.data(), std::uint32_t(buffer_.size()));
    const spa_pod* pod_ = nullptr;
};

// Must be called with the format object open: the key is written first, and the array that follows
// becomes its value.
void positions(spa_pod_builder& builder, std::vector<std::uint32_t> ids) {
    spa_pod_builder_prop(&builder, SPA_FORMAT_AUDIO_position, 0);
    spa_pod_builder_array(&builder, sizeof(std::uint32_t), SPA_TYPE_Id,
                          static_cast<std::uint32_t>(ids.size()), ids.data());
}

TEST(GraphFactsTest, LayoutsAreReadFromFormatsAsDaemonsSendThem) {
    struct Case {
        const char* what;
        std::function<void(spa_pod_builder&)> props;
        // No value means the format is refused; a rate of 0 means the format named none.
        std::optional<AudioLayout> expected;
    };
    const std::uint32_t fl = SPA_AUDIO_CHANNEL_FL;
    const std::uint32_t fr = SPA_AUDIO_CHANNEL_FR;
    const std::uint32_t mono = SPA_AUDIO_CHANNEL_MONO;
    const std::uint32_t aux0 = SPA_AUDIO_CHANNEL_AUX0;
    const std::vector<Case> cases = {
        {"fixed values",
         [&](spa_pod_builder& b) {
             // The final 0 ends the variadic list of keys and values.
             spa_pod_builder_add(&b, SPA_FORMAT_AUDIO_rate, SPA_POD_Int(44100),
                                 SPA_FORMAT_AUDIO_channels, SPA_POD_Int(2), 0);
             positions(b, {fl, fr});
         },
         AudioLayout{44100, {fl, fr}}},
        {"a rate range: its default",
         [&](spa_pod_builder& b) {
             // The first argument of the range is its default, so 48000 is expected rather than
             // either bound.
             spa_pod_builder_add(&b, SPA_FORMAT_AUDIO_rate,
                                 SPA_POD_CHOICE_RANGE_Int(48000, 1, INT32_MAX),
                                 SPA_FORMAT_AUDIO_channels, SPA_POD_Int(2), 0);
             positions(b, {fl, fr});
         },
         AudioLayout{48000, {fl, fr}}},
        {"no rate: the graph's",
         [&](spa_pod_builder& b) {
             spa_pod_builder_add(&b, SPA_FORMAT_AUDIO_channels, SPA_POD_Int(1), 0);
             positions(b, {mono});
         },
         AudioLayout{0, {mono}}},
        {"positions inside a choice",
         [&](spa_pod_builder& b) {
             spa_pod_builder_add(&b, SPA_FORMAT_AUDIO_channels, SPA_POD_Int(2), 0);
             spa_pod_builder_prop(&b, SPA_FORMAT_AUDIO_position, 0);
             spa_pod_frame choice;
             // The array is wrapped in a choice that offers no alternatives. Right comes before
             // left here, so a reader that assumed the usual stereo order would fail.
             spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_None, 0);
             const std::uint32_t ids[] = {fr, fl};
             spa_pod_builder_array(&b, sizeof(std::uint32_t), SPA_TYPE_Id, 2, ids);
             spa_pod_builder_pop(&b, &choice);
         },
         AudioLayout{0, {fr, fl}}},
        {"no positions: mono",
         [&](spa_pod_builder& b) {
             spa_pod_builder_add(&b, SPA_FORMAT_AUDIO_channels, SPA_POD_Int(1), 0);
         },
         AudioLayout{0, {mono}}},
        {"positions that do not match the count: auxiliary channels",
         [&](spa_pod_builder& b) {
             // Three channels but two positions: neither position is kept, and the channels become
             // AUX0, AUX1 and AUX2.
             spa_pod_builder_add(&b, SPA_FORMAT_AUDIO_channels, SPA_POD_Int(3), 0);
             positions(b, {fl, fr});
         },
         AudioLayout{0, {aux0, aux0 + 1, aux0 + 2}}},
        {"positions that are not an array",
         [&](spa_pod_builder& b) {
             // An integer in place of the array counts as no positions, so the single channel is
             // mono.
             spa_pod_builder_add(&b, SPA_FORMAT_AUDIO_channels, SPA_POD_Int(1),
                                 SPA_FORMAT_AUDIO_position, SPA_POD_Int(7), 0);
         },
         AudioLayout{0, {mono}}},
        {"no channels",
         [&](spa_pod_builder& b) {
             spa_pod_builder_add(&b, SPA_FORMAT_AUDIO_rate, SPA_POD_Int(48000), 0);
         },
         std::nullopt},
        {"more channels than a layout has",
         [&](spa_pod_builder& b) {
             // One above the limit, the smallest count that must be refused.
             spa_pod_builder_add(&b, SPA_FORMAT_AUDIO_channels,
                                 SPA_POD_Int(SPA_AUDIO_MAX_CHANNELS + 1), 0);
         },
         std::nullopt},
        {"a channel count that is not a number",
         [&](spa_pod_builder& b) {
             // An Id holding 2 rather than an Int: the pod's type decides, not its number.
             spa_pod_builder_add(&b, SPA_FORMAT_AUDIO_channels, SPA_POD_Id(2), 0);
         },
         std::nullopt},
    };
    for (const Case& example : cases) {
        // Named rather than temporary, so the buffer outlives the use of the pod.
        const Format format(SPA_MEDIA_TYPE_audio, example.props);
        EXPECT_EQ(layoutOf(format.pod()), example.expected) << example.what;
    }
    // The channel count would be valid in an audio format, which leaves the media type as the
    // reason for refusal.
    const Format video(SPA_MEDIA_TYPE_video, [](spa_pod_builder& b) {
        spa_pod_builder_add(&b, SPA_FORMAT_AUDIO_channels, SPA_POD_Int(2), 0);
    });
    EXPECT_EQ(layoutOf(video.pod()), std::nullopt);
    EXPECT_EQ(layoutOf(nullptr), std::nullopt);
}

TEST(GraphFactsTest, DefaultDevicesAreNamedByTheirMetadataValue) {
    struct Case {
        const char* value;
        std::string name;
    };
    // Raw strings keep the backslashes, so the JSON escapes for ë and the quotes reach the parser
    // undecoded. Text that is not an object with a `name` gives an empty name, even an array that
    // contains the word.
    for (const Case& example : {
             Case{R"({"name":"speakers"})", "speakers"},
             Case{R"({ "other": [1, 2], "name": "alsa_output.usb-Zo\u00eb-00.analog-stereo" })",
                  "alsa_output.usb-Zoë-00.analog-stereo"},
             Case{R"({"name":"with \"quotes\""})", "with \"quotes\""},
             Case{R"({"other":"x"})", ""},
             Case{R"(["name","speakers"])", ""},
             Case{"speakers", ""},
             Case{"", ""},
         }) {
        EXPECT_EQ(defaultNodeName(example.value), example.name) << example.value;
    }
    EXPECT_EQ(defaultNodeName(nullptr), "");
}

TEST(GraphFactsTest, ChannelsAreNamedAsPortsNameThem) {
    // The expected names are the bare suffixes of the SPA constants, with auxiliary channels
    // numbered from 0.
    EXPECT_EQ(channelName(SPA_AUDIO_CHANNEL_FL), "FL");
    EXPECT_EQ(channelName(SPA_AUDIO_CHANNEL_MONO), "MONO");
    EXPECT_EQ(channelName(SPA_AUDIO_CHANNEL_AUX0), "AUX0");
}

}  // namespace
}  // namespace duorec::pipewire
