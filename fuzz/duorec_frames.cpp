// Any bytes decode without reading past the input, and whatever decodes consumes a prefix
// whose frames come back the same when decoded again on their own.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "DuorecCore/Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto decoded = duorec::decodeFramePrefix(bytes);
    if (decoded.consumed > bytes.size())
        std::abort();
    const auto again = duorec::decodeFrames(bytes.substr(0, decoded.consumed));
    if (again.size() != decoded.frames.size())
        std::abort();
    for (std::size_t i = 0; i < again.size(); ++i) {
        const auto& a = again[i];
        const auto& b = decoded.frames[i];
        // Bitwise: a payload may hold NaNs, which never compare equal.
        if (a.header != b.header || a.samples.size() != b.samples.size() ||
            (!a.samples.empty() && std::memcmp(a.samples.data(), b.samples.data(),
                                               a.samples.size() * sizeof(float)) != 0)) {
            std::abort();
        }
    }
    for (const auto& frame : decoded.frames) {
        const double loudness =
            duorec::level(frame.samples.size() * 0.5, std::int64_t(frame.samples.size()));
        if (!(loudness >= 0 && loudness <= 1))
            std::abort();
    }
    return 0;
}
