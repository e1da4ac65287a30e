/*
 * Runs the microphone engine and passes its audio on as single-channel blocks. Starting,
 * restarting and moving all go through tap(), which settles the sample rate and installs the
 * callback before the engine runs. The callback only copies and timestamps; the rest happens in
 * tasks on `work_`. A new engine replaces the current one only after it has started.
 */
#include "capture/Mic.h"

#include <cmath>
#include <string>

namespace duorec {
namespace {

std::string wholeHz(double rate) {
    return std::to_string(std::llround(rate));
}

}  // namespace

bool Mic::start() {
    // The number is stored only once the engine runs. When engine 2 has replaced engine 1, a late
    // notice from 1 finds engineSerial_ at 2 and is dropped. The test runs inside the task, so it
    // also sees a tear-down that came after the notice was queued.
    const std::uint64_t serial = engineSerial_ + 1;
    auto made = engines_.make([this, serial] {
        work_.async([this, serial] {
            if (engine && engineSerial_ == serial && onConfigurationChange)
                onConfigurationChange();
        });
    });
    // A refused device is forgotten and the start goes on with the default input; move() fails
    // instead.
    if (device && !choose(*device, *made))
        device.reset();
    if (!tap(*made))
        return false;
    const Status started = made->start();
    if (!started) {
        log("microphone failed: " + started.error());
        made->removeTap();
        return false;
    }
    engine = std::move(made);
    engineSerial_ = serial;
    return true;
}

bool Mic::tap(MicEngine& target) {
    // With the device at 44100 Hz and the client side at 48000, the client side is set to 44100. A
    // failure here is only logged, and the shape read below decides whether tapping can go on.
    if (const auto deviceSide = target.deviceShape(); deviceSide && deviceSide->sampleRate > 0) {
        if (const auto clientSide = target.clientShape();
            clientSide && clientSide->sampleRate != deviceSide->sampleRate) {
            log("the microphone runs at " + wholeHz(deviceSide->sampleRate) + " Hz, not " +
                wholeHz(clientSide->sampleRate) + ": following it");
            if (const int status = target.setClientRate(deviceSide->sampleRate); status != 0)
                log("couldn't set the microphone's rate: " + std::to_string(status));
        }
    }
    const StreamShape input = target.inputShape();
    if (!(input.sampleRate > 0) || input.channelCount == 0) {
        log("no microphone");
        return false;
    }
    // Asks for a tenth of a second per block: 4800 frames at 48000 Hz.
    target.installTap(static_cast<std::uint32_t>(input.sampleRate / 10),
                      [this](const AudioBuffer& buffer, std::optional<std::uint64_t> hostTime) {
                          auto firstChannel = mono(buffer, /*firstOnly=*/true);
                          if (!firstChannel)
                              return;
                          std::optional<double> heardMs;
                          if (hostTime)
                              heardMs = clock_.msSinceStart(*hostTime);
                          work_.async([this, copy = std::move(*firstChannel), heardMs] {
                              onBuffer(copy, heardMs);
                          });
                      });
    return true;
}

bool Mic::restart() {
    if (!engine)
        return false;
    if (engine->isRunning())
        return true;
    // tap() installs a fresh callback and reads the rates again, since they may have changed while
    // the engine was stopped.
    engine->removeTap();
    if (!tap(*engine))
        return false;
    const Status started = engine->start();
    if (!started) {
        log("microphone restart failed: " + started.error());
        return false;
    }
    return true;
}

bool Mic::move(const DeviceId& target) {
    if (!engine)
        return false;
    engine->stop();
    engine->removeTap();
    // The device is chosen first so that tap() reads the new device's shape. On failure the engine
    // stays, stopped and perhaps untapped, and `device` keeps its old value.
    if (!choose(target, *engine) || !tap(*engine))
        return false;
    const Status started = engine->start();
    if (!started) {
        log("microphone move failed: " + started.error());
        return false;
    }
    device = target;
    return true;
}

bool Mic::choose(const DeviceId& target, MicEngine& on) {
    if (const int status = on.setDevice(target); status != 0) {
        log("couldn't choose the microphone: " + std::to_string(status));
        return false;
    }
    return true;
}

// With the engine gone, restart() and move() give false until the next start(). Blocks already
// queued on `work_` still reach onBuffer.
void Mic::tearDown() {
    if (!engine)
        return;
    engine->removeTap();
    engine->stop();
    engine.reset();
}

}  // namespace duorec
