// Whatever bytes "part.<n>.json" holds, the start read from them is NaN or a number that the
// recorder's own timeline text gives back unchanged, and listing the parts reads the file from
// disk to the same start.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "DuorecCore/PartFiles.h"
#include "files/JoinParts.h"

namespace {

// The join reads no timeline larger than this.
constexpr std::size_t largestTimelineBytes = 1 << 20;

// A recording directory with an empty "me.1.m4a", made once per fuzzing process.
const std::filesystem::path& recordingDirectory() {
    static const std::filesystem::path dir = [] {
        char name[] = "/tmp/fuzz-part-timeline-XXXXXX";
        if (::mkdtemp(name) == nullptr)
            std::abort();
        std::ofstream(std::filesystem::path(name) / duorec::trackFileName("me", 1));
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(recordingDirectory(), ignored);
        });
        return std::filesystem::path(name);
    }();
    return dir;
}

bool sameStart(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const double start = duorec::timelineStartMs(text);
    if (std::isfinite(start) && duorec::timelineStartMs(duorec::partTimelineJson(start)) != start)
        std::abort();

    if (size > largestTimelineBytes)
        return 0;
    const auto& dir = recordingDirectory();
    {
        std::ofstream file(dir / duorec::partTimelineFileName(1),
                           std::ios::binary | std::ios::trunc);
        file.write(text.data(), std::streamsize(text.size()));
        if (!file)
            std::abort();
    }
    const auto parts = duorec::partsOf("me", dir);
    if (!parts || parts->size() != 1 || (*parts)[0].number != 1 ||
        !sameStart((*parts)[0].startMs, start))
        std::abort();
    return 0;
}
