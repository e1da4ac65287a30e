#include "platform/pulse/PulseBackend.h"

#include <cstdlib>

#include "platform/pulse/PulseAccess.h"
#include "platform/pulse/PulseDevices.h"
#include "platform/pulse/PulseHandles.h"
#include "platform/pulse/PulseLoop.h"
#include "platform/pulse/PulseMic.h"
#include "platform/pulse/PulseOutputTaps.h"
#include "platform/pulse/ServerLink.h"

namespace duorec::pulse {

namespace {

// Standard error is the parent's log channel, and the client library prints warnings of its
// own there (a runtime folder it cannot use, say). It reads where to log from the environment
// once, when it first logs, and making a context always logs (at debug level, which it checks
// after reading). So the target is set for that moment only, and children we start later do
// not inherit it.
void keepClientLibraryOffStandardError() {
    const bool chosenAlready = std::getenv("PULSE_LOG_SYSLOG") != nullptr;
    ::setenv("PULSE_LOG_SYSLOG", "1", 0);
    MainloopHandle mainloop(pa_mainloop_new());
    const ContextHandle context(
        pa_context_new(pa_mainloop_get_api(mainloop.get()), "log settings"));
    if (!chosenAlready) {
        ::unsetenv("PULSE_LOG_SYSLOG");
    }
}

}  // namespace

PulseBackend::PulseBackend(const std::string& clientName) {
    keepClientLibraryOffStandardError();
    loop_ = std::make_unique<PulseLoop>();
    loop_->run([&] { link_ = std::make_unique<ServerLink>(*loop_, clientName); });
    devices_ = std::make_unique<PulseDevices>(*loop_, *link_);
    micEngines_ = std::make_unique<PulseMicEngines>(*loop_, *link_);
    outputTaps_ = std::make_unique<PulseOutputTaps>(*loop_, *link_);
    access_ = std::make_unique<PulseAccess>(*loop_, *link_);
}

PulseBackend::~PulseBackend() {
    loop_->run([this] {
        devices_->shutdown();
        outputTaps_->shutdown();
        link_.reset();
    });
}

AudioDevices& PulseBackend::devices() {
    return *devices_;
}

MicEngines& PulseBackend::micEngines() {
    return *micEngines_;
}

OutputTaps& PulseBackend::outputTaps() {
    return *outputTaps_;
}

AudioAccess& PulseBackend::access() {
    return *access_;
}

AudioPlatform PulseBackend::platform(Processes& processes) {
    return AudioPlatform{*devices_, *micEngines_, *outputTaps_, *access_, processes};
}

}  // namespace duorec::pulse
