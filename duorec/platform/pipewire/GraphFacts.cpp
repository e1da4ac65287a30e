/*
 * Turns what the daemon says about nodes, as SPA pods and JSON text, into plain values. Input that
 * is absent or of another kind gives an empty result, so callers need no SPA parsing of their own.
 */
#include "platform/pipewire/GraphFacts.h"

#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/param/format-utils.h>
#include <spa/pod/iter.h>
#include <spa/utils/json.h>

#include <algorithm>
#include <cstring>

namespace duorec::pipewire {

namespace {

// A plain value comes back from `spa_pod_get_values` as one value, and a choice as its list of
// alternatives with the default first. Reading the first therefore serves both forms.
std::optional<std::int32_t> firstInt(const spa_pod* value) {
    std::uint32_t count = 0;
    std::uint32_t choice = 0;
    const spa_pod* first = spa_pod_get_values(value, &count, &choice);
    std::int32_t parsed = 0;
    if (count == 0 || spa_pod_get_int(first, &parsed) < 0) {
        return std::nullopt;
    }
    return parsed;
}

}  // namespace

std::optional<AudioLayout> layoutOf(const spa_pod* param) {
    std::uint32_t mediaType = 0;
    std::uint32_t mediaSubtype = 0;
    if (param == nullptr || !spa_pod_is_object_type(param, SPA_TYPE_OBJECT_Format) ||
        spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
        return std::nullopt;
    }
    AudioLayout layout;
    std::int32_t channels = 0;
    auto* object = reinterpret_cast<spa_pod_object*>(const_cast<spa_pod*>(param));
    spa_pod_prop* prop = nullptr;
    SPA_POD_OBJECT_FOREACH(object, prop) {
        if (prop->key == SPA_FORMAT_AUDIO_rate) {
            // A missing or negative rate becomes 0, the value for a node that follows the graph's
            // rate.
            layout.rate =
                static_cast<std::uint32_t>(std::max(0, firstInt(&prop->value).value_or(0)));
        } else if (prop->key == SPA_FORMAT_AUDIO_channels) {
            channels = firstInt(&prop->value).value_or(0);
        } else if (prop->key == SPA_FORMAT_AUDIO_position) {
            std::uint32_t count = 0;
            std::uint32_t choice = 0;
            const spa_pod* value = spa_pod_get_values(&prop->value, &count, &choice);
            if (count > 0 && spa_pod_is_array(value)) {
                std::uint32_t positions[SPA_AUDIO_MAX_CHANNELS];
                // The copy stops at the size of `positions`; `copied` is the number of ids
                // actually written.
                const std::uint32_t copied =
                    spa_pod_copy_array(value, SPA_TYPE_Id, positions, SPA_AUDIO_MAX_CHANNELS);
                layout.positions.assign(positions, positions + copied);
            }
        }
    }
    // Without a usable channel count there is no layout, even if positions were given. The upper
    // bound also limits the list built below.
    if (channels <= 0 || channels > static_cast<std::int32_t>(SPA_AUDIO_MAX_CHANNELS)) {
        return std::nullopt;
    }
    // Checked after the loop because properties may come in any order. Two channels with one
    // position become AUX0 and AUX1; a single channel with none becomes MONO.
    if (layout.positions.size() != static_cast<std::size_t>(channels)) {
        layout.positions.clear();
        if (channels == 1) {
            layout.positions.push_back(SPA_AUDIO_CHANNEL_MONO);
        } else {
            for (std::int32_t channel = 0; channel < channels; ++channel) {
                layout.positions.push_back(SPA_AUDIO_CHANNEL_AUX0 + channel);
            }
        }
    }
    return layout;
}

// Walks the object's keys until "name" and returns its string value. Null, text that is not an
// object, and a name that is not a string all give an empty result.
std::string defaultNodeName(const char* value) {
    if (value == nullptr) {
        return "";
    }
    spa_json outer;
    spa_json object;
    spa_json_init(&outer, value, std::strlen(value));
    if (spa_json_enter_object(&outer, &object) <= 0) {
        return "";
    }
    char key[64];
    while (spa_json_get_string(&object, key, sizeof key) > 0) {
        if (std::strcmp(key, "name") == 0) {
            char name[1024];
            return spa_json_get_string(&object, name, sizeof name) > 0 ? name : "";
        }
        // Steps over the value of a key that is not wanted; otherwise the next round would read
        // that value as a key.
        const char* skipped = nullptr;
        if (spa_json_next(&object, &skipped) <= 0) {
            break;
        }
    }
    return "";
}

std::string channelName(std::uint32_t position) {
    const char* name =
        spa_debug_type_short_name(spa_debug_type_find_name(spa_type_audio_channel, position));
    return name != nullptr ? name : "";
}

}  // namespace duorec::pipewire
