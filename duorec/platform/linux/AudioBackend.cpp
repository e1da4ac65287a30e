/*
 * Settles on one audio server in the constructor and keeps exactly one of two backends for the
 * object's lifetime. A recognised name in the environment decides outright; otherwise a trial
 * connection to PipeWire's socket does, and PulseAudio is the fallback. Later calls go to
 * whichever backend was made.
 */
#include "platform/linux/AudioBackend.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/pipewire/PwBackend.h"
#include "platform/pulse/PulseBackend.h"

namespace duorec {

namespace {

constexpr const char* clientName = "duorec";

// An unset variable reads as an empty one, so callers need only test for emptiness.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

bool pipeWireAnswers() {
    // Where the client library looks: PIPEWIRE_REMOTE names the socket, absolute or in the
    // runtime folder (PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR).
    std::string socketPath = environment("PIPEWIRE_REMOTE");
    if (socketPath.empty()) {
        socketPath = "pipewire-0";
    }
    // The default above keeps the path from being empty, which `front()` requires. With
    // XDG_RUNTIME_DIR=/run/user/1000 and nothing else set, the result is
    // /run/user/1000/pipewire-0.
    if (socketPath.front() != '/') {
        std::string folder = environment("PIPEWIRE_RUNTIME_DIR");
        if (folder.empty()) {
            folder = environment("XDG_RUNTIME_DIR");
        }
        if (folder.empty()) {
            return false;
        }
        socketPath = folder + "/" + socketPath;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as `sun_path` is refused too, since the copy below includes the terminating
    // null.
    if (socketPath.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return false;
    }
    // A socket file alone proves nothing: with no daemon listening behind it, the connection is
    // refused. The connection is closed at once.
    const bool answered =
        ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(descriptor);
    return answered;
}

AudioBackend::AudioBackend(const std::function<void(std::string_view)>& log) {
    const std::string chosen = environment("HALVEX_DUOREC_AUDIO");
    bool pipeWire = false;
    if (chosen == "pipewire" || chosen == "pulse") {
        pipeWire = chosen == "pipewire";
        log(std::string("audio server: ") + (pipeWire ? "PipeWire" : "PulseAudio") +
            " (HALVEX_DUOREC_AUDIO)");
    } else {
        if (!chosen.empty()) {
            log("HALVEX_DUOREC_AUDIO is \"" + chosen + "\", not pulse or pipewire: ignored");
        }
        pipeWire = pipeWireAnswers();
        log(pipeWire ? "audio server: PipeWire" : "audio server: PulseAudio");
    }
    if (pipeWire) {
        pipeWire_ = std::make_unique<pipewire::PwBackend>(clientName);
    } else {
        pulse_ = std::make_unique<pulse::PulseBackend>(clientName);
    }
}

// Defined here because the header only forward-declares the backends, and `unique_ptr` needs
// complete types to delete them.
AudioBackend::~AudioBackend() = default;

AudioPlatform AudioBackend::platform(Processes& processes) {
    // The constructor sets one of the two pointers, so `pulse_` is valid whenever `pipeWire_` is
    // null.
    return pipeWire_ ? pipeWire_->platform(processes) : pulse_->platform(processes);
}

}  // namespace duorec
