// Any file name either is no track file or names one that writes back to a name that parses
// the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "DuorecCore/PartFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const auto file = duorec::parseTrackFileName(name);
    if (!file)
        return 0;
    if (file->part < 0)
        std::abort();
    if (duorec::parseTrackFileName(duorec::trackFileName(file->track, file->part)) != file)
        std::abort();
    return 0;
}
