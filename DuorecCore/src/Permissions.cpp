/*
 * Names a numeric microphone status, and packs a status name and a system-audio number into a
 * header.
 */
#include "DuorecCore/Permissions.h"

namespace duorec {

std::string_view micStatusName(std::int64_t rawValue) {
    switch (rawValue) {
        case 1:
            return "restricted";
        case 2:
            return "denied";
        case 3:
            return "authorized";
        // Zero and any value outside 1 to 3 land here.
        default:
            return "notDetermined";
    }
}

FrameHeader permissionsJSON(std::string_view mic, std::int64_t systemAudio) {
    return FrameHeader{{"mic", std::string(mic)}, {"systemAudio", systemAudio}};
}

}  // namespace duorec
