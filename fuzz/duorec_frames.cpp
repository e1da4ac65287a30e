// Any bytes decode without reading past the input, and whatever decodes consumes a prefix
// whose frames come back the same when decoded again on their own.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "DuorecCore/Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto decoded = duorec::decodeFramePrefix(bytes);
    if (decoded.consumed > bytes.size()) std::abort();
    if (duorec::decodeFrames(bytes.substr(0, decoded.consumed)) != decoded.frames) std::abort();
    for (const auto& frame : decoded.frames) {
        const double loudness = duorec::level(frame.samples.size() * 0.5, std::int64_t(frame.samples.size()));
        if (!(loudness >= 0 && loudness <= 1)) std::abort();
    }
    return 0;
}
