#include "PermissionCommands.h"

#include <future>
#include <memory>

#include "DuorecCore/Permissions.h"

namespace duorec {
namespace {

// Asks through `request` and waits for the answer, at most `accessRequestLimit`. The answer
// itself is not used: the state is read again afterwards.
template <typename Request>
void askAndWait(Request request) {
    auto answered = std::make_shared<std::promise<void>>();
    auto done = answered->get_future();
    request([answered](bool) {
        // A second answer from a misbehaving service must not throw.
        try {
            answered->set_value();
        } catch (const std::future_error&) {
        }
    });
    done.wait_for(accessRequestLimit);
}

std::string micName(AudioAccess& access) {
    return std::string(micStatusName(static_cast<std::int64_t>(access.micAccess())));
}

}  // namespace

int reportPermissions(AudioAccess& access, Output& output) {
    output.sendNow(permissionsJSON(micName(access), access.systemAudioAccess().value_or(2)));
    return 0;
}

int requestMicPermission(AudioAccess& access, Output& output) {
    if (access.micAccess() == MicAccess::notDetermined)
        askAndWait([&](auto answered) { access.requestMicAccess(std::move(answered)); });
    output.sendNow({{"status", micName(access)}});
    return 0;
}

int requestSystemAudioPermission(AudioAccess& access, Output& output) {
    const std::optional<int> state = access.systemAudioAccess();
    if (state != 0 && state != 1)
        askAndWait([&](auto answered) { access.requestSystemAudioAccess(std::move(answered)); });
    output.sendNow({{"status", access.systemAudioAccess().value_or(2)}});
    return 0;
}

}  // namespace duorec
